#!/bin/bash
# Each protocol threshold against an independent peer: tests/helpers/proto-peer
# announces a version N and plays the far side of a real transfer, checking
# that what it reads is what N asks for (the seed, block-sum widths, the
# second phase, the file checksum, name lists, the longint escape, the error
# flag, include rules, statistics, list checksums, framing, the final
# marker).  Each row: build x role (our client and the peer as server, the
# peer as client of our server, the peer as client of our daemon, our
# daemon client and the peer as daemon) x
# direction x N x options; the destination is then compared with the source.
. "$(dirname "$0")/lib.sh"

command -v python3 >/dev/null || skip "proto-peer needs python3"

PEER=$HELPERS/proto-peer
umask 022
old=1500000000
mkdir -p src/sub basis
head -c 5000 /dev/urandom >src/a  # random bytes: blocks match only on purpose
for i in $(seq 50); do echo "hello world $i"; done >src/sub/b
ln -s a src/link
touch -d @$old src/a src/sub/b src/sub src
# The receiver's old copy of a shares its first 4000 bytes: the sender's
# block references prove that both ends agreed on the seed and on the width
# of the strong sums.
head -c 4000 src/a >basis/a
echo other >>basis/a

owners=
if [ "$(id -u)" = 0 ] && id nobody >/dev/null 2>&1 &&
   getent group nogroup >/dev/null; then
  chown nobody:nogroup src/sub/b
  owners="$(id -u nobody):$(getent group nogroup | cut -d: -f3)"
fi

bin_of() {
  if [ "$1" = dovex ]; then echo "$DOVEX"; else echo "$DOVEX_EARLIER"; fi
}
lowest_of() {
  if [ "$1" = dovex ]; then echo 15; else echo 11; fi
}

# Runs the transfer of one row into dst; ROLE is client (our client, the
# peer as remote shell and server), server (the peer as client of our
# --server) or daemon; LETTERS are extra option letters; PEER_OPTS further
# options of the peer (a string).
run_row() {
  local build=$1 role=$2 dir=$3 n=$4 letters=$5 extra=$6 bin
  bin=$(bin_of "$build")
  local p="$PEER --version $n $extra"
  local opts=-rlpt$letters
  case $role:$dir in
  client:push)
    run_cmd "$bin" "$opts" -e "$p --expect-matched a --redo a" src/ host:dst ;;
  client:pull)
    run_cmd "$bin" "$opts" --stats -e "$p --basis dst --expect-matched a" \
      host:src/ dst ;;
  server:push)
    run_cmd $p --local src/ --basis dst --expect-matched a \
      --run "$bin" --server "$opts" . dst ;;
  server:pull)
    run_cmd $p --local dst --redo a --expect-matched a \
      --run "$bin" --server --sender "$opts" . src/ ;;
  daemon:push)
    run_cmd $p --local src/ --basis dst --expect-matched a \
      --daemon-port "$DAEMON_PORT" --module m --server "$opts" . m/dst ;;
  daemon:pull)
    run_cmd $p --local dst --redo a --expect-matched a \
      --daemon-port "$DAEMON_PORT" --module m --server --sender "$opts" \
      . m/src/ ;;
  esac
}

# Our program receives in these rows, the peer in the others.
we_receive() {
  case $1:$2 in client:pull | server:push | daemon:push) return 0 ;; esac
  return 1
}

expect_status() {
  E2E_COUNT=$((E2E_COUNT + 1))
  if [ "$status" -ne "$1" ]; then
    fail "$ROW: exit $status, expected $1"
    show_output
    return 1
  fi
}

# A transfer row: BUILD ROLE DIRECTION N [LETTERS].
row() {
  local build=$1 role=$2 dir=$3 n=$4 letters=${5:-} extra=
  ROW="$build $role $dir $n ${letters:+-$letters}"
  echo "row: $ROW"
  rm -rf dst
  cp -a basis dst
  case $letters in *o*) we_receive "$role" "$dir" && extra="--id-offset 1000" ;; esac
  run_row "$build" "$role" "$dir" "$n" "$letters" "$extra"
  expect_status 0 || return
  local fields="mode mtime link"
  if [[ $letters == *o* ]] && we_receive "$role" "$dir"; then
    if [ "$n" -ge 15 ]; then
      fields="$fields owner"  # the names brought the ids back
    else
      # Without name lists the ids stay as they travelled.
      local want="$(( ${owners%:*} + 1000 )):$(( ${owners#*:} + 1000 ))"
      expect_true "$ROW: ids $(stat -c %u:%g dst/sub/b), expected $want" \
        test "$(stat -c %u:%g dst/sub/b)" = "$want"
    fi
  fi
  cmp_trees src dst "$fields" || echo "in row $ROW" >&2
  cat "$TMP_DIR/out" "$TMP_DIR/err" >"$TMP_DIR/all"
  if [ "$role" = client ]; then
    # The peer as server frames its output from 23 and says so in a message.
    local framed=0
    grep -q '^proto-peer: framed output on$' "$TMP_DIR/all" && framed=1
    expect_true "$ROW: framed=$framed" \
      test "$framed" = "$([ "$build" = dovex ] && [ "$n" -ge 23 ] && echo 1 || echo 0)"
  fi
  if [ "$role:$dir" = client:pull ]; then
    if [ "$n" -ge 20 ]; then
      expect_grep '^Number of files: 5$' "$TMP_DIR/out"
    else
      expect_grep '^Cannot show stats as receiver because remote protocol version is less than 20$' "$TMP_DIR/out"
      expect_grep '^Use --stats -v to show stats$' "$TMP_DIR/out"
    fi
  fi
}

# A peer outside the accepted range: BUILD ROLE DIRECTION N.
refused_row() {
  local build=$1 role=$2 dir=$3 n=$4
  ROW="$build $role $dir $n (refused)"
  echo "row: $ROW"
  rm -rf dst
  cp -a basis dst
  if [ "$role" = client ]; then
    run_row "$build" client "$dir" "$n" "" ""
    expect_status 2
  else
    # The peer checks that our server ends with exit 2.
    run_row "$build" server "$dir" "$n" "" "--expect-refusal"
    expect_status 0
  fi
  expect_grep '^protocol version mismatch - is your shell clean?$' "$TMP_DIR/err"
  expect_grep '^(see the dovex man page for an explanation)$' "$TMP_DIR/err"
}

for build in dovex dovex-earlier; do
  if [ "$build" = dovex ]; then
    versions="15 16 17 19 20 21 22 23 24"
    refused="10 11 12 13 14"
  else
    versions="11 12 13 14 15 16 17 19 20 21 22 23"
    refused="10"
  fi
  for n in $versions; do
    letters=
    case $n in
    14 | 15) [ -n "$owners" ] && letters=og ;;  # name lists from 15
    20 | 21) letters=c ;;  # list checksums: 2 bytes up to 20, 16 above
    esac
    for role in client server; do
      for dir in push pull; do
        row "$build" "$role" "$dir" "$n" "$letters"
      done
    done
  done
  # The handshake comes before any difference of direction: 10 is refused
  # both ways, the others one way each.
  for n in $refused; do
    dirs="push pull"
    [ "$n" = 10 ] || dirs=$([ $((n % 2)) = 0 ] && echo push || echo pull)
    for role in client server; do
      for dir in $dirs; do
        refused_row "$build" "$role" "$dir" "$n"
      done
    done
  done
done

# Include rules travel from 19; below, the client stops before sending one.
# A pull always sends its rules, a push only with --delete.
for build in dovex dovex-earlier; do
  bin=$(bin_of "$build")
  for n in 17 19; do
    for dir in pull push; do
      ROW="$build client $dir $n --include"
      echo "row: $ROW"
      rm -rf dst
      cp -a basis dst
      p="$PEER --version $n --expect-include *.x"
      if [ "$dir" = pull ]; then
        run_cmd "$bin" -rlpt --include='*.x' -e "$p --basis dst" host:src/ dst
      else
        run_cmd "$bin" -rlpt --delete --include='*.x' -e "$p" src/ host:dst
      fi
      if [ "$n" -ge 19 ]; then
        expect_status 0 && cmp_trees src dst
      else
        expect_status 4
        expect_grep '^remote dovex does not support include syntax - aborting$' "$TMP_DIR/err"
      fi
    done
  done
done

# A size above 2^31-1 needs the longint escape, from 16; below, only its
# low 32 bits travel.  The big file is never requested: the peer checks the
# length it reads, and where our program receives it finds a copy of the
# length it should have understood, which passes its quick check.
mkdir -p bigsrc
echo small >bigsrc/small
truncate -s $((4 * 1024 * 1024 * 1024 + 5)) bigsrc/big
touch -d @$old bigsrc/big bigsrc/small bigsrc
for build in dovex dovex-earlier; do
  bin=$(bin_of "$build")
  for n in 15 16; do
    want=5
    [ "$n" -ge 16 ] && want=$((4 * 1024 * 1024 * 1024 + 5))
    p="$PEER --version $n --expect-length big=$want"
    for cell in "client push" "client pull" "server push" "server pull"; do
      set -- $cell
      ROW="$build $1 $2 $n big"
      echo "row: $ROW"
      rm -rf dst
      mkdir dst
      truncate -s "$want" dst/big
      touch -d @$old dst/big
      case $cell in
      "client push") run_cmd "$bin" -rlpt -e "$p" bigsrc/ host:dst ;;
      "client pull") run_cmd "$bin" -rlpt -e "$p" host:bigsrc/ dst ;;
      "server push") run_cmd $p --local bigsrc/ --run "$bin" --server -rlpt . dst ;;
      "server pull") run_cmd $p --local dst --run "$bin" --server --sender -rlpt . bigsrc/ ;;
      esac
      expect_status 0 && cmp_output bigsrc/small dst/small
    done
  done
done

# The daemon frames its output before the transfer for a client of 22, and
# of 18 to 21 when it sends; from 23 the server role frames.  The earlier
# build frames from 18 whenever it sends.
if [ "$(id -u)" = 0 ]; then
  cat >daemon.tmpl <<'EOF'
pid file = @DIR@/d.pid
log file = @DIR@/d.log
[m]
  path = @DIR@
  read only = no
  use chroot = no
  uid = root
  gid = root
EOF
  for build in dovex dovex-earlier; do
    if ! start_daemon_e2e daemon.tmpl "$(bin_of "$build")"; then
      fail "the $build daemon did not start"
      continue
    fi
    for n in 17 18 19 20 21 22 23 24; do
      for dir in push pull; do
        row "$build" daemon "$dir" "$n"
      done
    done
    stop_daemon_e2e
  done
else
  echo "daemon rows left out: the daemon serves as root"
fi

# Our daemon client against the peer as daemon of a module rooted here:
# the same framing rules seen from the client.  A push names the daemon as
# host::module (a URL is recognised only as the first argument).
for build in dovex dovex-earlier; do
  bin=$(bin_of "$build")
  for n in 17 18 21 22 23 24; do
    for dir in push pull; do
      ROW="$build daemon-client $dir $n"
      echo "row: $ROW"
      rm -rf dst port
      cp -a basis dst
      if [ "$dir" = push ]; then
        start_bg "$PEER" --version "$n" --local "$TMP_DIR" --expect-matched a \
          --redo a --serve-daemon port 2>peer.err
      else
        start_bg "$PEER" --version "$n" --local "$TMP_DIR" --basis dst \
          --expect-matched a --serve-daemon port 2>peer.err
      fi
      peer=$BG_PID
      if ! wait_until 10 test -s port; then
        fail "$ROW: the peer did not listen"
        cat peer.err >&2
        stop_pid "$peer"
        continue
      fi
      if [ "$dir" = push ]; then
        run_cmd "$bin" -rlpt --port="$(cat port)" src/ 127.0.0.1::m/dst
      else
        run_cmd "$bin" -rlpt "dovex://127.0.0.1:$(cat port)/m/src/" dst
      fi
      expect_status 0
      wait "$peer"
      peer_status=$?
      stop_pid "$peer"
      expect_true "$ROW: the peer exited with $peer_status: $(cat peer.err)" \
        test "$peer_status" = 0
      cmp_trees src dst
    done
  done
done

finish
