#!/bin/sh
# Scan benchmark for *.MSG areas: 20,000 message files, one body rule, run
# with -N (so every run sees the same area), side by side in one run with
# `grep -l -r -i WORD` over the same folder, warm cache.
#
#   bench/sdm_scan_bench.sh [-r runs] [build dir] [count]
#
# BUILD_DIR (default: build) must hold a release build (libpelwix.a and
# skelvane). The two commands take turns, A B A B ..., after one untimed run
# of each; printed are the median wall and cpu (user + system) time of each
# and the median of the pair-by-pair ratios skelvane/grep (wall, then cpu;
# cpu is the steadier figure on a busy machine, wall the one the goal is
# about, since skelvane reads files ahead on threads of its own). Then, for
# reference, the library's scan loop alone and a bare open/read/close of
# every file. Needs python3 for the timing.
set -eu
cd "$(dirname "$0")/.."
. bench/lib.sh
runs=9
while [ $# -gt 0 ]; do
    case $1 in
        -r) runs=$2; shift 2 ;;
        *) break ;;
    esac
done
build=${1:-build}
count=${2:-20000}
word=spam-marker-site

need_skelvane "$build"
make_work

cxx=${CXX:-g++}
$cxx -O2 -std=c++20 -o "$work/gen" bench/sdm_bench_gen.cpp
$cxx -O2 -std=c++20 -o "$work/read" bench/sdm_bench_read.cpp
$cxx -O2 -std=c++20 -I. -o "$work/scan" bench/sdm_bench_scan.cpp "$build/libpelwix.a" -lpthread

mkdir "$work/area"
"$work/gen" "$work/area" "$count"
printf 'echoarea BENCH %s\n' "$work/area" >"$work/korvel.cfg"
printf 'logfile %s\nkorvelcfg %s\narea BENCH\nB %s\nend\n' "$work/skelvane.log" "$work/korvel.cfg" "$word" \
    >"$work/skelvane.cfg"

ms() { cut -d' ' -f"$1" <"$2" | median | awk '{ printf "%.1f", $1 / 1e6 }'; }

# Times A and B in turn; prints "A_wall/cpu_ms B_wall/cpu_ms A/B_wall/cpu".
pair() {
    time_ns "$1" >/dev/null
    time_ns "$2" >/dev/null
    : >"$work/a"; : >"$work/b"; : >"$work/r"
    i=0
    while [ $i -lt "$runs" ]; do
        a=$(time_ns "$1")
        b=$(time_ns "$2")
        echo "$a" >>"$work/a"; echo "$b" >>"$work/b"
        echo "$a $b" | awk '{ print $1 / $3, $2 / $4 }' >>"$work/r"
        i=$((i + 1))
    done
    echo "$(ms 1 "$work/a")/$(ms 2 "$work/a") $(ms 1 "$work/b")/$(ms 2 "$work/b")" \
        "$(cut -d' ' -f1 <"$work/r" | median | awk '{ printf "%.2f", $1 }')/$(cut -d' ' -f2 <"$work/r" | median | awk '{ printf "%.2f", $1 }')"
}

cat "$work"/area/*.msg >/dev/null  # warm the cache
echo "messages: $count ($(du -sk "$work/area" | cut -f1) KiB); medians of $runs paired runs"
"$build/skelvane" "-C$work/skelvane.cfg" -N >/dev/null 2>&1 || true
found=$(grep -c "Deleted #" "$work/skelvane.log" || true)
expected=$(grep -l -r -i "$word" "$work/area" | wc -l)
echo "matches: skelvane $found, grep $expected"
[ "$found" -eq "$expected" ] || { echo "skelvane and grep disagree: the comparison is void" >&2; exit 1; }

printf '%-28s %16s %16s %12s   %s\n' case A_wall/cpu_ms B_wall/cpu_ms A/B_wall/cpu goal
# shellcheck disable=SC2046
printf '%-28s %16s %16s %12s   %s\n' "skelvane -N vs grep -l -r -i" \
    $(pair "$build/skelvane -C$work/skelvane.cfg -N" "grep -l -r -i $word $work/area") "<= 0.7"
# shellcheck disable=SC2046
printf '%-28s %16s %16s %12s\n' "library loop vs bare reads" \
    $(pair "$work/scan $work/area $word" "$work/read $work/area $count")
