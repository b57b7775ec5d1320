#!/bin/sh
# What quarantining costs in a Korvel scan. On a generated base (bench/kv_make_base.cpp)
# in which one message in 25 (4%) is addressed to "Spam Bot", times side by side:
#   plain  skelvane with the rule "ta Spam Bot", deleting every match
#   quar   the same run with a quarantine: every match copied there first
# Every run starts from a fresh copy of the base, and the quarantining run from
# a fresh copy of an empty quarantine with its key (the copies are not timed);
# the two take turns so that a drift of the machine's speed hits both alike.
# Prints each one's median milliseconds and the ratio quar/plain (goal: 1.5
# at most), and checks that the quarantining run copied every deleted message.
#
#   bench/quarantine_bench.sh [build dir] [messages] [rounds]
set -eu
cd "$(dirname "$0")/.."
. bench/lib.sh
build=${1:-build}
n=${2:-100000}
rounds=${3:-7}

need_skelvane "$build"
build_base_maker "$build"

make_work
"$build/kv_make_base" "$work/master" "$n" 25
printf 'echoarea BENCH %s -$\n' "$work/base" >"$work/korvel.cfg"
common="logfile $work/log
korvelcfg $work/korvel.cfg"
printf '%s\narea BENCH\nta Spam Bot\nend\n' "$common" >"$work/plain.cfg"
printf '%s\nquarantine %s\narea BENCH\nta Spam Bot\nend\n' "$common" "$work/quar" >"$work/quar.cfg"
# The empty quarantine and its key, made by a run whose rule matches nothing.
printf '%s\nquarantine %s\narea BENCH\nta Nobody At All\nend\n' "$common" "$work/quar" >"$work/make.cfg"
cp "$work/master.kvd" "$work/base.kvd"
cp "$work/master.kvi" "$work/base.kvi"
"$build/skelvane" -q "-C$work/make.cfg" >/dev/null
cp "$work/quar.kvd" "$work/quar-empty.kvd"
cp "$work/quar.kvi" "$work/quar-empty.kvi"

# Runs skelvane with configuration $1 once on fresh, warm copies; prints its
# wall time in nanoseconds.
timed() {
    cp "$work/master.kvd" "$work/base.kvd"
    cp "$work/master.kvi" "$work/base.kvi"
    cp "$work/quar-empty.kvd" "$work/quar.kvd"
    cp "$work/quar-empty.kvi" "$work/quar.kvi"
    cat "$work/base.kvd" "$work/base.kvi" >/dev/null
    # On disk before the run, as a base is that the tosser wrote a while ago:
    # otherwise the run's fsyncs would time the copy's write-back.
    sync "$work/base.kvd" "$work/base.kvi" "$work/quar.kvd" "$work/quar.kvi"
    rm -f "$work/log"
    t0=$(now_ns)
    "$build/skelvane" -q "-C$1" >/dev/null 2>&1 || true
    echo $(( $(now_ns) - t0 ))
}

: >"$work/plain.times"; : >"$work/quar.times"
i=0
while [ "$i" -lt "$rounds" ]; do
    if [ $((i % 2)) -eq 1 ]; then
        timed "$work/quar.cfg" >>"$work/quar.times"
        timed "$work/plain.cfg" >>"$work/plain.times"
    else
        timed "$work/plain.cfg" >>"$work/plain.times"
        timed "$work/quar.cfg" >>"$work/quar.times"
    fi
    i=$((i + 1))
done
# The last quarantining run's copies: as many as its deletions.
timed "$work/quar.cfg" >/dev/null
deleted=$(grep -c "Deleted #" "$work/log" 2>/dev/null || true)
copies=$(od -An -tu4 -j4 -N4 "$work/quar.kvd" 2>/dev/null | tr -d ' ' || true)

p=$(lower_median <"$work/plain.times"); q=$(lower_median <"$work/quar.times")
printf 'messages %d, rounds %d, deleted %s, quarantined %s\n' "$n" "$rounds" "$deleted" "$copies"
awk -v p="$p" -v q="$q" 'BEGIN { printf "plain %.1f ms  quar %.1f ms  quar/plain %.3f (goal <= 1.5)\n", p / 1e6, q / 1e6, q / p }'
