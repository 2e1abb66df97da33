#!/usr/bin/env bash
# Checks kelvo as it is installed: installs build/ (or $1) into a scratch prefix and checks the
# file list and the public headers, builds examples/counter against that prefix only, runs the
# installed service manager, the counter service, kelvo and the example client in a private
# network namespace and kelvo-session as an ordinary user, tests the shell completion, checks the
# man pages with groff, verifies the systemd units, and builds the Debian packages, checks what
# each holds, runs lintian on them and installs, upgrades, removes and purges them in a scratch
# root. Run as root, after scripts/test.sh has built build/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${1:-build}" 2>/dev/null && pwd) || build=$root/${1:-build}

step() { echo "install-check: $*"; }
fail() {
    echo "install-check: FAILED: $*" >&2
    exit 1
}

# --- Tools ----------------------------------------------------------------------------------
missing=()
command -v groff >/dev/null || missing+=(groff)
command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)
command -v systemd-analyze >/dev/null || missing+=(systemd)
command -v man >/dev/null || missing+=(man-db)
command -v zsh >/dev/null || missing+=(zsh)
command -v pkg-config >/dev/null || missing+=(pkgconf)
command -v lintian >/dev/null || missing+=(lintian)
command -v setpriv >/dev/null || missing+=(util-linux)
[ -f /usr/share/bash-completion/bash_completion ] || missing+=(bash-completion)
if [ ${#missing[@]} -gt 0 ]; then
    step "installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
        >/dev/null 2>&1
fi
[ -f "$build/CMakeCache.txt" ] || scripts/build.sh "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

scratch=$(mktemp -d /tmp/kelvo-install-check.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

# --- 1. Install into a scratch prefix ---------------------------------------------------------
prefix=$scratch/prefix
step "cmake --install into a scratch prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

# Every file but the headers, exactly; the headers are checked on their own below.
expected_files="bin/kelvo
bin/kelvo-ifc
bin/kelvo-names
bin/kelvo-probe
bin/kelvo-servicemanager
bin/kelvo-services
bin/kelvo-session
lib/cmake/kelvo/kelvoConfig.cmake
lib/cmake/kelvo/kelvoConfigVersion.cmake
lib/cmake/kelvo/kelvoTargets-CONFIG.cmake
lib/cmake/kelvo/kelvoTargets.cmake
lib/libkelvo.a
lib/libkelvo.so
lib/libkelvo.so.0
lib/libkelvo.so.0.1.0
lib/pkgconfig/kelvo.pc
lib/systemd/system/kelvo-servicemanager.service
lib/systemd/system/kelvo-servicemanager.socket
share/bash-completion/completions/kelvo
share/bash-completion/completions/kelvo-probe
share/doc/kelvo/design.md
share/doc/kelvo/examples/counter/client/CMakeLists.txt
share/doc/kelvo/examples/counter/client/main.cpp
share/doc/kelvo/examples/counter/counter.kvi
share/doc/kelvo/examples/counter/service/CMakeLists.txt
share/doc/kelvo/examples/counter/service/main.cpp
share/doc/kelvo/interfaces.md
share/doc/kelvo/examples/settings/CMakeLists.txt
share/doc/kelvo/examples/settings/client.cpp
share/doc/kelvo/examples/settings/run.sh
share/doc/kelvo/examples/settings/service.cpp
share/doc/kelvo/examples/settings/settings.kvi
share/doc/kelvo/policy.conf.example
share/doc/kelvo/services.md
share/doc/kelvo/wire-format.md
share/man/man1/kelvo-ifc.1.gz
share/man/man1/kelvo-names.1.gz
share/man/man1/kelvo-probe.1.gz
share/man/man1/kelvo-services.1.gz
share/man/man1/kelvo-session.1.gz
share/man/man1/kelvo.1.gz
share/man/man5/kelvo-policy.conf.5.gz
share/man/man8/kelvo-servicemanager.8.gz
share/zsh/vendor-completions/_kelvo
share/zsh/vendor-completions/_kelvo-probe"
# The per-configuration file is named after the build type.
installed=$(cd "$prefix" && find . \( -type f -o -type l \) ! -path './include/*' | sed 's#^\./##' |
    sed 's#kelvoTargets-[a-z]*\.cmake$#kelvoTargets-CONFIG.cmake#' | LC_ALL=C sort)
[ "$installed" = "$(LC_ALL=C sort <<<"$expected_files")" ] ||
    fail "installed files differ:
$(diff <(LC_ALL=C sort <<<"$expected_files") <(echo "$installed") || true)"
[ "$(readlink "$prefix/lib/libkelvo.so")" = libkelvo.so.0 ] || fail "libkelvo.so link"
grep -q 'SONAME *libkelvo.so.0$' <<<"$(objdump -p "$prefix/lib/libkelvo.so.0.1.0")" || fail "SONAME"
programs="kelvo kelvo-names kelvo-probe kelvo-servicemanager kelvo-services kelvo-session"
for program in $programs kelvo-ifc; do
    [ -x "$prefix/bin/$program" ] || fail "$program is not executable"
done

# --- The library's interface: <kelvo/Name.h> headers and the exported symbols ------------------
step "public headers: include/kelvo/<Name>.h, only the platform's interface, each compiling alone"
headers=$(cd "$prefix/include" && find . -type f | sed 's#^\./##' | LC_ALL=C sort)
[ -n "$headers" ] || fail "no headers installed"
for header in $headers; do
    case $header in
    kelvo/*/*) fail "a folder under include/kelvo: include/$header" ;;
    kelvo/*.h) ;;
    *) fail "unexpected file include/$header" ;;
    esac
    case ${header##*/} in
    Socket.h | Wire.h | RemoteBinder.h | ParcelFormat.h) fail "internal header installed: $header" ;;
    esac
    # Each header includes only other installed headers, as <kelvo/Name.h>, and the standard
    # library, and names none of the library's internal types or the wire's markers.
    if grep -q -e '^#include "' -e RemoteBinder -e HostLink -e kTokenMarker "$prefix/include/$header"; then
        fail "include/$header names something that is not installed"
    fi
    while IFS= read -r included; do
        [ -f "$prefix/include/$included" ] ||
            fail "include/$header includes <$included>, which is not installed"
    done < <(sed -n 's/^#include <\(kelvo\/.*\)>/\1/p' "$prefix/include/$header")
done
# shellcheck disable=SC2086
printf '%s\n' $headers | xargs -P"$(nproc)" -I{} sh -c \
    'printf "#include <%s>\n" "$1" | g++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only \
        -I"$2" -x c++ - || { echo "install-check: $1 does not compile alone" >&2; exit 1; }' \
    sh {} "$prefix/include" || fail "a header does not compile on its own"

step "exported symbols: exactly the $(wc -l <cmake/libkelvo.symbols) of cmake/libkelvo.symbols"
exported=$(scripts/exported-symbols.sh "$prefix/lib/libkelvo.so.0.1.0")
[ "$exported" = "$(cat cmake/libkelvo.symbols)" ] ||
    fail "libkelvo.so exports other symbols than cmake/libkelvo.symbols (after a deliberate change
of the API: scripts/exported-symbols.sh build/lib/libkelvo.so > cmake/libkelvo.symbols):
$(diff cmake/libkelvo.symbols <(echo "$exported") || true)"

step "nothing installed refers to the source or build tree"
for file in "$prefix"/lib/cmake/kelvo/* "$prefix"/lib/pkgconfig/kelvo.pc \
    "$prefix"/lib/systemd/system/* "$prefix"/share/bash-completion/completions/kelvo \
    "$prefix"/share/zsh/vendor-completions/_kelvo; do
    if grep -q -e "$root" -e "$build" "$file"; then fail "$file names the source or build tree"; fi
done
for binary in "$prefix"/bin/* "$prefix"/lib/libkelvo.so.0.1.0; do
    if readelf -d "$binary" | grep -E 'R(UN)?PATH'; then fail "$binary has a run path"; fi
done

# --- 2. examples/counter, built against the prefix only ----------------------------------------
step "examples/counter as installed, from its interface file, against the installed package (CMake, and pkg-config)"
diff -r examples/counter "$prefix/share/doc/kelvo/examples/counter" >/dev/null ||
    fail "the installed example is not examples/counter"
cp -r "$prefix/share/doc/kelvo/examples/counter" "$scratch/counter"
for part in service client; do
    cmake -S "$scratch/counter/$part" -B "$scratch/counter-build/$part" \
        -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
    cmake --build "$scratch/counter-build/$part" -j"$(nproc)" >/dev/null ||
        fail "examples/counter/$part does not build against the installed package"
    if grep -rq -e "$root" -e "$build" "$scratch/counter-build/$part/compile_commands.json" \
        "$scratch/counter-build/$part/CMakeFiles/counter-$part.dir/link.txt"; then
        fail "examples/counter/$part was built with something from the source or build tree"
    fi
done
service=$scratch/counter-build/service/counter-service
client=$scratch/counter-build/client/counter-client
# Read whole first: grep -q leaves early, and under pipefail the writer's SIGPIPE would count.
grep -q "libkelvo.so.0 => $prefix/lib/libkelvo.so.0" <<<"$(ldd "$service")" ||
    fail "counter-service does not use the installed libkelvo.so.0"
if grep -q libkelvo <<<"$(ldd "$client")"; then fail "counter-client should link libkelvo statically"; fi
# Both again through pkg-config alone (its flags carry C++20), against the shared library,
# found at run time through the run path given, as the README says.
[ "$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --variable=prefix kelvo)" = "$prefix" ] ||
    fail "kelvo.pc does not name the prefix installed into"
# The interface compiler is the package's variable ifc.
ifc=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --variable=ifc kelvo)
[ "$ifc" = "$prefix/bin/kelvo-ifc" ] || fail "kelvo.pc does not name the installed kelvo-ifc"
mkdir "$scratch/counter-pc"
"$ifc" -o "$scratch/counter-pc" "$scratch/counter/counter.kvi" ||
    fail "kelvo-ifc does not compile examples/counter/counter.kvi"
for part in service client; do
    # shellcheck disable=SC2046
    g++ -Wall -Wextra -Werror -I"$scratch/counter-pc" "$scratch/counter/$part/main.cpp" \
        "$scratch/counter-pc/counter.cpp" -o "$scratch/counter-$part-pc" \
        $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs kelvo) \
        -Wl,-rpath,"$prefix/lib" || fail "the $part does not build with pkg-config"
done
pc_client=$scratch/counter-client-pc

step "examples/settings as installed: every change told in order, errors named, subscribers let go of"
cp -r "$prefix/share/doc/kelvo/examples/settings" "$scratch/settings"
cmake -S "$scratch/settings" -B "$scratch/settings-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/settings-build" -j"$(nproc)" >/dev/null ||
    fail "examples/settings does not build against the installed package"
settings=$(PATH=$prefix/bin:$PATH bash "$scratch/settings/run.sh" "$scratch/settings-build") ||
    fail "examples/settings/run.sh failed"
step "  $(grep -e '^exercise' <<<"$settings" | sed 's/, [0-9]* ms$//' | sort -u | paste -sd ';')"
for line in "get(\"nope\") -> service error 1: no key nope" \
    "stats: ok live=0 dropped=2" "stats: ok live=0 dropped=4" \
    "get afterwards -> service has gone"; do
    grep -qxF "$line" <<<"$settings" || fail "examples/settings/run.sh did not say: $line
$settings"
done
[ "$(grep -c '^exercise: 4 threads, 2000 sets, 0 errors, 2000/2000 notifications, 0 out of order, ' \
    <<<"$settings")" = 2 ] || fail "examples/settings/run.sh: an exercise failed
$settings"

# --- 3. The installed programs and the example, in a private network namespace -----------------
step "installed daemons, kelvo and the counter example in a private network namespace"
KELVO_PREFIX=$prefix KELVO_SERVICE=$service KELVO_CLIENT=$client KELVO_PC_CLIENT=$pc_client \
    unshare -n bash -euo pipefail <<'EOF' || fail "the installed programs misbehave"
bin=$KELVO_PREFIX/bin
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done' EXIT
start() {
    local fifo line=
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    "$@" >"$fifo" &
    pids+=($!)
    read -r -t 5 line <"$fifo" || true
    rm -f "$fifo"
    [ "$line" = ready ] || { echo "$1 did not start" >&2; exit 1; }
}
expect() {  # expect WANTED-STATUS WANTED-OUTPUT COMMAND...: stdout and stderr together
    local want_status=$1 want=$2 got status=0
    shift 2
    got=$("$@" 2>&1) || status=$?
    if [ "$got" != "$want" ] || [ "$status" != "$want_status" ]; then
        printf 'unexpected from %s:\n%s\n(status %s)\nwanted:\n%s\n(status %s)\n' "$*" "$got" \
            "$status" "$want" "$want_status" >&2
        exit 1
    fi
}

expect 20 "kelvo: Unable to get default service manager!" "$bin/kelvo" list
# The example policy, as installed, is a policy the service manager reads.
start "$bin/kelvo-servicemanager" --policy "$KELVO_PREFIX/share/doc/kelvo/policy.conf.example"
manager=${pids[0]}
expect 1 "kelvo-servicemanager: address @kelvo.servicemanager is already in use: is another service manager running?" \
    "$bin/kelvo-servicemanager"
start "$KELVO_SERVICE"
expect 0 "Found 1 services:
0	counter: [kelvo.example.ICounter]" "$bin/kelvo" list
expect 0 "Service counter: found" "$bin/kelvo" check counter
expect 0 "Result: Parcel(4 bytes)
  0000: 05000000                             5" "$bin/kelvo" call counter 1 i32 5
expect 0 "Result: Parcel(4 bytes)
  0000: 05000000                             5" "$bin/kelvo" call counter 2
expect 0 "Result: Parcel(empty)
kelvo: Transaction failed: unknown transaction (status -56)" "$bin/kelvo" call counter 9
expect 0 "increment: 6" "$KELVO_CLIENT" increment
expect 0 "increment: 16" "$KELVO_PC_CLIENT" increment 10
expect 0 "read: 16" "$KELVO_CLIENT" read
expect 0 "reset: 16" "$KELVO_CLIENT" reset
expect 0 "read: 0" "$KELVO_CLIENT" read
expect 0 "Result: Parcel(4 bytes)
  0000: 00000000                             0" "$bin/kelvo" call counter 2
expect 0 "counter" "$bin/kelvo-names"
# The usage text, exactly as kelvo(1) shows it.
"$bin/kelvo" -h >"$KELVO_PREFIX/../usage.txt"
start "$bin/kelvo-services" echo=kelvo.demo.IEcho
expect 0 "Found 2 services:
0	counter: [kelvo.example.ICounter]
1	echo: [kelvo.demo.IEcho]" "$bin/kelvo" list
# The counter service stops cleanly on SIGTERM, and its name goes with it.
counter=${pids[1]}
kill "$counter"
status=0
wait "$counter" || status=$?
[ "$status" = 0 ] || { echo "counter-service ended with $status on SIGTERM" >&2; exit 1; }
expect 0 "Service counter: not found" "$bin/kelvo" check counter
kill "$manager"
status=0
wait "$manager" || status=$?
[ "$status" = 0 ] || { echo "kelvo-servicemanager ended with $status on SIGTERM" >&2; exit 1; }
EOF

step "installed kelvo-session as an ordinary user (uid 65534): its own service manager and host"
chmod 755 "$scratch"
status=0
got=$(cd / && setpriv --reuid 65534 --regid 65534 --clear-groups "$prefix/bin/kelvo-session" \
    sh -c 'f=$(mktemp -u) && mkfifo "$f" && { "$1/kelvo-services" e=kelvo.demo.IE >"$f" & } &&
        read ready <"$f" && rm "$f" && "$1/kelvo" list && exit 3' sh "$prefix/bin" 2>&1) ||
    status=$?
[ "$status" = 3 ] && [ "$got" = "$(printf 'Found 1 services:\n0\te: [kelvo.demo.IE]')" ] ||
    fail "kelvo-session as an ordinary user (status $status):
$got"

# --- 4. Shell completion ----------------------------------------------------------------------
step "bash and zsh completion of the installed files, against the installed programs"
tests/install/completion-test.sh "$prefix/bin" "$prefix/share/bash-completion/completions/kelvo" \
    "$prefix/share/zsh/vendor-completions" >"$scratch/completion.log" ||
    { cat "$scratch/completion.log"; fail "shell completion"; }
# bash-completion finds it where it is installed, when that prefix is among the data dirs.
loaded=$(XDG_DATA_DIRS=$prefix/share bash -c 'source /usr/share/bash-completion/bash_completion
    __load_completion kelvo && complete -p kelvo') || true
[ "$loaded" = "complete -F _kelvo kelvo" ] || fail "bash-completion does not load kelvo's: $loaded"
step "zsh binds the completion to kelvo through compinit"
loaded=$(zsh -f -c "fpath=($prefix/share/zsh/vendor-completions \$fpath)
    autoload -Uz compinit && compinit -u -d $scratch/zcompdump && print -r -- \$_comps[kelvo]")
[ "$loaded" = _kelvo ] || fail "zsh does not bind _kelvo to kelvo: $loaded"

# --- 5. Man pages -----------------------------------------------------------------------------
step "man pages: one for each program, compressed, groff -man -ww -z, kelvo(1) against its texts"
for program in $programs kelvo-ifc; do
    [ -n "$(find "$prefix/share/man" -name "$program.[18].gz")" ] || fail "no man page for $program"
done
for page in "$prefix"/share/man/man*/*.gz; do
    warnings=$(gzip -dc "$page" | groff -man -ww -z 2>&1) || fail "${page##*/} is not a gzip file"
    [ -z "$warnings" ] || fail "groff warns about ${page##*/}: $warnings"
done
page=$(gzip -dc "$prefix/share/man/man1/kelvo.1.gz" | groff -man -Tascii -rLL=200n -P-cbou 2>/dev/null)
rendered=$(sed 's/^ *//' <<<"$page")
# Every diagnostic of the tool, up to the first value it inserts: those the sources spell out
# whole, and those put together from a message (fail, reportStatus), listed here.
diagnostics="kelvo: Unable to get default service manager!
kelvo: Unknown command
kelvo: No service specified for check
kelvo: No service specified for call
kelvo: No code specified for call
kelvo: Service
kelvo: no integer supplied for 'i32'
kelvo: no string supplied for 's16'
kelvo: unknown option
kelvo: Transaction failed:
kelvo: Lost the service manager:"
while IFS= read -r text; do
    grep -qF -- "$text" <<<"$rendered" || fail "kelvo(1) does not show the diagnostic '$text'"
done < <( (grep -rhoE '"kelvo: [^"]*"' tool queries call | sed 's/^"//; s/"$//'
           printf '%s\n' "$diagnostics") | LC_ALL=C sort -u)
# The usage text, with its own indentation, where the page shows it.
margin=$(sed -n 's/^\( *\)Usage: kelvo .*/\1/p' <<<"$page")
margin=${margin%%$'\n'*}
while IFS= read -r line; do
    grep -qxF -- "$margin$line" <<<"$page" || fail "kelvo(1) does not show the usage line '$line'"
done <"$scratch/usage.txt"

# --- 6. systemd units -------------------------------------------------------------------------
step "systemd-analyze verify of the installed units, under a prefix that man does not search"
unit=$prefix/lib/systemd/system/kelvo-servicemanager.service
socket=$prefix/lib/systemd/system/kelvo-servicemanager.socket
grep -qx "ExecStart=$prefix/bin/kelvo-servicemanager" "$unit" || fail "ExecStart of the unit"
grep -qx "ListenStream=@kelvo.servicemanager" "$socket" || fail "the socket unit's address"
man=file://$prefix/share/man
grep -qx "Documentation=$man/man8/kelvo-servicemanager.8.gz $man/man5/kelvo-policy.conf.5.gz" \
    "$unit" || fail "Documentation= of the unit does not name the installed pages"
(cd "$scratch" && SYSTEMD_LOG_COLOR=0 systemd-analyze verify "$unit" "$socket") ||
    fail "systemd-analyze verify rejects the units"
exposure=$(systemd-analyze security --offline=yes "$unit" 2>/dev/null |
    sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
step "  exposure level $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 1.3) }' ||
    fail "the unit's sandbox is weaker than expected (exposure $exposure)"

# --- 7. The Debian packages -------------------------------------------------------------------
step "cpack: the packages and what each holds"
rm -rf "$build/deb"
(cd "$build" && cpack -G DEB >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; fail "cpack"; }
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cached CMAKE_PROJECT_VERSION)
packages="kelvo libkelvo0 libkelvo-dev kelvo-dbg"
deb() { echo "$build/deb/${1}_${version}_amd64.deb"; }
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's#^\./usr/##' | LC_ALL=C sort; }
# What each package holds under /usr: the scratch install split by package, the package's own
# documentation, and for kelvo-dbg the debug information of the stripped binaries by build ID.
docs() { printf 'share/doc/%s/changelog.gz\nshare/doc/%s/copyright\n' "$1" "$1"; }
installed=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's#^\./##')
declare -A holds
# The pages and the example for service authors go with the headers, in libkelvo-dev, and so
# do the interface compiler and its page.
authors='^share/doc/kelvo/((services|wire-format|design|interfaces)\.md|examples/)|^bin/kelvo-ifc$|^share/man/man1/kelvo-ifc\.1\.gz$'
holds[kelvo]="$(grep -E '^(bin|lib/systemd|share)/' <<<"$installed" | grep -Ev "$authors")
$(docs kelvo)
share/lintian/overrides/kelvo"
holds[libkelvo0]="$(grep -E '^lib/libkelvo\.so\.' <<<"$installed")
$(docs libkelvo0)"
holds[libkelvo-dev]="$(grep -E "^(include|lib/cmake|lib/pkgconfig)/|^lib/libkelvo\.(a|so)\$|$authors" <<<"$installed")
$(docs libkelvo-dev)"
holds[kelvo-dbg]="$(for program in $programs; do echo "$build/bin/$program"; done |
    cat - <(echo "$build/lib/libkelvo.so.0.1.0") | xargs -n1 readelf -n |
    sed -n 's#.*Build ID: \(..\)\(.*\)#lib/debug/.build-id/\1/\2.debug#p')
$(docs kelvo-dbg)"
for package in $packages; do
    [ -f "$(deb "$package")" ] || fail "no package $package"
    [ "$(contents "$(deb "$package")")" = "$(LC_ALL=C sort <<<"${holds[$package]}")" ] ||
        fail "$package holds other files than it should:
$(diff <(LC_ALL=C sort <<<"${holds[$package]}") <(contents "$(deb "$package")") || true)"
    [ "$(dpkg-deb -f "$(deb "$package")" Maintainer)" = "$(cached KELVO_MAINTAINER)" ] ||
        fail "$package does not name the maintainer of the build"
    # The changelog's newest entry is this version.
    [ "$(dpkg-deb --fsys-tarfile "$(deb "$package")" |
        tar -xO "./usr/share/doc/$package/changelog.gz" | gzip -dc | head -1)" = \
        "kelvo ($version) unstable; urgency=medium" ] ||
        fail "the changelog of $package does not begin with version $version"
done
debroot=$scratch/debroot
dpkg -x "$(deb kelvo)" "$debroot"
grep -qx "ExecStart=/usr/bin/kelvo-servicemanager" \
    "$debroot/usr/lib/systemd/system/kelvo-servicemanager.service" ||
    fail "the packaged unit does not start /usr/bin/kelvo-servicemanager"
grep -qx "Documentation=man:kelvo-servicemanager(8) man:kelvo-policy.conf(5)" \
    "$debroot/usr/lib/systemd/system/kelvo-servicemanager.service" ||
    fail "the packaged unit does not name its man pages"
grep -qx "prefix=/usr" <<<"$(dpkg-deb --fsys-tarfile "$(deb libkelvo-dev)" |
    tar -xO ./usr/lib/pkgconfig/kelvo.pc)" || fail "the packaged kelvo.pc is not for /usr"
for program in $programs; do
    grep -q ', stripped' <<<"$(file -b "$debroot/usr/bin/$program")" || fail "$program is not stripped"
done
grep -q libstdc++6 <<<"$(dpkg-deb -f "$(deb kelvo)" Depends)" || fail "kelvo lacks its dependencies"
grep -q "libkelvo0 (= $version)" <<<"$(dpkg-deb -f "$(deb libkelvo-dev)" Depends)" ||
    fail "libkelvo-dev does not depend on this libkelvo0"
dpkg-deb -e "$(deb libkelvo0)" "$scratch/libcontrol"
[ "$(cat "$scratch/libcontrol/triggers")" = "activate-noawait ldconfig" ] || fail "libkelvo0's trigger"
[ ! -e "$scratch/libcontrol/postinst" ] && [ ! -e "$scratch/libcontrol/postrm" ] ||
    fail "libkelvo0 has maintainer scripts"
step "  sizes: $(for package in $packages; do
    printf '%s %s bytes (%s KiB installed); ' "$package" "$(stat -c %s "$(deb "$package")")" \
        "$(dpkg-deb -f "$(deb "$package")" Installed-Size)"; done)"

step "lintian on every package"
# The one warning left: kelvo.pc lies in /usr/lib/pkgconfig, not in the multiarch directory that
# a cross pkg-config searches, because the packages are made from the build tree that serves
# cmake --install under any prefix too, whose library directory is lib.
# As an ordinary user, which lintian asks for. It must say nothing but that warning.
lintian_status=0
setpriv --reuid 65534 --regid 65534 --clear-groups env HOME=/nonexistent \
    lintian --tag-display-limit 0 "$build"/deb/*.deb >"$scratch/lintian.log" 2>&1 ||
    lintian_status=$?
unexpected=$(grep -vxF \
    'W: libkelvo-dev: pkg-config-unavailable-for-cross-compilation [usr/lib/pkgconfig/kelvo.pc]' \
    "$scratch/lintian.log" || true)
[ "$lintian_status" = 0 ] && [ -z "$unexpected" ] || fail "lintian (status $lintian_status):
$unexpected"
sed 's/^/install-check:   /' "$scratch/lintian.log"

step "the packages installed, upgraded, removed and purged in a scratch root"
# dpkg --root, with the maintainer scripts run outside a chroot (DPKG_ROOT set, which the systemd
# helpers honour) and without the system's libraries, which the scratch root does not have.
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
scratch_dpkg() {
    dpkg --root="$root" --force-script-chrootless --force-depends "$@" >>"$scratch/dpkg.log" 2>&1 ||
        { cat "$scratch/dpkg.log"; fail "dpkg $*"; }
}
units="kelvo-servicemanager.socket kelvo-servicemanager.service"
# Where enabling puts each unit, as its [Install] section says.
enabled() { echo "$root/etc/systemd/system/sockets.target.wants/kelvo-servicemanager.socket
$root/etc/systemd/system/multi-user.target.wants/kelvo-servicemanager.service"; }
# shellcheck disable=SC2046
scratch_dpkg -i $(for package in $packages; do deb "$package"; done)
for package in $packages; do
    [ "$(dpkg --root="$root" -L "$package" | while IFS= read -r path; do
        [ -d "$root$path" ] || echo "${path#/usr/}"; done | LC_ALL=C sort)" = \
        "$(contents "$(deb "$package")")" ] || fail "dpkg -L $package differs from the package"
done
for link in $(enabled); do
    [ "$(readlink "$link")" = "/usr/lib/systemd/system/${link##*/}" ] ||
        fail "installing kelvo does not enable ${link##*/}"
done
# An upgrade: the same package as a later version.
dpkg-deb -R "$(deb kelvo)" "$scratch/upgrade"
sed -i "s/^Version: .*/Version: $version+1/" "$scratch/upgrade/DEBIAN/control"
dpkg-deb -b "$scratch/upgrade" "$scratch/kelvo-upgrade.deb" >/dev/null
scratch_dpkg -i "$scratch/kelvo-upgrade.deb"
[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -f '${Version} ${Status}' -W kelvo)" = \
    "$version+1 install ok installed" ] || fail "the upgrade of kelvo"
for link in $(enabled); do [ -L "$link" ] || fail "the upgrade disabled ${link##*/}"; done
# shellcheck disable=SC2086
scratch_dpkg --remove $packages
[ ! -e "$root/usr" ] || [ -z "$(find "$root/usr" ! -type d)" ] || fail "removal leaves files in /usr"
for unit in $units; do
    [ "$(readlink "$root/etc/systemd/system/$unit")" = /dev/null ] ||
        fail "removing kelvo does not mask $unit"
done
# shellcheck disable=SC2086
scratch_dpkg --purge $packages
left=$(find "$root" ! -type d ! -path "$root/var/lib/dpkg/*")
[ -z "$left" ] || fail "purging leaves files behind: $left"

step "all checks passed"
