# zsh -f zsh_complete.zsh SCRIPT LINE...: for each LINE, prints the words zsh's completion offers
# at its end, one a line, then an empty line. SCRIPT, a kiv completion script, is installed as
# _kiv in a directory of $fpath, as a package installs it.
#
# Completion runs in the line editor, which needs a terminal: a child shell runs in a
# pseudo-terminal, its compadd also prints each word it adds, and the output is read back.
zmodload zsh/zpty || exit 2
script=$1
shift
fpdir=$(mktemp -d) || exit 2
trap 'rm -rf -- $fpdir' EXIT
cp -- $script $fpdir/_kiv || exit 2

zpty kivz zsh -f -i
send() { zpty -w kivz "$1" }
send 'PS1= PROMPT= RPROMPT=; unsetopt auto_list list_ambiguous beep; bindkey -e'
send "fpath=($fpdir \$fpath); autoload -U compinit; compinit -u -D"
# Each word compadd adds is printed; a query (-O, -A or -D) adds nothing and is passed through.
# Tab completes, then prints a marker. The markers are split in the typed text, whose echo must
# not read as output.
send 'compadd() { if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi; local -a __m; builtin compadd -O __m "$@"; local m; for m in $__m; do print -rn -- "<kiv""match>$m</kiv""match>"; done; builtin compadd "$@" }'
send '_kiv_tab() { zle complete-word; print -rn -- "KIV""DONE" }; zle -N _kiv_tab; bindkey "^I" _kiv_tab'
# Typed ahead of the set-up's end, a line could be thrown away.
send "print KIV''READY"
zpty -r kivz out '*KIVREADY*' || exit 2

for line in "$@"; do
  zpty -w -n kivz "$line"$'\t'
  zpty -r kivz out '*KIVDONE*' || exit 2
  typeset -a found=()
  while [[ $out =~ '<kivmatch>([^<]*)</kivmatch>' ]]; do
    found+=($match[1])
    out=${out[$MEND+1,-1]}
  done
  (( $#found )) && print -rl -- ${(ou)found}
  print
  zpty -w -n kivz $'\C-u'  # clears the line for the next one
done
zpty -d kivz
exit 0
