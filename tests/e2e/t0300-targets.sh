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
expect_exit 1 "$DOVEX" dovex://host:70000/mod dst
expect_exit 1 "$DOVEX" dovex://host:4294967376/mod dst
expect_grep '^invalid port in dovex://host:4294967376/mod: ' "$TMP_DIR/err"
# A command line too long for the remote command vector.
long_cmd=$(printf 'w%.0s ' $(seq 1 120))
expect_exit 1 "$DOVEX" -e "$long_cmd" host:src dst
expect_grep "remote command line is too long" "$TMP_DIR/err"

finish
