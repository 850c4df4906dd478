#!/bin/bash
# Transfers that go wrong: an interrupt in the middle of a file, source
# files that vanish or change while they are sent, a full or unwritable
# destination.  The destination never holds a corrupt file under its final
# name, and the run reports the failure in its exit code.
. "$(dirname "$0")/lib.sh"

umask 022
am_root=0
[ "$(id -u)" = 0 ] && am_root=1
old=1500000000

# No temporary file is left in DIR.
no_temp_files() {
  test -z "$(find "$1" -name '.*.??????')"
}

# The temporary file of NAME in DIR holds the first BYTES of src/NAME (its
# length says nothing: a large file's space is reserved up front).
temp_has_start() {
  local f
  for f in "$1"/."$2".??????; do
    [ -f "$f" ] && cmp -s -n "$3" "src/$2" "$f" && return 0
  done
  return 1
}

# Waits for the background transfer BG_PID and sets $status.
finish_bg() {
  wait "$BG_PID"
  status=$?
}

echo "# an interrupt in the middle of a file"
# src/big: 8 MiB of data, then a hole; the destination has an old version.
interrupt_fixture() {
  rm -rf src dst
  mkdir src dst
  head -c 8M /dev/urandom >src/big
  truncate -s 160M src/big
  head -c 100000 /dev/urandom >dst/big
  cp dst/big old-big
  touch -d "@$old" dst/big
}
# interrupt HOW OPTION...: HOW is "group" (SIGINT to the client's whole
# process group, as a terminal's ^C does) or "client" (SIGINT to the client
# process only; its children must clean up after it).
interrupt() {
  local how=$1
  shift
  E2E_COUNT=$((E2E_COUNT + 1))
  if [ "$how" = group ]; then
    start_bg setsid "$DOVEX" -a "$@" src/ dst/ >out 2>err
  else
    start_bg "$DOVEX" -e "$HELPERS/stand-in-rsh" --dovex-path="$DOVEX" -a "$@" \
      host:src/ dst/ >out 2>err
  fi
  if ! wait_until 30 temp_has_start dst big 1000000; then
    fail "no temporary file grew ($how $*)"
    finish_bg
    return 1
  fi
  # Nobody else may read the file while it is being written.
  expect_true "temporary file mode ($how $*)" \
    test "$(stat -c %a dst/.big.?????? 2>/dev/null | head -n 1)" = 600
  if [ "$how" = group ]; then
    kill -INT -- -"$BG_PID"
  else
    kill -INT "$BG_PID"
  fi
  finish_bg
  expect_true "interrupted transfer ($how $*) ended with $status, not 20" \
    test "$status" = 20
  # The receiver goes down after the client: give it a moment.
  expect_true "temporary file left ($how $*)" wait_until 10 no_temp_files dst
}
for how in group client; do
  interrupt_fixture
  interrupt "$how"
  expect_true "without --partial ($how) the old file changed" \
    cmp -s old-big dst/big
  interrupt_fixture
  interrupt "$how" --partial
  size=$(stat -c %s dst/big)
  expect_true "--partial ($how) kept no partial file ($size bytes)" \
    test "$size" -gt 1000000 -a "$size" -lt $((160 * 1024 * 1024))
  expect_true "--partial ($how): the partial file is not the source's start" \
    cmp -s -n "$size" src/big dst/big
done
# Before any literal data has arrived (everything so far matched the old
# file), --partial keeps nothing: the old file stays.
rm -rf src dst
mkdir src dst
truncate -s 160M src/big dst/big
# The old file starts with data the new one lacks: the new one's blocks
# then match out of order, so its temporary file is written as they come
# (blocks in order from the first would not be written yet).
head -c 64K /dev/urandom | dd of=dst/big conv=notrunc 2>/dev/null
printf 'OLD' >>dst/big
head -c 1M /dev/urandom >>src/big
touch -d "@$old" dst/big
interrupt group --partial
expect_true "--partial without literal data replaced the old file" \
  test "$(tail -c 3 dst/big)" = OLD -a "$(stat -c %s dst/big)" = $((160 * 1024 * 1024 + 3))

echo "# a source file deleted after the list was sent"
rm -rf src dst
mkdir src
truncate -s 256M src/a-first
printf 'kept\n' >src/m-kept
printf 'gone\n' >src/z-gone
start_bg "$DOVEX" -a --sparse src/ dst/ >out 2>err
# The sender handles the files in order; while it reads the first, the
# last goes.
if wait_until 30 has_open "$BG_PID" "$TMP_DIR/src/a-first"; then
  rm src/z-gone
fi
finish_bg
expect_true "a vanished source file: exit $status, not 11" test "$status" = 11
expect_grep "^send_files failed to open src/z-gone: No such file or directory\$" err
expect_true "the rest was not transferred" cmp -s src/m-kept dst/m-kept
expect_true "the first file was not transferred" \
  test "$(stat -c %s dst/a-first)" = $((256 * 1024 * 1024))
expect_true "a vanished file arrived" test ! -e dst/z-gone

echo "# a source file that shrinks while it is sent, in both phases"
# The sender is stopped while it reads the file, the file is cut short and
# the sender goes on: its reads come back short, so the copy cannot verify.
# The same happens to the redo.  The old destination file stays.
rm -rf src dst
mkdir src dst
truncate -s 256M src/f
printf 'old\n' >dst/f
cp dst/f old-f
touch -d "@$old" dst/f
start_bg "$DOVEX" -avv --sparse src/ dst/ >out 2>err
if wait_until 30 has_open "$BG_PID" "$TMP_DIR/src/f"; then
  start=$(bytes_read "$BG_PID")
  shrink_after "$BG_PID" $((start + 4 * 1024 * 1024)) src/f 128M
  # The first attempt reads at most 128 MiB: more means the redo reads.
  shrink_after "$BG_PID" $((start + 132 * 1024 * 1024)) src/f 64M
fi
finish_bg
expect_true "a file changing during transfer: exit $status, not 11" \
  test "$status" = 11
expect_grep '^file src/f changed size during transfer$' err
expect_true "a shrinking file reported with a read error that did not happen" \
  test "$(grep -c 'Input/output error' err)" = 0
expect_grep '^redoing f(1)$' out
expect_grep '^ERROR: file corruption in f\. File changed during transfer?$' err
expect_true "the unverified copy replaced the old file" cmp -s old-f dst/f
expect_true "temporary file left" no_temp_files dst

echo "# a full destination"
if mount_tmpfs full 1m; then
  rm -rf src
  mkdir src
  head -c 2M /dev/urandom >src/big
  printf 'small\n' >src/small
  for mode in local push pull; do
    rm -rf full/*
    head -c 300K /dev/urandom >full/big
    cp full/big old-big
    touch -d "@$old" full/big
    expect_exit 11 dovex_via "$mode" -a src/ full/
    expect_grep '^write failed on big : No space left on device$' "$TMP_DIR/err"
    expect_true "full destination ($mode): the old file changed" \
      cmp -s old-big full/big
    expect_true "full destination ($mode): temporary file left" \
      no_temp_files full
    expect_true "full destination ($mode): the rest was not transferred" \
      cmp -s src/small full/small
  done
  # With the temporary file on another file system the copy into place
  # fails instead: the partial copy goes and the old file stays.
  if mount_tmpfs roomy 8m; then
    rm -rf full/*
    head -c 300K /dev/urandom >full/big
    cp full/big old-big
    touch -d "@$old" full/big
    expect_exit 11 "$DOVEX" -a -T "$TMP_DIR/roomy" src/ full/
    expect_grep '^copy \S* -> big : ' "$TMP_DIR/err"
    expect_true "failed copy into place: the old file changed" \
      cmp -s old-big full/big
    expect_true "failed copy into place: temporary file left" \
      no_temp_files full
    expect_true "failed copy into place: file left in the temp dir" \
      test -z "$(ls -A roomy)"
  fi
else
  echo "# (not root or no tmpfs: full destination not tested)"
fi

echo "# a destination the receiving side may not write"
if [ "$am_root" = 1 ] && id nobody >/dev/null 2>&1; then
  chmod 0755 "$TMP_DIR"
  rm -rf src dst
  mkdir -p src/sub dst
  printf 'newer\n' >src/f
  ln -s f src/link
  printf 'same\n' >src/same
  printf 'old\n' >dst/f
  printf 'extra\n' >dst/extra
  cp src/same dst/same
  touch -d "@$old" dst/f dst/same
  chmod -R a+rX src
  # Each thing the receiving side cannot do is an error of the run.
  expect_exit 11 as_nobody "$DOVEX" -a --size-only --delete src/ dst/
  for line in \
    'cannot create \.f\.[A-Za-z0-9]\{6\} : Permission denied' \
    'mkdir sub : Permission denied (2)' \
    'symlink link -> f : Permission denied' \
    'failed to set times on same : Operation not permitted' \
    'unlink extra : Permission denied'; do
    expect_grep "^$line\$" "$TMP_DIR/err"
  done
  expect_true "an unwritable destination changed" test "$(cat dst/f)" = old
else
  echo "# (not root: unwritable destination not tested)"
fi

finish
