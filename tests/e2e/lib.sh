# Shared setup of the end-to-end scripts.  Source it first:
#
#   . "$(dirname "$0")/lib.sh"
#
# It makes a fresh temporary directory (the current directory from then on,
# removed at exit), finds the binaries ($DOVEX, $DOVEX_EARLIER and the test
# helper $DOVEX_RELAY, set by ctest or taken from ./build) and provides:
#
#   expect_success CMD...        CMD must exit 0
#   expect_exit CODE CMD...      CMD must exit CODE (death by a signal fails)
#   cmp_output EXPECTED ACTUAL   the two files must be equal (diff shown)
#   expect_grep PATTERN FILE     FILE must contain a line matching PATTERN
#   skip REASON                  prints "skipped: REASON" and ends the script
#   mount_tmpfs DIR [SIZE]       mounts a tmpfs of SIZE (default 4m) on DIR,
#                                made if missing, unmounted at exit; false
#                                when not root or the mount fails
#   int32 VALUE...               writes the values as 4-byte little-endian
#                                integers (wire input for fake peers)
#   finish                       reports the result; call it last
#
# Commands' standard output and error go to $TMP_DIR/out and $TMP_DIR/err.

set -u

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TESTS_DIR=${DOVEX_TESTS:-$(dirname "$E2E_DIR")}
HELPERS=$TESTS_DIR/helpers
: "${DOVEX:=$TESTS_DIR/../build/dovex}"
: "${DOVEX_EARLIER:=$TESTS_DIR/../build/dovex-earlier}"
: "${DOVEX_RELAY:=$TESTS_DIR/../build/tests/blocking-relay}"
export DOVEX DOVEX_EARLIER DOVEX_RELAY

TMP_DIR=$(mktemp -d "${TMPDIR:-/tmp}/dovex-e2e.XXXXXX")
E2E_PIDS=()
E2E_MOUNTS=()
cleanup_e2e() {
  local pid i
  for pid in "${E2E_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  # Newest first, so a mount inside another one goes before it.
  for ((i = ${#E2E_MOUNTS[@]} - 1; i >= 0; i--)); do
    umount "${E2E_MOUNTS[i]}" 2>/dev/null
  done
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

# int32 VALUE...: the values as 4-byte little-endian integers.
int32() {
  local v
  for v in "$@"; do
    v=$((v & 0xffffffff))
    printf "\\x$(printf %02x $((v & 255)))\\x$(printf %02x $((v >> 8 & 255)))"
    printf "\\x$(printf %02x $((v >> 16 & 255)))\\x$(printf %02x $((v >> 24 & 255)))"
  done
}

# one_file_list: what a sender of protocol 21 (seed 12345) sends first: its
# version, the seed, a list of one 10-byte regular file "file" and its I/O
# error flag.
one_file_list() {
  int32 21 12345
  printf '\x01\x04file'    # flags (top), name length, name
  int32 10 0 $((0100644))  # length, mtime, mode
  printf '\x00'            # end of the list
  int32 0                  # the sender's I/O error flag
}

finish() {
  if [ "$E2E_FAILED" -ne 0 ]; then
    echo "$E2E_FAILED of $E2E_COUNT checks failed" >&2
    exit 1
  fi
  echo "ok: $E2E_COUNT checks"
  exit 0
}

mount_tmpfs() {
  [ "$(id -u)" = 0 ] || return 1
  mkdir -p "$1" || return 1
  mount -t tmpfs -o "size=${2:-4m}" tmpfs "$1" 2>/dev/null || return 1
  E2E_MOUNTS+=("$(cd "$1" && pwd)")
}

# Starts "$@" in the background and records its pid for cleanup.
start_bg() {
  "$@" &
  E2E_PIDS+=($!)
  BG_PID=$!
}

# Stops the recorded process PID and forgets it, so that the cleanup never
# signals another process that got its number later.
stop_pid() {
  local pid=$1 i
  kill "$pid" 2>/dev/null
  for i in "${!E2E_PIDS[@]}"; do
    [ "${E2E_PIDS[i]}" = "$pid" ] && unset 'E2E_PIDS[i]'
  done
}

[ -x "$DOVEX" ] || { echo "missing binary $DOVEX" >&2; exit 1; }

# expected_help BUILD: the help text of BUILD (current or earlier) as the
# program prints it.  Its last line names the home page the build was
# configured with (DOVEX_HOMEPAGE, from ctest or the build's cache), for
# which the stored texts leave a place.
expected_help() {
  local line
  : "${DOVEX_HOMEPAGE:=$(sed -n 's/^DOVEX_HOMEPAGE:STRING=//p' \
    "$(dirname "$DOVEX")/CMakeCache.txt" 2>/dev/null)}"
  [ -n "$DOVEX_HOMEPAGE" ] || fail "no DOVEX_HOMEPAGE in the environment"
  while IFS= read -r line; do
    printf '%s\n' "${line//@DOVEX_HOMEPAGE@/$DOVEX_HOMEPAGE}"
  done <"$E2E_DIR/expected/help-$1.txt"
}

# --- Trees, statistics and conditions (the transfer scripts) ---
#
#   cmp_trees A B [FIELDS]       the trees below A and B must hold the same
#                                names and types, the same file contents and
#                                the same FIELDS (default "mode mtime link
#                                rdev"; "owner" adds user:group).  Link
#                                times are never compared.
#   stats_figure LABEL [FILE]    prints the number after "LABEL: " in the
#                                --stats output (FILE defaults to $TMP_DIR/out)
#   expect_true DESC CMD...      CMD must succeed; DESC says what failed
#   wait_until SECONDS CMD...    retries CMD every 0.1 s; fails after SECONDS
#   as_nobody CMD...             runs CMD as the unprivileged user nobody

# Prints the lines cmp_trees compares for the tree below $1.
tree_manifest() {
  local fields=$2
  (
    cd "$1" || exit 1
    find . -mindepth 1 -printf '%P type %y\n'
    find . -mindepth 1 -type f -printf '%P size %s\n'
    case " $fields " in *" mode "*)
      find . -mindepth 1 ! -type l -printf '%P mode %m\n' ;;
    esac
    case " $fields " in *" mtime "*)
      find . -mindepth 1 ! -type l -printf '%P mtime %Ts\n' ;;
    esac
    case " $fields " in *" link "*)
      find . -mindepth 1 -type l -printf '%P link %l\n' ;;
    esac
    case " $fields " in *" owner "*)
      find . -mindepth 1 -printf '%P owner %u:%g\n' ;;
    esac
    case " $fields " in *" rdev "*)
      find . -mindepth 1 \( -type b -o -type c \) \
        -exec stat -c '%n rdev %t:%T' {} + | sed 's|^\./||' ;;
    esac
  ) | LC_ALL=C sort
}

cmp_trees() {
  local a=$1 b=$2 fields=${3:-mode mtime link rdev} f
  E2E_COUNT=$((E2E_COUNT + 1))
  tree_manifest "$a" "$fields" >"$TMP_DIR/manifest-a"
  tree_manifest "$b" "$fields" >"$TMP_DIR/manifest-b"
  if ! diff -u "$TMP_DIR/manifest-a" "$TMP_DIR/manifest-b" >&2; then
    fail "trees differ: $a $b ($fields)"
    return 1
  fi
  while IFS= read -r f; do
    if ! cmp -s "$a/$f" "$b/$f"; then
      fail "contents differ: $a/$f $b/$f"
      return 1
    fi
  done < <(cd "$a" && find . -mindepth 1 -type f -printf '%P\n')
}

stats_figure() {
  sed -n "s/^$1: \\([0-9]*\\).*/\\1/p" "${2:-$TMP_DIR/out}" | head -n 1
}

expect_true() {
  local desc=$1
  shift
  E2E_COUNT=$((E2E_COUNT + 1))
  if ! "$@"; then
    fail "$desc"
    return 1
  fi
}

wait_until() {
  local limit=$(($1 * 10)) i=0
  shift
  until "$@"; do
    i=$((i + 1))
    [ "$i" -ge "$limit" ] && return 1
    sleep 0.1
  done
}

as_nobody() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
}

# dovex_via MODE [OPTION]... SRC DST runs $DOVEX over the transport MODE:
# "local" (a forked server child), "push" or "pull" (through the stand-in
# remote shell, with "host:" before DST or SRC).  Output as for run_cmd.
dovex_via() {
  local mode=$1
  shift
  local n=$#
  local src=${*:n-1:1} dst=${*:n:1}
  local opts=("${@:1:n-2}")
  local rsh=(-e "$HELPERS/stand-in-rsh" --dovex-path="$DOVEX")
  case $mode in
  local) "$DOVEX" "${opts[@]}" "$src" "$dst" ;;
  push) "$DOVEX" "${rsh[@]}" "${opts[@]}" "$src" "host:$dst" ;;
  pull) "$DOVEX" "${rsh[@]}" "${opts[@]}" "host:$src" "$dst" ;;
  *) echo "dovex_via: unknown mode $mode" >&2; return 99 ;;
  esac
}

# --- Watching a running transfer (Linux /proc) ---
#
#   has_open PID FILE            process PID has FILE (absolute) open
#   bytes_read PID               bytes PID has read so far
#   has_read PID BYTES           PID has read more than BYTES
#   shrink_after PID BYTES FILE SIZE
#                                once PID has read more than BYTES, stops
#                                it, truncates FILE to SIZE and lets it go
#                                on: a sender then meets short reads

has_open() {
  local fd
  for fd in /proc/"$1"/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "$2" ] && return 0
  done
  return 1
}

bytes_read() {
  sed -n 's/^rchar: //p' /proc/"$1"/io 2>/dev/null || echo 0
}

has_read() {
  test "$(bytes_read "$1")" -gt "$2"
}

shrink_after() {
  wait_until 30 has_read "$1" "$2" || return 1
  kill -STOP "$1"
  truncate -s "$4" "$3"
  kill -CONT "$1"
}

# --- The daemon (the daemon scripts) ---
#
#   start_daemon_e2e CONF [DOVEX_BIN]  starts `--daemon --config CONF` on a
#                                free 127.0.0.1 port (CONF may use @PORT@,
#                                @DIR@), waits until it accepts (bounded) and
#                                sets $DAEMON_PORT and $DAEMON_PID; the
#                                daemon is stopped by that pid at exit.
#                                CONF should name "pid file = @DIR@/d.pid".
#   stop_daemon_e2e              stops it now
#   daemon_accepts PORT          true when a connection to PORT succeeds

daemon_accepts() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

start_daemon_e2e() {
  local template=$1 bin=${2:-$DOVEX} attempt port
  for attempt in 1 2 3 4 5 6 7 8; do
    port=$((20000 + (RANDOM % 30000)))
    daemon_accepts "$port" && continue
    sed -e "s|@PORT@|$port|g" -e "s|@DIR@|$TMP_DIR|g" "$template" \
      >"$TMP_DIR/daemon.conf"
    rm -f "$TMP_DIR/d.pid"
    "$bin" --daemon --config "$TMP_DIR/daemon.conf" --port "$port" \
      --address 127.0.0.1 </dev/null >/dev/null 2>&1 || continue
    # It detaches: the pid file names the listening process.
    if wait_until 10 test -s "$TMP_DIR/d.pid" &&
       wait_until 10 daemon_accepts "$port"; then
      DAEMON_PORT=$port
      DAEMON_PID=$(cat "$TMP_DIR/d.pid")
      E2E_PIDS+=("$DAEMON_PID")
      return 0
    fi
    [ -s "$TMP_DIR/d.pid" ] && kill "$(cat "$TMP_DIR/d.pid")" 2>/dev/null
  done
  return 1
}

stop_daemon_e2e() {
  [ -n "${DAEMON_PID:-}" ] || return 0
  stop_pid "$DAEMON_PID"
  wait_until 10 sh -c "! kill -0 $DAEMON_PID 2>/dev/null"
  DAEMON_PID=
}

# --- Servers of our own on loopback (sshd, super-servers, proxies) ---
#
#   free_port                    prints a random port nothing accepts on
#   start_server_e2e FUNC        FUNC PORT must start a server on PORT with
#                                start_bg; tries a few free ports, waits
#                                (bounded) until it accepts and sets
#                                $SERVER_PORT and $SERVER_PID
#   stop_server_e2e [PID]        stops it (default $SERVER_PID) and waits
#   sshd_missing                 prints why no sshd of our own can run
#                                here; false when one can
#   start_sshd_e2e               starts an sshd of our own (host key, user
#                                key and configuration in $TMP_DIR) on a
#                                free port; sets $SSHD_PID and $SSH, the
#                                client command logging in by that key.
#                                Returns 1 when sshd did not start (its log
#                                shown), 2 when it refuses the key login
#                                (a locked account)

free_port() {
  local port
  while :; do
    port=$((20000 + (RANDOM % 30000)))
    daemon_accepts "$port" || break
  done
  echo "$port"
}

up_or_gone() {
  daemon_accepts "$2" || ! kill -0 "$1" 2>/dev/null
}

start_server_e2e() {
  local attempt port
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    "$1" "$port"
    wait_until 10 up_or_gone "$BG_PID" "$port"
    if kill -0 "$BG_PID" 2>/dev/null && daemon_accepts "$port"; then
      SERVER_PORT=$port
      SERVER_PID=$BG_PID
      return 0
    fi
    stop_server_e2e "$BG_PID"
  done
  return 1
}

stop_server_e2e() {
  local pid=${1:-$SERVER_PID}
  stop_pid "$pid"
  wait "$pid" 2>/dev/null
}

SSHD_BIN=/usr/sbin/sshd

sshd_missing() {
  if [ ! -x "$SSHD_BIN" ]; then
    echo "$SSHD_BIN is missing"
  elif ! command -v ssh >/dev/null || ! command -v ssh-keygen >/dev/null; then
    echo "the OpenSSH client is missing"
  elif [ "$(id -u)" != 0 ]; then
    echo "sshd needs root here"
  # sshd refuses to start without its privilege separation directory.
  elif ! [ -d /run/sshd ] && ! mkdir -p -m 0755 /run/sshd 2>/dev/null; then
    echo "no /run/sshd"
  else
    return 1
  fi
}

sshd_on() {
  cat >"$TMP_DIR/sshd_config" <<EOF
Port $1
ListenAddress 127.0.0.1
HostKey $TMP_DIR/host_key
AuthorizedKeysFile $TMP_DIR/authorized_keys
PidFile $TMP_DIR/sshd.pid
UsePAM no
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
EOF
  start_bg "$SSHD_BIN" -D -f "$TMP_DIR/sshd_config" -E "$TMP_DIR/sshd.log"
}

start_sshd_e2e() {
  rm -f "$TMP_DIR/host_key" "$TMP_DIR/user_key"
  ssh-keygen -q -t ed25519 -N '' -f "$TMP_DIR/host_key" || return 1
  ssh-keygen -q -t ed25519 -N '' -f "$TMP_DIR/user_key" || return 1
  cp "$TMP_DIR/user_key.pub" "$TMP_DIR/authorized_keys"
  if ! start_server_e2e sshd_on; then
    cat "$TMP_DIR/sshd.log" >&2
    echo "sshd did not start" >&2
    return 1
  fi
  SSHD_PID=$SERVER_PID
  SSH="ssh -p $SERVER_PORT -i $TMP_DIR/user_key -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR"
  # The machine must let this user in by key (a locked account does not).
  if ! $SSH 127.0.0.1 true </dev/null; then
    tail -n 5 "$TMP_DIR/sshd.log" >&2
    return 2
  fi
}
