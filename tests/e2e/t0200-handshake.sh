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

# A remote shell that fails before any dovex has answered (an unknown
# host, a refused login, a missing program): its own code would pass for
# one of ours, so the client says how it ended and exits 12, in both
# builds, pulling and pushing.
printf '#!/bin/sh\nexit 255\n' >exit-255-rsh
printf '#!/bin/sh\nkill -KILL $$\n' >killed-rsh
chmod +x exit-255-rsh killed-rsh
for bin in "$DOVEX" "$DOVEX_EARLIER"; do
  while read -r rsh program ending; do
    for targets in "host:src dst" "-r src host:dst"; do
      # shellcheck disable=SC2086
      expect_exit 12 "$bin" -e "$rsh" --dovex-path="$program" $targets ||
        continue
      expect_grep '^unexpected EOF in read_timeout$' "$TMP_DIR/err"
      grep -c '^remote shell command ' "$TMP_DIR/err" >said
      printf '1\n' >once
      cmp_output once said
      expect_grep "^remote shell command \"$rsh\" $ending\$" "$TMP_DIR/err"
    done
  done <<TABLE
false dovex exited with status 1
./exit-255-rsh dovex exited with status 255
/nonexistent/rsh dovex exited with status 14
$RSH /nonexistent/dovex exited with status 127
./killed-rsh dovex was killed by signal 9 (Killed)
TABLE
done
# The missing remote-shell program is named by the child that failed to
# start it.
expect_exit 12 "$DOVEX" -e /nonexistent/rsh host:src dst
expect_grep "^Failed to exec /nonexistent/rsh : No such file or directory\$" "$TMP_DIR/err"
# After the handshake the far side's own code says what happened: a
# receiving server that cannot make a single destination of two files ends
# with 3, and so does its client.
for bin in "$DOVEX" "$DOVEX_EARLIER"; do
  expect_exit 3 "$bin" -e "$RSH" --dovex-path="$bin" -r src/ host:src/file
  expect_grep '^ERROR: destination must be a directory when copying more than 1 file$' \
    "$TMP_DIR/err"
  expect_true "the far side's code came with the EOF line" \
    test "$(grep -c -e '^unexpected EOF' -e '^remote shell command' "$TMP_DIR/err")" = 0
done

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
