# Shared setup of the end-to-end scripts.  Source it first:
#
#   . "$(dirname "$0")/lib.sh"
#
# It makes a fresh temporary directory (the current directory from then on,
# removed at exit), finds the binaries ($DOVEX, $DOVEX_EARLIER, set by ctest
# or taken from ./build) and provides:
#
#   expect_success CMD...        CMD must exit 0
#   expect_exit CODE CMD...      CMD must exit CODE (death by a signal fails)
#   cmp_output EXPECTED ACTUAL   the two files must be equal (diff shown)
#   expect_grep PATTERN FILE     FILE must contain a line matching PATTERN
#   skip REASON                  prints "skipped: REASON" and ends the script
#   finish                       reports the result; call it last
#
# Commands' standard output and error go to $TMP_DIR/out and $TMP_DIR/err.

set -u

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TESTS_DIR=${DOVEX_TESTS:-$(dirname "$E2E_DIR")}
HELPERS=$TESTS_DIR/helpers
: "${DOVEX:=$TESTS_DIR/../build/dovex}"
: "${DOVEX_EARLIER:=$TESTS_DIR/../build/dovex-earlier}"
export DOVEX DOVEX_EARLIER

TMP_DIR=$(mktemp -d "${TMPDIR:-/tmp}/dovex-e2e.XXXXXX")
E2E_PIDS=()
cleanup_e2e() {
  local pid
  for pid in "${E2E_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$TMP_DIR"
}
trap cleanup_e2e EXIT
cd "$TMP_DIR" || exit 1

E2E_FAILED=0
E2E_COUNT=0

fail() {
  echo "FAIL: $*" >&2
  E2E_FAILED=$((E2E_FAILED + 1))
}

# Runs "$@" with output captured; sets $status.
run_cmd() {
  "$@" >"$TMP_DIR/out" 2>"$TMP_DIR/err"
  status=$?
}

show_output() {
  echo "--- stdout:" >&2
  head -c 2000 "$TMP_DIR/out" >&2
  echo "--- stderr:" >&2
  head -c 2000 "$TMP_DIR/err" >&2
}

expect_success() {
  E2E_COUNT=$((E2E_COUNT + 1))
  run_cmd "$@"
  if [ "$status" -ne 0 ]; then
    fail "expected success, got $status: $*"
    show_output
    return 1
  fi
}

expect_exit() {
  local want=$1
  shift
  E2E_COUNT=$((E2E_COUNT + 1))
  run_cmd "$@"
  if [ "$status" -gt 128 ] && [ "$want" -le 128 ]; then
    fail "killed by signal $((status - 128)): $*"
    show_output
    return 1
  fi
  if [ "$status" -ne "$want" ]; then
    fail "expected exit $want, got $status: $*"
    show_output
    return 1
  fi
}

cmp_output() {
  E2E_COUNT=$((E2E_COUNT + 1))
  if ! diff -u "$1" "$2" >&2; then
    fail "output differs: $1 $2"
    return 1
  fi
}

expect_grep() {
  E2E_COUNT=$((E2E_COUNT + 1))
  if ! grep -q -e "$1" "$2"; then
    fail "no line matching '$1' in $2"
    head -c 2000 "$2" >&2
    return 1
  fi
}

skip() {
  echo "skipped: $*"
  exit 0
}

finish() {
  if [ "$E2E_FAILED" -ne 0 ]; then
    echo "$E2E_FAILED of $E2E_COUNT checks failed" >&2
    exit 1
  fi
  echo "ok: $E2E_COUNT checks"
  exit 0
}

# Starts "$@" in the background and records its pid for cleanup.
start_bg() {
  "$@" &
  E2E_PIDS+=($!)
  BG_PID=$!
}

[ -x "$DOVEX" ] || { echo "missing binary $DOVEX" >&2; exit 1; }
