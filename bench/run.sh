#!/usr/bin/env bash
# Builds the benchmarks in build-bench/ (Release) and runs them, printing the figures.
#
#   bench/run.sh                 everything
#   BENCH_ARGS='--benchmark_repetitions=5 --benchmark_report_aggregates_only=true' bench/run.sh
#   LIST_NAMES=1000 LIST_RUNS=5 bench/run.sh
#
# The round-trip and memory programs put themselves in a private network namespace; that needs
# root, so as another user they run under 'unshare -rn'.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi

# -O2, the level of the project's default build and of the figures in docs/performance.md.
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DKELVO_BENCHMARKS=ON -DKELVO_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target kelvo_bench_parcel kelvo_bench_transaction \
    kelvo_bench_manager_memory kelvo_bench_objects

isolate=()
if [ "$(id -u)" != 0 ]; then isolate=(unshare -rn); fi
read -r -a args <<<"${BENCH_ARGS:-}"

echo "== machine: $(nproc) cores, $(uname -srm), $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "== in-process costs"
"$build/bin/kelvo_bench_parcel" "${args[@]}"
echo "== round trips between processes"
"${isolate[@]}" "$build/bin/kelvo_bench_transaction" "${args[@]}"
echo "== service manager memory and listing"
"${isolate[@]}" "$build/bin/kelvo_bench_manager_memory" "${LIST_NAMES:-1000}" "${LIST_RUNS:-5}"
echo "== objects held across processes: deaths told, and what a reference costs"
"${isolate[@]}" "$build/bin/kelvo_bench_objects"
