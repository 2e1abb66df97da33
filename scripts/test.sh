#!/usr/bin/env bash
# Builds everything and runs every test. Each test that starts the daemons gets a private network
# namespace of its own: as root, or in a user namespace of its own for anyone else. Without root
# the tests whose point is other users are skipped; the reason for each skip is printed at the
# end.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
# Tests on, whatever an earlier configure (the demo's) chose.
scripts/build.sh "$dir" -DKELVO_TESTS=ON "$@"
status=0
ctest --test-dir "$dir" -j"$(nproc)" --output-on-failure --timeout 120 || status=$?
# A skipped Google test prints "FILE:LINE: Skipped", its reason, then "[  SKIPPED ] NAME"; a
# skipped script says "NAME: skipped: REASON".
log=$dir/Testing/Temporary/LastTest.log
[ ! -f "$log" ] || awk '/: Skipped$/ { getline reason; pending = 1; next }
     pending && /^\[  SKIPPED \] / { print "test: skipped " $4 ": " reason; pending = 0 }
     /^[a-z-]+: skipped: / { print "test: " $0 }' "$log"
exit "$status"
