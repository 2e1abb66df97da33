#!/usr/bin/env bash
# Calls per second and latency of one client process with many threads, kelvo beside a
# message bus, on one machine in one run. Run as root: it installs what it needs with apt-get
# and runs each side in a private network namespace, touching nothing outside a temporary
# folder.
#
#   bench/throughput.sh                    1 4 16 64 256 threads, 3 s a run, 3 runs a pair
#   THREADS="1 64" SECONDS_PER_RUN=2 ROUNDS=5 bench/throughput.sh
#
# kelvo: kelvo-servicemanager and kelvo-services with one echo service; the client's threads
# share one proxy. The bus: a private dbus-daemon and busecho.c owning one name; the client's
# threads have a bus connection each. Each call sends one int32 and gets it back. The two
# sides take turns, round by round; the figures are medians of the rounds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/beside-bus.sh"
build=$root/build-bench
threadCounts=${THREADS:-1 4 16 64 256}
seconds=${SECONDS_PER_RUN:-3}
rounds=${ROUNDS:-3}

if [ "$(id -u)" -ne 0 ]; then
    echo "throughput.sh: run as root (apt-get, and private network namespaces)" >&2
    exit 1
fi

if [ "${KELVO_THROUGHPUT_INSIDE:-}" != 1 ]; then
    busPackages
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

printf '| threads | kelvo calls/s | p50 us | p99 us | errors | bus calls/s | p50 us | p99 us | errors | calls ratio | p99 ratio |\n'
printf '|---|---|---|---|---|---|---|---|---|---|---|\n'
for threads in $threadCounts; do
    : >"$work/kelvo.out" && : >"$work/bus.out"
    for ((round = 0; round < rounds; round++)); do
        "$bin/kelvo_bench_throughput" bench.echo "$threads" "$seconds" >>"$work/kelvo.out"
        "$peer/busthroughput" "$address" org.kelvo.bench.S0000 "$threads" "$seconds" >>"$work/bus.out"
    done
    # Fields: calls N p50 N p99 N errors N
    read -r kc kp50 kp99 ke < <(for f in 2 4 6 8; do awk -v f=$f '{ print $f }' "$work/kelvo.out" | median; done | xargs)
    read -r bc bp50 bp99 be < <(for f in 2 4 6 8; do awk -v f=$f '{ print $f }' "$work/bus.out" | median; done | xargs)
    ke=$(awk '{ s += $8 } END { print s }' "$work/kelvo.out")
    be=$(awk '{ s += $8 } END { print s }' "$work/bus.out")
    awk -v t="$threads" -v kc="$kc" -v kp50="$kp50" -v kp99="$kp99" -v ke="$ke" \
        -v bc="$bc" -v bp50="$bp50" -v bp99="$bp99" -v be="$be" 'BEGIN {
        printf "| %d | %.0f | %.0f | %.0f | %d | %.0f | %.0f | %.0f | %d | %.2f | %.2f |\n",
            t, kc, kp50, kp99, ke, bc, bp50, bp99, be, kc / bc, kp99 / bp99 }'
done
