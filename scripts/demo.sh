#!/usr/bin/env bash
# Builds kelvo, kelvo-servicemanager and kelvo-services (nothing else) into build/ when needed,
# starts a service manager and a few sample services in a private network namespace, runs kelvo
# list, check and call against them, and stops what it started. Root is not needed: an ordinary
# user gets the namespace inside a user namespace of their own. Progress goes to standard error,
# so standard output is the transcript alone.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bin

if [ "${1:-}" != --inside ]; then
    say() { echo "demo: $*" >&2; }
    scripts/deps.sh programs
    if [ ! -f build/CMakeCache.txt ]; then
        say "configuring build/ for the programs only (tests are scripts/test.sh's)"
        cmake -S . -B build -DKELVO_TESTS=OFF >/dev/null
    fi
    say "building kelvo, kelvo-servicemanager and kelvo-services (about half a minute on 2 cores the first time)"
    cmake --build build -j"$(nproc)" --target kelvo kelvo-servicemanager kelvo-services >&2
    # A private network namespace has abstract sockets of its own: root makes one directly,
    # anyone else inside a user namespace of their own.
    for unshare in "unshare -n" "unshare -rn"; do
        if $unshare true 2>/dev/null; then
            say "starting a service manager and sample services in a private network namespace ($unshare)"
            exec $unshare "$0" --inside
        fi
    done
    say "cannot make a private network namespace: root needs unshare(1) from util-linux; an" \
        "ordinary user also needs user namespaces, which are off here (see" \
        "/proc/sys/user/max_user_namespaces, and the sysctl kernel.unprivileged_userns_clone" \
        "where there is one). Run as root, or turn them on."
    exit 1
fi

pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT

# Starts a daemon and waits for the "ready" line it prints once it serves.
start() {
    local fifo
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    "$@" >"$fifo" &
    pids+=($!)
    read -r -t 5 line <"$fifo" || true
    rm -f "$fifo"
    [ "${line:-}" = ready ] || { echo "demo: $1 did not start" >&2; exit 1; }
}

show() {
    echo "\$ kelvo $*"
    local status=0
    "$bin/kelvo" "$@" 2>&1 || status=$?
    echo "(exit status $status)"
    echo
}

start "$bin/kelvo-servicemanager"
start "$bin/kelvo-services" echo=kelvo.demo.IEcho clock=kelvo.demo.IClock --fail broken \
  --empty anonymous

show list
show check echo
show check missing
show call echo 3 i32 7 s16 hello
show call echo 1 null intent action=VIEW launchFlags=16
show call echo 5 i32 7 bogus
show call broken 1
show call missing 1
