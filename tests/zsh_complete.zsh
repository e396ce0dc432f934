#!/usr/bin/zsh -f
# zsh_complete.zsh FPATH_DIR LINE: the words zsh's own completion offers after
# LINE, one a line, as an interactive zsh would on a Tab: a zsh run on a
# pseudo-terminal with compinit and the completion functions of FPATH_DIR,
# whose compadd also prints what it adds.
zmodload zsh/zpty || exit 1
dump="${TMPDIR:-/tmp}/zsh-complete-$$"
zpty shell zsh -f -i
zpty -w shell "PROMPT=; fpath=(${(q)1} \$fpath); autoload -U compinit; compinit -u -d ${(q)dump}"
zpty -w shell 'compadd() { if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi; local -a hits; builtin compadd -A hits "$@"; local m=HIT; print -rl -- "<$m:"${^hits}; builtin compadd "$@"; }'
zpty -w shell "bindkey '^I' complete-word; comppostfuncs=(exit)"
zpty -w shell "$2"$'\t'
while zpty -r shell line; do
  [[ $line == *"<HIT:"* ]] && print -r -- ${${line#*<HIT:}//[$'\r\n']}
done
zpty -d shell
rm -f "$dump"
