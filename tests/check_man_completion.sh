#!/usr/bin/env bash
# The man page and the shell completion made from morvane-run's --help: the
# page renders without warnings and names every option and usage line --help
# names, with examples (of options --help names) and exit statuses; the bash
# and zsh completion load and offer the options, the presets the plug-in
# lists, values the program takes, and file names.
#   check_man_completion.sh PROGRAM PLUGIN MAN_PAGE BASH_COMPLETION ZSH_COMPLETION_DIR
set -euo pipefail
program="$1" plugin="$2" man_page="$3" bash_file="$4" zsh_dir="$5"
here="$(cd "$(dirname "$0")" && pwd)"
fail() { echo "FAIL: $*"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

"$program" --help >help.txt
# "  -o, --output DIR  text": the option names, -o and --output
options="$(sed -n '/^Options:/,$p' help.txt | grep -E '^  -' | sed -E 's/^  //; s/  .*//; s/, /\n/g' |
  awk '{ print $1 }' | grep -E '^--?[A-Za-z0-9]' | sort)"
[ "$(wc -l <<<"$options")" -ge 20 ] || fail "--help names only these options: $options"

# --- the man page
LC_ALL=C MANWIDTH=1000 man --warnings -l "$man_page" >page.txt 2>warnings.txt
[ ! -s warnings.txt ] || fail "man warns: $(cat warnings.txt)"
section() { awk -v s="$1" '/^[A-Z]/ { on = ($0 == s) } on' page.txt; }
section OPTIONS >options-section.txt
for o in $options; do
  grep -qE -- "(^|[ ,])$o([ ,=]|$)" options-section.txt || fail "the man page's OPTIONS do not name $o"
done
section SYNOPSIS | tr -s ' ' >synopsis.txt
sed -nE 's/^(Usage|  or): +//p' help.txt | tr -s ' ' | while IFS= read -r usage; do
  grep -qxF " $usage" synopsis.txt || fail "the SYNOPSIS lacks '$usage': $(cat synopsis.txt)"
done
section EXAMPLES >examples.txt
[ "$(grep -c 'morvane-run' examples.txt)" -ge 5 ] || fail "EXAMPLES: $(cat examples.txt)"
for o in $(grep -oE -- '--[a-z][a-z0-9-]*' examples.txt | sort -u); do
  grep -qx -- "$o" <<<"$options" || fail "an example uses $o, which --help does not name"
done
section "EXIT STATUS" >status.txt
for s in 0 1 2 '128 + N'; do
  awk -v s="$s" '{ t = $0; sub(/^ +/, "", t) } t == s || index(t, s " ") == 1 { found = 1 } END { exit !found }' status.txt ||
    fail "EXIT STATUS lacks $s: $(cat status.txt)"
done

# --- bash
presets="$("$program" --plugin "$plugin" --list-presets | awk '{ print $1 } END { print "all" }' | sort)"
mkdir -p files/sub && cd files && touch a.png b.jpg ./-dash.png
bash_complete() {
  bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion
    source "$0"
    registered="$(complete -p morvane-run)" || exit 1
    fn="$(sed -E "s/.* -F ([^ ]+) .*/\1/" <<<"$registered")"
    COMP_WORDS=(morvane-run "$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}
    "$fn" morvane-run "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' "$bash_file" "$@" | sed '/^$/d' | sort -u
}
expect() {  # expect WHAT GOT WANT
  [ "$2" = "$3" ] || fail "$1: offered [$(echo $2)], not [$(echo $3)]"
}
expect "bash, -" "$(bash_complete -)" "$options"
expect "bash, --preset la" "$(bash_complete --preset la)" lapis
expect "bash, --preset" "$(bash_complete --preset '')" "$presets"
expect "bash, files" "$(bash_complete '')" "$(printf '%s\n' -dash.png a.png b.jpg sub | sort)"
expect "bash, -o" "$(bash_complete -o '')" sub
expect "bash, after --" "$(bash_complete -- -d)" -dash.png
expect "bash, --format" "$(bash_complete --format '')" "$(printf '%s\n' avif heic jpeg mkv mov mp4 mpg nut png tiff ts webm webp y4m)"
# Each value offered is one the program takes; a value it does not offer is
# refused, so that taking one means something.
for option in --format --subsampling --range --matrix --preset --audio-codec --subtitle-codec --encoder-preset --drop; do
  values="$(bash_complete "$option" '')"
  [ -n "$values" ] || fail "bash offers no value for $option"
  for v in $values; do
    "$program" --plugin "$plugin" "$option" "$v" --print-lut >/dev/null 2>../err.txt ||
      fail "bash offers $option $v, which morvane-run refuses: $(cat ../err.txt)"
  done
  status=0
  "$program" --plugin "$plugin" "$option" no-such-value --print-lut >/dev/null 2>&1 || status=$?
  [ "$status" = 2 ] || fail "$option no-such-value gave status $status"
done
codecs="$(bash_complete --codec '')"
[ -n "$codecs" ] || fail "bash offers no codec"
# every encoder --list-codecs names, not a few of them
expect "bash, --codec" "$codecs" "$("$program" --list-codecs | awk '{ print $1 }' | sort -u)"
[ "$(wc -l <<<"$codecs")" -gt 20 ] || fail "bash offers only these codecs: $(echo $codecs)"
ffmpeg -hide_banner -encoders >../encoders.txt 2>/dev/null
for c in $codecs; do
  grep -qE "^ [A-Z.]{6} $c +" ../encoders.txt || fail "bash offers --codec $c, which is no encoder here"
done

# --- zsh
zsh -n "$zsh_dir/_morvane-run" || fail "zsh cannot read $zsh_dir/_morvane-run"
# A completion that waits for input would hang the terminal: give it a minute.
zsh_complete() { timeout 60 "$here/zsh_complete.zsh" "$zsh_dir" "morvane-run $1" | sort -u; }
expect "zsh, --preset la" "$(zsh_complete '--preset la')" lapis
expect "zsh, --preset" "$(zsh_complete '--preset ')" "$presets"
expect "zsh, --form" "$(zsh_complete '--form')" --format
expect "zsh, --format" "$(zsh_complete '--format ')" "$(bash_complete --format '')"
expect "zsh, -o" "$(zsh_complete '-o ')" sub
expect "zsh, files" "$(zsh_complete 'a')" a.png
echo "ok: man page and bash and zsh completion follow --help ($(wc -l <<<"$options") option names)"
