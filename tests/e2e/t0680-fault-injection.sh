#!/bin/bash
# Faults in the middle of a transfer, one table row each: a process killed
# at a chosen point, an interrupt with and without --partial, a full disk,
# failing reads and writes, and source or destination files changing while
# they travel.  The point of a fault is chosen by the number of reads or
# writes a process has made (the preloaded fail-nth library pauses or fails
# that call), never by time.
#
# After every row: each destination file is its old version or the new one
# (a --partial file: a non-empty prefix of the new one), no temporary file
# is left, the exit code is not 0 and the message says what happened, and
# none of the transfer's processes is left.
. "$(dirname "$0")/lib.sh"

: "${DOVEX_FAIL_NTH:=$TESTS_DIR/../build/tests/fail-nth.so}"
[ -f "$DOVEX_FAIL_NTH" ] || skip "no fail-nth library at $DOVEX_FAIL_NTH"

# A sanitizer runtime must come first among preloaded libraries.
preload_for() {
  local runtime
  runtime=$(ldd "$1" | sed -n 's/^\s*\(libasan[^ ]*\) => \([^ ]*\).*/\2/p')
  echo "${runtime:+$runtime:}$DOVEX_FAIL_NTH"
}

OLD=$TMP_DIR/old
NEW=$TMP_DIR/new
mkdir -p "$OLD" "$NEW"
head -c 1500000 /dev/urandom >"$OLD/big"
head -c 3000000 /dev/urandom >"$NEW/big"
echo "small, old" >"$OLD/small"
echo "small, new version" >"$NEW/small"

# Fresh trees for a row: src holds the new versions, dst the old ones.
fresh_trees() {
  rm -rf "$TMP_DIR/src" "$TMP_DIR/dst" "$TMP_DIR/stopped"
  cp -a "$NEW" "$TMP_DIR/src"
  cp -a "$OLD" "$TMP_DIR/dst"
  touch -d '2001-01-01' "$TMP_DIR/dst"/*
}

# Is PID gone (a zombie counts: it holds nothing any more)?
gone() {
  local state
  state=$(sed -n 's/^State:\s*\(.\).*/\1/p' /proc/"$1"/status 2>/dev/null)
  [ -z "$state" ] || [ "$state" = Z ]
}

children_of() {
  cat /proc/"$1"/task/*/children 2>/dev/null
}

parent_of() {
  sed -n 's/^PPid:\s*//p' /proc/"$1"/status 2>/dev/null
}

# Every destination file is old or new; with ALLOW_PARTIAL=FILE that file
# may also be a non-empty prefix of the new version.
check_destination() {
  local row=$1 dst=$TMP_DIR/dst f size
  for f in big small; do
    cmp -s "$dst/$f" "$OLD/$f" && continue
    cmp -s "$dst/$f" "$NEW/$f" && continue
    # A source changed on the way: the version the sender read last.
    [ -n "${ALLOW_CURRENT:-}" ] && cmp -s "$dst/$f" "$TMP_DIR/src/$f" && continue
    size=$(stat -c %s "$dst/$f" 2>/dev/null || echo 0)
    if [ "${ALLOW_PARTIAL:-}" = "$f" ] && [ "$size" -gt 0 ] &&
       cmp -s -n "$size" "$dst/$f" "$NEW/$f"; then
      continue
    fi
    fail "$row: $f is neither its old nor its new version (size $size)"
  done
  E2E_COUNT=$((E2E_COUNT + 1))
  local left
  left=$(find "$dst" "$TMP_DIR/src" -name '.*.??????' -printf '%f ')
  [ -z "$left" ] || fail "$row: temporary files left: $left"
}

# All of the PIDS must end within a bound.
check_gone() {
  local row=$1 pid
  shift
  for pid in "$@"; do
    E2E_COUNT=$((E2E_COUNT + 1))
    wait_until 20 gone "$pid" ||
      fail "$row: process $pid ($(tr '\0' ' ' </proc/"$pid"/cmdline)) left"
  done
}

check_exit() {
  local row=$1 want=$2 pattern=$3
  E2E_COUNT=$((E2E_COUNT + 1))
  if [ "$status" -eq 0 ] || { [ -n "$want" ] && [ "$status" -ne "$want" ]; }; then
    fail "$row: exit $status, expected ${want:-non-zero}"
    show_output
  fi
  [ -z "$pattern" ] || expect_grep "$pattern" "$TMP_DIR/err" ||
    echo "  (in row $row)" >&2
}

# check_result ROW WANT MESSAGE: WANT 0 is a fault the transfer worked
# around: exit 0 and no destination file left at its old version (with
# check_destination: each is the new one or the source as it is now).
check_result() {
  local row=$1
  if [ "$2" != 0 ]; then
    check_exit "$@"
    return
  fi
  E2E_COUNT=$((E2E_COUNT + 1))
  [ "$status" -eq 0 ] || { fail "$row: exit $status, expected 0"; show_output; }
  local f
  for f in big small; do
    cmp -s "$TMP_DIR/dst/$f" "$OLD/$f" && fail "$row: $f not updated"
  done
}

# Runs the client in the background with the fail-nth settings in the
# environment and waits (bounded) for it; a client that does not end is
# killed and reported.
run_client_bg() {
  env LD_PRELOAD="$(preload_for "$1")" ${CLIENT_WRAP:-} "$@" \
    >"$TMP_DIR/out" 2>"$TMP_DIR/err" &
  CLIENT=$!
}

wait_client() {
  local row=$1
  if ! wait_until 30 gone "$CLIENT"; then
    fail "$row: the client hangs"
    kill -9 "$CLIENT"
  fi
  wait "$CLIENT" 2>/dev/null
  status=$?
  echo "  exit $status: $(head -n 1 "$TMP_DIR/err")"
}

# --- Transports: start the client; find the roles once a process paused ---

cat >daemon.tmpl <<'CONF'
pid file = @DIR@/d.pid
log file = @DIR@/d.log
use chroot = no
uid = root
gid = root
[dst]
  path = @DIR@/dst
  read only = no
[src]
  path = @DIR@/src
CONF

# start_transfer BIN MODE OPTION...: MODE is local (push to a forked
# server), pull (through the stand-in remote shell), dpush or dpull (to or
# from the daemon, started here with the fail-nth settings).
start_transfer() {
  local bin=$1 mode=$2
  shift 2
  local rsh=(-e "$HELPERS/stand-in-rsh" --dovex-path="$bin")
  case $mode in
  local) run_client_bg "$bin" -r "$@" src/ dst/ ;;
  pull) run_client_bg "$bin" "${rsh[@]}" -r "$@" "host:$TMP_DIR/src/" dst/ ;;
  dpush | dpull)
    LD_PRELOAD=$(preload_for "$bin") start_daemon_e2e daemon.tmpl "$bin" ||
      { fail "the daemon did not start"; return 1; }
    DAEMON_FDS=$(ls /proc/"$DAEMON_PID"/fd | wc -l)
    local url=127.0.0.1::
    if [ "$mode" = dpush ]; then
      run_client_bg "$bin" -r --port "$DAEMON_PORT" "$@" src/ "${url}dst/"
    else
      run_client_bg "$bin" -r --port "$DAEMON_PORT" "$@" "${url}src/" dst/
    fi ;;
  esac
}

# After the process named in $TMP_DIR/stopped paused: sets RECEIVER,
# GENERATOR, SENDER, SERVER and CONN (the daemon's connection child).
find_roles() {
  wait_until 20 test -s "$TMP_DIR/stopped" || return 1
  RECEIVER=$(cat "$TMP_DIR/stopped")
  GENERATOR=$(parent_of "$RECEIVER")
  CONN=
  case $1 in
  local) SENDER=$CLIENT SERVER=$GENERATOR ;;
  pull)
    SERVER=$(children_of "$CLIENT" | tr ' ' '\n' | grep -vx "$RECEIVER" | grep .)
    SENDER=$SERVER ;;
  dpush) SENDER=$CLIENT CONN=$GENERATOR SERVER=$GENERATOR ;;
  dpull) CONN=$(children_of "$DAEMON_PID" | tr -d ' ') SENDER=$CONN SERVER=$CONN ;;
  esac
}

# The daemon outlives a row; its connection child must not, and it keeps
# no descriptor of the connection.
check_daemon() {
  local row=$1
  [ -n "${DAEMON_PID:-}" ] || return 0
  E2E_COUNT=$((E2E_COUNT + 1))
  wait_until 20 test -z "$(children_of "$DAEMON_PID")" ||
    fail "$row: the daemon's connection child is left"
  E2E_COUNT=$((E2E_COUNT + 1))
  [ "$(ls /proc/"$DAEMON_PID"/fd | wc -l)" = "$DAEMON_FDS" ] ||
    fail "$row: the daemon's descriptors changed"
  stop_daemon_e2e
}

# --- The rows ---

# kill ROW BIN MODE VICTIM NTH EXIT MESSAGE: pauses the receiver before its
# NTH write to a destination file and kills VICTIM (SIGKILL) there.  EXIT
# "-" is any failure (a killed client's own status is the signal).
row_kill() {
  local row=$1 bin=$2 mode=$3 victim=$4 nth=$5 want=${6#-} pattern=$7
  fresh_trees
  export FAIL_CALL=write FAIL_NTH=$nth FAIL_PATH=$TMP_DIR/dst/ \
    FAIL_STOP=$TMP_DIR/stopped FAIL_ERRNO=
  start_transfer "$bin" "$mode" || return
  unset FAIL_CALL
  find_roles "$mode" || { fail "$row: no receiver paused"; return; }
  local pid=${!victim}
  local all=("$CLIENT" "$RECEIVER" "$GENERATOR" "$SENDER" ${CONN:+"$CONN"})
  kill -KILL "$pid"
  kill -CONT "$RECEIVER" 2>/dev/null
  wait_client "$row"
  check_gone "$row" "${all[@]}"
  check_destination "$row"
  [ "$pid" = "$CLIENT" ] && status=1
  check_exit "$row" "$want" "$pattern"
  check_daemon "$row"
}

# int ROW BIN MODE OPTIONS: pauses the receiver before its first write to
# the big file, interrupts the whole transfer (as a terminal does) and lets
# it go on.
row_int() {
  local row=$1 bin=$2 mode=$3 opts=$4
  fresh_trees
  export FAIL_CALL=write FAIL_NTH=2 FAIL_PATH=$TMP_DIR/dst/ \
    FAIL_STOP=$TMP_DIR/stopped FAIL_ERRNO=
  # A process group of its own, to interrupt it all at once.
  CLIENT_WRAP=setsid run_client_bg "$bin" -r $opts src/ dst/
  unset FAIL_CALL
  find_roles "$mode" || { fail "$row: no receiver paused"; return; }
  local all=("$CLIENT" "$RECEIVER" "$GENERATOR")
  kill -INT -- -"$CLIENT"
  kill -CONT "$RECEIVER"
  wait_client "$row"
  check_gone "$row" "${all[@]}"
  case $opts in *--partial*) ALLOW_PARTIAL=big ;; esac
  check_destination "$row"
  # Literal data had arrived: --partial keeps it under the final name.
  if [ -n "${ALLOW_PARTIAL:-}" ]; then
    E2E_COUNT=$((E2E_COUNT + 1))
    cmp -s dst/big "$NEW/big" || cmp -s dst/big "$OLD/big" &&
      fail "$row: no partial file kept"
  fi
  ALLOW_PARTIAL=
  check_exit "$row" 20 ""
}

# errno ROW BIN MODE CALL PATH NTH ERRNO EXIT MESSAGE: the NTH CALL (read or
# write) on PATH fails with ERRNO.
row_errno() {
  local row=$1 bin=$2 mode=$3
  fresh_trees
  export FAIL_CALL=$4 FAIL_PATH=$TMP_DIR/$5 FAIL_NTH=$6 FAIL_ERRNO=$7 FAIL_STOP=
  start_transfer "$bin" "$mode" || return
  unset FAIL_CALL
  wait_client "$row"
  check_gone "$row" $(children_of "$CLIENT")
  check_destination "$row"
  check_result "$row" "$8" "$9"
  check_daemon "$row"
}

# enospc ROW BIN MODE: the destination is a file system too small for the
# new big file.
row_enospc() {
  local row=$1 bin=$2 mode=$3
  fresh_trees
  umount "$TMP_DIR/dst" 2>/dev/null
  mv "$TMP_DIR/dst" "$TMP_DIR/dst-old"
  mount_tmpfs "$TMP_DIR/dst" 2500k || { echo "  $row: skipped (no tmpfs)"; return; }
  cp -a "$TMP_DIR/dst-old/." "$TMP_DIR/dst/"
  rm -rf "$TMP_DIR/dst-old"
  export FAIL_CALL=
  start_transfer "$bin" "$mode" || return
  wait_client "$row"
  check_destination "$row"
  check_exit "$row" 11 "No space left on device"
  check_daemon "$row"
  umount "$TMP_DIR/dst"
}

# change ROW BIN MODE WHAT EXIT MESSAGE: pauses the sender before its second read of the
# big source file and changes a file there: the source shrinks, grows or is
# replaced, or the destination is rewritten.
row_change() {
  local row=$1 bin=$2 mode=$3 what=$4
  fresh_trees
  export FAIL_CALL=read FAIL_NTH=2 FAIL_PATH=$TMP_DIR/src/big \
    FAIL_STOP=$TMP_DIR/stopped FAIL_ERRNO=
  start_transfer "$bin" "$mode" || return
  unset FAIL_CALL
  wait_until 20 test -s "$TMP_DIR/stopped" || { fail "$row: no sender paused"; return; }
  local sender
  sender=$(cat "$TMP_DIR/stopped")
  case $what in
  shrink) truncate -s 1000000 src/big ;;
  grow) head -c 100000 /dev/urandom >>src/big ;;
  replace) head -c 3000000 /dev/urandom >src/big.new && mv src/big.new src/big ;;
  dst) head -c 1500000 /dev/urandom >dst/big ;;
  esac
  kill -CONT "$sender"
  wait_client "$row"
  check_gone "$row" $(children_of "$CLIENT")
  ALLOW_CURRENT=1 check_destination "$row"
  check_result "$row" "$5" "$6"
  # A file that shrank had no read error to report.
  [ "$what" = shrink ] && expect_true "$row: an error that did not happen" \
    test "$(grep -c 'Input/output error' "$TMP_DIR/err")" = 0
  check_daemon "$row"
}

# One line a row: NAME KIND BUILD MODE ARGUMENTS...
while read -r name kind build mode args; do
  case $name in '#'* | '') continue ;; esac
  bin=$DOVEX
  [ "$build" = earlier ] && bin=$DOVEX_EARLIER
  echo "row: $name"
  failed_before=$E2E_FAILED
  eval "row_$kind \"\$name\" \"\$bin\" \"\$mode\" $args"
  [ "$E2E_FAILED" = "$failed_before" ] || echo "  row $name FAILED"
done <<'ROWS'
# name                       kind   build   mode  arguments
kill-receiver-first-write    kill   current local RECEIVER 1 20 ""
kill-receiver-between-files  kill   current local RECEIVER 3 20 ""
kill-generator               kill   current local GENERATOR 1 20 ""
kill-generator-late          kill   current local GENERATOR 3 20 ""
kill-earlier-receiver        kill   earlier local RECEIVER 1 20 ""
kill-client-sender           kill   current local CLIENT 1 - ""
kill-client-sender-late      kill   current local CLIENT 3 - ""
kill-earlier-generator       kill   earlier local GENERATOR 1 20 ""
kill-earlier-client          kill   earlier local CLIENT 1 - ""
kill-server-sender           kill   current pull  SERVER 1 12 "unexpected EOF in read_timeout"
kill-server-sender-late      kill   current pull  SERVER 3 12 "unexpected EOF in read_timeout"
kill-client-generator        kill   current pull  CLIENT 1 - ""
kill-client-generator-late   kill   current pull  CLIENT 3 - ""
kill-pull-receiver           kill   current pull  RECEIVER 3 20 ""
kill-daemon-child-generator  kill   current dpush CONN 1 12 "unexpected EOF in read_timeout"
kill-daemon-child-sender     kill   current dpull CONN 1 12 "unexpected EOF in read_timeout"
kill-daemon-child-late       kill   current dpush CONN 3 12 "unexpected EOF in read_timeout"
kill-earlier-daemon-child    kill   earlier dpull CONN 1 12 "unexpected EOF in read_timeout"
sigint                       int    current local ""
sigint-partial               int    current local --partial
sigint-earlier-partial       int    earlier local --partial
eio-write                    errno  current local write dst/ 2 EIO 11 "Input/output error"
eio-write-earlier            errno  earlier local write dst/ 2 EIO 11 "Input/output error"
eio-read-source              errno  current local read src/big 2 EIO 11 "Input/output error"
eio-read-basis               errno  current local read dst/big 2 EIO 0 ""
eio-read-basis-earlier       errno  earlier local read dst/big 2 EIO 0 ""
eio-read-source-daemon       errno  current dpull read src/big 2 EIO 11 "Input/output error"
enospc-write                 enospc current local
enospc-write-daemon          enospc current dpush
source-shrinks               change current local shrink 11 "^file src/big changed size during transfer$"
source-grows                 change current local grow 0 ""
source-replaced              change current local replace 0 ""
source-shrinks-earlier       change earlier local shrink 11 "^file src/big changed size during transfer$"
source-shrinks-pull          change current pull  shrink 11 "^file .*/src/big changed size during transfer$"
destination-changed          change current local dst 0 ""
ROWS

finish
