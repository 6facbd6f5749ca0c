#!/usr/bin/env bash
# Sets up everything the tests need, builds with warnings as errors, and runs the whole suite
# twice: in a plain build and under AddressSanitizer + UndefinedBehaviorSanitizer. Then fuzzes the
# command stream for 60 s, runs clang-tidy, builds the headless program without Qt, builds the
# program as a user does (CMake's default generator and configuration), runs the end-to-end tests
# of the threaded paths (link, audio) under ThreadSanitizer, cross-builds the Windows program and
# runs its tests under wine, and prints the benchmark figures.
# Exits non-zero if anything fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

# Each stage's wall time, printed at the end (and when a stage fails), so that a slow stage shows
# in the log.
stage_names=()
stage_seconds=()
stage_name=""
stage_started=$SECONDS
run_started=$SECONDS
end_stage() {
  if [[ -n $stage_name ]]; then
    stage_names+=("$stage_name")
    stage_seconds+=($((SECONDS - stage_started)))
  fi
  stage_name=""
}
stage() {
  end_stage
  stage_name=$1
  stage_started=$SECONDS
  echo "== $1"
}
report_times() {
  local status=$?
  end_stage
  echo "== stage times"
  local i
  for i in "${!stage_names[@]}"; do
    printf '%6d s  %s\n' "${stage_seconds[$i]}" "${stage_names[$i]}"
  done
  printf '%6d s  in all%s\n' $((SECONDS - run_started)) "$([[ $status -ne 0 ]] && echo ", failed")"
}
trap report_times EXIT

stage "installing the packages"
"$top/scripts/install-deps.sh" --test

run_suite() {
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -G Ninja -DTW_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure --timeout 300 -j "$jobs")
}

stage "build and test"
run_suite "$top/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo

stage "build and test under AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite "$top/build-asan" -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=address,undefined -DTW_BENCH=OFF

stage "fuzzing the command stream for 60 s under AddressSanitizer + UndefinedBehaviorSanitizer"
"$top/bench/fuzz.sh" 60

stage "clang-tidy"
run-clang-tidy -p "$top/build-test" -quiet "$top/(src|tools)/" >"$top/build-test/clang-tidy.log" 2>&1 ||
  { grep -E "(warning|error):" "$top/build-test/clang-tidy.log"; exit 1; }

stage "the program as the run command builds it: Release, warnings as errors"
cmake -S "$top" -B "$top/build-release" -G Ninja -DTW_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
  -DTW_TESTS=OFF -DTW_BENCH=OFF >/dev/null
cmake --build "$top/build-release" -j "$jobs" --target tidewhisper

stage "the headless program alone, built without Qt"
cmake -S "$top" -B "$top/build-headless" -G Ninja -DTW_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTW_DESKTOP=OFF -DTW_TESTS=OFF -DTW_BENCH=OFF >/dev/null
cmake --build "$top/build-headless" -j "$jobs" --target tidewhisper

stage "the program as a user builds it: CMake's default generator and configuration"
# What `cmake -S . -B build && cmake --build build` does, with no generator or build type chosen;
# the program alone keeps it short.
env -u CMAKE_GENERATOR -u CMAKE_BUILD_TYPE cmake -S "$top" -B "$top/build-default" -DTW_WERROR=ON \
  -DTW_TESTS=OFF -DTW_BENCH=OFF >/dev/null
cmake --build "$top/build-default" -j "$jobs" --target tidewhisper

stage "under ThreadSanitizer: the link, the audio paths, the web door's sound and the Qt loop"
cmake -S "$top" -B "$top/build-tsan" -G Ninja -DTW_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
  -DTW_SANITIZE=thread -DTW_BENCH=OFF >/dev/null
cmake --build "$top/build-tsan" -j "$jobs" --target tidewhisper tidewhisper-client link_e2e_tests \
  audio_e2e_tests qt_ui_loop_tests
(cd "$top/build-tsan" && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -L tsan)

stage "Windows: both targets cross-built, the unit tests and the headless program under wine"
TW_JOBS=$jobs "$top/scripts/test-windows.sh"

stage "benchmarks"
"$top/build-test/bench/packetizer_bench" --benchmark_min_time=0.2
