#!/bin/bash
# What a receiving server's receiver says before it ends reaches the
# client, however its end and its message meet in the generator: a sender
# that names index 1000 of a one-file list gets "Invalid file index" in an
# error frame every time.  Repeated, as the order of the two is chance.
. "$(dirname "$0")/lib.sh"

{
  int32 24                 # our version
  printf '\x01\x04file'    # one entry: flags (top), name length, name
  int32 10 0 $((0100644))  # length, mtime, mode
  printf '\x00'            # end of the list
  int32 0                  # our I/O error flag
  int32 1000               # the file we send
} >stream

mkdir srv
lost=0
for i in $(seq 40); do
  (cd srv && "$DOVEX" --server . dst <../stream >../reply 2>../server-err)
  status=$?
  if [ "$status" != 2 ] || ! grep -aq 'Invalid file index 1000 in recv_files (count=1)' reply; then
    lost=$((lost + 1))
  fi
done
expect_true "$lost of 40 runs lost the receiver's message or its exit code" \
  test "$lost" = 0

finish
