#!/usr/bin/env bash
# Drives kelvo's bash completion function the way the shell does (COMP_WORDS, COMP_CWORD,
# COMP_LINE, COMP_POINT) against a running service manager and sample services, and checks the
# candidates; given the directory of the zsh completion function, does the same in a real
# interactive zsh (zsh-capture.zsh). Usage: completion-test.sh BINDIR BASH_FILE [ZSH_DIR]
# BINDIR holds kelvo, kelvo-names, kelvo-servicemanager and kelvo-services. Runs itself in a
# private network namespace, in a user namespace of its own when not root; exits 77 (skipped)
# when neither is allowed.
set -uo pipefail

if [ $# -ne 2 ] && [ $# -ne 3 ]; then
    echo "usage: $0 BINDIR BASH_FILE [ZSH_DIR]" >&2
    exit 2
fi
bin=$(cd "$1" && pwd)
completion=$2
zsh_dir=${3:-}
capture=$(cd "$(dirname "$0")" && pwd)/zsh-capture.zsh

if [ "${KELVO_IN_NAMESPACE:-}" != 1 ]; then
    unshare=(unshare -n)
    [ "$(id -u)" -eq 0 ] || unshare=(unshare -rn)
    if ! "${unshare[@]}" true 2>/dev/null; then
        echo "completion-test: skipped: ${unshare[*]} is not allowed here (no private network namespace)"
        exit 77
    fi
    KELVO_IN_NAMESPACE=1 exec "${unshare[@]}" "$0" "$@"
fi

export PATH=$bin:$PATH
# shellcheck source=/dev/null
source "$completion"

pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -f "${ZSH_CAPTURE_DUMP:-}" "${ZSH_CAPTURE_DUMP:-}.zwc"
}
trap cleanup EXIT

# Starts a daemon and waits for the "ready" line it prints once it serves.
start() {
    local fifo line=
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    "$@" >"$fifo" &
    pids+=($!)
    read -r -t 5 line <"$fifo"
    rm -f "$fifo"
    if [ "$line" != ready ]; then
        echo "completion-test: $1 did not start" >&2
        exit 1
    fi
}

failures=0

# complete LINE EXPECTED: completes at the end of LINE and compares the sorted candidates,
# joined by spaces, with EXPECTED. COMP_WORDS is split as the shell splits it: at blanks that
# no backslash escapes, and with each run of '=' or ':' a word of its own.
complete_line() {
    local line=$1 expected=$2 word
    COMP_WORDS=()
    for word in ${line//\\ /$'\x01'}; do
        word=${word//$'\x01'/\\ }
        while [[ $word =~ ^([^=:]*)([=:]+)(.*)$ ]]; do
            [ -n "${BASH_REMATCH[1]}" ] && COMP_WORDS+=("${BASH_REMATCH[1]}")
            COMP_WORDS+=("${BASH_REMATCH[2]}")
            word=${BASH_REMATCH[3]}
        done
        [ -n "$word" ] && COMP_WORDS+=("$word")
    done
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    _kelvo kelvo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ')
    got=${got% }
    got=${got# }
    if [ "$got" = "$expected" ]; then
        echo "ok: '$line' -> $got"
    else
        echo "FAIL: '$line': expected '$expected', got '$got'"
        failures=$((failures + 1))
    fi
}

# No service manager yet: commands still complete, names give nothing and print nothing.
complete_line "kelvo check " ""

start "$bin/kelvo-servicemanager"
start "$bin/kelvo-services" echo=kelvo.demo.IEcho clock=kelvo.demo.IClock --fail broken \
    --empty anonymous net:echo=kelvo.demo.IEcho

complete_line "kelvo " "call check list"
complete_line "kelvo c" "call check"
complete_line "kelvo -" "-? -h"
complete_line "kelvo -h l" "list"
complete_line "kelvo list " ""
complete_line "kelvo check " "anonymous broken clock echo net:echo"
complete_line "kelvo check e" "echo"
complete_line "kelvo check net:e" "echo"
complete_line "kelvo check echo " ""
complete_line "kelvo call c" "clock"
complete_line "kelvo call " "anonymous broken clock echo net:echo"
complete_line "kelvo call echo " ""
complete_line "kelvo call echo 1 " "i32 intent null s16"
complete_line "kelvo call echo 1 i" "i32 intent"
complete_line "kelvo call echo 1 i32 " ""
complete_line "kelvo call echo 1 i32 7 s16 a=b:c n" "null"
complete_line "kelvo call echo 1 null " "i32 intent null s16"
complete_line "kelvo call echo 1 bogus " ""
complete_line "kelvo call echo 1 intent " \
    "action= categories= component= data= launchFlags= type="
complete_line "kelvo call echo 1 null intent action=VIEW la" "launchFlags="
complete_line "kelvo call echo 1 intent c" "categories= component="
complete_line "kelvo call echo 1 intent action=" ""
complete_line "kelvo call echo 1 intent action=V" ""

# zsh_line LINE EXPECTED: the same, typed into zsh with a tab.
ZSH_CAPTURE_DUMP=$(mktemp -u /tmp/kelvo-zcompdump.XXXXXX)
export ZSH_CAPTURE_DUMP
zsh_line() {
    local got
    got=$(timeout 20 zsh "$capture" "$zsh_dir" "$1" | tr '\n' ' ')
    got=${got% }
    if [ "$got" = "$2" ]; then
        echo "ok: zsh '$1' -> $got"
    else
        echo "FAIL: zsh '$1': expected '$2', got '$got'"
        failures=$((failures + 1))
    fi
}

if [ -n "$zsh_dir" ]; then
    zsh_line "kelvo " "call check list"
    zsh_line "kelvo -" "-\\? -h"
    zsh_line "kelvo list " ""
    zsh_line "kelvo check " "anonymous broken clock echo net:echo"
    zsh_line "kelvo check net:e" "net:echo"
    zsh_line "kelvo call c" "clock"
    zsh_line "kelvo call echo " ""
    zsh_line "kelvo call echo 1 " "i32 intent null s16"
    zsh_line "kelvo call echo 1 i32 " ""
    zsh_line "kelvo call echo 1 i32 7 s16 a=b:c n" "null"
    zsh_line "kelvo call echo 1 bogus " ""
    zsh_line "kelvo call echo 1 intent " "action categories component data launchFlags type"
    zsh_line "kelvo call echo 1 null intent action=VIEW la" "launchFlags"
    zsh_line "kelvo call echo 1 intent action=" ""
fi

# Services that never answer, and names with a blank and a shell character: completion asks
# the service manager only, so it does not wait for the three (kelvo list would, 2 s each), and
# it quotes what it inserts.
start "$bin/kelvo-services" --hang stuck --hang frozen --hang still \
    "my service=kelvo.demo.ISpace" 'cost$=kelvo.demo.IShell'
# within SECONDS: runs the rest and fails when it takes longer.
within() {
    local limit=$1 started=$EPOCHREALTIME
    shift
    "$@"
    local took=$(((${EPOCHREALTIME/./} - ${started/./}) / 1000))
    if ((took > limit * 1000)); then
        echo "FAIL: '$*' took $took ms, more than $limit s"
        failures=$((failures + 1))
    fi
}
within 2 complete_line "kelvo check " \
    "anonymous broken clock cost\\$ echo frozen my\\ service net:echo still stuck"
complete_line "kelvo check my" "my\\ service"
complete_line "kelvo call my\\ s" "my\\ service"
complete_line "kelvo call 'my" "my service"
complete_line "kelvo check co" "cost\\$"

if [ -n "$zsh_dir" ]; then
    within 2 zsh_line "kelvo check s" "still stuck"
    zsh_line "kelvo check my" "my\\ service"
    zsh_line "kelvo call co" "cost\\$"
fi

if [ "$failures" -ne 0 ]; then
    echo "completion-test: $failures failed"
    exit 1
fi
echo "completion-test: all passed"
