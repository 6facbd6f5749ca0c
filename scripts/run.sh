#!/usr/bin/env bash
# Sets up, builds and runs the Tidewhisper server. Arguments go to the server (see --help).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_TESTS=OFF -DTW_BENCH=OFF >/dev/null
cmake --build "$top/build-release"
exec "$top/build-release/src/app/tidewhisper" "$@"
