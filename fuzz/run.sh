#!/usr/bin/env bash
# Builds the fuzzers with clang in build-fuzz/ and runs each for a bounded time.
#
#   fuzz/run.sh                                   every fuzzer, 20 s each
#   FUZZ_SECONDS=300 fuzz/run.sh fuzz_parcel      one fuzzer, longer
#   FUZZ_RUNS=10000000 fuzz/run.sh fuzz_host      one fuzzer, a number of executions
#   FUZZ_JOBS=1 fuzz/run.sh                       one at a time (default: one per processor)
#
# New inputs go to build-fuzz/corpus/<fuzzer>/; the seeds in fuzz/corpus/<fuzzer>/ are only
# read. A failing input is written to build-fuzz/artifacts/ and the run exits non-zero; to
# replay it: build-fuzz/bin/<fuzzer> build-fuzz/artifacts/<file>.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
seconds=${FUZZ_SECONDS:-20}
runs=${FUZZ_RUNS:-}
fuzzers=("$@")
if [ ${#fuzzers[@]} -eq 0 ]; then fuzzers=(fuzz_parcel fuzz_frame fuzz_descriptors fuzz_text fuzz_registry fuzz_manager fuzz_host fuzz_reply fuzz_tool fuzz_interface); fi
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi

cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_FUZZERS=ON -DKELVO_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target "${fuzzers[@]}"

# Each fuzzer is one thread: as many run at once as there are processors, each reporting to
# a summary of its own, printed in order once all have run.
parallel=${FUZZ_JOBS:-$(nproc)}
run_one() {
    local fuzzer=$1 work=$build/corpus/$1 artifacts=$build/artifacts log=$build/$1.log
    local summary=$build/$1.summary limit start
    mkdir -p "$work" "$artifacts"
    if [ -n "$runs" ]; then
        limit=(-runs="$runs")
        echo "== $fuzzer, $runs executions" >"$summary"
    else
        limit=(-max_total_time="$seconds")
        echo "== $fuzzer, ${seconds} s" >"$summary"
    fi
    start=$(date +%s)
    if "$build/bin/$fuzzer" "${limit[@]}" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$artifacts/$fuzzer-" "$work" "$root/fuzz/corpus/$fuzzer" 2>"$log"; then
        {
            grep -E '^#[0-9]+.*DONE' "$log" | tail -1 || true
            grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log" || true
            echo "seconds: $(($(date +%s) - start))"
        } >>"$summary"
    else
        {
            echo "$fuzzer FAILED; the log is $log, the input is in $artifacts/"
            grep -E 'ERROR|check failed|SUMMARY|Test unit written' "$log" || tail -20 "$log"
        } >>"$summary"
        return 1
    fi
}

pids=()
for fuzzer in "${fuzzers[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
    run_one "$fuzzer" &
    pids+=($!)
done
failed=0
for i in "${!fuzzers[@]}"; do
    wait "${pids[$i]}" || failed=1
    cat "$build/${fuzzers[$i]}.summary"
done
exit $failed
