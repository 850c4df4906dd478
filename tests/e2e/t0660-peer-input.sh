#!/bin/bash
# A sender checks every request of the receiving side before it acts on it:
# a fake far side of protocol 21 (no framing) answers the file list with a
# request that names no file or carries a signature header out of range.
# Each ends the run with a protocol error naming the values.
. "$(dirname "$0")/lib.sh"

PEER=$HELPERS/fake-peer
printf 'one file\n' >file

# bad_request EXPECTED_MESSAGE INTEGER...: version 21, a checksum seed, then
# the request's integers.
bad_request() {
  local want=$1
  shift
  int32 21 12345 "$@" >stream
  FAKE_PEER_SEND=stream FAKE_PEER_THEN=silent \
    expect_exit 2 timeout 20 "$DOVEX" -e "$PEER" file host:dst
  expect_grep "^$want\$" "$TMP_DIR/err"
}

# The list holds one file, index 0.
bad_request 'Invalid file index 1 (count=1)' 1
bad_request 'Invalid file index -2 (count=1)' -2
# count, block length, remainder
bad_request 'invalid signature header in receive_sums: count=-1 n=700 rem=0' 0 -1 700 0
bad_request 'invalid signature header in receive_sums: count=3 n=0 rem=0' 0 3 0 0
bad_request 'invalid signature header in receive_sums: count=1 n=16777217 rem=0' \
  0 1 16777217 0
bad_request 'invalid signature header in receive_sums: count=2 n=700 rem=700' 0 2 700 700
bad_request 'invalid signature header in receive_sums: count=2 n=700 rem=-1' 0 2 700 -1
# A valid request is served (then the peer stays silent: a timeout ends it).
int32 21 12345 0 0 700 0 >stream
FAKE_PEER_SEND=stream FAKE_PEER_THEN=silent \
  expect_exit 30 "$DOVEX" --timeout=2 -e "$PEER" file host:dst

# The receiving side holds the header the sender echoes against the one its
# generator sent: here the empty one, as there is no basis.  A fake sender
# of protocol 21 sends a list of one 10-byte file and, once asked for it
# (version, exclude list end, index and header: 24 bytes), answers with a
# header of 2^31-1 blocks of 16 MiB and block references.
one_file_list >list
int32 0 2147483647 16777216 0 -1 -1 -1 0 >answer  # index, header, blocks, end
rm -rf dst
for z in "" -z; do
  FAKE_PEER_SEND=list FAKE_PEER_REPLY=answer FAKE_PEER_WAIT=24 \
    FAKE_PEER_THEN=silent \
    expect_exit 12 timeout 20 "$DOVEX" $z -e "$PEER" host:file dst
  expect_grep "^sender's block header count=2147483647 n=16777216 rem=0 for dst does not match the one sent (count=0 n=700 rem=0)\$" "$TMP_DIR/err"
  expect_true "no file made with '$z'" test ! -e dst
done
finish
