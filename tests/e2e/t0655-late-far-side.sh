#!/bin/bash
# A push whose far side starts late, as behind a remote shell that takes
# its time to log in: the client walks its sources meanwhile, and the far
# side still gets the same bytes in the same order as from a far side that
# answered at once.
. "$(dirname "$0")/lib.sh"

# A remote shell that starts the command after $DELAY seconds and records
# what the client sends into $RECORD (its recorder's pid in $RECORD.pid).
cat >late-rsh <<'SH'
#!/bin/bash
sleep "$DELAY"
shift  # the host
exec "$@" < <(echo "$BASHPID" >"$RECORD.pid"; exec tee "$RECORD")
SH
chmod +x late-rsh

# More entries than the walk makes between two looks for the answer, in
# several directories, with a link and a mode of their own.
mkdir -p src/a/deep src/b
for i in $(seq 1 120); do
  printf '%s\n' "$i" >"src/a/f$i"
  printf '%s\n' "$i" >"src/b/g$i"
done
printf 'deep\n' >src/a/deep/file
ln -s a/f1 src/link
chmod 0600 src/b/g7

# push DELAY RECORD OPTION...: the push of src/ into dst/, with what the
# client sent recorded in RECORD once the recorder has ended.
push() {
  local delay=$1 record=$2
  shift 2
  DELAY=$delay RECORD=$TMP_DIR/$record expect_success "$DOVEX" \
    -e "$TMP_DIR/late-rsh" --dovex-path="$DOVEX" "$@" src/ host:dst/ || return
  wait_until 10 sh -c "! kill -0 \$(cat '$TMP_DIR/$record.pid') 2>/dev/null" ||
    fail "the recorder of $record did not end"
}

# --delete sends the exclusion rules before the list: a file they exclude
# on the far side must survive, one they do not must go.
extras() {
  printf 'keep\n' >dst/kept.tmp
  printf 'gone\n' >dst/gone
}

push 0 first.bytes -a --delete --exclude='*.tmp'
cmp_trees src dst
for delay in 0 1; do
  extras
  push "$delay" "resync-$delay.bytes" -a --delete --exclude='*.tmp' --stats
  expect_true "excluded file deleted (delay $delay)" test -f dst/kept.tmp
  expect_true "stale file kept (delay $delay)" test ! -e dst/gone
  rm dst/kept.tmp
  cmp_trees src dst
  expect_true "files transferred (delay $delay)" \
    test "$(stats_figure "Number of files transferred")" = 0
done
expect_true "a late far side got other bytes" \
  cmp resync-0.bytes resync-1.bytes

# The walk went on before the answer: the entries are made before the
# handshake is reported.
push 1 verbose.bytes -a -vvv
first_entry=$(grep -n -m 1 '^make_file(' "$TMP_DIR/out" | cut -d: -f1)
first_version=$(grep -n -m 1 '^local_version=' "$TMP_DIR/out" | cut -d: -f1)
expect_true "entries made (line ${first_entry:-none}) after the handshake (line ${first_version:-none})" \
  test "${first_entry:-999999}" -lt "${first_version:-0}"

finish
