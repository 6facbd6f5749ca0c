#!/usr/bin/env bash
# Web door latency and CPU: clicks played into the PC's sink to headless Chromium's own output,
# median and p95, and the server's CPU per listener. One command, run as root from a configured
# build folder:
#
#   bench/web_latency.sh [BUILD_DIR]     (default: build-test)
#
# It makes a network namespace (the page is loaded from its address, as on a LAN) and a private
# PulseAudio daemon with two null sinks, the PC's and the browser's.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-test}
exec "$top/tests/e2e/netns_run.sh" "$top/tests/e2e/audio_server.sh" pulseaudio \
  /usr/bin/python3 "$top/bench/web_latency.py" "$build/src/app/tidewhisper"
