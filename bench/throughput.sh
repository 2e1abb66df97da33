#!/usr/bin/env bash
# Calls per second and latency of one client process with many threads, kelvo beside a
# message bus, on one machine in one run. Run as root: it installs what it needs with apt-get
# and runs each side in a private network namespace, touching nothing outside a temporary
# folder.
#
#   bench/throughput.sh                    waiting calls from 1 4 16 64 256 threads, asynchronous
#                                          calls 1 16 64 in flight from one thread, one-way
#                                          calls from 1 and 4 threads; 3 s a run, 3 runs a pair
#   THREADS="1 64" IN_FLIGHT=16 ONE_WAY_THREADS=1 SECONDS_PER_RUN=2 ROUNDS=5 bench/throughput.sh
#   PLOT=docs/throughput.svg bench/throughput.sh    also draws the figures (with gnuplot)
#
# kelvo: kelvo-servicemanager and kelvo-services with one echo service; the client's threads
# share one proxy. The bus: a private dbus-daemon and busecho.c owning one name; the client's
# threads have a bus connection each. Each call sends one int32 and gets it back. The floor,
# for waiting calls: each thread's socket pair to a thread of another process that sends back
# each frame of the echo's size. The sides take turns, round by round; the figures are medians
# of the rounds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/beside-bus.sh"
build=$root/build-bench
threadCounts=${THREADS:-1 4 16 64 256}
inFlightCounts=${IN_FLIGHT:-1 16 64}
oneWayCounts=${ONE_WAY_THREADS:-1 4}
seconds=${SECONDS_PER_RUN:-3}
rounds=${ROUNDS:-3}

if [ "$(id -u)" -ne 0 ]; then
    echo "throughput.sh: run as root (apt-get, and private network namespaces)" >&2
    exit 1
fi

if [ "${KELVO_THROUGHPUT_INSIDE:-}" != 1 ]; then
    busPackages
    if [ -n "${PLOT:-}" ]; then
        export PLOT=$(realpath -m "$PLOT")
        if ! command -v gnuplot >/dev/null; then
            apt-get update -qq
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq gnuplot-nox >/dev/null
        fi
    fi
    KELVO_WITH_BENCHMARKS=1 "$root/scripts/deps.sh"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
        -DKELVO_BENCHMARKS=ON -DKELVO_TESTS=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)" --target kelvo-servicemanager kelvo-services \
        kelvo_bench_throughput >/dev/null
    mkdir -p "$build/peer"
    libs=$(pkg-config --cflags --libs libsystemd)
    gcc -O2 -o "$build/peer/busecho" "$root/bench/peer/busecho.c" $libs
    gcc -O2 -pthread -o "$build/peer/busthroughput" "$root/bench/peer/busthroughput.c" $libs
    echo "== machine: $(nproc) cores, $(uname -srm), load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "== $rounds rounds of $seconds s per side and thread count, taking turns; medians of the rounds"
    exec env KELVO_THROUGHPUT_INSIDE=1 unshare -n "$0" "$@"
fi

bin=$build/bin
peer=$build/peer
busWork

startReady "$bin/kelvo-servicemanager"
startReady "$bin/kelvo-services" bench.echo=kelvo.bench.IEcho
startBus
startReady "$peer/busecho" "$address" 1

# The median of the numbers on standard input.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# The medians of calls, p50 and p99, and the sum of errors, of the lines of file.
medians() {
    for f in 2 4 6; do awk -v f=$f '{ print $f }' "$1" | median; done | xargs
    awk '{ s += $8 } END { print s }' "$1"
}

# One row: the rounds of kelvo's and the bus's side (and the floor's, for waiting calls) for a
# mode and a count, taking turns; the medians go to the table and to the plot's data.
row() {
    local mode=$1 count=$2
    : >"$work/kelvo.out" && : >"$work/bus.out" && : >"$work/floor.out"
    for ((round = 0; round < rounds; round++)); do
        "$bin/kelvo_bench_throughput" bench.echo "$count" "$seconds" "$mode" >>"$work/kelvo.out"
        "$peer/busthroughput" "$address" org.kelvo.bench.S0000 "$count" "$seconds" "$mode" >>"$work/bus.out"
        if [ "$mode" = sync ]; then
            "$bin/kelvo_bench_throughput" --floor "$count" "$seconds" >>"$work/floor.out"
        fi
    done
    read -r kc kp50 kp99 ke < <(medians "$work/kelvo.out" | xargs)
    read -r bc bp50 bp99 be < <(medians "$work/bus.out" | xargs)
    local fc=0 fp99=0
    if [ "$mode" = sync ]; then read -r fc _ fp99 _ < <(medians "$work/floor.out" | xargs); fi
    echo "$mode $count $kc $bc $fc" >>"$work/plot.dat"
    awk -v m="$mode" -v t="$count" -v kc="$kc" -v kp50="$kp50" -v kp99="$kp99" -v ke="$ke" \
        -v bc="$bc" -v bp50="$bp50" -v bp99="$bp99" -v be="$be" -v fc="$fc" 'BEGIN {
        floor = fc > 0 ? sprintf("%.0f | %.2f", fc, kc / fc) : "- | -"
        printf "| %s | %d | %.0f | %.0f | %.0f | %d | %.0f | %.0f | %.0f | %d | %.2f | %.2f | %s |\n",
            m, t, kc, kp50, kp99, ke, bc, bp50, bp99, be, kc / bc, kp99 / bp99, floor }'
}

printf '| mode | threads or in flight | kelvo calls/s | p50 us | p99 us | errors | bus calls/s | p50 us | p99 us | errors | calls ratio | p99 ratio | floor calls/s | kelvo/floor |\n'
printf '|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n'
: >"$work/plot.dat"
for threads in $threadCounts; do row sync "$threads"; done
for inFlight in $inFlightCounts; do row async "$inFlight"; done
for threads in $oneWayCounts; do row oneway "$threads"; done

# The plot: calls per second of each side, a panel per mode, as an SVG when gnuplot is there.
if [ -n "${PLOT:-}" ] && command -v gnuplot >/dev/null; then
    gnuplot <<PLOT
set terminal svg size 960,360 font "sans,11"
set output "$PLOT"
set multiplot layout 1,3
set logscale x 2
set ylabel "calls per second"
set key top left
set style data linespoints
set title "waiting for each reply"
set xlabel "threads"
plot "< grep '^sync' $work/plot.dat" using 2:3 title "kelvo", "" using 2:4 title "bus", "" using 2:5 title "socket pair floor"
set title "asynchronous, one thread"
set xlabel "calls in flight"
plot "< grep '^async' $work/plot.dat" using 2:3 title "kelvo", "" using 2:4 title "bus"
set title "one-way"
set xlabel "threads"
plot "< grep '^oneway' $work/plot.dat" using 2:3 title "kelvo", "" using 2:4 title "bus"
unset multiplot
PLOT
    echo "plot: $PLOT"
fi
