#!/bin/sh
# How close a deleting run can come to the no-delete scan when the session
# syncs its journal once. On a generated base (bench/kv_make_base.cpp) in
# which one message in 25 (4%) is addressed to "Spam Bot", times in turn:
#   del    skelvane with the rule "ta Spam Bot", deleting every match
#   nodel  the same run in no-delete mode (-N)
#   floor  bench/kv_delete_floor.cpp: the writes that those deletions must
#          make (the three frame headers around each, the index behind the
#          first) and the syncs of both files, with nothing else
# each on a fresh copy of the base, copied and synced before the clock
# starts. Prints the medians and two ratios: del/nodel, and the least that
# any deleting run with one journal sync could reach, (nodel + floor)/nodel,
# since none of its base writes may start before its last deletion is known.
#
#   bench/kv_delete_floor.sh [build dir] [messages] [rounds]
set -eu
cd "$(dirname "$0")/.."
. bench/lib.sh
build=${1:-build}
n=${2:-100000}
rounds=${3:-9}

need_skelvane "$build"
build_base_maker "$build"
g++ -O2 -std=c++20 -I. bench/kv_delete_floor.cpp "$build/libpelwix.a" -o "$build/kv_delete_floor"

make_work
"$build/kv_make_base" "$work/master" "$n" 25
printf 'echoarea BENCH %s -$\n' "$work/base" >"$work/korvel.cfg"
printf 'logfile %s\nkorvelcfg %s\narea BENCH\nta Spam Bot\nend\n' "$work/log" "$work/korvel.cfg" >"$work/skelvane.cfg"

fresh() {
    cp "$work/master.kvd" "$work/base.kvd"
    cp "$work/master.kvi" "$work/base.kvi"
    cat "$work/base.kvd" "$work/base.kvi" >/dev/null
    sync "$work/base.kvd" "$work/base.kvi"
    rm -f "$work/log"
}

# Prints the wall time of "$@" in nanoseconds, on a fresh copy.
timed() {
    fresh
    run_ns "$@"
}

: >"$work/del"; : >"$work/nodel"; : >"$work/floor"
i=0
while [ "$i" -lt "$rounds" ]; do
    timed "$build/skelvane" "-C$work/skelvane.cfg" >>"$work/del"
    timed "$build/skelvane" -N "-C$work/skelvane.cfg" >>"$work/nodel"
    fresh
    "$build/kv_delete_floor" "$work/base" 25 2>/dev/null >>"$work/floor"
    i=$((i + 1))
done

d=$(lower_median <"$work/del"); nd=$(lower_median <"$work/nodel"); f=$(lower_median <"$work/floor")
printf 'messages %d, rounds %d\n' "$n" "$rounds"
awk -v d="$d" -v nd="$nd" -v f="$f" 'BEGIN {
    printf "del %.1f ms  nodel %.1f ms  floor %.1f ms\n", d / 1e6, nd / 1e6, f / 1e6
    printf "del/nodel %.2f  least possible with one journal sync (nodel + floor)/nodel %.2f\n", d / nd, (nd + f) / nd
}'
