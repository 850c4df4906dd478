#!/bin/bash
# Builds the fuzz targets with clang and libFuzzer and runs each for
# SECONDS (default 60), starting from its committed corpus.
#
#   fuzz/run.sh [SECONDS]
#
# New inputs go to build-fuzz/corpus/TARGET (the committed corpus is only
# read); a crash leaves build-fuzz/crash/TARGET-* and fails the run.  An
# input that found a fault belongs in fuzz/corpus/TARGET, where the replay
# test in ctest keeps checking it.
set -u -o pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build-fuzz
cxx=${CXX:-clang++-14}

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=None \
  "-DCMAKE_CXX_FLAGS=-O1 -g1" -DDOVEX_FUZZ=ON -DDOVEX_TESTS=OFF \
  -DDOVEX_BENCH=OFF >/dev/null || exit 1
cmake --build "$build" -j 6 || exit 1

failed=0
for corpus in fuzz/corpus/*/; do
  target=$(basename "$corpus")
  mkdir -p "$build/corpus/$target" "$build/crash"
  echo "== $target: $seconds s"
  log=$build/$target.log
  ASAN_OPTIONS=detect_leaks=1 \
    "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=5 \
    -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$build/crash/$target-" \
    "$build/corpus/$target" "$corpus" >"$log" 2>&1
  status=$?
  grep -E '^#[0-9]+ *(DONE|INITED)' "$log" | tail -2
  grep -E '^stat::number_of_executed_units' "$log"
  if [ $status -ne 0 ]; then
    echo "FAILED ($status): see $log"
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -5
    failed=1
  fi
done
exit $failed
