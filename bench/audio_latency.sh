#!/usr/bin/env bash
# End-to-end latency, CPU, wake-ups and system calls (counted with perf) of Tidewhisper's loopback
# stream against the audio server's own TCP streamer and the in-process floor, on PulseAudio and
# on PipeWire, with an earlier build's binary run alternately with this one in the same run. One
# command, run as root from a configured build folder:
#
#   bench/audio_latency.sh [BUILD_DIR] [pulseaudio|pipewire|both] [BEFORE_BINARY]
#
# (defaults: build-test, both, no earlier binary). To have one, build it from another commit in
# a folder of its own, e.g. `git archive COMMIT | tar -x -C DIR`, then configure and build the
# tidewhisper target there and pass DIR/build/src/app/tidewhisper. TW_BENCH_ROUNDS (3),
# TW_BENCH_SECONDS (8), TW_BENCH_FRAGMENTS (0; 1 adds the in-process rows that compare loopback
# fragment sizes, each beside a plain client of the same fragment; 2 runs only those and the
# floor) and TW_BENCH_FRAGMENT_SIZES (128,256,441,1024)
# pass through. Every row is printed pooled over the rounds, then with its spread between them. For each audio server it makes a network namespace (the server
# announces itself by multicast) and a private audio server with null sinks, then runs
# audio_latency_bench inside them and prints its table. A few minutes per audio server.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-test}
kinds=${2:-both}
before=${3:-}
if [[ -n "$before" ]]; then
  before=$(cd "$(dirname "$before")" && pwd)/$(basename "$before")
  [[ -x "$before" ]] || { echo "audio_latency: $before is not a program" >&2; exit 2; }
fi
[[ $kinds == both ]] && kinds="pulseaudio pipewire"
status=0
for kind in $kinds; do
  TW_BENCH_BEFORE="$before" "$top/tests/e2e/netns_run.sh" "$top/tests/e2e/audio_server.sh" \
    "$kind" "$build/bench/audio_latency_bench" || status=$?
done
exit $status
