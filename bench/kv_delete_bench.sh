#!/bin/sh
# What deleting costs in a Korvel scan. On a generated base (bench/kv_make_base.cpp)
# in which one message in 25 (4%) is addressed to "Spam Bot", times side by side:
#   del   skelvane with the rule "ta Spam Bot", deleting every match
#   nodel the same run in no-delete mode (-N): the scan and the log lines alone
#   floor bench/kv_delete_floor.cpp: only the writes that those deletions must
#         make (the three frame headers around each, the index behind the
#         first) and the syncs of both files
#   other (optional) another skelvane binary deleting, e.g. an older build
# Every run starts from a fresh copy of the base (the copy is not timed); the
# commands take turns (del other floor nodel other del floor nodel ...) so
# that a drift of the machine's speed hits all of them alike. Prints each
# command's median milliseconds and the ratios del/nodel, del/other and
# (nodel + floor)/nodel: the least that any deleting run with one journal
# sync could reach, since none of its base writes may start before its last
# deletion is known.
#
#   bench/kv_delete_bench.sh [build dir] [messages] [rounds] [other skelvane]
set -eu
cd "$(dirname "$0")/.."
. bench/lib.sh
build=${1:-build}
n=${2:-100000}
rounds=${3:-9}
other=${4:-}

need_skelvane "$build"
build_base_maker "$build"
g++ -O2 -std=c++20 -I. bench/kv_delete_floor.cpp "$build/libpelwix.a" -o "$build/kv_delete_floor"

make_work
"$build/kv_make_base" "$work/master" "$n" 25
printf 'echoarea BENCH %s -$\n' "$work/base" >"$work/korvel.cfg"
printf 'logfile %s\nkorvelcfg %s\narea BENCH\nta Spam Bot\nend\n' "$work/log" "$work/korvel.cfg" >"$work/skelvane.cfg"

# A fresh, warm copy of the base.
fresh() {
    cp "$work/master.kvd" "$work/base.kvd"
    cp "$work/master.kvi" "$work/base.kvi"
    cat "$work/base.kvd" "$work/base.kvi" >/dev/null
    # On disk before the run, as a base is that the tosser wrote a while ago:
    # otherwise the run's fsyncs would time the copy's write-back.
    sync "$work/base.kvd" "$work/base.kvi"
    rm -f "$work/log"
}

# Runs "$@" once on a fresh copy; prints its wall time in nanoseconds.
timed() {
    fresh
    run_ns "$@"
}

: >"$work/del"; : >"$work/nodel"; : >"$work/floor"; : >"$work/other"
i=0
while [ "$i" -lt "$rounds" ]; do
    # Every other round the other binary goes first: a run's place in the
    # round moves its time by several percent on some machines.
    if [ -n "$other" ] && [ $((i % 2)) -eq 1 ]; then
        timed "$other" "-C$work/skelvane.cfg" >>"$work/other"
        timed "$build/skelvane" "-C$work/skelvane.cfg" >>"$work/del"
    else
        timed "$build/skelvane" "-C$work/skelvane.cfg" >>"$work/del"
        [ -n "$other" ] && timed "$other" "-C$work/skelvane.cfg" >>"$work/other"
    fi
    # (The probe prints the time of its writes and syncs alone.)
    fresh
    "$build/kv_delete_floor" "$work/base" 25 2>/dev/null >>"$work/floor"
    timed "$build/skelvane" -N "-C$work/skelvane.cfg" >>"$work/nodel"
    i=$((i + 1))
done
deleted=$(grep -c "Deleted #" "$work/log" 2>/dev/null || true)

d=$(lower_median <"$work/del"); nd=$(lower_median <"$work/nodel"); f=$(lower_median <"$work/floor")
printf 'messages %d, rounds %d (the last no-delete run logged %s matches)\n' "$n" "$rounds" "$deleted"
awk -v d="$d" -v nd="$nd" 'BEGIN { printf "del %.1f ms  nodel %.1f ms  del/nodel %.3f\n", d / 1e6, nd / 1e6, d / nd }'
awk -v f="$f" -v nd="$nd" 'BEGIN { printf "floor %.1f ms  least possible with one journal sync (nodel + floor)/nodel %.2f\n", f / 1e6, (nd + f) / nd }'
if [ -n "$other" ]; then
    o=$(lower_median <"$work/other")
    awk -v d="$d" -v o="$o" 'BEGIN { printf "other %.1f ms  del/other %.3f\n", o / 1e6, d / o }'
fi
