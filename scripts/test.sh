#!/usr/bin/env bash
# Installs what is missing, builds everything, runs every test through ctest,
# then the OpenAPI and console checks of scripts/conformance.sh.
# Warnings are errors here (QEL_WERROR), as in CI.
#
# SANITIZE=1 ./scripts/test.sh builds with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-asan (or BUILD_DIR) and runs the whole
# suite there; any report fails the test that triggers it. SANITIZE may also
# name the sanitizers (SANITIZE=address). It takes far longer than the plain
# run (37 minutes from a nearly cold compiler cache on two cores), so CI does
# not run it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_WERROR=ON)
build_dir=${BUILD_DIR:-build}
if [ -n "${SANITIZE:-}" ]; then
  sanitizers=$SANITIZE
  [ "$sanitizers" = 1 ] && sanitizers=address,undefined
  build_dir=${BUILD_DIR:-build-asan}
  # GCC warns falsely about code the sanitizers have instrumented (coroutine
  # frames, boost::optional in beast); the plain build keeps warnings as
  # errors for the same sources, this one only prints them.
  options+=(-DQEL_SANITIZE="$sanitizers" -DQEL_BUILD_BENCH=OFF -DQEL_WERROR=OFF)
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
# Compiler cache keyed on paths relative to the checkout, so a fresh clone
# reuses what an earlier build of the same sources compiled.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# Ninja sees the whole graph: a target's files compile while the libraries it
# links are still being built. A build directory made earlier keeps its own.
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
cmake -S . -B "$build_dir" "${options[@]}" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" "$@"
# The API document's lint, live conformance and the console's browser test
# (about two minutes); the sanitizer build leaves them to the plain one.
if [ -z "${SANITIZE:-}" ]; then
  BUILD_DIR="$build_dir" ./scripts/conformance.sh --browser
fi
