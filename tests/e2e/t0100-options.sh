#!/bin/bash
# Command-line options seen from outside: the version and help texts of both
# builds, and the command lines that are usage errors.
. "$(dirname "$0")/lib.sh"
out=$TMP_DIR/out
err=$TMP_DIR/err

printf 'dovex version 2.4.2  protocol version 24\n\n' >version-current.txt
printf 'dovex version 2.3.2 patched  protocol version 21\n\n' \
  >version-earlier.txt
: >empty.txt
expected=$TMP_DIR/expected
mkdir "$expected"
for build in current earlier; do
  expected_help "$build" >"$expected/help-$build.txt"
done
nohost=$(printf 'x%.0s' $(seq 64)).invalid

for build in current earlier; do
  if [ "$build" = current ]; then bin=$DOVEX; else bin=$DOVEX_EARLIER; fi

  # --version: the exact text on standard output, exit 0.
  expect_success "$bin" --version
  cmp_output version-$build.txt "$out"
  cmp_output empty.txt "$err"

  # --help and -h: the whole help text on standard output, exit 0.
  for flag in --help -h; do
    expect_success "$bin" "$flag"
    cmp_output "$expected/help-$build.txt" "$out"
    cmp_output empty.txt "$err"
  done

  # --sender is only for a server: the help text goes to the error stream.
  expect_exit 1 "$bin" --sender src dst
  cmp_output "$expected/help-$build.txt" "$err"
  cmp_output empty.txt "$out"

  # No arguments at all.
  expect_exit 1 "$bin"
  expect_grep '^Usage: dovex ' "$err"

  # Numeric arguments out of range are refused before anything starts.
  expect_exit 1 "$bin" -B 0 src dst
  expect_grep '^--block-size=0: block size must be between 1 and 16777216$' \
    "$err"
  expect_exit 1 "$bin" --port=70000 src dst
  expect_grep '^--port=70000: port must be between 1 and 65535$' "$err"
  # An --address that names nothing: never every interface instead.  (A
  # label over 63 characters is refused before any name server is asked.)
  expect_exit 1 "$bin" --address="$nohost" src dst
  expect_grep "^--address=$nohost: no IPv4 address by that name\$" "$err"

  # An option nobody knows: the option parser names it.
  expect_exit 1 "$bin" --no-such-option src dst
  expect_grep 'no-such-option' "$err"
done

# The earlier release lacks four options: each is an unknown option there,
# reported by the option parser itself.  The current release parses them, so
# the --version after them still runs.
for option in --max-delete=3 --existing --ignore-errors --backup-dir=old; do
  expect_exit 1 "$DOVEX_EARLIER" "$option" --version
  expect_grep "unrecogni[sz]ed option.*${option%%=*}" "$err"
  cmp_output empty.txt "$out"

  expect_success "$DOVEX" "$option" --version
  cmp_output version-current.txt "$out"
done

finish
