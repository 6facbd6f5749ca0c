#!/usr/bin/env bash
# `tidewhisper --help` names every option the command line takes and every variable of the
# environment the program reads, each on one line of its own.
#   help_test.sh BINARY SOURCE_DIR FRONT_END_SOURCE
# FRONT_END_SOURCE: the file of the front end the binary was built with, which reads the options
# of its own.
set -uo pipefail
usage="usage: help_test.sh BINARY SOURCE_DIR FRONT_END_SOURCE"
binary=${1:?$usage}
source=${2:?$usage}
front_end=${3:?$usage}
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

help=$("$binary" --help) || fail "--help exits with a failure"
echo "$help"

# The options main() and the front end compare arguments with, and the program's own variables.
options=$(grep -ohE '"-{1,2}[a-z][a-z-]*"' "$source/src/app/main.cpp" "$front_end" | tr -d '"' |
  sort -u)
variables=$( (grep -rhoE 'getenv\("TIDEWHISPER_[A-Z_]*"\)' "$source/src" |
  sed -E 's/getenv\("(.*)"\)/\1/'; echo QT_QPA_PLATFORM) | sort -u)
[[ -n "$options" ]] || fail "no option found in main.cpp"

for option in $options; do
  # "  --pin N  text" or "  --help, -h  text": the option begins the line or follows a comma.
  count=$(grep -cE "^  (--?[a-z-]+, )?$option( |,|$)" <<<"$help")
  [[ "$count" == 1 ]] || fail "$option is on $count lines of --help"
done
for variable in $variables; do
  count=$(grep -cE "^  $variable " <<<"$help")
  [[ "$count" == 1 ]] || fail "$variable is on $count lines of --help"
done
# One line each: no line of the two lists continues the one before it.
continued=$(sed -n '/^Options:/,$p' <<<"$help" | grep -E '^   +' || true)
[[ -z "$continued" ]] || fail "lines continue an entry: $continued"

"$binary" --no-such-option >/dev/null 2>&1
[[ $? == 2 ]] || fail "an unknown option is not refused with status 2"

exit $((failures > 0))
