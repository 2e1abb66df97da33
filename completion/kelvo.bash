# bash completion for kelvo: the commands, live service names after check and call (from
# kelvo-names, which asks the service manager only, so a service that hangs cannot hold a TAB
# up), the argument words after the code, and the intent keys after intent.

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

# The names registered right now, one a line, from the kelvo-names beside the kelvo being
# completed, or else from the one in PATH.
_kelvo_service_names() {
    local kelvo names=kelvo-names
    kelvo=$(type -P -- "${_kelvo_words[0]}") || kelvo=$(type -P kelvo)
    [[ -x ${kelvo%/*}/kelvo-names ]] && names=${kelvo%/*}/kelvo-names
    "$names" 2>/dev/null
}

# The word as the shell will pass it on, quotes and backslashes taken off, in _kelvo_dequoted.
_kelvo_dequote() {
    local word=$1 quote= c i
    _kelvo_dequoted=
    for ((i = 0; i < ${#word}; i++)); do
        c=${word:i:1}
        if [[ -n $quote && $c == "$quote" ]]; then
            quote=
        elif [[ -z $quote && ($c == "'" || $c == '"') ]]; then
            quote=$c
        elif [[ $c == '\' && $quote != "'" ]]; then
            ((i++))
            _kelvo_dequoted+=${word:i:1}
        else
            _kelvo_dequoted+=$c
        fi
    done
}

# Adds the service names that start with the word under the cursor, as _kelvo_add does, but
# compared with the word as the shell will read it and quoted the way it was begun: after an
# opening quote as they are (the shell closes the quote), otherwise with every blank and shell
# character escaped, so that a name stays one word whatever it holds.
_kelvo_add_names() {
    local cur=$1 name cut=0
    shift
    _kelvo_dequote "$cur"
    if [[ $cur == [\'\"]* ]]; then
        for name in "$@"; do
            [[ $name == "$_kelvo_dequoted"* ]] && COMPREPLY+=("$name")
        done
        return
    fi
    if [[ $cur == *[=:]* ]]; then
        local head=${cur%[=:]*}
        cut=$((${#head} + 1))
    fi
    for name in "$@"; do
        [[ $name == "$_kelvo_dequoted"* ]] || continue
        printf -v name '%q' "$name"
        [[ ${name:0:cut} == "${cur:0:cut}" ]] && COMPREPLY+=("${name:cut}")
    done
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
            _kelvo_add_names "$cur" "${names[@]}"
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
