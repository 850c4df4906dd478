#!/bin/bash
# Transfers over real OpenSSH to 127.0.0.1: an sshd of our own, with its own
# host key, user key and configuration in the temporary directory, on a free
# loopback port; pull, push, a delta and the earlier-release build as the
# far side.
. "$(dirname "$0")/lib.sh"

reason=$(sshd_missing) && skip "$reason"
start_sshd_e2e
case $? in
1) exit 1 ;;
2) skip "no key login to 127.0.0.1 for $(id -un)" ;;
esac

umask 022
old=1500000000

fixture() {
  rm -rf src dst
  mkdir -p src/d dst/gone
  : >src/empty
  printf x >src/one
  head -c 1401 /dev/urandom >src/d/odd
  head -c 300000 /dev/urandom >src/d/big
  ln -s d/odd src/link
  chmod 0600 src/one
  printf 'extra\n' >dst/gone/extra
  find src -mindepth 1 -depth -exec touch -h -d "@$old" {} +
}

# over_ssh SERVER_BINARY MODE OPTION...: pull from or push to 127.0.0.1.
over_ssh() {
  local server=$1 mode=$2
  shift 2
  if [ "$mode" = push ]; then
    "$DOVEX" -e "$SSH" --dovex-path="$server" "$@" src/ "127.0.0.1:$TMP_DIR/dst/"
  else
    "$DOVEX" -e "$SSH" --dovex-path="$server" "$@" "127.0.0.1:$TMP_DIR/src/" dst/
  fi
}

for server in "$DOVEX" "$DOVEX_EARLIER"; do
  for mode in pull push; do
    what="$mode, $(basename "$server") on the far side"
    echo "# $what"
    fixture
    expect_success over_ssh "$server" "$mode" -av --delete || continue
    cmp_trees src dst
    printf 'changed' | dd of=src/d/big bs=1 seek=150000 conv=notrunc status=none
    expect_success over_ssh "$server" "$mode" -a --stats
    cmp_trees src dst
    literal=$(stats_figure "Literal data")
    expect_true "$what: literal data $literal" test "${literal:-999999}" -le 1400
  done
done

# A missing source on the far side is reported through ssh and fails the
# run.
rm -rf dst
expect_exit 11 "$DOVEX" -e "$SSH" --dovex-path="$DOVEX" -a \
  "127.0.0.1:$TMP_DIR/no-such-source" dst/
expect_grep "no-such-source" "$TMP_DIR/err"

# ssh that fails before any dovex answers (a refused connection, 255; a
# missing dovex on the far side, 127) is an end of the connection (12),
# with the ssh command and its status named, never ssh's own code.
refused=${SSH/-p $SERVER_PORT/-p $(free_port)}
while read -r rsh_kind program ending; do
  if [ "$rsh_kind" = refused ]; then rsh=$refused; else rsh=$SSH; fi
  expect_exit 12 "$DOVEX" -e "$rsh" --dovex-path="$program" -a \
    "127.0.0.1:$TMP_DIR/src/" dst/ || continue
  expect_grep '^unexpected EOF in read_timeout$' "$TMP_DIR/err"
  expect_grep "^remote shell command \"$rsh\" exited with status $ending\$" \
    "$TMP_DIR/err"
done <<TABLE
refused $DOVEX 255
running /nonexistent/dovex 127
TABLE

finish
