#!/bin/sh
# Would a scan be cheaper served from a mapping of the data file than from
# the read cache? Times bench/kv_map_probe.cpp (the first 270 bytes of every
# frame, in index order, as header rules read them) both ways, and cat of the
# data file, on a generated 100,000-message base in two states of the page
# cache:
#   small   the file as written message by message (as bases are written),
#           which leaves it in the page cache in 4 KiB pages;
#   large   the same bytes written in 1 MiB pieces (a copy), which lets the
#           system keep them in larger pieces where it can.
# Each state: the median wall milliseconds of `runs` rounds of cat, read and
# map in turn, after one untimed round.
#
#   bench/kv_map_bench.sh [-r runs] [build dir]
set -eu
cd "$(dirname "$0")/.."
. bench/lib.sh
runs=7
if [ "${1:-}" = -r ]; then
    runs=$2
    shift 2
fi
build=${1:-build}

[ -f "$build/libpelwix.a" ] || { echo "no $build/libpelwix.a: build first" >&2; exit 1; }
make_work
build_base_maker "$build"
g++ -O2 -std=c++20 bench/kv_map_probe.cpp -o "$work/kv_map_probe"

"$build/kv_make_base" "$work/small" 100000 25
dd if="$work/small.kvd" of="$work/large.kvd" bs=1M 2>/dev/null
cp "$work/small.kvi" "$work/large.kvi"

probe_ms() { "$work/kv_map_probe" "$1" "$work/$2.kvd" "$work/$2.kvi" | cut -d' ' -f1; }
cat_ms() {
    t0=$(now_ns)
    cat "$work/$1.kvd" >/dev/null
    echo "$(( $(now_ns) - t0 ))" | awk '{ printf "%.2f\n", $1 / 1e6 }'
}

printf '%-8s %10s %10s %10s   %s\n' pages cat_ms read_ms map_ms "map/read"
for state in small large; do
    cat "$work/$state.kvd" "$work/$state.kvi" >/dev/null
    probe_ms read "$state" >/dev/null; probe_ms map "$state" >/dev/null
    : >"$work/c"; : >"$work/r"; : >"$work/m"
    i=0
    while [ $i -lt "$runs" ]; do
        cat_ms "$state" >>"$work/c"
        probe_ms read "$state" >>"$work/r"
        probe_ms map "$state" >>"$work/m"
        i=$((i + 1))
    done
    c=$(median <"$work/c"); r=$(median <"$work/r"); m=$(median <"$work/m")
    printf '%-8s %10.1f %10.1f %10.1f   %.2f\n' "$state" "$c" "$r" "$m" "$(echo "$m $r" | awk '{ print $1 / $2 }')"
done
