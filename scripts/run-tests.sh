#!/usr/bin/env bash
# Builds and runs the whole test suite three ways: a normal build, an
# AddressSanitizer + UndefinedBehaviorSanitizer build with clang (halting on the
# first error; shared with run-fuzz.sh), and a ThreadSanitizer build of the
# concurrency tests. Every kind runs even when one before it failed, so that
# one run shows them all; a summary at the end gives each kind's result, and
# the status is 1 when any failed. Each kind's tests run with a TMPDIR of
# their own (in $TMPDIR, else /tmp), which they must leave empty.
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

# run_kind KIND: configures, builds and tests KIND; on failure sets
# failed_step to the step that failed. Called as a condition, where `set -e`
# does not act, so each step's failure is returned by hand: a failed build
# must not go on to test what an earlier build left.
run_kind() {
  local kind=$1 build_dir label=() target=()
  [ "$kind" != thread ] || { label=(-L concurrency); target=(--target concurrency_tests); }
  echo "=== $kind build ==="
  failed_step=configuration
  configure_kind "$kind" || return
  failed_step=build
  cmake --build "$build_dir" -j "$build_jobs" "${target[@]}" || return
  local wrapper=()
  # ThreadSanitizer cannot map its shadow memory under a high ASLR entropy.
  if [ "$kind" = thread ] && command -v setarch >/dev/null; then
    wrapper=(setarch "$(uname -m)" -R)
  fi
  failed_step=tests
  # The tests run with a TMPDIR of their own, which must be empty at the end:
  # a test that leaves something behind there fails the kind.
  local status=0
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/quvex-tests.XXXXXX") || return
  # Open to every user as /tmp is: some tests run peers as another user.
  chmod 1777 "$scratch" || return
  TMPDIR=$scratch "${wrapper[@]}" ctest --test-dir "$build_dir" --output-on-failure --no-tests=error \
    -j "$test_jobs" "${label[@]}" || status=$?
  if [ -n "$(ls -A "$scratch")" ]; then
    echo "The tests left these in TMPDIR:" >&2
    ls -lA "$scratch" >&2
    [ "$status" -ne 0 ] || { failed_step="files left in TMPDIR"; status=1; }
  fi
  remove_scratch
  return "$status"
}

# The tests' TMPDIR of the kind in progress ("" between kinds). Removed not
# across file systems: a stand-in NSS left mounted there is not emptied.
scratch=
remove_scratch() {
  [ -z "$scratch" ] || rm -rf --one-file-system "$scratch"
  scratch=
}
trap remove_scratch EXIT

# An interrupt stops the whole run, not just the kind in progress.
trap 'exit 130' INT TERM

summary=()
status=0
for kind in "${kinds[@]}"; do
  if run_kind "$kind"; then
    summary+=("$kind: passed")
  else
    summary+=("$kind: FAILED ($failed_step)")
    status=1
  fi
done
echo "=== summary ==="
printf '%s\n' "${summary[@]}"
exit "$status"
