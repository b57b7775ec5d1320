#!/bin/sh
# Scan benchmark for Korvel bases: skelvane against a plain sequential read.
#
#   bench/kv_scan_bench.sh [build dir] [message counts...]
#
# For each count it builds a base of generated echomail (bench/kv_make_base.cpp),
# then times, on a warm page cache and best of three runs each:
#   cat      cat of the .kvd and .kvi to /dev/null
#   body     skelvane with one body rule; 10% of the messages match and are deleted
#   header   skelvane with one To-field rule; the same 10% match and are deleted
#   header-N the header rule in no-delete mode (read only, the 10% still logged)
#   header-0 a To-field rule that matches nothing: the scan alone
# Every skelvane run starts from a fresh copy of the base. Prints milliseconds,
# the ratio to cat and the cost per message.
set -eu
cd "$(dirname "$0")/.."
. bench/lib.sh
build=${1:-build}
[ $# -gt 0 ] && shift
counts=${*:-10000 100000 1000000}

need_skelvane "$build"
build_base_maker "$build"

make_work

# Best wall time of three runs of "$@", in nanoseconds; $prepare runs untimed
# before each, and the output goes to $sink.
best_of_three() {
    best=
    for _ in 1 2 3; do
        $prepare
        t0=$(now_ns)
        "$@" >"$sink" 2>&1 || true
        t=$(( $(now_ns) - t0 ))
        if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
    done
    echo "$best"
}

# The last run must have logged one deletion line per matching message.
check_deleted() {  # $1 = label, $2 = messages
    got=$(grep -c "Deleted #" "$work/out" || true)
    want=$(( ($2 + 7) / 10 ))
    [ "$got" -eq "$want" ] || echo "warning: $1 run logged $got deletions, expected $want" >&2
}

fresh_copy() {
    cp "$work/master.kvd" "$work/base.kvd"
    cp "$work/master.kvi" "$work/base.kvi"
    cat "$work/base.kvd" "$work/base.kvi" >/dev/null
}

write_config() {  # $1 = rule line
    cat >"$work/skelvane.cfg" <<CFG
korvelcfg $work/korvel.cfg
area BENCH
$1
end
CFG
}

printf 'echoarea BENCH %s -$\n' "$work/base" >"$work/korvel.cfg"

printf '%9s %6s %8s %8s %6s %8s %6s %8s %6s %8s %6s %8s %8s\n' \
    messages MB cat_ms body_ms x hdr_ms x hdrN_ms x hdr0_ms x body_us hdr0_us
for n in $counts; do
    "$build/kv_make_base" "$work/master" "$n"
    mb=$(( ($(stat -c %s "$work/master.kvd") + $(stat -c %s "$work/master.kvi")) / 1048576 ))

    prepare=fresh_copy
    sink=/dev/null
    t_cat=$(best_of_three cat "$work/base.kvd" "$work/base.kvi")

    sink=$work/out
    write_config "b crypto offer"
    t_body=$(best_of_three "$build/skelvane" "-C$work/skelvane.cfg")
    check_deleted body "$n"
    write_config "ta Spam Bot"
    t_hdr=$(best_of_three "$build/skelvane" "-C$work/skelvane.cfg")
    check_deleted header "$n"
    t_hdrn=$(best_of_three "$build/skelvane" -N "-C$work/skelvane.cfg")
    check_deleted header-N "$n"
    write_config "ta Nobody Here"
    t_hdr0=$(best_of_three "$build/skelvane" "-C$work/skelvane.cfg")

    awk -v n="$n" -v mb="$mb" -v c="$t_cat" -v b="$t_body" -v h="$t_hdr" -v hn="$t_hdrn" -v h0="$t_hdr0" 'BEGIN {
        printf "%9d %6d %8.1f %8.1f %6.2f %8.1f %6.2f %8.1f %6.2f %8.1f %6.2f %8.3f %8.3f\n",
            n, mb, c / 1e6, b / 1e6, b / c, h / 1e6, h / c, hn / 1e6, hn / c, h0 / 1e6, h0 / c, b / n / 1e3, h0 / n / 1e3 }'
done
