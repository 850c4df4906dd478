#!/bin/bash
# Compressed transfers (-z): compressible and incompressible files, whole
# and against an older copy, locally and through the stand-in remote shell
# (also with the earlier-release build at the far end), checked byte for
# byte.
. "$(dirname "$0")/lib.sh"

RSH=$HELPERS/stand-in-rsh

# Text-like data: words from a small vocabulary, N words from seed S.
make_text() {
  awk -v n="$1" -v seed="$2" 'BEGIN {
    srand(seed)
    split("delta block stream sync window basis token run record file", w)
    for (i = 0; i < n; i++)
      printf "%s%s", w[int(rand() * 10) + 1], (i % 12 == 11 ? "\n" : " ")
  }'
}

mkdir -p src/sub
make_text 400000 1 >src/text.txt
head -c 1500000 /dev/urandom >src/random.bin
make_text 50000 2 >src/sub/small.txt
gzip -c src/text.txt >src/sub/text.txt.gz
: >src/empty
cp -a src old

# Whole files: the compressible ones must shrink on the wire.
expect_success "$DOVEX" -az --stats src/ dst/
cmp_trees src dst
total=$(stats_figure "Total file size")
written=$(stats_figure "Total bytes written")
expect_true "compressed push wrote $written of $total bytes" \
  test "$((written * 100))" -lt "$((total * 70))"

# Against the older copy: edits in the middle of each file, a block-sized
# insertion, an appended tail.  -I makes the unchanged files go through
# the delta path as well.
edit_tree() {
  local t=$1
  printf 'an edit in the text' |
    dd of="$t/text.txt" bs=1 seek=1000000 conv=notrunc status=none
  head -c 700000 "$t/text.txt" >"$t/tmp" && make_text 3000 3 >>"$t/tmp" &&
    tail -c +700001 "$t/text.txt" >>"$t/tmp" && mv "$t/tmp" "$t/text.txt"
  head -c 20000 /dev/urandom |
    dd of="$t/random.bin" bs=1 seek=600000 conv=notrunc status=none
  make_text 2000 4 >>"$t/sub/small.txt"
}
edit_tree src
expect_success "$DOVEX" -az -I --stats src/ dst/
cmp_trees src dst
matched=$(stats_figure "Matched data")
literal=$(stats_figure "Literal data")
expect_true "delta push matched $matched bytes, sent $literal literal" \
  test "$matched" -gt 3000000 -a "$literal" -lt 200000

# Through the remote shell, both directions, whole and as a delta.
for peer in "$DOVEX" "$DOVEX_EARLIER"; do
  rm -rf rpush rpull
  cp -a old rpush
  expect_success "$DOVEX" -az -I -e "$RSH" --dovex-path="$peer" \
    src/ "host:$TMP_DIR/rpush/"
  cmp_trees src rpush
  expect_success "$DOVEX" -az -e "$RSH" --dovex-path="$peer" \
    "host:$TMP_DIR/src/" rpull/
  cmp_trees src rpull
  cp -a old/. rpull/
  expect_success "$DOVEX" -az -I -e "$RSH" --dovex-path="$peer" \
    "host:$TMP_DIR/src/" rpull/
  cmp_trees src rpull
done

finish
