#!/bin/bash
# A name made of control characters, pushed with -vvv: the receiving server
# reports it escaped, cut so that the escapes still fit one message (a
# client ends the transfer on a longer message frame), and the transfer
# completes, in both builds.
. "$(dirname "$0")/lib.sh"

ctl=$(printf '\001%.0s' $(seq 220))
mkdir SRC
printf 'x\n' >"SRC/$ctl"
# "recv_file_name(" and as many whole escapes as fit 1022 characters.
want="recv_file_name($(printf '\\#001%.0s' $(seq 201))"

for bin in "$DOVEX" "$DOVEX_EARLIER"; do
  [ -x "$bin" ] || { fail "missing binary $bin"; continue; }
  rm -rf DST
  expect_success "$bin" -vvv -rt SRC/ DST
  cmp_trees SRC DST
  expect_true "$(basename "$bin"): the cut message" \
    grep -qxF -e "$want" "$TMP_DIR/out" "$TMP_DIR/err"
done

finish
