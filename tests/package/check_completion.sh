#!/usr/bin/env bash
# The bash completion of qiro, loaded as bash-completion loads it, completing lines as a user
# types them: subcommands, each subcommand's options (every option its --help lists, so the
# completion cannot fall behind the program), option values, the saved units' addresses
# (read through `qiro saved --json` from the settings file the line names) and file names.
#   check_completion.sh QIRO_BINARY COMPLETION_FILE
set -euo pipefail
qiro=$(realpath "${1:?usage: check_completion.sh QIRO_BINARY COMPLETION_FILE}")
completion=$(realpath "${2:?usage: check_completion.sh QIRO_BINARY COMPLETION_FILE}")
framework=/usr/share/bash-completion/bash_completion
[ -f "$framework" ] || { echo "bash-completion is not installed"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The words offered for LINE (the cursor at its end), one per line, sorted: what readline
# puts in place of the text after the line's last blank, "=" or ":". The line is split into
# words as bash splits it for a completion (each run of "=" or ":" a word of its own), and
# the program is found on PATH by its name, as bash-completion finds it. (compopt, which sets
# how the words are shown, works only inside a completion that bash itself started.)
complete_line() {
  (cd "$work/files" && PATH="$(dirname "$qiro"):$PATH" bash --norc --noprofile -c '
    source "$1"
    source "$2"
    compopt() { :; }
    COMP_LINE=$3
    COMP_POINT=${#COMP_LINE}
    COMP_WORDS=()
    read -ra blank_words <<<"$COMP_LINE"
    for word in "${blank_words[@]}"; do
      while [[ $word =~ ^([^=:]*)([=:]+)(.*)$ ]]; do
        [[ -n ${BASH_REMATCH[1]} ]] && COMP_WORDS+=("${BASH_REMATCH[1]}")
        COMP_WORDS+=("${BASH_REMATCH[2]}")
        word=${BASH_REMATCH[3]}
      done
      [[ -n $word ]] && COMP_WORDS+=("$word")
    done
    [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _qiro qiro "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' completion "$framework" "$completion" "$1") |
    sed '/^$/d' | sort
}

# expect LINE WORD...: exactly these words are offered.
expect() {
  local line=$1
  shift
  local want got
  want=$(printf '%s\n' "$@" | sed '/^$/d' | sort)
  got=$(complete_line "$line")
  [ "$got" = "$want" ] || fail "'$line' offers [$(echo $got)], not [$(echo $want)]"
}

# offers LINE WORD...: at least these words are offered.
offers() {
  local line=$1
  shift
  local got missing=()
  got=$(complete_line "$line")
  for word in "$@"; do grep -qxF -- "$word" <<<"$got" || missing+=("$word"); done
  [ ${#missing[@]} -eq 0 ] || fail "'$line' does not offer ${missing[*]} (offers: $(echo $got))"
}

# The long options a --help text lists in its option lines.
options_in_help() {
  grep -E '^ +-' | sed 's/^ *//; s/[ ].*//' | tr ',' '\n' | grep -E '^--' | sort -u
}

mkdir -p "$work/files/images"
touch "$work/files/unit-a.json" "$work/files/fw.gbl"

# Subcommands: every one the program's --help lists, and nothing else.
commands=$("$qiro" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF {print $1}')
[ -n "$commands" ] || fail "qiro --help lists no subcommands"
# shellcheck disable=SC2086 # the list of subcommands
expect "qiro " $commands
expect "qiro st" status
expect "qiro --json st" status
offers "qiro -" --json --quiet --no-save --settings --help --version
offers "qiro status 10.0.0.1 --" --json --quiet --no-save --settings

# Options per subcommand: each one that the subcommand's --help lists.
for command in $commands; do
  # shellcheck disable=SC2046 # the list of options
  offers "qiro $command -" $("$qiro" "$command" --help | options_in_help)
done
expect "qiro update 10.0.0.1 --channel " stable dev
expect "qiro update 10.0.0.1 --channel d" dev
expect "qiro update 10.0.0.1 --channel=s" stable
expect "qiro update 10.0.0.1 --channel=" stable dev
expect "qiro net 10.0.0.1 --dhcp " ""
expect "qiro set 10.0.0.1 tx" tx-power=
expect "qiro set 10.0.0.1 role=r" router
expect "qiro set 10.0.0.1 hostname=garage mode=" local remote

# File names where the command takes a file.
offers "qiro update 10.0.0.1 --file " fw.gbl images
offers "qiro backup 10.0.0.1 " unit-a.json images
offers "qiro restore 10.0.0.1 u" unit-a.json
offers "qiro --settings " unit-a.json

# The saved units' addresses, from the settings file named on the line; nothing is offered
# as an address from a settings file that does not exist.
settings="$work/settings.json"
cat >"$settings" <<'EOF'
{
  "saved_devices": [
    {"ip": "10.0.0.7", "port": 6601, "hostname": "garage"},
    {"ip": "10.0.0.8", "port": 16601, "hostname": "attic"}
  ]
}
EOF
expect "qiro --settings $settings status 10.0.0." 10.0.0.7 10.0.0.8:16601
expect "qiro --settings=$settings status 10.0.0.7" 10.0.0.7
expect "qiro status --settings $settings 10.0.0.8" 10.0.0.8:16601
expect "qiro status --settings $settings 10.0.0.8:1" 16601
expect "qiro --settings $settings update 10.0.0.7 10.0.0.8" 10.0.0.8:16601
expect "qiro --settings $settings set 10.0.0.7 10." ""
expect "qiro --settings $settings restore --dry-run 10.0.0.7 u" unit-a.json
expect "qiro --settings $settings restore 10.0.0.7 unit-a.json 10." ""
expect "qiro --settings $work/none.json status 10." ""

if [ "$failures" -gt 0 ]; then
  echo "$failures completion check(s) failed"
  exit 1
fi
echo "completion checks passed"
