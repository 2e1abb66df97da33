#!/usr/bin/env bash
# kelvo under valgrind's memory checker, against a service manager and a host with every kind
# of service: found, missing, failing, empty, hanging and garbage; and with no service manager
# at all. Any memory error or leak (definite or indirect) fails, and so does a status other
# than the one the command must give. It checks kelvo-dynamic, the same program as kelvo but
# linked dynamically: the memory checker must replace the C library's allocator.
#
#   tests/memory/valgrind.sh [BUILD_DIR]      default: build (an uninstrumented build)
#
# Run as root: it takes a private network namespace for its daemons.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "${1:-$root/build}" && pwd)/bin

if [ -z "${KELVO_PRIVATE_NET:-}" ]; then
    if ! command -v valgrind >/dev/null; then
        apt-get update -qq >/dev/null && apt-get install -y -qq valgrind >/dev/null
    fi
    KELVO_PRIVATE_NET=1 exec unshare -n "$0" "$@"
fi

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Starts a daemon and waits for its "ready" line.
start() {
    local out=$work/daemon.$#.$RANDOM
    "$@" >"$out" 2>&1 &
    pids+=($!)
    for _ in $(seq 200); do
        if grep -q '^ready$' "$out"; then return 0; fi
        sleep 0.05
    done
    echo "$1 did not say ready:"; cat "$out"; exit 1
}

checked=0
failed=0
# expect STATUS WORDS...: runs kelvo WORDS under valgrind and checks the status and the log.
expect() {
    local want=$1
    shift
    local log=$work/valgrind.log
    local status=0
    valgrind --error-exitcode=1 --leak-check=full --show-leak-kinds=all \
        --errors-for-leak-kinds=definite,indirect --track-fds=no --log-file="$log" \
        "$bin/kelvo-dynamic" "$@" >"$work/out" 2>"$work/err" || status=$?
    checked=$((checked + 1))
    local errors
    errors=$(grep -E 'ERROR SUMMARY' "$log" | tail -1)
    if [ "$status" != "$want" ]; then
        echo "FAILED: kelvo $* gave status $status, wanted $want"
        cat "$work/out" "$work/err"
        grep -E '==[0-9]+== ' "$log" | tail -40
        failed=1
    else
        printf '%-40s status %-3s %s\n' "kelvo $*" "$status" "${errors#==*== }"
    fi
}

expect 20 list
expect 20 check kelvo.echo

start "$bin/kelvo-servicemanager"
start "$bin/kelvo-services" kelvo.echo=kelvo.IEcho --fail kelvo.fail --empty kelvo.empty \
    --hang kelvo.hang --garbage kelvo.garbage

expect 0 list
expect 0 check kelvo.echo
expect 0 check kelvo.missing
expect 0 check kelvo.fail
expect 0 check kelvo.garbage
expect 0 call kelvo.echo 1 i32 7 s16 hello null intent action=a.b data=x:y type=t/t \
    launchFlags=3 component=p/.C categories=c
expect 10 call kelvo.echo 1 i32
expect 10 call kelvo.echo 1 i32 7 bogus
expect 10 call kelvo.missing 1 i32 7
expect 10 call kelvo.fail 1 i32 7
expect 10 call kelvo.empty 1
expect 10 call kelvo.hang 1 s16 wait
expect 10 call kelvo.garbage 1 i32 7
expect 10 frobnicate
expect 0 -h

echo "$checked runs under valgrind"
exit $failed
