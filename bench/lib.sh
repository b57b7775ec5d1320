# Pieces the benchmarks share; each script sources this file after changing
# to the project's root.

# Stops unless $1 (a build folder) holds a built skelvane.
need_skelvane() {
    [ -x "$1/skelvane" ] || { echo "no $1/skelvane: build first" >&2; exit 1; }
}

# Compiles the Korvel base generator (bench/kv_make_base.cpp) into $1 against
# the library built there.
build_base_maker() {
    g++ -O2 -std=c++20 -I. bench/kv_make_base.cpp "$1/libpelwix.a" -o "$1/kv_make_base"
}

# Makes a scratch folder in $work, removed when the script ends.
make_work() {
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT INT TERM
}

now_ns() { date +%s%N; }

# Runs "$@" (no shell in between, output discarded) and prints its wall time
# in nanoseconds. Unlike two now_ns calls around the command, the figure holds
# no start-up of the `date` processes, which costs milliseconds on some
# machines: too much for a run of a few. Needs python3.
run_ns() {
    python3 -c '
import subprocess, sys, time
t0 = time.monotonic_ns()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(time.monotonic_ns() - t0)' "$@"
}

# The middle value of the numbers on standard input, the lower of the two
# middle ones for an even count.
lower_median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The median of the numbers on standard input, the mean of the two middle
# ones for an even count.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Runs the command line $1 (through sh, with exec) and prints its wall and
# cpu (user + system) time in nanoseconds. The output goes to $work/out, a
# file: grep stops at its first match when its output is /dev/null. Needs
# python3.
time_ns() {
    python3 -c '
import resource, subprocess, sys, time
def cpu():  # of the children waited for so far (a launcher may have had some)
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime
with open(sys.argv[1], "w") as out:
    c0 = cpu()
    t0 = time.monotonic_ns()
    subprocess.run("exec " + sys.argv[2], shell=True, stdout=out, stderr=subprocess.STDOUT)
    wall = time.monotonic_ns() - t0
print(wall, int((cpu() - c0) * 1e9))' "$work/out" "$1"
}
