#!/usr/bin/env bash
# Prints what a libkelvo.so exports, one demangled symbol a line, sorted: the list that
# cmake/libkelvo.symbols commits and scripts/install-check.sh holds the installed library to.
# After a deliberate change of the API:
#   scripts/exported-symbols.sh build/lib/libkelvo.so > cmake/libkelvo.symbols
set -euo pipefail
nm --dynamic --defined-only --demangle "${1:?usage: exported-symbols.sh LIBRARY}" |
    cut -d' ' -f3- | LC_ALL=C sort
