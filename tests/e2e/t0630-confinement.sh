#!/bin/bash
# The receiving side never writes outside the destination: not through a
# link that the list itself creates, not through a link an earlier run
# left, and not through one swapped in while the transfer runs.
. "$(dirname "$0")/lib.sh"

umask 022
old=1500000000

# The directory outside the destination that nothing may touch.
reset_outside() {
  rm -rf outside
  mkdir outside
  printf 'victim\n' >outside/victim
}
outside_untouched() {
  test "$(ls -A outside)" = victim && test "$(cat outside/victim)" = victim
}

echo "# a list that makes «x -> outside» and then sends «x/f»"
# Two source directories merge at the destination's top: A/x is a link to
# the outside, B/x a directory holding f.  The link comes first.
cat >shell-rsh <<'SH'
#!/bin/bash
# Runs the command through a shell, as a real remote shell does.
while [ "$1" = -l ]; do shift 2; done
shift
exec sh -c "$*"
SH
chmod +x shell-rsh
rm -rf A B
mkdir -p A B/x
ln -s "$TMP_DIR/outside" A/x
printf 'payload\n' >B/x/f
for mode in local push pull; do
  reset_outside
  rm -rf dst
  mkdir dst
  if [ "$mode" = pull ]; then
    # The remote shell splits "A/ B/" into two sources.
    expect_exit 11 "$DOVEX" -rl -e "$TMP_DIR/shell-rsh" \
      --dovex-path="$DOVEX" "host:A/ B/" dst/
  else
    expect_exit 11 dovex_via "$mode" -rl A/ B/ dst/
  fi
  expect_grep 'x/f' "$TMP_DIR/err"
  expect_true "$mode: something was written outside" outside_untouched
  expect_true "$mode: the list's own link is missing" \
    test "$(readlink dst/x)" = "$TMP_DIR/outside"
done

echo "# a link left at the destination by an earlier run"
rm -rf src
mkdir -p src/x
printf 'payload\n' >src/x/f
for mode in local push pull; do
  reset_outside
  rm -rf dst
  mkdir dst
  ln -s ../outside dst/x
  # The directory replaces the link.
  expect_success dovex_via "$mode" -a src/ dst/
  expect_true "$mode: something was written outside" outside_untouched
  cmp_trees src dst
done
# With --copy-links a server's receiving side still follows no link out.
reset_outside
rm -rf dst
mkdir dst
ln -s ../outside dst/x
expect_exit 11 "$DOVEX" -rL src/ dst/
expect_grep '^recv_generator failed to open x/f : ' "$TMP_DIR/err"
expect_true "-L: something was written outside" outside_untouched
# The deletion pass lists the destination without following its links.
for follow in -L --copy-unsafe-links; do
  reset_outside
  rm -rf dst src
  mkdir src dst
  printf 'kept\n' >src/kept
  ln -s ../outside dst/x
  expect_success "$DOVEX" -rl "$follow" --delete src/ dst/
  expect_true "--delete $follow: something outside was deleted" \
    outside_untouched
  expect_true "--delete $follow: the extraneous link stayed" test ! -L dst/x
done

echo "# a link or FIFO swapped in while the receiver is busy"
# The receiver works through a-big first; meanwhile the generator has
# made x/ and asked for x/f and for y, which it found as a regular file.
# Then x/ becomes a link to the outside and y a FIFO.
reset_outside
rm -rf src dst
mkdir -p src/x dst
truncate -s 256M src/a-big
printf 'payload\n' >src/x/f
printf 'new y\n' >src/y
printf 'old y\n' >dst/y
touch -d "@$old" dst/y
start_bg timeout 60 "$DOVEX" -a --sparse src/ dst/ >out 2>err
busy_with_first() {
  test -d dst/x -a ! -L dst/x && test -n "$(find dst -maxdepth 1 -name '.a-big.*')"
}
if wait_until 30 busy_with_first; then
  rmdir dst/x
  ln -s ../outside dst/x
  rm dst/y
  mkfifo dst/y
else
  fail "the receiver never got busy with the first file"
fi
wait "$BG_PID"
status=$?
expect_true "swapped names: exit $status, not 11" test "$status" = 11
expect_grep '^cannot create x/\.f\.[A-Za-z0-9]\{6\} : ' err
expect_grep '^y : not a regular file (recv_files)$' err
expect_true "swap: something was written outside" outside_untouched
expect_true "swap: the first file did not arrive" \
  test "$(stat -c %s dst/a-big)" = $((256 * 1024 * 1024))

echo "# temporary names"
# A name of 255 bytes, the most a component may have, is still receivable.
rm -rf src dst
mkdir src
long=$(printf 'n%.0s' $(seq 255))
printf 'long\n' >"src/$long"
expect_success "$DOVEX" -a src/ dst/
cmp_trees src dst

finish
