#!/bin/bash
# The current release and the earlier-release build (protocol 21) as
# client and server of each other, pushing and pulling through the stand-in
# remote shell: trees, deltas, deletions, statistics and the redo of a file
# that failed its check all pass the version thresholds.
. "$(dirname "$0")/lib.sh"

umask 022
old=1500000000
RSH=$HELPERS/stand-in-rsh

fixture() {
  rm -rf src dst
  mkdir -p src/d/e dst/gone
  : >src/empty
  printf x >src/one
  head -c 1401 /dev/urandom >src/d/odd
  head -c 300000 /dev/urandom >src/d/e/big
  ln -s d/odd src/link
  chmod 0600 src/one
  printf 'extra\n' >dst/gone/extra
  printf 'extra\n' >dst/extra
  find src -mindepth 1 -depth -exec touch -h -d "@$old" {} +
}

# pair CLIENT SERVER MODE: DOVEX_CLIENT runs with DOVEX_SERVER on the far
# side of the remote shell; MODE is push or pull.
run_pair() {
  local client=$1 server=$2 mode=$3
  shift 3
  if [ "$mode" = push ]; then
    "$client" -e "$RSH" --dovex-path="$server" "$@" src/ host:dst/
  else
    "$client" -e "$RSH" --dovex-path="$server" "$@" host:src/ dst/
  fi
}

for pair in "$DOVEX $DOVEX_EARLIER" "$DOVEX_EARLIER $DOVEX"; do
  read -r client server <<<"$pair"
  for mode in push pull; do
    what="$(basename "$client") to $(basename "$server"), $mode"
    echo "# $what"
    fixture
    expect_success run_pair "$client" "$server" "$mode" -av --delete --stats ||
      continue
    cmp_trees src dst
    cat "$TMP_DIR/out" "$TMP_DIR/err" >all
    expect_grep '^deleting directory gone$' all
    expect_grep '^Number of files transferred: 4$' "$TMP_DIR/out"
    # Nothing to do the second time.
    expect_success run_pair "$client" "$server" "$mode" -a --stats
    expect_grep '^Number of files transferred: 0$' "$TMP_DIR/out"
    # A small change travels as a delta.
    printf 'changed' | dd of=src/d/e/big bs=1 seek=150000 conv=notrunc status=none
    expect_success run_pair "$client" "$server" "$mode" -a --stats
    cmp_trees src dst
    literal=$(stats_figure "Literal data")
    expect_true "$what: literal data $literal" test "${literal:-999999}" -le 1400
  done

  # The sender meets short reads in the first attempt: the copy is refused,
  # redone with full-length checksums and arrives as the file now is.
  what="$(basename "$client") to $(basename "$server"), redo"
  echo "# $what"
  rm -rf src dst
  mkdir src dst
  truncate -s 256M src/f
  printf 'old\n' >dst/f
  touch -d "@$old" dst/f
  start_bg "$client" -e "$RSH" --dovex-path="$server" -avv --sparse \
    src/ host:dst/ >out 2>err
  if wait_until 30 has_open "$BG_PID" "$TMP_DIR/src/f"; then
    shrink_after "$BG_PID" $(($(bytes_read "$BG_PID") + 4 * 1024 * 1024)) \
      src/f 128M
  fi
  wait "$BG_PID"
  status=$?
  expect_true "$what: exit $status, not 11" test "$status" = 11
  # Below protocol 23 a server's messages come on its standard error.
  cat out err >all
  expect_grep '^redoing f(1)$' all
  expect_true "$what: the redo did not arrive" cmp -s src/f dst/f
done

finish
