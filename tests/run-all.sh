#!/bin/bash
# Builds everything and runs every test: once in a normal build, followed
# by clang-tidy, and once with AddressSanitizer and UndefinedBehaviorSanitizer.
#
# JOBS=N sets the number of parallel compile and test jobs (default: the
# number of processors).  A build directory whose cached settings already
# are the ones asked for is built again as it is, without configuring.
set -eu
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
case $jobs in
  '' | *[!0-9]* | 0)
    echo "JOBS must be a positive number, not '$jobs'" >&2
    exit 1
    ;;
esac

# True when every -DNAME=VALUE argument is what DIR's cache holds for NAME.
settings_match() {
  local dir=$1 arg name value cached
  shift
  [ -f "$dir/CMakeCache.txt" ] || return 1
  for arg in "$@"; do
    arg=${arg#-D}
    name=${arg%%=*}
    value=${arg#*=}
    cached=$(sed -n "s/^$name:[A-Z]*=//p" "$dir/CMakeCache.txt")
    [ "$cached" = "$value" ] || return 1
  done
}

run_suite() {
  local dir=$1
  shift
  set -- -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DDOVEX_BENCH=OFF -DDOVEX_TESTS=ON \
    -DDOVEX_FUZZ=OFF "$@"
  if settings_match "$dir" "$@"; then
    echo "-- $dir: settings unchanged, building without configuring"
  else
    cmake -S . -B "$dir" "$@"
  fi
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

# Optimised without debug information: the tests need speed, not a debugger.
run_suite build -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O2 -DNDEBUG" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DDOVEX_SANITIZE=OFF \
  "-DDOVEX_UNIT_PROFILES=current;earlier" -DCMAKE_INSTALL_PREFIX=/usr
# The Debian package of that build, unpacked into a scratch root and run.
./tests/package-check.sh build
# clang-tidy over the library, with the normal build's compile commands.
JOBS=$jobs ./tests/tidy.sh build
# The sanitizer build runs every end-to-end script against both programs and
# the current profile's unit tests (the earlier profile's ran above).  It
# keeps the asserts, so that a broken invariant stops a test there.
ASAN_OPTIONS=abort_on_error=1:detect_leaks=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-sanitize -DDOVEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=None \
  "-DCMAKE_CXX_FLAGS=-O1 -g1" -DDOVEX_UNIT_PROFILES=current
