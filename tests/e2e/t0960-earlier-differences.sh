#!/bin/bash
# What the earlier-release build does differently from the current one,
# seen from outside and checked against both programs: its signals, what
# -a asks of the far side for an ordinary user, its messages for names it
# cannot examine, link or open, a destination directory that is not there
# yet for the deletion pass, the end of the progress line, what --address
# does for a daemon client, where a daemon reports a pid file it cannot
# create, and the set-id bits an owner change clears.
. "$(dirname "$0")/lib.sh"

umask 022
chmod 0755 "$TMP_DIR"
am_root() { [ "$(id -u)" = 0 ]; }
nobody_ok() { am_root && id nobody >/dev/null 2>&1; }

# --- Signals: SIGUSR2 ends only a current-release process on purpose ---
# A server waiting for its peer's version: once the program sleeps in
# that read, its handlers are in place.
waiting_in_read() {
  [ "$(readlink "/proc/$1/exe")" = "$(readlink -f "$2")" ] &&
    [ "$(awk '{ print $3 }' "/proc/$1/stat")" = S ]
}
signal_status() {
  local bin=$1 sig=$2 pid
  rm -f hold
  mkfifo hold
  # Opened for reading and writing, the fifo has a writer that never
  # writes: the server's read waits.
  exec 3<>hold
  "$bin" --server --sender -r . . <&3 >/dev/null 2>&1 3>&- &
  pid=$!
  exec 3>&-
  wait_until 10 waiting_in_read "$pid" "$bin" || echo "$bin never waited" >&2
  kill "-$sig" "$pid"
  wait "$pid"
  echo $?
}
echo "# signals"
while read -r bin sig want; do
  got=$(signal_status "${!bin}" "$sig")
  E2E_COUNT=$((E2E_COUNT + 1))
  [ "$got" = "$want" ] || fail "$bin with SIG$sig: exit $got, wanted $want"
done <<'EOF'
DOVEX USR2 0
DOVEX_EARLIER USR2 140
DOVEX USR1 20
DOVEX_EARLIER USR1 20
EOF

# --- Messages of the sending and the receiving side, as nobody ---
if nobody_ok; then
  echo "# messages for what cannot be examined, linked or opened"
  mkdir -p msrc/ro msrc/locked mdst/ro
  echo in >msrc/locked/x
  chmod 0444 msrc/locked
  ln -s x msrc/ro/l
  echo new-content >msrc/g
  echo old >mdst/g
  chown -R nobody:nogroup mdst
  chown root mdst/ro
  chmod 000 mdst/g
  # bin, message for the entry it cannot examine, the failed link, the
  # basis it cannot open (then: the file's content afterwards)
  while IFS='|' read -r bin examine link basis content; do
    rm -rf d && cp -a mdst d
    expect_exit 11 as_nobody "${!bin}" -rl msrc/ d/
    for line in "$examine" "$link" $basis; do
      expect_grep "^${line//+/ }\$" "$TMP_DIR/err"
    done
    expect_true "$bin: d/g holds $(cat d/g)" test "$(cat d/g)" = "$content"
  done <<'EOF'
DOVEX|readlink locked/x: Permission denied|symlink ro/l -> x : Permission denied|failed+to+open+g,+continuing+:+Permission+denied|new-content
DOVEX_EARLIER|locked/x: Permission denied|link ro/l -> x : Permission denied|failed+to+open+g+:+Permission+denied skipping+g|old
EOF
fi

# --- Deletion pass into a directory that does not exist yet ---
echo "# --delete into a new directory"
mkdir -p dsrc/sub
echo a >dsrc/a
echo b >dsrc/sub/b
for bin in DOVEX DOVEX_EARLIER; do
  rm -rf ddst && mkdir ddst
  if [ "$bin" = DOVEX ]; then
    expect_success "${!bin}" -r --delete dsrc ddst
    expect_true "current: a message: $(cat "$TMP_DIR/err")" \
      test ! -s "$TMP_DIR/err"
  else
    # The earlier release lists the missing directory as an argument it
    # cannot examine: an error of the run, though everything arrives.
    expect_exit 11 "${!bin}" -r --delete dsrc ddst
    expect_grep '^dsrc : No such file or directory$' "$TMP_DIR/err"
  fi
  cmp_trees dsrc ddst/dsrc "size"
done

# --- The end of the progress line ---
echo "# progress"
head -c 5000 /dev/zero >pfile
printf '5000 (100%%)\r5000 (100%%)\n' >progress.DOVEX
printf '5000 (100%%)\r\n' >progress.DOVEX_EARLIER
for bin in DOVEX DOVEX_EARLIER; do
  rm -f pcopy
  expect_success "${!bin}" --progress pfile pcopy
  cmp_output progress.$bin "$TMP_DIR/out"
done

# --- -a by an ordinary user, the set-id bits, the daemon (root only) ---
if ! nobody_ok; then
  finish
fi

echo "# -a as root keeps owners and devices in both builds"
mkdir -p asrc
echo owned >asrc/f
chown nobody:nogroup asrc/f
mknod asrc/dev c 1 3
for bin in DOVEX DOVEX_EARLIER; do
  rm -rf adst
  expect_success "${!bin}" -a asrc/ adst/
  cmp_trees asrc adst "owner rdev"
done

echo "# an owner change clears set-id bits; both builds set them again"
mkdir -p ssrc
echo prog >ssrc/p
chmod 4755 ssrc/p
for bin in DOVEX DOVEX_EARLIER; do
  rm -rf sdst && cp -a ssrc sdst
  chown nobody sdst/p
  chmod 4755 sdst/p
  expect_success "${!bin}" -a ssrc/ sdst/
  cmp_trees ssrc sdst "mode owner"
done

cat >daemon.tmpl <<'EOF'
pid file = @DIR@/d.pid
log file = @DIR@/d.log
[up]
  path = @DIR@/up
  read only = no
  uid = root
  gid = root
[only2]
  path = @DIR@/up
  hosts allow = 127.0.0.2
  gid = nogroup
EOF
mkdir up
start_daemon_e2e daemon.tmpl || { fail "daemon did not start"; finish; }
port=$DAEMON_PORT

# -a by nobody: the current release asks the far side for owners and
# devices, the earlier one does not, so a root daemon keeps neither.
echo "# -a by nobody, pushed to a daemon running as root"
while read -r bin owner dev; do
  rm -rf up/*
  expect_success as_nobody "${!bin}" -a asrc/ "127.0.0.1::up/" --port "$port"
  expect_true "$bin: owner $(stat -c %U up/f)" \
    test "$(stat -c %U up/f)" = "$owner"
  expect_true "$bin: device present: $(ls up)" \
    test "$([ -c up/dev ] && echo yes || echo no)" = "$dev"
done <<'EOF'
DOVEX nobody yes
DOVEX_EARLIER root no
EOF

# --address binds the current release's client, never the earlier one's;
# the module admits only connections from 127.0.0.2.
echo "# --address of a daemon client"
rm -rf got got2
run_cmd "$DOVEX" -r --address 127.0.0.2 "127.0.0.1::only2/" got/ --port "$port"
if grep -q '^failed to bind to 127.0.0.2' "$TMP_DIR/err"; then
  echo "skipped: no binding to 127.0.0.2 here"
else
  expect_true "current: from 127.0.0.2: $status $(cat "$TMP_DIR/out" "$TMP_DIR/err")" \
    test "$status" = 0 -a -f got/f
  expect_exit 12 "$DOVEX_EARLIER" -r --address 127.0.0.2 "127.0.0.1::only2/" \
    got2/ --port "$port"
  expect_grep "^@ERROR: access denied to only2 from [^ ]* (127.0.0.1)\$" "$TMP_DIR/out"
fi
stop_daemon_e2e

# A pid file that cannot be created: the current release logs it, the
# earlier one writes it to standard error, the null device by then.
echo "# a pid file that cannot be created"
cat >nopid.conf <<EOF
pid file = $TMP_DIR/no-such-dir/d.pid
log file = $TMP_DIR/p.log
EOF
for bin in DOVEX DOVEX_EARLIER; do
  rm -f p.log
  expect_success "${!bin}" --daemon --config nopid.conf --port "$(free_port)" \
    --address 127.0.0.1
  wait_until 10 grep -q 'starting' p.log
  wait_until 2 grep -q 'pid file' p.log
  if [ "$bin" = DOVEX ]; then
    expect_grep "failed to create pid file $TMP_DIR/no-such-dir/d.pid" p.log
  else
    expect_true "earlier: logged: $(cat p.log)" \
      sh -c '! grep -q "pid file" p.log'
  fi
done

finish
