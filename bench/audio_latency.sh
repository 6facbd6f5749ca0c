#!/usr/bin/env bash
# End-to-end latency and CPU of Tidewhisper's loopback stream against the audio server's own TCP
# streamer and the in-process floor. One command, run as root from a configured build folder:
#
#   bench/audio_latency.sh [BUILD_DIR] [pulseaudio|pipewire]     (default: build-test, pulseaudio)
#
# It makes a network namespace (the server announces itself by multicast) and a private audio
# server with null sinks, then runs audio_latency_bench inside them and prints its table.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-test}
kind=${2:-pulseaudio}
exec "$top/tests/e2e/netns_run.sh" "$top/tests/e2e/audio_server.sh" "$kind" \
  "$build/bench/audio_latency_bench"
