#!/usr/bin/env bash
# Fuzzes the command stream (tests/fuzz/command_stream_fuzz.cpp) for a given time:
#   bench/fuzz.sh [SECONDS]      default 60
# Builds the target with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer in its
# own build folder (build-fuzz), starts from the seed corpus in tests/fuzz/corpus (new inputs go
# to build-fuzz/corpus, never into the tree), and prints executions, coverage and findings.
# Exits non-zero on any finding (a crash, a sanitizer report, a leak, a broken check, a time-out)
# and leaves the input that caused it in build-fuzz/findings.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build="$top/build-fuzz"

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is not installed (packages clang, libclang-rt-14-dev)" >&2
  exit 1
fi

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DTW_FUZZ=ON -DTW_SANITIZE=address,undefined \
  -DTW_TESTS=OFF -DTW_BENCH=OFF >/dev/null
cmake --build "$build" --target command_stream_fuzz >/dev/null

mkdir -p "$build/corpus" "$build/findings"
rm -f "$build/findings"/*
log="$build/fuzz.log"
status=0
# -close_fd_mask=2: the target's debug lines are dropped; libFuzzer's own output and the
# sanitizers' reports still come through. Text bodies reach 32767 bytes, so inputs may be longer
# than libFuzzer's default limit.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build/tests/fuzz/command_stream_fuzz" -max_total_time="$seconds" -max_len=33000 \
  -timeout=10 -rss_limit_mb=2048 -close_fd_mask=2 -print_final_stats=1 \
  -artifact_prefix="$build/findings/" "$build/corpus" "$top/tests/fuzz/corpus" \
  >"$log" 2>&1 || status=$?

executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
per_second=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
last=$(grep -E '^#[0-9]+' "$log" | tail -1)
coverage=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
features=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
corpus=$(sed -n 's/.* corp: \([0-9]*\/[0-9a-zA-Z]*\).*/\1/p' <<<"$last")
findings=$(find "$build/findings" -type f | wc -l)

echo "fuzz: ${seconds} s, ${executions:-?} executions (${per_second:-?}/s)"
echo "fuzz: coverage ${coverage:-?} edges, ${features:-?} features, corpus ${corpus:-?}"
echo "fuzz: ${findings} finding(s)"
if [[ $status -ne 0 || $findings -ne 0 ]]; then
  grep -E 'ERROR|runtime error|Assertion|deadly signal|SUMMARY' "$log" | head -20 >&2 || true
  find "$build/findings" -type f >&2
  echo "fuzz: failed (exit $status); the whole log is $log" >&2
  exit 1
fi
