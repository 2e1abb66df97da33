#!/usr/bin/env bash
# kelvo beside a message bus and its command-line tool, as whole processes, on one machine in
# one run; and the floors under them. Run as root: it installs what it needs with apt-get and
# runs each side in a private network namespace, touching nothing outside a temporary folder.
#
#   bench/compare.sh                  N = 10 100 1000 4000, 200 runs per pair (50 for list)
#   NAMES="10 1000" RUNS=50 bench/compare.sh
#
# For each N: kelvo-servicemanager and kelvo-services hosts with N echo services (500 a host),
# and a private dbus-daemon (its own configuration, its socket in the temporary folder) with
# one process owning N names that answers Echo(int32). Then, alternating the two sides run by
# run: kelvo list / busctl list, kelvo check / busctl GetNameOwner, kelvo call / busctl call.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/beside-bus.sh"
build=$root/build-bench
names=${NAMES:-10 100 1000 4000}
runs=${RUNS:-200}
listRuns=${LIST_RUNS:-$((runs / 4 > 10 ? runs / 4 : 10))}

if [ "$(id -u)" -ne 0 ]; then
    echo "compare.sh: run as root (apt-get, and private network namespaces)" >&2
    exit 1
fi

if [ "${KELVO_COMPARE_INSIDE:-}" != 1 ]; then
    busPackages
    KELVO_WITH_BENCHMARKS=1 "$root/scripts/deps.sh"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
        -DKELVO_BENCHMARKS=ON -DKELVO_TESTS=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)" --target kelvo kelvo-servicemanager kelvo-services \
        kelvo_bench_list_floor >/dev/null
    mkdir -p "$build/peer"
    gcc -O2 -static -o "$build/peer/wallclock" "$root/bench/peer/wallclock.c"
    gcc -O2 -o "$build/peer/pingpong" "$root/bench/peer/pingpong.c"
    gcc -O2 -o "$build/peer/syscall" "$root/bench/peer/syscall.c"
    gcc -O2 -o "$build/peer/cpuid" "$root/bench/peer/cpuid.c"
    gcc -O2 -o "$build/peer/busecho" "$root/bench/peer/busecho.c" $(pkg-config --cflags --libs libsystemd)
    printf 'int main(void) { return 0; }\n' >"$build/peer/nothing.c"
    gcc -O2 -static -o "$build/peer/nothing" "$build/peer/nothing.c"
    echo "== machine: $(nproc) cores, $(uname -srm), load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "== runs: $runs per pair, $listRuns for list; times in ms as median [min-max]; ratio: median [min-max] of kelvo/peer pair by pair"
    exec env KELVO_COMPARE_INSIDE=1 unshare -n "$0" "$@"
fi

bin=$build/bin
peer=$build/peer
busWork

rssKiB() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# Processor time, user and system, of the given processes together, in clock ticks. The
# fields are counted after the command's name, which is in parentheses and may hold spaces.
cpuTicks() {
    local total=0 pid
    for pid in "$@"; do
        total=$((total + $(sed 's/.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }')))
    done
    echo "$total"
}

echo "== floors"
"$peer/wallclock" "$runs" "start-up of a static program that exits at once" "$peer/nothing"
echo "unix-socket round trip between two processes (us): $("$peer/pingpong" 50000), with both sides polling 50 us before they sleep: $("$peer/pingpong" 50000 poll)"
echo "a system call that does nothing (getppid, us): $("$peer/syscall" 100000)"
read -r identify executed identifying < <("$peer/cpuid" "$peer/nothing")
awk -v us="$identify" -v all="$executed" -v n="$identifying" 'BEGIN {
    printf "processor identification (cpuid, us): %s; the static program that does nothing executes %d of them among its %d instructions: %.2f ms of its start-up\n", us, n, all, us * n / 1000 }'

for n in $names; do
    echo "== N = $n"
    startReady "$bin/kelvo-servicemanager"
    manager=${pids[-1]}
    idle=$(rssKiB "$manager")
    for ((first = 0; first < n; first += 500)); do
        args=()
        for ((i = first; i < n && i < first + 500; i++)); do args+=("$(printf 's%04d' "$i")=kelvo.bench.IEcho"); done
        startReady "$bin/kelvo-services" "${args[@]}"
    done
    filled=$(rssKiB "$manager")
    startBus
    startReady "$peer/busecho" "$address" "$n"

    "$bin/kelvo" list | sed -n 1p
    if [ "$n" = "${names%% *}" ]; then
        # Start-up, with the one round trip that makes sure the service manager answers.
        "$peer/wallclock" "$runs" "start-up of kelvo -h (and its first round trip)" "$bin/kelvo" -h \
            -- "$peer/nothing"
    fi
    echo "service manager: VmRSS $idle KiB with no name, $filled KiB with $n: $(( (filled - idle) * 1024 / n )) bytes per name"
    read -r walk lookup query < <("$bin/kelvo_bench_list_floor" 5)
    echo "list floor: look-up ${lookup} us + descriptor query ${query} us per service on open connections; $n of each: $walk ms, plus the start-up above"
    middle=$(printf 's%04d' $((n / 2)))
    busName=$(printf 'org.kelvo.bench.S%04d' $((n / 2)))
    daemons=("${pids[@]:0:$(((n + 499) / 500 + 1))}")
    before=$(cpuTicks "${daemons[@]}")
    "$peer/wallclock" "$listRuns" "list" "$bin/kelvo" list -- busctl --address="$address" list --no-pager
    after=$(cpuTicks "${daemons[@]}")
    awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" -v lists=$((listRuns + 1)) \
        'BEGIN { printf "service manager and hosts: %.1f ms of processor time a listing\n", ticks * 1000 / hz / lists }'
    "$peer/wallclock" "$runs" "check" "$bin/kelvo" check "$middle" -- \
        busctl --address="$address" call org.freedesktop.DBus / org.freedesktop.DBus GetNameOwner s "$busName"
    "$peer/wallclock" "$runs" "call" "$bin/kelvo" call "$middle" 1 i32 7 -- \
        busctl --address="$address" call "$busName" / org.kelvo.bench.Echo Echo i 7
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    pids=()
    rm -f "$work/bus"
done
