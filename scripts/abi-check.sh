#!/usr/bin/env bash
# Compares the ABI of build/lib/libkelvo.so (or that of the build folder $1) with the library as
# it was at the commit in cmake/abi-baseline, built here from that commit: any change to what
# was there (a type's layout, a function gone or changed) fails; functions added do not. After
# a deliberate change of the ABI, which also moves the SOVERSION once the library has had a
# first release, write the commit that made it into cmake/abi-baseline.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
command -v abidiff >/dev/null || {
    [ "$(id -u)" -eq 0 ] || { echo "abi-check: needs abigail-tools (abidiff)" >&2; exit 1; }
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq abigail-tools >/dev/null
}
baseline=$(cat cmake/abi-baseline)
# The tree may belong to another user (CI runs as root on a copy made for an ordinary one).
repo() { git -c safe.directory="$PWD" "$@"; }
work=$(mktemp -d /tmp/kelvo-abi.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/source"
repo archive "$baseline" | tar -x -C "$work/source"
cmake -S "$work/source" -B "$work/build" -DKELVO_TESTS=OFF >/dev/null
cmake --build "$work/build" -j"$(nproc)" --target kelvo_shared kelvo_installed_headers >/dev/null
cmake --build "$build" -j"$(nproc)" --target kelvo_shared kelvo_installed_headers >/dev/null
status=0
# Added functions are no change to anyone built against the baseline; anything else is.
abidiff --headers-dir1 "$work/build/include/kelvo" --headers-dir2 "$build/include/kelvo" \
    --drop-private-types --no-show-locs --no-added-syms \
    "$work/build/lib/libkelvo.so" "$build/lib/libkelvo.so" >"$work/report" || status=$?
if [ "$status" -ne 0 ]; then
    cat "$work/report"
    echo "abi-check: FAILED: the ABI changed since $(repo log -1 --format='%h %s' "$baseline")" >&2
    exit 1
fi
echo "abi-check: the ABI of ${baseline:0:12}, and perhaps functions added"
