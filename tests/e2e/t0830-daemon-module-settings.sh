#!/bin/bash
# Module settings of the daemon seen from outside: the per-file transfer
# log (default and own formats, with and without authentication), "ignore
# errors" against a sender that cannot list a directory, with --delete,
# both ways, "dont compress" with -z, and the module "timeout" against the
# client's and the daemon's own --timeout.
. "$(dirname "$0")/lib.sh"

[ "$(id -u)" = 0 ] || skip "the daemon tests switch users and need root"
id nobody >/dev/null 2>&1 || skip "no user nobody"

umask 022
# The pushing client of the ignore-errors case runs as nobody.
chmod 0755 "$TMP_DIR"
host=127.0.0.1

mkdir -p src/sub logged fmtlog quiet strict lenient errsrc/locked comp \
  stall || exit 1
head -c 1234 /dev/zero | tr '\0' a >src/a.txt
head -c 5000 /dev/urandom >src/sub/b.bin
: >src/empty
head -c 100000 /dev/urandom >new.bin
echo ok >errsrc/ok
echo hidden >errsrc/locked/hidden
cp -a errsrc errpub
# Nobody can list these: a sender's file list meets an error there.
chmod 0 errsrc/locked errpub/locked
chmod 777 logged fmtlog quiet strict lenient stall
# Very compressible, under names in and out of the lists.
head -c 2000000 /dev/zero >comp/zeros.txt
mkdir comp/sub
for name in zeros.dat ZEROS.DAT zeros.gz sub/zeros.dat; do
  cp comp/zeros.txt "comp/$name"
done
printf 'alice:sesame\n' >secrets
chmod 600 secrets

cat >daemon.tmpl <<'EOF'
pid file = @DIR@/d.pid
log file = @DIR@/d.log
# Debian names the unprivileged group nogroup
gid = nogroup

[logged]
  path = @DIR@/logged
  read only = no
  transfer logging = yes
[fmtlog]
  path = @DIR@/fmtlog
  read only = no
  transfer logging = yes
  log format = %o %f %l %m %P %b
[quiet]
  path = @DIR@/quiet
  read only = no
[authlog]
  path = @DIR@/src
  transfer logging = yes
  auth users = alice
  secrets file = @DIR@/secrets
[strict]
  path = @DIR@/strict
  read only = no
[lenient]
  path = @DIR@/lenient
  read only = no
  ignore errors = yes
[strictpub]
  path = @DIR@/errpub
[lenientpub]
  path = @DIR@/errpub
  ignore errors = yes
[dc]
  path = @DIR@/comp
  dont compress = *.dat
[dcdefault]
  path = @DIR@/comp
[dcnone]
  path = @DIR@/comp
  dont compress =
EOF

# The per-file lines the daemon logged after line $1 of its log, without
# time and process id, sorted.
log_mark() { wc -l <d.log; }
file_lines() {
  tail -n "+$(($1 + 1))" d.log | sed 's/^[0-9/]* [0-9:]* \[[0-9]*\] //' |
    grep -E '^(send|recv) ' | LC_ALL=C sort
}
peer=$(getent hosts 127.0.0.1 | awk '{ print $2; exit }')

# A push into and a pull from the module "logged", by the daemon $1: one
# line per file, "recv" for the push and "send" for the pull.
check_default_log() {
  echo "# transfer logging with the default format ($1)"
  rm -rf logged/*
  local mark
  mark=$(log_mark)
  expect_success "$DOVEX" -r src/ "$host::logged/" --port "$port"
  cmp_trees src logged "size"
  file_lines "$mark" >got
  printf 'recv %s [127.0.0.1] logged () %s\n' "$peer" "a.txt 1234" \
    "$peer" "empty 0" "$peer" "sub/b.bin 5000" >want
  cmp_output want got
  mark=$(log_mark)
  rm -rf dst && expect_success "$DOVEX" -r "$host::logged/" dst/ --port "$port"
  cmp_trees src dst "size"
  file_lines "$mark" >got
  sed 's/^recv/send/' want >want.send
  cmp_output want.send got
}

# Pushes errsrc/ as nobody with --delete into the modules "strict" and
# "lenient" of the daemon $1.  The client cannot list errsrc/locked, so
# its error flag is set: the first module keeps its extraneous file, the
# second, which ignores errors, deletes it.  The receiving daemon's
# messages reach the client, or its log where its output is not framed
# (the earlier build below protocol 22).
check_ignore_errors_push() {
  echo "# ignore errors: a push whose sender cannot list a directory ($1)"
  local module mark
  for module in strict lenient; do
    rm -rf "${module:?}"/*
    echo old >"$module/ok"
    echo extra >"$module/extra"
    mark=$(log_mark)
    # The client's own listing failure is its exit code either way.
    expect_exit 11 as_nobody "$DOVEX" -r --delete errsrc/ "$host::$module/" \
      --port "$port"
    expect_grep '^opendir(locked): Permission denied$' "$TMP_DIR/err"
    { cat "$TMP_DIR/out"; tail -n "+$((mark + 1))" d.log; } >"$module.out"
    expect_true "$module/ok was not updated" test "$(cat "$module/ok")" = ok
  done
  expect_grep 'IO error encountered - skipping file deletion$' strict.out
  # The flag the strict module took in is its own error, and its exit code;
  # the lenient one discards it.
  expect_grep 'transfer interrupted (code 11)' strict.out
  expect_true "strict module lost its extraneous file" test -f strict/extra
  expect_true "lenient module: the error flag counted: $(cat lenient.out)" \
    sh -c '! grep -q "IO error encountered\|transfer interrupted" lenient.out'
  expect_true "lenient module kept its extraneous file" test ! -e lenient/extra
  # The deletion pass's own listing adds nothing to the total size logged.
  expect_grep 'total size 3$' lenient.out
}

# A push with -p into the module "quiet", which is chrooted (the default):
# a new mode of a file already there must be set, although the chroot has
# no /proc for the C library's way of changing a mode without following a
# link.  Checked for the daemon $1.
check_mode_in_chroot() {
  echo "# -p in a chroot module ($1)"
  echo data >mode.f && chmod 644 mode.f
  expect_success "$DOVEX" -p mode.f "$host::quiet/" --port "$port"
  chmod 600 mode.f
  expect_success "$DOVEX" -p mode.f "$host::quiet/" --port "$port"
  expect_true "mode after the second push: $(stat -c %a quiet/mode.f)" \
    test "$(stat -c %a quiet/mode.f)" = 600
  rm -f quiet/mode.f
}

start_daemon_e2e daemon.tmpl || skip "the daemon did not start"
port=$DAEMON_PORT

check_default_log current
check_mode_in_chroot current

echo "# the user authenticated for the module"
mark=$(log_mark)
rm -rf dst &&
  DOVEX_PASSWORD=sesame expect_success "$DOVEX" -r "alice@$host::authlog/" dst/ --port "$port"
cmp_trees src dst "size"
file_lines "$mark" >got
printf 'send %s [127.0.0.1] authlog (alice) %s\n' "$peer" "a.txt 1234" \
  "$peer" "empty 0" "$peer" "sub/b.bin 5000" >want
cmp_output want got

echo "# a module's own format"
# %b counts this file's data on the wire: the literal bytes of a new file
# and a little framing.
check_own_format() {
  local op=$1 got_op got_name got_len got_mod got_path got_b
  file_lines "$mark" >got
  expect_true "one line for new.bin: $(cat got)" test "$(wc -l <got)" -eq 1
  read -r got_op got_name got_len got_mod got_path got_b <got
  expect_true "fields of the line: $(cat got)" test \
    "$got_op $got_name $got_len $got_mod $got_path" = \
    "$op new.bin 100000 fmtlog $TMP_DIR/fmtlog"
  expect_true "%b of a new 100000-byte file: $(cat got)" \
    test "${got_b:-0}" -ge 100000 -a "${got_b:-0}" -lt 102000
}
mark=$(log_mark)
expect_success "$DOVEX" new.bin "$host::fmtlog/" --port "$port"
check_own_format recv
mark=$(log_mark)
rm -rf dst && mkdir dst &&
  expect_success "$DOVEX" "$host::fmtlog/new.bin" dst/ --port "$port"
check_own_format send

echo "# no per-file lines without transfer logging, or in a dry run"
mark=$(log_mark)
expect_success "$DOVEX" -r src/ "$host::quiet/" --port "$port"
rm -rf dst && expect_success "$DOVEX" -r "$host::quiet/" dst/ --port "$port"
cmp_trees src dst "size"
rm -rf dst
# -I: every file is due, although logged/ holds copies.
expect_success "$DOVEX" -rnI src/ "$host::logged/" --port "$port"
expect_success "$DOVEX" -rn "$host::logged/" dst/ --port "$port"
file_lines "$mark" >got
cmp_output /dev/null got
expect_grep 'dovex on quiet/ from' d.log

check_ignore_errors_push current

echo "# ignore errors: a pull from a module whose directory cannot be listed"
# The daemon sends its error flag as 0 when it ignores errors, so the
# client's deletion pass goes ahead.
for module in strictpub lenientpub; do
  rm -rf dst && mkdir dst && echo extra >dst/extra
  [ "$module" = strictpub ] && want=11 || want=0
  expect_exit "$want" "$DOVEX" -r --delete "$host::$module/" dst/ --port "$port"
  expect_grep '^opendir(locked): Permission denied$' "$TMP_DIR/err"
  cp "$TMP_DIR/out" "$module.out"
  expect_true "$module: ok not received" test "$(cat dst/ok 2>&1)" = ok
  [ "$module" = strictpub ] && cp -a dst strictpub.dst
done
expect_grep '^IO error encountered - skipping file deletion$' strictpub.out
expect_true "strictpub: the client deleted despite the error" \
  test -f strictpub.dst/extra
expect_true "lenientpub: deletion pass stood down: $(cat lenientpub.out)" \
  sh -c '! grep -q "IO error encountered" lenientpub.out'
expect_true "lenientpub: extraneous file kept" test ! -e dst/extra

echo "# dont compress"
# Bytes the client read for MODULE/FILE pulled with -z: some kilobytes
# compressed, the whole 2000000 bytes and framing when sent as they are.
# A pattern's "*" also matches the "/" of sub/zeros.dat.
while read -r module file packed; do
  rm -rf dst && mkdir dst
  expect_success "$DOVEX" -rz --stats "$host::$module/$file" dst/ --port "$port"
  read_bytes=$(stats_figure "Total bytes read")
  if [ "$packed" = packed ]; then
    expect_true "$module/$file sent uncompressed: $read_bytes bytes" \
      test "${read_bytes:-0}" -gt 0 -a "${read_bytes:-0}" -lt 100000
  else
    expect_true "$module/$file sent compressed: $read_bytes bytes" \
      test "${read_bytes:-0}" -ge 2000000
  fi
  expect_true "$module/$file arrived changed" diff -rq "comp/$file" "dst/$file"
done <<'EOF'
dc zeros.txt packed
dc zeros.dat plain
dc ZEROS.DAT plain
dc zeros.gz packed
dc sub plain
dcdefault zeros.txt packed
dcdefault zeros.dat packed
dcdefault zeros.gz plain
dcnone zeros.gz packed
EOF

# The earlier build's daemon keeps the same settings.
stop_daemon_e2e
start_daemon_e2e daemon.tmpl "$DOVEX_EARLIER" || skip "the earlier daemon did not start"
port=$DAEMON_PORT
check_default_log earlier
check_mode_in_chroot earlier
check_ignore_errors_push earlier

echo "# timeout"
# A daemon with --timeout=1 of its own, started through a wrapper.
stop_daemon_e2e
cat >timeout.tmpl <<'EOF'
pid file = @DIR@/d.pid
log file = @DIR@/t.log
gid = nogroup
[t3]
  path = @DIR@/stall
  timeout = 3
[t2]
  path = @DIR@/stall
  read only = no
  timeout = 2
[t0]
  path = @DIR@/stall
  timeout = 0
EOF
printf '#!/bin/sh\nexec "%s" --timeout=1 "$@"\n' "$DOVEX" >dovex-timeout
chmod 755 dovex-timeout
start_daemon_e2e timeout.tmpl "$TMP_DIR/dovex-timeout" ||
  skip "the daemon with --timeout did not start"
port=$DAEMON_PORT

# Asks MODULE for a pull with the argument lines OPTION..., then sends
# nothing more: the daemon, waiting for the client's exclusion rules, ends
# on its timeout.  Sets $elapsed_ms, from the end of the arguments to the
# end of the connection (bounded), and leaves the daemon's output in
# stall.out.
stall_pull() {
  local module=$1 line start
  shift
  elapsed_ms=
  : >stall.out
  exec 5<>"/dev/tcp/$host/$port" || return 1
  printf '@DOVEXD: 24\n%s\n' "$module" >&5
  while read -r -t 10 line <&5; do
    [ "$line" = "@DOVEXD: OK" ] && break
  done
  printf '%s\n' --server --sender "$@" . "$module/" "" >&5
  start=$(date +%s%N)
  timeout 20 cat <&5 >stall.out
  elapsed_ms=$((($(date +%s%N) - start) / 1000000))
  exec 5<&-
}

# MODULE, client options, and the timeout that must end the connection:
# the module's own replaces the client's and the daemon's; 0 leaves them.
while read -r module want client; do
  stall_pull "$module" $client
  E2E_COUNT=$((E2E_COUNT + 1))
  if [ -z "$elapsed_ms" ] || [ "$elapsed_ms" -lt $((want * 1000 - 300)) ] ||
     [ "$elapsed_ms" -ge 10000 ]; then
    fail "$module with '$client': ended after ${elapsed_ms:-?} ms, want ${want} s"
  fi
  secs=$(grep -a -o 'io timeout after [0-9]* second - exiting' stall.out |
    tr -dc 0-9)
  expect_true "$module with '$client': timeout message after ${secs:-no} s" \
    test "${secs:-0}" -ge "$want"
done <<'EOF'
t3 3 --timeout=1
t3 3
t2 2 --timeout=30
t0 2 --timeout=2
t0 1
EOF
expect_grep 'transfer interrupted (code 30) at io\.cc' t.log

# A pushing client stopped in the middle of a file: the daemon's receiving
# side ends on the module's timeout, not on the client's --timeout=30.
truncate -s 256M big
mark=$(wc -l <t.log)
start_bg "$DOVEX" --timeout=30 big "$host::t2/" --port "$port"
pusher=$BG_PID
if wait_until 10 has_read "$pusher" 1000000 && kill -STOP "$pusher"; then
  start=$(date +%s%N)
  wait_until 10 sh -c "tail -n +$((mark + 1)) t.log | grep -q 'code 30'"
  elapsed_ms=$((($(date +%s%N) - start) / 1000000))
  kill -CONT "$pusher"
  E2E_COUNT=$((E2E_COUNT + 1))
  [ "$elapsed_ms" -ge 1700 ] && [ "$elapsed_ms" -lt 10000 ] ||
    fail "stopped push: the daemon ended after $elapsed_ms ms, want 2 s"
else
  fail "the push of a 256 MB file ended before it could be stopped"
fi
# Let go, it meets the closed connection reading (12) or writing (20).
wait "$pusher"
rc=$?
expect_true "the stopped client ended with $rc" test "$rc" = 12 -o "$rc" = 20

finish
