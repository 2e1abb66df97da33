#!/usr/bin/env bash
# Starts a service manager and a few sample services in a private network namespace, runs
# kelvo list, check and call against them, and stops what it started. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build/bin/kelvo ] && [ -x build/bin/kelvo-servicemanager ] && [ -x build/bin/kelvo-services ] ||
  scripts/build.sh build >/dev/null

if [ "${1:-}" != --inside ]; then
  exec unshare -n "$0" --inside
fi

bin=build/bin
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
