#!/usr/bin/env bash
# Idle cost, time to first audio and THD+N of the loopback stream, for this build's server and,
# optionally, earlier builds beside it. One command, run as root from a configured build folder:
#
#   bench/audio_idle.sh [BUILD_DIR] [pulseaudio|pipewire] [LABEL=BINARY ...]
#
# (default: build-test, pulseaudio, only this build). It makes a network namespace (the server
# announces itself by multicast) and a private audio server whose idle sinks suspend, then runs
# audio_idle_bench inside them and prints its figures.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-test}
kind=${2:-pulseaudio}
shift $(($# < 2 ? $# : 2))
exec "$top/tests/e2e/netns_run.sh" "$top/tests/e2e/audio_server.sh" "$kind" \
  "$build/bench/audio_idle_bench" "$@" "this build=$build/src/app/tidewhisper"
