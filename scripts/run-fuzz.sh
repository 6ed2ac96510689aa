#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz in build-asan (the clang
# AddressSanitizer + UndefinedBehaviorSanitizer build with coverage that the
# address tests of run-tests.sh share), then runs each target for a bounded
# time on its seed corpus, several at a time.
# A crash, a leak, a timeout or an allocation beyond the limits fails the run;
# the failing target's log ends and its input are printed.
#
# Usage: scripts/run-fuzz.sh [target...]          (default: every target)
# Environment: QX_FUZZ_SECONDS  fuzzing time per target (30 with 8 targets at
#                               once or more; with fewer, shortened in
#                               proportion down to 10, so that the whole run
#                               takes about as long on a small machine)
#              QX_FUZZ_JOBS     targets run at once (CTEST_PARALLEL_LEVEL where
#                               it is set, as the tests of run-tests.sh, else
#                               the number of cores)
#              CMAKE_BUILD_PARALLEL_LEVEL  build jobs (the number of cores),
#                               as for run-tests.sh
#
# Seeds are read from tests/fuzz/corpus/<target>/ and never written; what a run
# finds is kept in build-asan/fuzz-corpus/<target>/ for the next local run.
# To replay one input: build-asan/tests/fuzz/fuzz_<target> <file>
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-kinds.sh

jobs=${QX_FUZZ_JOBS:-${CTEST_PARALLEL_LEVEL:-$(nproc)}}
build_jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
default_seconds=$((jobs >= 8 ? 30 : jobs * 30 / 8))
[ "$default_seconds" -ge 10 ] || default_seconds=10
seconds=${QX_FUZZ_SECONDS:-$default_seconds}

echo "=== fuzz build ==="
configure_kind address
dir=$build_dir
cmake --build "$dir" -j "$build_jobs" --target fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets <"$dir/fuzz_targets.txt"
fi

# Halting on the first error, leaks included; libFuzzer adds its own handlers.
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
# Scratch files of the targets stay inside the build directory.
export TMPDIR="$PWD/$dir/fuzz-tmp"
mkdir -p "$TMPDIR"

# One target: its exit status is libFuzzer's (0 when nothing was found).
run_target() {
  local name=$1
  local corpus="$dir/fuzz-corpus/$name" artifacts="$dir/fuzz-artifacts/$name/"
  local seeds=tests/fuzz/corpus/$name
  mkdir -p "$corpus" "$artifacts"
  rm -f "$artifacts"*
  local dirs=("$corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  # -max_len stays below what a socket pair holds (the input goes through one);
  # no single allocation of a reader may exceed 64 MiB for inputs of 64 KiB.
  # timeout leads a process group of its own: what the target started (the
  # stand-in NSS it mounts) is ended with that group once the target is done,
  # also when a crash left it behind.
  local status=0
  timeout --kill-after=10 $((seconds * 2 + 120)) \
    "$dir/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=1536 -malloc_limit_mb=64 -max_len=65536 -print_final_stats=1 \
      -artifact_prefix="$artifacts" "${dirs[@]}" >"$dir/fuzz-logs/$name.log" 2>&1 &
  local group=$!
  wait "$group" || status=$?
  kill -TERM -- "-$group" 2>/dev/null || true
  return "$status"
}

report_target() {
  local name=$1 status=$2 log="$dir/fuzz-logs/$1.log"
  local execs cov
  execs=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
  if [ "$status" -eq 0 ]; then
    printf '%-22s ok      %8s exec/s  %6s edges\n' "$name" "${execs:-?}" "${cov:-?}"
    return 0
  fi
  printf '%-22s FAILED (status %s)\n' "$name" "$status"
  echo "--- end of $log ---"
  tail -n 80 "$log"
  local input
  for input in "$dir/fuzz-artifacts/$name/"*; do
    [ -f "$input" ] || continue
    echo "--- input $input ($(stat -c %s "$input") bytes) ---"
    od -A d -t x1z -v "$input" | head -n 64
  done
  return 1
}

mkdir -p "$dir/fuzz-logs"
rm -f "$dir/fuzz-logs/"*
echo "=== fuzzing ${#targets[@]} targets, ${seconds}s each, $jobs at a time ==="
for name in "${targets[@]}"; do
  if [ ! -x "$dir/tests/fuzz/fuzz_$name" ]; then
    echo "no fuzz target $name" >&2
    exit 2
  fi
done
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || true
  done
  (
    status=0
    run_target "$name" || status=$?
    echo "$status" >"$dir/fuzz-logs/$name.status"
  ) &
done
wait

failed=0
for name in "${targets[@]}"; do
  report_target "$name" "$(cat "$dir/fuzz-logs/$name.status")" || failed=1
done
exit $failed
