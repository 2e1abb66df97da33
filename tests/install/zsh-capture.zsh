#!/usr/bin/env zsh
# zsh-capture.zsh FUNCTION_DIR LINE: types LINE and a tab into an interactive zsh that loads
# completion functions from FUNCTION_DIR, and prints the matches offered, sorted, one a line.
# compadd is wrapped so that every match added is also echoed to the terminal.
zmodload zsh/zpty || exit 2
zpty shell zsh -f -i
zpty -w shell "PROMPT= ; RPROMPT="
# A dump made once (ZSH_CAPTURE_DUMP) spares compinit a scan of every function on each run.
zpty -w shell "fpath=(${(q)1} \$fpath); autoload -Uz compinit; compinit -u -d ${(q)ZSH_CAPTURE_DUMP:-/dev/null}"
zpty -w shell "zstyle ':completion:*' insert-tab false"
zpty -w shell 'compadd () {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return $?; fi
  typeset -a __hits; builtin compadd -A __hits "$@"; local h
  for h in $__hits; do echo -E "<hit>$h"; done
  builtin compadd "$@"
}'
zpty -w shell 'capture-finish () { echo -E "<done>"; exit }'
zpty -w shell 'zle -N capture-finish; bindkey "^T" capture-finish'
zpty -w shell "echo -E '<ready>'"
local out
while zpty -r shell out; do [[ $out == '<ready>'* ]] && break; done
zpty -n -w shell "$2"$'\t'
zpty -n -w shell $'\C-T'
local -a hits
while zpty -r shell out; do
  [[ $out == *'<done>'* ]] && break
  [[ $out == *'<hit>'* ]] && hits+=("${${out##*<hit>}%%$'\r'*}")
done
zpty -d shell
print -rl -- ${(ou)hits}
