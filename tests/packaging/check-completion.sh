#!/usr/bin/env bash
# Drives the korlink completion as bash-completion would on a Tab press and
# compares the words it offers with what each case expects.
#   check-completion.sh COMPLETION_SCRIPT WORK_DIR
# Exits 77, a skip, without bash-completion.
set -u
framework=/usr/share/bash-completion/bash_completion
if [ ! -r "$framework" ]; then
  echo "skipped: bash-completion is not installed"
  exit 77
fi
rm -rf "$2" && mkdir -p "$2/config/korvane" "$2/home/.korvane/config"
touch "$2/config/korvane/lab.prb" "$2/config/korvane/korvane.prb" "$2/home/.korvane/config/bench.prb" \
  "$2/config/korvane/notes.txt"
mkdir -p "$2/files" && touch "$2/files/tokens" "$2/files/lab7.pem" "$2/files/lab7.key"
export XDG_CONFIG_HOME=$2/config HOME=$2/home
# shellcheck disable=SC1090
. "$framework"
# shellcheck disable=SC1090
. "$1"

failures=0
errors=$2/stderr
# expect "WORDS OFFERED" korlink ARG... (the last argument is the word under the cursor)
expect() {
  local want=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _korlink 2>"$errors"
  if [ -s "$errors" ]; then
    echo "korlink completion of '$*' printed: $(cat "$errors")"
    failures=$((failures + 1))
  fi
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | xargs)
  if [ "$got" != "$want" ]; then
    echo "korlink completion of '$*': offered '$got', expected '$want'"
    failures=$((failures + 1))
  fi
}

expect "discover log parse ports scan send serve shell token" korlink ""
expect "scan send serve shell" korlink s
expect "--help --probe --trace --version" korlink --
expect "scan" korlink --trace 4 sc
expect "--framed --help --hex --layer --limit --link --probe --timeout --trace" korlink shell --
expect "--file --help --json --trace" korlink parse --
expect "--help --json --probe" korlink ports --
expect "bench.prb korvane.prb lab.prb" korlink --probe ""
expect "lab.prb" korlink scan --probe l
expect "0x0004 0x0080 0x0100 0x0184 0x0200 0x0384" korlink send --trace ""
expect "0x0100 0x0184" korlink --trace 0x01
expect "0 1" korlink send --layer ""
expect "" korlink send --link ""
expect "" korlink send "?"
expect "--client-ca --config --help --limit --listen --no-announce --probe --read-only --tls-cert --tls-key --tokens --trace" korlink serve --
expect "--help --wait" korlink discover --
expect "" korlink discover --wait ""
expect "lab.prb" korlink serve --probe l
expect "" korlink serve --listen ""
expect "" korlink serve --read-only ""
# The files serve reads are any files, named as the shell names them.
cd "$2/files" || exit 1
for option in --config --tokens --tls-cert --tls-key --client-ca; do
  expect "lab7.key lab7.pem tokens" korlink serve "$option" ""
  expect "lab7.key lab7.pem" korlink serve "$option" l
done

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "completion offers what each case expects"
