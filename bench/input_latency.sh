#!/usr/bin/env bash
# Input latency from a client's record to the event an X client sees. One command, run as root
# from a configured build folder:
#
#   bench/input_latency.sh [BUILD_DIR]     (default: build-test)
#
# It makes a network namespace (the benchmark listens on the control port), where
# input_latency_bench starts an Xvfb of its own and prints its figures.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-test}
exec "$top/tests/e2e/netns_run.sh" "$build/bench/input_latency_bench"
