#!/bin/sh
# A stand-in for a desktop program in the launch tests: records how it was started in
# launched.<pid> beside itself and exits.
out="$(dirname "$0")/launched.$$"
{
  echo "pid $$"
  echo "sid $(cut -d' ' -f6 /proc/$$/stat)"
  echo "parent $(cat /proc/$PPID/comm 2>/dev/null)"
  sed -n -e 's/^SigBlk:[[:space:]]*/blocked /p' -e 's/^SigIgn:[[:space:]]*/ignored /p' /proc/$$/status
  echo "argc $#"
  for argument in "$@"; do echo "arg $argument"; done
} >"$out.part"
mv "$out.part" "$out"
