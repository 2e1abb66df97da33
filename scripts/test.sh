#!/usr/bin/env bash
# Builds everything and runs every test. Run as root: the tests that start the daemons give
# each test a private network namespace of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
scripts/build.sh "$dir" "$@"
ctest --test-dir "$dir" -j"$(nproc)" --output-on-failure --timeout 120
