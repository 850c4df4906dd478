#!/bin/bash
# The connection: version handshake with a local child, through a remote
# shell, with peers that announce bad versions, stay silent or disappear.
. "$(dirname "$0")/lib.sh"

RSH=$HELPERS/stand-in-rsh
PEER=$HELPERS/fake-peer
mkdir -p src dst
echo hello >src/file

# Sees the handshake of both ends at -vvv and a complete transfer.
check_handshake() {
  local local_v=$1 remote_v=$2
  shift 2
  rm -rf dst
  expect_success "$@"
  cat "$TMP_DIR/out" "$TMP_DIR/err" >"$TMP_DIR/all"
  expect_grep "^local_version=$local_v remote_version=$remote_v\$" "$TMP_DIR/all"
  expect_grep "^local_version=$remote_v remote_version=$local_v\$" "$TMP_DIR/all"
}

check_handshake 24 24 "$DOVEX" -vvv src/ dst/
check_handshake 24 24 "$DOVEX" -vvv -e "$RSH" --dovex-path="$DOVEX" host:src dst
check_handshake 24 24 "$DOVEX" -vvv --rsh="$RSH -l someone" \
  --dovex-path="$DOVEX" src/ otheruser@host:dst
check_handshake 21 21 "$DOVEX_EARLIER" -vvv src/ dst/
# Across the builds the lower protocol governs.
check_handshake 24 21 "$DOVEX" -vvv -e "$RSH" --dovex-path="$DOVEX_EARLIER" host:src dst
check_handshake 21 24 "$DOVEX_EARLIER" -vvv -e "$RSH" --dovex-path="$DOVEX" host:src dst

# The remote shell gets the user, the machine, the remote program and the
# server's options, in that order.
export DOVEX_TEST_RSH_LOG=$TMP_DIR/rsh.log
run_cmd "$DOVEX" -av --delete -e "$RSH" --dovex-path="$DOVEX" u@h:src/ dst
expect_grep "^-l u h $DOVEX --server --sender -vlogDtpr --delete \. src/\$" rsh.log
rm -f rsh.log
# DOVEX_RSH is the default remote shell; a remote path of "" sends no path.
DOVEX_RSH=$RSH run_cmd "$DOVEX" --dovex-path="$DOVEX" h: dst
expect_grep "^h $DOVEX --server --sender \.\$" rsh.log
unset DOVEX_TEST_RSH_LOG

# Peers announcing protocols outside the accepted range, pulled from and
# pushed to (a push walks its sources before it reads the answer).
for v in 14 31; do
  printf "\\x$(printf %02x "$v")\\x00\\x00\\x00" >version-$v
  for targets in "host:src dst" "-r src host:dst"; do
    FAKE_PEER_SEND=version-$v expect_exit 2 "$DOVEX" -e "$PEER" $targets
    expect_grep "^protocol version mismatch - is your shell clean?\$" "$TMP_DIR/err"
    expect_grep "^(see the dovex man page for an explanation)\$" "$TMP_DIR/err"
  done
done
# The earlier build still accepts protocol 14 (a silent peer then times out).
FAKE_PEER_SEND=version-14 FAKE_PEER_THEN=silent \
  expect_exit 30 "$DOVEX_EARLIER" --timeout=2 -e "$PEER" host:src dst

for targets in "host:src dst" "-r src host:dst"; do
  # A silent peer with --timeout ends the client with exit 30.
  start=$(date +%s)
  FAKE_PEER_THEN=silent expect_exit 30 "$DOVEX" --timeout=2 -e "$PEER" $targets
  expect_grep "^io timeout after [0-9]* second - exiting\$" "$TMP_DIR/err"
  elapsed=$(($(date +%s) - start))
  E2E_COUNT=$((E2E_COUNT + 1))
  [ "$elapsed" -le 10 ] || fail "timeout took $elapsed seconds ($targets)"

  # A peer that disappears: end of file.
  FAKE_PEER_THEN=close expect_exit 12 "$DOVEX" -e "$PEER" $targets
  expect_grep "^unexpected EOF in read_timeout\$" "$TMP_DIR/err"
done

# A remote shell that cannot be started: the child reports it with exit 14,
# and the client, meeting the end of its connection, ends with the child's
# code.
expect_exit 14 "$DOVEX" -e /nonexistent/rsh host:src dst
expect_grep "^Failed to exec /nonexistent/rsh : No such file or directory\$" "$TMP_DIR/err"

# A far side killed by a signal never yields a successful exit.
cat >killed-rsh <<'SH'
#!/bin/bash
kill -KILL $$
SH
chmod +x killed-rsh
run_cmd "$DOVEX" -e ./killed-rsh host:src dst
E2E_COUNT=$((E2E_COUNT + 1))
if [ "$status" -eq 0 ] || [ "$status" -gt 128 ]; then
  fail "far side killed by a signal: client exit $status"
fi

# The remote shell gets ordinary blocking standard input and output.
cat >flags-rsh <<'SH'
#!/bin/bash
for fd in 0 1; do
  flags=$(awk '/^flags:/ {print $2}' /proc/$$/fdinfo/$fd)
  echo "$fd $(( 8#$flags & 04000 ))" >>"$FLAGS_OUT"
done
exit 1
SH
chmod +x flags-rsh
FLAGS_OUT=$TMP_DIR/flags run_cmd "$DOVEX" -e ./flags-rsh host:src dst
printf '0 0\n1 0\n' >flags.expected
cmp_output flags.expected flags

finish
