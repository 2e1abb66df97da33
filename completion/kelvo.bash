# bash completion for kelvo: the commands, live service names after check and call (from
# "kelvo list"), the argument words after the code, and the intent keys after intent.

# The words of the line as kelvo will see them, in _kelvo_words, and the index of the word
# under the cursor, in _kelvo_cword. The shell splits COMP_WORDS at '=' and ':' as well; words
# that touch in COMP_LINE are joined again.
_kelvo_join_words() {
    _kelvo_words=()
    _kelvo_cword=0
    local line=${COMP_LINE-} pos=0 start k
    if [[ -z $line ]]; then
        _kelvo_words=("${COMP_WORDS[@]}")
        _kelvo_cword=$COMP_CWORD
        return
    fi
    for ((k = 0; k < ${#COMP_WORDS[@]}; k++)); do
        start=$pos
        while [[ ${line:pos:1} == [[:space:]] ]]; do
            ((pos++))
        done
        if ((k > 0 && pos == start)); then
            _kelvo_words[-1]+=${COMP_WORDS[k]}
        else
            _kelvo_words+=("${COMP_WORDS[k]}")
        fi
        ((pos += ${#COMP_WORDS[k]}))
        if ((k == COMP_CWORD)); then
            _kelvo_cword=$((${#_kelvo_words[@]} - 1))
        fi
    done
}

# Adds the candidates that start with cur to COMPREPLY. The shell replaces only the part of
# the word after its last '=' or ':', so that much is cut from the front of each.
_kelvo_add() {
    local cur=$1 cut=0 candidate
    shift
    if [[ $cur == *[=:]* ]]; then
        local head=${cur%[=:]*}
        cut=$((${#head} + 1))
    fi
    for candidate in "$@"; do
        [[ $candidate == "$cur"* ]] && COMPREPLY+=("${candidate:cut}")
    done
}

# The names that "kelvo list" prints: each line is INDEX, a tab, NAME, ": [", DESCRIPTOR, "]".
_kelvo_service_names() {
    local kelvo=${_kelvo_words[0]} line
    type -P -- "$kelvo" >/dev/null || kelvo=kelvo
    while IFS= read -r line; do
        [[ $line =~ ^[0-9]+$'\t'(.*):\ \[.*\]$ ]] && printf '%s\n' "${BASH_REMATCH[1]}"
    done < <("$kelvo" list 2>/dev/null)
}

_kelvo() {
    COMPREPLY=()
    _kelvo_join_words
    local cur=${_kelvo_words[_kelvo_cword]} i=1 names

    # Options come before the command word.
    while ((i < _kelvo_cword)) && [[ ${_kelvo_words[i]} == -* ]]; do
        ((i++))
    done
    if ((i == _kelvo_cword)); then
        if [[ $cur == -* ]]; then
            _kelvo_add "$cur" -h '-?'
        else
            _kelvo_add "$cur" list check call
        fi
        return 0
    fi

    local command=${_kelvo_words[i]}
    local position=$((_kelvo_cword - i))
    case $command in
    check | call)
        if ((position == 1)); then
            mapfile -t names < <(_kelvo_service_names)
            _kelvo_add "$cur" "${names[@]}"
            return 0
        fi
        ;;
    esac
    [[ $command == call ]] && ((position >= 3)) || return 0

    # The argument words after SERVICE CODE: walk those before the cursor.
    local j=$((i + 3)) word
    while ((j < _kelvo_cword)); do
        word=${_kelvo_words[j]}
        case $word in
        i32 | s16)
            ((j + 1 == _kelvo_cword)) && return 0 # the value: anything goes
            ((j += 2))
            ;;
        null)
            ((j++))
            ;;
        intent)
            # Every word after intent is a KEY=VALUE word of the record.
            [[ $cur == *=* ]] && return 0
            _kelvo_add "$cur" action= data= type= launchFlags= component= categories=
            compopt -o nospace 2>/dev/null
            return 0
            ;;
        *)
            return 0 # a word kelvo will refuse
            ;;
        esac
    done
    _kelvo_add "$cur" i32 s16 null intent
    return 0
}

complete -F _kelvo kelvo
