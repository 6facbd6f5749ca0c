#!/bin/sh
# A stand-in for a desktop program in the launch tests: records how it was started in
# launched.<pid> beside itself and exits.
out="$(dirname "$0")/launched.$$"
{
  echo "pid $$"
  echo "sid $(cut -d' ' -f6 /proc/$$/stat)"
  echo "parent $(cat /proc/$PPID/comm 2>/dev/null)"
  # Read with builtins only: a forked reader would see this shell's mask while it forks, and
  # dash blocks every signal around a fork until the child has run.
  while read -r field value; do
    case $field in
      SigBlk:) echo "blocked $value" ;;
      SigIgn:) echo "ignored $value" ;;
    esac
  done </proc/$$/status
  echo "argc $#"
  for argument in "$@"; do echo "arg $argument"; done
} >"$out.part"
mv "$out.part" "$out"
