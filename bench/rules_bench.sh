#!/bin/sh
# Rule-matching benchmark: skelvane's scan of a Korvel base against grep and
# cat on the same files, and its cost per message as the base grows.
#
#   bench/rules_bench.sh [-r runs] [--big] [build dir]
#
# Builds generated bases (bench/kv_make_base.cpp; every 25th message, 4%, is
# spam) in a scratch folder of its own, warms the page cache, then times each
# pair of commands in turn, A B A B ..., on the 100,000-message base and
# prints the median wall and cpu (user + system) time of each and the median
# of the pair-by-pair ratios A/B (wall, then cpu; cpu is the steadier figure
# on a busy machine). Needs python3 for the timing:
#   1 rule     skelvane -N, one body rule       vs  grep -i -c WORD
#   50 rules   skelvane -N, 50 body rules       vs  grep -i -c -F -f (the same phrases)
#   header     skelvane -N, three header rules  vs  cat of the .kvd and .kvi
#   deleting   skelvane deleting the 4%         vs  skelvane -N with the same rule
#              (each run on a fresh copy of the base, copied before the clock starts)
# Then the one-rule scan's cost per message at 10,000 and 100,000 messages,
# and with --big at 1,000,000 too (about 1.4 GB of scratch space), each as a
# ratio to the cost at 10,000.
set -eu
cd "$(dirname "$0")/.."
. bench/lib.sh
runs=7
big=
while [ $# -gt 0 ]; do
    case $1 in
        -r) runs=$2; shift 2 ;;
        --big) big=1; shift ;;
        *) break ;;
    esac
done
build=${1:-build}

need_skelvane "$build"
make_work
build_base_maker "$build"

cat >"$work/phrases.txt" <<'EOF'
crypto offer
cheap pills online
make money fast
work from home
lose weight now
casino bonus
free gift card
limited time offer
click here now
act now
winner selected
claim your prize
risk free trial
double your income
no credit check
lowest mortgage rates
hot singles
miracle cure
best price guaranteed
earn extra cash
investment opportunity
guaranteed returns
bitcoin doubler
forex signals
binary options
replica watches
designer handbags
online pharmacy
prescription drugs
weight loss pills
enlarge your
penny stocks
nigerian prince
wire transfer fee
inheritance claim
unclaimed funds
lottery winner
you have been selected
congratulations you won
100% free
no hidden costs
order today
special promotion
exclusive deal
buy direct
satisfaction guaranteed
million dollars
cash bonus
debt relief
urgent reply needed
EOF

# Times A and B in turn $runs times (after one untimed run of each); $prep_a
# and $prep_b run untimed before each. Sets med_a and med_b (wall ms, cpu ms)
# and ratio (median A/B of the pairs, wall and cpu).
pair() {  # $1 = command A (one string), $2 = command B
    $prep_a; time_ns "$1" >/dev/null
    $prep_b; time_ns "$2" >/dev/null
    : >"$work/a"; : >"$work/b"; : >"$work/r"
    i=0
    while [ $i -lt "$runs" ]; do
        $prep_a; a=$(time_ns "$1")
        $prep_b; b=$(time_ns "$2")
        echo "$a" >>"$work/a"; echo "$b" >>"$work/b"
        echo "$a $b" | awk '{ print $1 / $3, $2 / $4 }' >>"$work/r"
        i=$((i + 1))
    done
    med_a=$(cut -d' ' -f1 <"$work/a" | median | awk '{ printf "%.1f", $1 / 1e6 }')/$(cut -d' ' -f2 <"$work/a" | median | awk '{ printf "%.1f", $1 / 1e6 }')
    med_b=$(cut -d' ' -f1 <"$work/b" | median | awk '{ printf "%.1f", $1 / 1e6 }')/$(cut -d' ' -f2 <"$work/b" | median | awk '{ printf "%.1f", $1 / 1e6 }')
    ratio=$(cut -d' ' -f1 <"$work/r" | median | awk '{ printf "%.2f", $1 }')/$(cut -d' ' -f2 <"$work/r" | median | awk '{ printf "%.2f", $1 }')
}

report() {  # $1 = label, $2 = goal
    printf '%-10s %16s %16s %12s   %s\n' "$1" "$med_a" "$med_b" "$ratio" "$2"
}

write_config() {  # $1 = config file, $2 = base, then the rule lines on stdin
    {
        echo "korvelcfg $work/korvel-$(basename "$2").cfg"
        echo "logfile $work/skelvane.log"
        echo "area BENCH"
        cat
        echo "end"
    } >"$1"
    printf 'echoarea BENCH %s -$\n' "$2" >"$work/korvel-$(basename "$2").cfg"
}

make_base() {  # $1 = name, $2 = messages
    "$build/kv_make_base" "$work/$1" "$2" 25
    cat "$work/$1.kvd" "$work/$1.kvi" >/dev/null
}

no_prep=true
skel=$build/skelvane

make_base m100k 100000
base=$work/m100k
echo "b crypto" | write_config "$work/one.cfg" "$base"
sed 's/^/b /' "$work/phrases.txt" | write_config "$work/fifty.cfg" "$base"
printf 'ta Spam Bot\nf Spam King\ns free crypto\n' | write_config "$work/header.cfg" "$base"

echo "100,000 messages, $(( ($(stat -c %s "$base.kvd") + $(stat -c %s "$base.kvi")) / 1048576 )) MB; medians of $runs paired runs"
printf '%-10s %16s %16s %12s   %s\n' case A_wall/cpu_ms B_wall/cpu_ms A/B_wall/cpu goal
prep_a=$no_prep; prep_b=$no_prep
pair "$skel -N -C$work/one.cfg" "grep -i -c crypto $base.kvd"
report "1 rule" "<= 0.35 (grep -i -c WORD)"
pair "$skel -N -C$work/fifty.cfg" "grep -i -c -F -f $work/phrases.txt $base.kvd"
report "50 rules" "<= 0.3 (grep -i -c -F -f)"
pair "$skel -N -C$work/header.cfg" "cat $base.kvd $base.kvi >/dev/null"
report "header" "<= 1.5 (cat of both files)"

# The deleting run changes the base: both sides get a fresh copy, untimed.
cp "$base.kvd" "$work/copy.kvd"; cp "$base.kvi" "$work/copy.kvi"
echo "b crypto" | write_config "$work/delete.cfg" "$work/copy"
fresh_copy() { cp "$base.kvd" "$work/copy.kvd"; cp "$base.kvi" "$work/copy.kvi"; sync "$work/copy.kvd" "$work/copy.kvi"; }
prep_a=fresh_copy; prep_b=fresh_copy
pair "$skel -C$work/delete.cfg" "$skel -N -C$work/delete.cfg"
report "deleting" "<= 1.8 (no-delete scan)"
prep_a=$no_prep; prep_b=$no_prep

# Cost per message: each size against 10,000 messages, in turn.
make_base m10k 10000
echo "b crypto" | write_config "$work/one10k.cfg" "$work/m10k"
sizes="100000"
if [ -n "$big" ]; then
    make_base m1m 1000000
    echo "b crypto" | write_config "$work/one1m.cfg" "$work/m1m"
    sizes="100000 1000000"
fi
printf '%-10s %16s %16s %12s   %s\n' messages us/msg_wall/cpu @10k_wall/cpu ratio goal
for n in $sizes; do
    case $n in 100000) cfg=$work/one.cfg ;; *) cfg=$work/one1m.cfg ;; esac
    # The 10k run is repeated so that the pair stays close in time.
    pair "$skel -N -C$cfg" "$skel -N -C$work/one10k.cfg"
    per=$(echo "$med_a $med_b" | tr / ' ' | awk -v n="$n" '{
        printf "%.3f/%.3f %.3f/%.3f %.2f/%.2f", $1 * 1000 / n, $2 * 1000 / n, $3 / 10, $4 / 10,
            ($1 / n) / ($3 / 10000), ($2 / n) / ($4 / 10000) }')
    # shellcheck disable=SC2086
    printf '%-10s %16s %16s %12s   %s\n' "$n" $per "flat: <= 1.2"
done
[ -n "$big" ] || echo "(1,000,000 messages: run with --big)"
