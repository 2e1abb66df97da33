#!/usr/bin/env bash
# Runs the settings store and its client beside a service manager of its own, in a private
# network namespace, and prints what a service author wants to see: changes reaching a
# listener, listeners freed after 2000 subscriptions taken back, and the listener of a
# subscriber killed with SIGKILL let go of with no code of the service's.
#   bash run.sh SETTINGS-SERVICE SETTINGS-CLIENT   (kelvo-servicemanager on PATH; as root, or
#                                                  with user namespaces)
set -euo pipefail
if [ "${KELVO_SETTINGS_INSIDE:-}" != 1 ]; then
    flags=-n
    [ "$(id -u)" -eq 0 ] || flags=-rn
    exec env KELVO_SETTINGS_INSIDE=1 unshare "$flags" bash "$0" "$@"
fi
service=${1:?usage: run.sh SETTINGS-SERVICE SETTINGS-CLIENT}
client=${2:?usage: run.sh SETTINGS-SERVICE SETTINGS-CLIENT}
pids=()
trap 'for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done' EXIT
# Starts a program and waits for the line it says when it is ready.
start() {
    local line=$1 fifo
    shift
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    "$@" >"$fifo" &
    pids+=($!)
    exec 3<"$fifo"
    rm -f "$fifo"
    local got=
    read -r -t 5 got <&3 || true
    [ "$got" = "$line" ] || { echo "run.sh: $1 did not start" >&2; exit 1; }
}
start ready kelvo-servicemanager
start ready "$service"
store=${pids[-1]}
rss() { awk '/^VmRSS:/ { print $2 " KiB" }' "/proc/$store/status"; }
"$client" set colour blue
echo "colour is $("$client" get colour)"
start watching "$client" watch
subscriber=${pids[-1]}
"$client" set colour green
read -r -t 5 change <&3 || change="(none)"
echo "the subscriber was told: $change"
before=$(rss)
"$client" cycles 2000
echo "the store's resident memory: $before before the 2000 cycles, $(rss) after"
echo "listeners held by the store with a subscriber: $("$client" listeners)"
kill -9 "$subscriber"
wait "$subscriber" 2>/dev/null || true
sleep 0.1
echo "listeners held by the store 100 ms after the subscriber was killed: $("$client" listeners)"
