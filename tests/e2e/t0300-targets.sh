#!/bin/bash
# Usage errors of the target forms and argument counts.
. "$(dirname "$0")/lib.sh"

mkdir -p src
expect_exit 1 "$DOVEX"
expect_grep "^Usage: dovex \[OPTION\]... SRC \[SRC\]... \[USER@\]HOST:DEST\$" "$TMP_DIR/err"
expect_exit 1 "$DOVEX" -v
expect_exit 1 "$DOVEX" src
# A pull takes one remote source and at most one destination.
expect_exit 1 "$DOVEX" -e /bin/false host:src a b
# A machine name must not be taken for an option of the remote shell.
expect_exit 1 "$DOVEX" -e /bin/false -- -oProxyCommand=x:src dst
expect_grep "must not begin with -" "$TMP_DIR/err"
expect_exit 1 "$DOVEX" -- src -x:dst
# Daemon URL ports.
expect_exit 1 "$DOVEX" dovex://host:0/mod dst
# 4294967377 is 2^32 + 81: refused like 70000, not taken for port 81.
for port in 70000 4294967377; do
  expect_exit 1 "$DOVEX" dovex://host:$port/mod dst
  expect_grep "^invalid port in dovex://host:$port/mod: must be between 1 and 65535\$" "$TMP_DIR/err"
done
# A command line too long for the remote command vector.
long_cmd=$(printf 'w%.0s ' $(seq 1 120))
expect_exit 1 "$DOVEX" -e "$long_cmd" host:src dst
expect_grep "remote command line is too long" "$TMP_DIR/err"

finish
