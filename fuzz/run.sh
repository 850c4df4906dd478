#!/bin/bash
# Builds the fuzz targets with clang and libFuzzer and runs each for
# SECONDS (default 60), starting from its committed corpus.
#
#   [JOBS=N] fuzz/run.sh [SECONDS [TARGET_PROFILE...]]
#
# Without TARGET_PROFILE names every target runs; JOBS (default 1) of them
# run at once, each on one core.  The build goes to $DOVEX_FUZZ_BUILD
# (default build-fuzz), so that a second run can go on beside one already
# running.  New inputs go to BUILD/corpus/TARGET (the committed corpus is
# only read); a crash leaves BUILD/crash/TARGET-* and fails the run.  An
# input that found a fault belongs in fuzz/corpus/TARGET, where the replay
# test in ctest keeps checking it.
set -u -o pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift $(($# > 0 ? 1 : 0))
build=${DOVEX_FUZZ_BUILD:-build-fuzz}
cxx=${CXX:-clang++-14}
jobs=${JOBS:-1}

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=None \
  "-DCMAKE_CXX_FLAGS=-O1 -g1" -DDOVEX_FUZZ=ON -DDOVEX_TESTS=OFF \
  -DDOVEX_BENCH=OFF >/dev/null || exit 1
builds=()
for target in "$@"; do builds+=(--target "fuzz_$target"); done
cmake --build "$build" -j 4 "${builds[@]}" || exit 1

if [ $# -gt 0 ]; then
  corpora=()
  for target in "$@"; do corpora+=("fuzz/corpus/$target/"); done
else
  corpora=(fuzz/corpus/*/)
fi

# run_target CORPUS_DIR: one target's run; its report is printed when it
# ends, so the reports of targets run at once do not interleave.
run_target() {
  local corpus=$1 target status log
  target=$(basename "$corpus")
  if [ ! -d "$corpus" ]; then
    echo "no corpus for $target"
    return 1
  fi
  mkdir -p "$build/corpus/$target" "$build/crash"
  log=$build/$target.log
  # A refused input ends the real process, so what its unwinding leaves
  # allocated is no fault; memory that grows without bound is (rss limit).
  ASAN_OPTIONS=detect_leaks=0 \
    "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=5 \
    -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 -close_fd_mask=3 \
    -artifact_prefix="$build/crash/$target-" \
    "$build/corpus/$target" "$corpus" >"$log" 2>&1
  status=$?
  {
    echo "== $target: $seconds s"
    grep -a -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$log"
    grep -a -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log"
    if [ $status -ne 0 ]; then
      echo "FAILED ($status): see $log"
      grep -a -E 'ERROR: (AddressSanitizer|libFuzzer)|runtime error|SUMMARY|Test unit written' "$log" | head -5
    fi
  } | flock "$build/report.lock" cat
  return $status
}

failed=0
pids=()
for corpus in "${corpora[@]}"; do
  run_target "$corpus" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
exit $failed
