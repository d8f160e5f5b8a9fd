#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (in build-fuzz), runs each for the given number
# of seconds on its seed corpus plus what earlier runs found, and prints the
# executions and findings of every target. Runs under nice, so it only takes
# idle CPU.
#
#   scripts/fuzz.sh [seconds] [target...]    default: 60 seconds, every target
#
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS (targets run at
# once, default 1). Findings (crash-*, leak-*, timeout-*, oom-*) are kept in
# $FUZZ_BUILD_DIR/fuzz-run/<target>/findings; rerun one with
#   $FUZZ_BUILD_DIR/fuzz/<target> <finding file>
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
seconds=${1:-60}
shift || true
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${FUZZ_JOBS:-1}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQEL_BUILD_FUZZERS=ON -DQEL_SANITIZE=address,undefined -DQEL_WERROR=OFF \
  -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF >/dev/null
nice -n 19 cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]}"

run() {
  local t=$1 work="$build_dir/fuzz-run/$1"
  mkdir -p "$work/corpus" "$work/findings"
  # A report fails the input at once; a slow input counts as a finding.
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    nice -n 19 "$build_dir/fuzz/$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/findings/" "$work/corpus" "fuzz/corpus/$t" \
    >"$work/log" 2>&1 || true
}

running=0
for t in "${targets[@]}"; do
  run "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

failed=0
printf '%-24s %14s %10s %9s  %s\n' target executions exec/s findings log
for t in "${targets[@]}"; do
  work="$build_dir/fuzz-run/$t"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log" | tail -n 1)
  findings=$(find "$work/findings" -type f | wc -l)
  if grep -q '^==[0-9]*==ERROR\|runtime error:\|^SUMMARY: ' "$work/log"; then findings=$((findings > 0 ? findings : 1)); fi
  [ "$findings" -gt 0 ] && failed=1
  printf '%-24s %14s %10s %9s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "$findings" "$work/log"
done
exit "$failed"
