#!/usr/bin/env bash
# The house's layers: each of the platform's libraries includes only itself and those below it
# (text, then ipc, then ipc/server, then ipc/host), and kelvo and kelvo-names include only the
# headers that are installed. Run as: layers-test.sh SOURCE_DIR
set -euo pipefail
cd "${1:?usage: layers-test.sh SOURCE_DIR}"
failures=0
# forbid FOLDER PATTERN WHY: no file of FOLDER (not its subfolders) includes a header matching.
forbid() {
    local folder=$1 pattern=$2 why=$3 found
    found=$(find "$folder" -maxdepth 1 -name '*.h' -o -maxdepth 1 -name '*.cpp' |
        xargs grep -Hn "#include \"$pattern" || true)
    if [ -n "$found" ]; then
        echo "FAIL: $why:"
        echo "$found"
        failures=$((failures + 1))
    fi
}
forbid platform/text 'platform/ipc/' "text includes the IPC library"
forbid platform/ipc 'platform/ipc/\(server\|host\)/' "the client side includes the serving side"
forbid platform/ipc/server 'platform/ipc/host/' "the loop includes the hosting library"
# The programs that only call services use the installed headers alone.
public=$(sed -n 's#^  \(platform/.*\.h\)$#\1#p' cmake/KelvoInterface.cmake | paste -sd'|')
for folder in tool queries call names; do
    while IFS= read -r line; do
        header=${line#*#include \"}
        header=${header%\"*}
        if ! [[ $header =~ ^($public)$ ]]; then
            echo "FAIL: ${line%%:*} includes $header, which is not installed"
            failures=$((failures + 1))
        fi
    done < <(grep -Hn '#include "platform/' "$folder"/*.h "$folder"/*.cpp 2>/dev/null || true)
done
[ "$failures" -eq 0 ] && echo "layers-test: all passed"
exit $((failures != 0))
