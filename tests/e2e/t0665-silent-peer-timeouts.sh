#!/bin/bash
# A far side that stops sending half way is caught by --timeout on every
# side that waits for it: a server receiving a push, a server sender
# waiting for the requests of the client's generator, and a client
# receiving a pull whose sender stopped after the file list.  Each run ends
# with exit 30 and the timeout message within a few seconds.
. "$(dirname "$0")/lib.sh"

PEER=$HELPERS/fake-peer
printf 'one file\n' >file
mkdir -p dst

# timed_exit_30 DESC CMD...: CMD ends with exit 30, in at most 8 seconds
# (a CMD that does not time out is stopped after 20).
timed_exit_30() {
  local desc=$1 start
  shift
  start=$(date +%s)
  expect_exit 30 timeout 20 "$@"
  E2E_COUNT=$((E2E_COUNT + 1))
  [ $(($(date +%s) - start)) -le 8 ] || fail "$desc: the timeout took too long"
}

# silent_server PROGRAM VERSION INPUT ARGS...: the server reads INPUT's
# bytes from a pipe that stays open and silent afterwards.
silent_server() {
  local program=$1 version=$2 input=$3
  shift 3
  rm -f in.fifo && mkfifo in.fifo || return 1
  exec 7<>in.fifo
  { int32 "$version"; cat "$input"; } >&7
  timed_exit_30 "$program $*" "$program" --server --timeout=1 "$@" <in.fifo
  exec 7>&-
  # The message goes to the client framed, or (without framing, protocol
  # 21) to the error stream.
  cat "$TMP_DIR/out" "$TMP_DIR/err" >said
  expect_grep "io timeout after 1 second - exiting" said
}

: >nothing
int32 0 >no-excludes
for build in "$DOVEX 24" "$DOVEX_EARLIER 21"; do
  set -- $build
  # A server receiving a push: the client fell silent after the versions.
  silent_server "$1" "$2" nothing -r . dst/
  # A server sender: its file list went out, no request ever comes.
  silent_server "$1" "$2" no-excludes --sender . file
done

# A client pulling from a sender of protocol 21 that sent its list of one
# 10-byte file and then nothing: the receiving side waits for the data.
one_file_list >list
for program in "$DOVEX" "$DOVEX_EARLIER"; do
  rm -rf dst
  FAKE_PEER_SEND=list FAKE_PEER_THEN=silent \
    timed_exit_30 "pull with $program" "$program" --timeout=1 -e "$PEER" \
    host:file dst
  expect_grep "^io timeout after [0-9]* second - exiting\$" "$TMP_DIR/err"
done
finish
