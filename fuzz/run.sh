#!/bin/bash
# Builds the fuzz targets with clang and libFuzzer and runs each for
# SECONDS (default 60), starting from its committed corpus.
#
#   fuzz/run.sh [SECONDS [TARGET_PROFILE...]]
#
# Without TARGET_PROFILE names every target runs.  The build goes to
# $DOVEX_FUZZ_BUILD (default build-fuzz), so that a second run can go on
# beside one already running.  New inputs go to BUILD/corpus/TARGET (the
# committed corpus is only read); a crash leaves BUILD/crash/TARGET-* and
# fails the run.  An
# input that found a fault belongs in fuzz/corpus/TARGET, where the replay
# test in ctest keeps checking it.
set -u -o pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift $(($# > 0 ? 1 : 0))
build=${DOVEX_FUZZ_BUILD:-build-fuzz}
cxx=${CXX:-clang++-14}

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=None \
  "-DCMAKE_CXX_FLAGS=-O1 -g1" -DDOVEX_FUZZ=ON -DDOVEX_TESTS=OFF \
  -DDOVEX_BENCH=OFF >/dev/null || exit 1
builds=()
for target in "$@"; do builds+=(--target "fuzz_$target"); done
cmake --build "$build" -j 4 "${builds[@]}" || exit 1

failed=0
if [ $# -gt 0 ]; then
  corpora=()
  for target in "$@"; do corpora+=("fuzz/corpus/$target/"); done
else
  corpora=(fuzz/corpus/*/)
fi

for corpus in "${corpora[@]}"; do
  target=$(basename "$corpus")
  if [ ! -d "$corpus" ]; then
    echo "no corpus for $target"
    failed=1
    continue
  fi
  mkdir -p "$build/corpus/$target" "$build/crash"
  echo "== $target: $seconds s"
  log=$build/$target.log
  # A refused input ends the real process, so what its unwinding leaves
  # allocated is no fault; memory that grows without bound is (rss limit).
  ASAN_OPTIONS=detect_leaks=0 \
    "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=5 \
    -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 -close_fd_mask=3 \
    -artifact_prefix="$build/crash/$target-" \
    "$build/corpus/$target" "$corpus" >"$log" 2>&1
  status=$?
  grep -a -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$log"
  grep -a -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log"
  if [ $status -ne 0 ]; then
    echo "FAILED ($status): see $log"
    grep -a -E 'ERROR: (AddressSanitizer|libFuzzer)|runtime error|SUMMARY|Test unit written' "$log" | head -5
    failed=1
  fi
done
exit $failed
