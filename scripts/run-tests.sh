#!/usr/bin/env bash
# Builds and runs the whole test suite three ways: a normal build, an
# AddressSanitizer + UndefinedBehaviorSanitizer build with clang (halting on the
# first error; shared with run-fuzz.sh), and a ThreadSanitizer build of the
# concurrency tests.
# Usage: scripts/run-tests.sh [normal|address|thread]...   (default: all three)
# The build runs CMAKE_BUILD_PARALLEL_LEVEL jobs and the tests
# CTEST_PARALLEL_LEVEL (CMake's and CTest's own variables) where they are set,
# else one per core: lower them on a shared machine.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-kinds.sh
build_jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
test_jobs=${CTEST_PARALLEL_LEVEL:-$(nproc)}
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(normal address thread)

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

run_kind() {
  local kind=$1 build_dir label=() target=()
  [ "$kind" != thread ] || { label=(-L concurrency); target=(--target concurrency_tests); }
  echo "=== $kind build ==="
  configure_kind "$kind"
  cmake --build "$build_dir" -j "$build_jobs" "${target[@]}"
  local wrapper=()
  # ThreadSanitizer cannot map its shadow memory under a high ASLR entropy.
  if [ "$kind" = thread ] && command -v setarch >/dev/null; then
    wrapper=(setarch "$(uname -m)" -R)
  fi
  "${wrapper[@]}" ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "$test_jobs" "${label[@]}"
}

for kind in "${kinds[@]}"; do
  run_kind "$kind"
done
