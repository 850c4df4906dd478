#!/bin/bash
# Builds everything and runs every test: once in a normal build, followed
# by clang-tidy, and once with AddressSanitizer and UndefinedBehaviorSanitizer.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DDOVEX_BENCH=OFF \
    "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

# Optimised without debug information: the tests need speed, not a debugger.
run_suite build -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O2 -DNDEBUG" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
# clang-tidy over the library, with the normal build's compile commands.
./tests/tidy.sh build
# The sanitizer build runs every end-to-end script against both programs and
# the current profile's unit tests (the earlier profile's ran above).  It
# keeps the asserts, so that a broken invariant stops a test there.
ASAN_OPTIONS=abort_on_error=1:detect_leaks=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-sanitize -DDOVEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=None \
  "-DCMAKE_CXX_FLAGS=-O1 -g1" -DDOVEX_UNIT_PROFILES=current
