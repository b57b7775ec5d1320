#!/bin/sh
# What an incremental scan costs against a full one. Two generated Korvel bases
# (bench/kv_make_base.cpp) whose first N messages are the same: "old" with N
# messages and "new" with K more. A real run over "old" with one body rule
# that matches nothing writes the state file; then, on "new", times side by
# side in alternating rounds:
#   incr  skelvane -N with the state: only the K new messages are tested
#   full  skelvane -N -A: every message is tested
# Prints each command's median milliseconds and the ratio incr/full.
#
#   bench/kv_incremental_bench.sh [build dir] [N] [K] [rounds]
# N + K may not pass the largest count a base may hold (1,000,000).
set -eu
cd "$(dirname "$0")/.."
. bench/lib.sh
build=${1:-build}
n=${2:-999000}
k=${3:-1000}
rounds=${4:-5}

need_skelvane "$build"
build_base_maker "$build"

make_work
"$build/kv_make_base" "$work/old" "$n"
"$build/kv_make_base" "$work/new" $((n + k))
printf 'echoarea BENCH %s -$\n' "$work/base" >"$work/korvel.cfg"
printf 'logfile %s\nstatefile %s\nkorvelcfg %s\narea BENCH\nb no such words anywhere\nend\n' \
    "$work/log" "$work/state" "$work/korvel.cfg" >"$work/skelvane.cfg"

cp "$work/old.kvd" "$work/base.kvd"
cp "$work/old.kvi" "$work/base.kvi"
"$build/skelvane" "-C$work/skelvane.cfg" >/dev/null
[ -s "$work/state" ] || { echo "the real run wrote no state" >&2; exit 1; }
cp "$work/new.kvd" "$work/base.kvd"
cp "$work/new.kvi" "$work/base.kvi"
cat "$work/base.kvd" "$work/base.kvi" >/dev/null

timed() {
    rm -f "$work/log"
    echo $(( $(run_ns "$build/skelvane" "$@" "-C$work/skelvane.cfg") / 1000 ))
}

: >"$work/incr.t"
: >"$work/full.t"
i=0
while [ $i -lt "$rounds" ]; do
    if [ $((i % 2)) -eq 0 ]; then
        timed -N >>"$work/incr.t"
        timed -N -A >>"$work/full.t"
    else
        timed -N -A >>"$work/full.t"
        timed -N >>"$work/incr.t"
    fi
    i=$((i + 1))
done
# Both kinds of run must have tested what they should.
check() {  # $1 = messages tested, then the switches
    want=$1
    shift
    rm -f "$work/log"
    "$build/skelvane" "$@" "-C$work/skelvane.cfg" >/dev/null 2>&1 || true
    grep -q "Summary: 1 areas, $want messages" "$work/log" ||
        { echo "a run with '$*' did not test $want messages:" >&2; tail -3 "$work/log" >&2; exit 1; }
}
check $((n + k)) -N -A
check "$k" -N
incr=$(lower_median <"$work/incr.t")
full=$(lower_median <"$work/full.t")
echo "messages $n + $k new, rounds $rounds"
awk -v a="$incr" -v b="$full" 'BEGIN { printf "incr %.1f ms  full %.1f ms  incr/full %.4f\n", a / 1000, b / 1000, a / b }'
