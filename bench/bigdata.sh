#!/usr/bin/env bash
# One large payload from a client to a service that reads every byte and answers with a
# checksum: kelvo with a byte array and with a sealed region, the bus with a byte array and
# with a sealed memory file passed as a descriptor, and the floor (in one process, a copy of
# the filled buffer into a fresh one and the same checksum). Run as root: it installs what it
# needs with apt-get and runs in a private network namespace, touching nothing outside a
# temporary folder.
#
#   bench/bigdata.sh                          64 KiB, 1 MiB, 16 MiB, 64 MiB and 256 MiB
#   SIZES="65536 16777216" ROUNDS=9 bench/bigdata.sh
#
# A kelvo byte array holds at most a parcel (1 MiB less its length word: the 1 MiB row sends
# 1 MiB - 64 bytes that way), a bus array at most 64 MiB; beyond, the row says "-". The sides
# take turns size by size; each figure is the median of the rounds, in microseconds from the
# filled buffer to the reply. The floor's fresh buffer comes from the allocator, which may give
# back the last round's memory; "fresh pages" maps new memory each round, as a region has.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/beside-bus.sh"
build=$root/build-bench
sizes=${SIZES:-65536 1048576 16777216 67108864 268435456}

if [ "$(id -u)" -ne 0 ]; then
    echo "bigdata.sh: run as root (apt-get, and private network namespaces)" >&2
    exit 1
fi

if [ "${KELVO_BIGDATA_INSIDE:-}" != 1 ]; then
    busPackages
    KELVO_WITH_BENCHMARKS=1 "$root/scripts/deps.sh"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
        -DKELVO_BENCHMARKS=ON -DKELVO_TESTS=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)" --target kelvo-servicemanager kelvo_bench_bigdata >/dev/null
    mkdir -p "$build/peer"
    gcc -O2 -o "$build/peer/busbigdata" "$root/bench/peer/busbigdata.c" \
        $(pkg-config --cflags --libs libsystemd)
    echo "== machine: $(nproc) cores, $(uname -srm), load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC')"
    exec env KELVO_BIGDATA_INSIDE=1 unshare -n "$0" "$@"
fi

bin=$build/bin
peer=$build/peer
busWork
startReady "$bin/kelvo-servicemanager"
startReady "$bin/kelvo_bench_bigdata" --serve bench.sum
startBus
startReady "$peer/busbigdata" "$address" serve

# The median of one side's run: "median N min M" or "failed ...".
figure() {
    local line
    line=$("$@" 2>&1 | tail -1)
    case $line in median*) echo "$line" | awk '{ print $2 }' ;; *) echo "($line)" >&2; echo - ;; esac
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }

printf '| size | kelvo bytes us | kelvo region us | bus array us | bus memfd us | floor us | floor, fresh pages us | region/floor | bus array/region | region/bytes |\n'
printf '|---|---|---|---|---|---|---|---|---|---|\n'
for size in $sizes; do
    rounds=${ROUNDS:-$(( size >= 67108864 ? 5 : size >= 16777216 ? 9 : 51 ))}
    bytes=- array=-
    if [ "$size" -le 1048576 ]; then
        bytes=$(figure "$bin/kelvo_bench_bigdata" bench.sum $(( size < 1048576 ? size : 1048576 - 64 )) bytes "$rounds")
    fi
    region=$(figure "$bin/kelvo_bench_bigdata" bench.sum "$size" region "$rounds")
    if [ "$size" -le 67108864 ]; then
        array=$(figure "$peer/busbigdata" "$address" "$size" array "$rounds")
    fi
    memfd=$(figure "$peer/busbigdata" "$address" "$size" memfd "$rounds")
    floor=$(figure "$bin/kelvo_bench_bigdata" --floor "$size" "$rounds")
    pages=$(figure "$bin/kelvo_bench_bigdata" --floor "$size" "$rounds" pages)
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$size" "$bytes" "$region" \
        "$array" "$memfd" "$floor" "$pages" "$(ratio "$region" "$floor")" \
        "$(ratio "$array" "$region")" "$(ratio "$region" "$bytes")"
done
