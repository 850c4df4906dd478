#!/bin/bash
# --log-format on a client: one line per transferred file, on a push and on
# a pull through the stand-in remote shell, in both builds.
. "$(dirname "$0")/lib.sh"

RSH=$HELPERS/stand-in-rsh

mkdir -p SRC/d/e
head -c 1234 /dev/zero | tr '\0' a >SRC/a.txt
head -c 100000 /dev/urandom >SRC/d/b.bin
: >SRC/d/e/empty
printf 'abc' >"SRC/ctl$(printf '\001')name"

# A name the receiving client got from its peer has its control characters
# escaped; the sending client shows its own names as they are.
expected_lines() {
  local op=$1 prefix=$2 ctl=$3
  printf '%s %sa.txt 1234\n' "$op" "$prefix"
  printf '%s %s%s 3\n' "$op" "$prefix" "$ctl"
  printf '%s %sd/b.bin 100000\n' "$op" "$prefix"
  printf '%s %sd/e/empty 0\n' "$op" "$prefix"
}

# Overwrites one byte in the middle of $1 and gives it a new time, so that
# the next run sends it as a delta against the old copy.
change_middle() {
  printf 'X' | dd of="$1" bs=1 seek=50000 conv=notrunc 2>/dev/null
  touch -d @1700000000 "$1"
}

# Checks the one line of a delta transfer of d/b.bin: "OP NAME LEN B C".
# A sender reads the block checksums (C) and writes far less than the file
# (B); a receiver reads far less than the file and writes nothing itself.
check_delta_line() {
  local op=$1 name=$2 file=$3
  expect_true "one line for the changed file only: $(cat "$file")" \
    test "$(wc -l <"$file")" -eq 1
  read -r got_op got_name got_len got_b got_c <"$file"
  expect_true "line names the file: $(cat "$file")" \
    test "$got_op $got_name $got_len" = "$op $name 100000"
  expect_true "this direction's bytes are the delta: $got_b" \
    test "$got_b" -gt 0 -a "$got_b" -lt 20000
  if [ "$op" = send ]; then
    expect_true "a sender counts the checksums it read: $got_c" \
      test "$got_c" -gt 0
  else
    expect_true "a receiver child writes nothing to its peer: $got_c" \
      test "$got_c" -eq 0
  fi
}

for bin in "$DOVEX" "$DOVEX_EARLIER"; do
  [ -x "$bin" ] || { fail "missing binary $bin"; continue; }
  name=$(basename "$bin")
  rm -rf PUSH PULL
  common=(-rt -e "$RSH" --dovex-path="$bin")

  # Push: the client sends; its names carry the source argument's directory.
  # A terminal never gets a raw control character, not even from a local
  # name.
  expect_success "$bin" "${common[@]}" --log-format='%o %f %l' \
    SRC/ host:"$TMP_DIR/PUSH"
  expected_lines send SRC/ 'ctl\#001name' | LC_ALL=C sort >"want-push-$name"
  LC_ALL=C sort "$TMP_DIR/out" >"got-push-$name"
  cmp_output "want-push-$name" "got-push-$name"
  cmp_trees SRC PUSH mtime

  # Pull: the client's receiver logs the names as the list gave them.
  expect_success "$bin" "${common[@]}" --log-format='%o %f %l' \
    host:"$TMP_DIR/SRC/" PULL
  expected_lines recv "" 'ctl\#001name' | LC_ALL=C sort >"want-pull-$name"
  LC_ALL=C sort "$TMP_DIR/out" >"got-pull-$name"
  cmp_output "want-pull-$name" "got-pull-$name"
  cmp_trees SRC PULL mtime

  # Nothing changed: nothing transferred, nothing logged.
  expect_success "$bin" "${common[@]}" --log-format='%o %f %l' \
    SRC/ host:"$TMP_DIR/PUSH"
  cmp_output /dev/null "$TMP_DIR/out"

  # One file changed on the destination side: only it is logged, and its
  # byte counts are those of this file's delta.
  change_middle PUSH/d/b.bin
  expect_success "$bin" "${common[@]}" --log-format='%o %f %l %b %c' \
    SRC/ host:"$TMP_DIR/PUSH"
  check_delta_line send SRC/d/b.bin "$TMP_DIR/out"
  change_middle PULL/d/b.bin
  expect_success "$bin" "${common[@]}" --log-format='%o %f %l %b %c' \
    host:"$TMP_DIR/SRC/" PULL
  check_delta_line recv d/b.bin "$TMP_DIR/out"
  cmp_trees SRC PULL mtime
done

finish
