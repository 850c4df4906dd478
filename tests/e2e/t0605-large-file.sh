#!/bin/bash
# A file over 4 GiB: sizes and offsets are 64-bit from the file list to the
# receiver's verification.  The file is sparse, and so is its copy
# (--sparse), so the test needs little real disk space.
. "$(dirname "$0")/lib.sh"

size=$((5 * 1024 * 1024 * 1024))
avail_kib=$(df -Pk "$TMP_DIR" | awk 'NR == 2 { print $4 }')
# Room for the whole file, should a hole end up written.
[ "${avail_kib:-0}" -gt $((size / 1024 + 1024 * 1024)) ] ||
  skip "less than 6 GiB free in $TMP_DIR"

mkdir src
truncate -s "$size" src/huge || skip "cannot make a sparse file"
# put OFFSET TEXT writes TEXT into the file at OFFSET.
put() {
  printf '%s' "$2" | dd of=src/huge bs=1 seek="$1" conv=notrunc status=none
}
put 0 head
put $((4 * 1024 * 1024 * 1024 + 12345)) past-4-GiB
put $((size - 4)) tail
touch -d @1500000000 src/huge

expect_success "$DOVEX" -a --sparse --stats src/ dst/
expect_grep "^Total file size: $size bytes\$" "$TMP_DIR/out"
expect_grep "^Literal data: $size bytes\$" "$TMP_DIR/out"
expect_true "copy has size $(stat -c %s dst/huge 2>/dev/null), not $size" \
  test "$(stat -c %s dst/huge 2>/dev/null)" = "$size"
# The receiver verified the whole-file checksum (exit 0); spot checks show
# the data sits at the right 64-bit offsets.
read_at() {
  dd if=dst/huge bs=1 skip="$1" count="$2" status=none
}
expect_true "head" test "$(read_at 0 4)" = head
expect_true "data past 4 GiB" \
  test "$(read_at $((4 * 1024 * 1024 * 1024 + 12345)) 10)" = past-4-GiB
expect_true "tail" test "$(read_at $((size - 4)) 4)" = tail
used_kib=$(du -k dst/huge | cut -f1)
expect_true "the copy is not sparse: $used_kib KiB used" \
  test "$used_kib" -lt 65536
expect_true "time not kept" \
  test "$(stat -c %Y dst/huge)" = 1500000000

# The quick check compares the full 64-bit size.
expect_success "$DOVEX" -a --sparse --stats src/ dst/
expect_grep '^Number of files transferred: 0$' "$TMP_DIR/out"

finish
