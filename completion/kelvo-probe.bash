# bash completion for kelvo-probe: its commands, the names registered now (from kelvo-names,
# which asks no service), and after call SERVICE the methods of the service's description.

# The method names in what kelvo-probe introspect prints: "  NAME(" or "  oneway NAME(".
_kelvo_probe_methods() {
    sed -n 's/^  \(oneway \)\{0,1\}\([A-Za-z_][A-Za-z0-9_]*\)(.*/\2/p'
}

_kelvo_probe() {
    COMPREPLY=()
    local cur=${COMP_WORDS[COMP_CWORD]} program names=kelvo-names name
    program=$(type -P -- "${COMP_WORDS[0]}") || program=$(type -P kelvo-probe)
    [[ -x ${program%/*}/kelvo-names ]] && names=${program%/*}/kelvo-names
    case $COMP_CWORD in
    1)
        mapfile -t COMPREPLY < <(compgen -W "introspect call --help --version" -- "$cur")
        ;;
    2)
        [[ ${COMP_WORDS[1]} == introspect || ${COMP_WORDS[1]} == call ]] || return 0
        while IFS= read -r name; do
            [[ $name == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$name")")
        done < <("$names" 2>/dev/null)
        ;;
    3)
        [[ ${COMP_WORDS[1]} == call ]] || return 0
        # The name as typed, its backslashes taken off.
        name=${COMP_WORDS[2]//\\/}
        mapfile -t COMPREPLY < <(compgen -W "$("$program" introspect "$name" 2>/dev/null |
            _kelvo_probe_methods)" -- "$cur")
        ;;
    esac
    return 0
}

complete -F _kelvo_probe kelvo-probe
