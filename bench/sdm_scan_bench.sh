#!/bin/bash
# Scan benchmark for *.MSG areas: 20,000 message files, one body rule,
# measured side by side in one run against a plain read of the same files
# (cat of all *.msg to /dev/null) with a warm cache.
#
#   bench/sdm_scan_bench.sh [BUILD_DIR] [COUNT] [ROUNDS]
#
# BUILD_DIR (default: build) must hold a release build (libpelwix.a and
# skelvane). The filter runs with -N, so every round sees the same area.
# Each figure is the best of ROUNDS (default 5) runs: wall time
# and processor time (user + system) in milliseconds.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
count=${2:-20000}
rounds=${3:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cxx=${CXX:-g++}
$cxx -O2 -std=c++20 -o "$work/gen" bench/sdm_bench_gen.cpp
$cxx -O2 -std=c++20 -o "$work/read" bench/sdm_bench_read.cpp
$cxx -O2 -std=c++20 -I. -o "$work/scan" bench/sdm_bench_scan.cpp "$build/libpelwix.a"

mkdir "$work/area"
"$work/gen" "$work/area" "$count"
cat > "$work/korvel.cfg" <<CFG
echoarea BENCH $work/area
CFG
cat > "$work/skelvane.cfg" <<CFG
logfile $work/skelvane.log
korvelcfg $work/korvel.cfg
area BENCH
B spam-marker-site
end
CFG

# Best wall and processor times ("wall cpu", ms) of ROUNDS runs of a command.
best_ms() {
    local best_wall= best_cpu= i t wall user sys cpu
    TIMEFORMAT='%R %U %S'
    for ((i = 0; i < rounds; i++)); do
        t=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
        read -r wall user sys <<<"$t"
        wall=$(awk "BEGIN{printf \"%d\", $wall * 1000}")
        cpu=$(awk "BEGIN{printf \"%d\", ($user + $sys) * 1000}")
        if [ -z "$best_wall" ] || [ "$wall" -lt "$best_wall" ]; then best_wall=$wall; fi
        if [ -z "$best_cpu" ] || [ "$cpu" -lt "$best_cpu" ]; then best_cpu=$cpu; fi
    done
    echo "$best_wall $best_cpu"
}
ratio() { awk "BEGIN{printf \"%.2f\", $1 / ($2 > 0 ? $2 : 1)}"; }
# One line of the report: label, "wall cpu" of the command, "wall cpu" of cat.
report() {
    local wall cpu cwall ccpu
    read -r wall cpu <<<"$2"
    read -r cwall ccpu <<<"$3"
    printf '%-28s wall %6d ms (%s x cat)   cpu %6d ms (%s x cat)\n' "$1" "$wall" \
        "$(ratio "$wall" "$cwall")" "$cpu" "$(ratio "$cpu" "$ccpu")"
}
cat_all() { (cd "$work/area" && cat -- *.msg >/dev/null); }
plain_read() { "$work/read" "$work/area" "$count"; }
api_scan() { "$work/scan" "$work/area" spam-marker-site; }
skelvane_scan() { "$build/skelvane" "-C$work/skelvane.cfg" -N; }

cat_all  # warm the cache
echo "messages: $count ($(du -sk "$work/area" | cut -f1) KiB)"
echo "matches found by the library scan: $("$work/scan" "$work/area" spam-marker-site)"
t_cat=$(best_ms cat_all)
t_read=$(best_ms plain_read)
t_api=$(best_ms api_scan)
report "cat of all *.msg:" "$t_cat" "$t_cat"
report "open/read/close each file:" "$t_read" "$t_cat"
report "library scan (filter loop):" "$t_api" "$t_cat"
if [ -x "$build/skelvane" ]; then
    skelvane_scan >/dev/null 2>&1 || true
    if grep -q "Scanning" "$work/skelvane.log" 2>/dev/null; then
        echo "skelvane log lines for deletions: $(grep -c 'Deleted #' "$work/skelvane.log")"
        t_skel=$(best_ms skelvane_scan)
        report "skelvane -N, body rule:" "$t_skel" "$t_cat"
    else
        echo "skelvane does not scan areas yet; only the library scan was measured"
    fi
fi
