#!/usr/bin/env bash
# Runs the settings store and its client beside a service manager of their own, in a private
# network namespace: the exercise, a named error, a subscriber killed with SIGKILL let go of, the
# exercise again beside a stopped subscriber, and the store killed during a slow call.
#   bash run.sh BUILD   (BUILD holds settings-service and settings-client; kelvo-servicemanager
#                        on PATH; as root, or with user namespaces)
set -euo pipefail
if [ "${KELVO_SETTINGS_INSIDE:-}" != 1 ]; then
    flags=-n
    [ "$(id -u)" -eq 0 ] || flags=-rn
    exec env KELVO_SETTINGS_INSIDE=1 unshare "$flags" bash "$0" "$@"
fi
build=${1:?usage: run.sh BUILD}
pids=()
trap 'for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done' EXIT
# Starts a program and waits for the line it says when it is ready.
start() {
    local line=$1 fifo got=
    shift
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    "$@" >"$fifo" &
    pids+=($!)
    disown
    exec 3<"$fifo"
    rm -f "$fifo"
    read -r -t 5 got <&3 || true
    [ "$got" = "$line" ] || { echo "run.sh: $1 did not start" >&2; exit 1; }
}
start ready kelvo-servicemanager
start ready "$build/settings-service"
store=${pids[-1]}
echo "== exercise"
"$build/settings-client" exercise
echo "== errors"
"$build/settings-client" errors
echo "== subscriber dies"
start subscribed "$build/settings-client" hold
"$build/settings-client" stats
kill -9 "${pids[-1]}"
sleep 0.2
"$build/settings-client" stats
echo "== exercise beside a stopped subscriber"
start subscribed "$build/settings-client" hold
kill -STOP "${pids[-1]}"
"$build/settings-client" exercise
"$build/settings-client" stats
echo "== service killed during a call"
(sleep 1 && kill -9 "$store") &
"$build/settings-client" slow
