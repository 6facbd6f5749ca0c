#!/usr/bin/env bash
# A long run of the real server (not part of the test run): a tone plays while one client
# streams, turning the stream off and on and asking for a sample frame more or fewer every few
# seconds. Prints frames, sequence gaps, garbage markers, silent frames, and the server's
# descriptors and resident memory at the start and the end. Run as root from a configured build
# folder with the soak_client target built:
#
#   bench/soak.sh [SECONDS] [BUILD_DIR]        (default: 600 seconds, build-test)
#
# It makes a network namespace (the server announces itself by multicast) and a private
# PulseAudio with a null sink, then runs soak_client inside them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
build=${2:-$top/build-test}
exec "$top/tests/e2e/netns_run.sh" "$top/tests/e2e/audio_server.sh" pulseaudio \
  "$build/bench/soak_client" "$seconds"
