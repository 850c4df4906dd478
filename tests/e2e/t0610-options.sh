#!/bin/bash
# The options that decide what the generator requests, where the receiver
# writes and what the deletion pass removes.
. "$(dirname "$0")/lib.sh"

umask 022
old=1500000000

# fresh: empty src/ and dst/.
fresh() {
  rm -rf src dst
  mkdir -p src dst
}

echo "# which files are requested: --existing, --update, -c, --size-only, -I"
fresh
printf 'new\n' >src/both
printf 'old\n' >dst/both
printf 'only in source\n' >src/new-file
touch -d "@$old" dst/both
expect_success "$DOVEX" -rvv --existing src/ dst/
expect_grep '^not creating new-file$' "$TMP_DIR/out"
expect_true "--existing created a file" test ! -e dst/new-file
expect_true "--existing did not update" cmp -s src/both dst/both

fresh
printf 'source\n' >src/newer-there
printf 'source\n' >src/older-there
printf 'destination\n' >dst/newer-there
printf 'destination\n' >dst/older-there
touch -d "@$old" src/newer-there dst/older-there
expect_success "$DOVEX" -rtvv --update src/ dst/
expect_grep '^newer-there is newer$' "$TMP_DIR/out"
expect_true "--update replaced a newer file" \
  test "$(cat dst/newer-there)" = destination
expect_true "--update kept an older file" cmp -s src/older-there dst/older-there

# Same size and time, different content: only -c and -I look inside.
# A different time with the same size: --size-only does not transfer.
# check_request OPTIONS TRANSFERRED: TRANSFERRED is 1 when the file must
# have been sent.
check_request() {
  local opts=$1 want=$2
  fresh
  printf 'AAAA\n' >src/f
  printf 'BBBB\n' >dst/f
  touch -d "@$old" src/f dst/f
  # shellcheck disable=SC2086
  expect_success "$DOVEX" -rt $opts src/ dst/ || return
  if [ "$want" = 1 ]; then
    expect_true "$opts: not transferred" cmp -s src/f dst/f
  else
    expect_true "$opts: transferred" test "$(cat dst/f)" = BBBB
  fi
}
check_request "" 0
check_request "-c" 1
check_request "-I" 1
check_request "--size-only" 0
fresh
printf 'AAAA\n' >src/f
printf 'BBBB\n' >dst/f
touch -d "@$old" dst/f
expect_success "$DOVEX" -rt --size-only src/ dst/
expect_true "--size-only: a different time made a transfer" \
  test "$(cat dst/f)" = BBBB
expect_true "--size-only: the time was not fixed" \
  test "$(stat -c %Y dst/f)" = "$(stat -c %Y src/f)"
printf 'CCCCC\n' >src/f
expect_success "$DOVEX" -rt --size-only src/ dst/
expect_true "--size-only: a different size was not transferred" \
  cmp -s src/f dst/f

echo "# --whole-file and --compare-dest"
fresh
head -c 100000 /dev/urandom >src/f
cp src/f dst/f
printf 'change' | dd of=src/f bs=1 seek=5000 conv=notrunc status=none
touch -d "@$old" dst/f
expect_success "$DOVEX" -a --whole-file --stats src/ dst/
expect_grep '^Literal data: 100000 bytes$' "$TMP_DIR/out"
expect_grep '^Matched data: 0 bytes$' "$TMP_DIR/out"
expect_true "--whole-file: content" cmp -s src/f dst/f

fresh
mkdir cmp
head -c 100000 /dev/urandom >src/same
head -c 100000 /dev/urandom >src/changed
cp -p src/same cmp/same
cp src/changed cmp/changed
printf 'change' | dd of=cmp/changed bs=1 seek=5000 conv=notrunc status=none
touch -d "@$old" cmp/changed
for dir in "$TMP_DIR/cmp" ../cmp; do
  rm -rf dst
  mkdir dst
  expect_success "$DOVEX" -a --stats --compare-dest="$dir" src/ dst/
  # An identical copy there: nothing is transferred or created.
  expect_true "--compare-dest=$dir: identical file created" test ! -e dst/same
  expect_grep '^Number of files transferred: 1$' "$TMP_DIR/out"
  # A different copy there is the basis of the delta.
  expect_true "--compare-dest=$dir: content" cmp -s src/changed dst/changed
  matched=$(stats_figure "Matched data")
  expect_true "--compare-dest=$dir: not used as basis (matched $matched)" \
    test "${matched:-0}" -ge 90000
done

echo "# -T/--temp-dir"
fresh
head -c 200000 /dev/urandom >src/f
printf 'old\n' >dst/f
# A temporary directory that does not exist shows that it is used.
expect_exit 11 "$DOVEX" -a -T "$TMP_DIR/no-such-dir" src/ dst/
expect_grep "^cannot create $TMP_DIR/no-such-dir/\\.f\\.[A-Za-z0-9]\\{6\\} : No such file or directory\$" "$TMP_DIR/err"
expect_true "failed temp dir: the old file changed" test "$(cat dst/f)" = old
mkdir tmp-here
expect_success "$DOVEX" -a -T "$TMP_DIR/tmp-here" src/ dst/
cmp_trees src dst
expect_true "temp dir not left empty" test -z "$(ls -A tmp-here)"
if mount_tmpfs tmp-other 4m; then
  # On another file system the file is copied into place.
  printf 'old\n' >dst/f
  chmod 0600 src/f
  expect_success "$DOVEX" -a -T "$TMP_DIR/tmp-other" src/ dst/
  cmp_trees src dst
  expect_true "temp dir on tmpfs not left empty" test -z "$(ls -A tmp-other)"
  expect_success dovex_via pull -a -I -T "$TMP_DIR/tmp-other" src/ dst/
  cmp_trees src dst
else
  echo "# (no tmpfs: temp dir on another file system not tested)"
fi

echo "# --sparse"
fresh
truncate -s 8M src/holes
printf 'start' | dd of=src/holes conv=notrunc status=none
printf 'end' | dd of=src/holes bs=1 seek=$((8 * 1024 * 1024 - 3)) conv=notrunc status=none
expect_success "$DOVEX" -a --sparse src/ dst/
expect_true "--sparse: content" cmp -s src/holes dst/holes
expect_true "--sparse: copy uses $(du -k dst/holes | cut -f1) KiB" \
  test "$(du -k dst/holes | cut -f1)" -lt 1024
rm -rf dst
expect_success "$DOVEX" -a src/ dst/
expect_true "without --sparse the holes were not written" \
  test "$(du -k dst/holes | cut -f1)" -ge 8000

echo "# --dry-run changes nothing and still reports"
fresh
mkdir src/sub
printf 'a\n' >src/a
printf 'b\n' >src/sub/b
ln -s a src/link
printf 'x\n' >dst/extra
printf 'old a\n' >dst/a
for mode in local push pull; do
  tree_manifest dst "mode mtime link" >before
  expect_success dovex_via "$mode" -av --delete --dry-run src/ dst/
  tree_manifest dst "mode mtime link" >after
  cmp_output before after
  expect_true "--dry-run ($mode): content changed" test "$(cat dst/a)" = "old a"
  for line in 'deleting extra' a 'sub/b' 'link -> a'; do
    expect_grep "^$line\$" "$TMP_DIR/out"
  done
done
expect_success "$DOVEX" -a --dry-run src/ not-made/
expect_true "--dry-run created the destination" test ! -e not-made

echo "# --delete, --delete-after, --delete-excluded, --max-delete"
# deletion_fixture: src has a and keep.o; dst has five extraneous files,
# an extraneous directory tree and an extraneous keep.o.
deletion_fixture() {
  fresh
  printf 'a\n' >src/a
  printf 'o\n' >src/keep.o
  local i
  for i in 1 2 3 4 5; do printf '%s\n' "$i" >"dst/x$i"; done
  mkdir -p dst/gone/deeper
  printf 'g\n' >dst/gone/deeper/g
  printf 'o\n' >dst/old.o
}
for mode in local push pull; do
  deletion_fixture
  expect_success dovex_via "$mode" -av --delete src/ dst/
  cmp_trees src dst
  expect_grep '^deleting directory gone$' "$TMP_DIR/out"
  expect_grep '^deleting x3$' "$TMP_DIR/out"
done
# Excluded names are left alone unless --delete-excluded.
deletion_fixture
expect_success "$DOVEX" -av --delete --exclude='*.o' src/ dst/
expect_true "an excluded file was deleted" test -e dst/old.o
expect_true "an extraneous file stayed" test ! -e dst/x1
expect_success "$DOVEX" -av --delete-excluded --exclude='*.o' src/ dst/
expect_true "--delete-excluded kept an excluded file" test ! -e dst/old.o
# Without --delete-after the deletions come before the first file, with it
# after the last.
deletion_fixture
expect_success "$DOVEX" -av --delete src/ dst/
expect_true "--delete did not delete first" \
  test "$(grep -n -e '^deleting x1$' -e '^keep.o$' "$TMP_DIR/out" | head -n 1 | cut -d: -f2)" = "deleting x1"
deletion_fixture
expect_success "$DOVEX" -av --delete --delete-after src/ dst/
cmp_trees src dst
expect_true "--delete-after deleted first" \
  test "$(grep -n -e '^deleting x1$' -e '^keep.o$' "$TMP_DIR/out" | head -n 1 | cut -d: -f2)" = "keep.o"
# --max-delete=NUM deletes at most NUM entries.
for limit in 1 2 5; do
  deletion_fixture
  rm -rf dst/gone dst/old.o
  expect_success "$DOVEX" -a --delete --max-delete="$limit" src/ dst/
  left=$(find dst -name 'x*' | wc -l)
  expect_true "--max-delete=$limit left $left of 5" test "$left" -eq $((5 - limit))
done

echo "# I/O errors on the sending side stop the deletion pass"
deletion_fixture
expect_exit 11 "$DOVEX" -a --delete src/ "$TMP_DIR/missing" dst/
expect_grep '^IO error encountered - skipping file deletion$' "$TMP_DIR/out"
expect_true "deleted despite an I/O error" test -e dst/x1
expect_true "files not transferred after an I/O error" cmp -s src/a dst/a
expect_exit 11 "$DOVEX" -a --delete --ignore-errors src/ "$TMP_DIR/missing" dst/
expect_true "--ignore-errors did not delete" test ! -e dst/x1

echo "# --force: a directory in the way of a file"
fresh
printf 'file now\n' >src/x
mkdir -p dst/x/sub
printf 'in\n' >dst/x/sub/f
expect_exit 11 "$DOVEX" -a src/ dst/
expect_grep '^rmdir(x) : Directory not empty$' "$TMP_DIR/err"
expect_true "without --force the directory went" test -d dst/x
expect_success "$DOVEX" -a --force src/ dst/
cmp_trees src dst

echo "# --safe-links and --copy-unsafe-links"
fresh
mkdir -p src/d outside
printf 't\n' >src/d/t
printf 'outside\n' >outside/o
ln -s t src/d/safe
ln -s ../d/t src/d/up-inside
ln -s "$TMP_DIR/outside/o" src/d/absolute
ln -s ../../outside/o src/d/escaping
expect_success "$DOVEX" -rlv --safe-links src/ dst/
expect_grep "^ignoring unsafe symlink d/absolute -> $TMP_DIR/outside/o\$" "$TMP_DIR/out"
expect_grep '^ignoring unsafe symlink d/escaping -> \.\./\.\./outside/o$' "$TMP_DIR/out"
expect_true "unsafe link made" test ! -L dst/d/absolute -a ! -L dst/d/escaping
expect_true "safe links not made" \
  test "$(readlink dst/d/safe):$(readlink dst/d/up-inside)" = "t:../d/t"
rm -rf dst
expect_success "$DOVEX" -rl --copy-unsafe-links src/ dst/
expect_true "--copy-unsafe-links: links outside not copied as files" \
  test -f dst/d/absolute -a ! -L dst/d/absolute -a -f dst/d/escaping -a ! -L dst/d/escaping
expect_true "--copy-unsafe-links: content" cmp -s outside/o dst/d/escaping
expect_true "--copy-unsafe-links: safe link not kept" \
  test "$(readlink dst/d/safe)" = t

echo "# -x stays on one file system"
fresh
printf 'a\n' >src/a
if mount_tmpfs src/mnt 1m; then
  mkdir src/mnt/deep
  printf 'm\n' >src/mnt/deep/m
  expect_success "$DOVEX" -ax src/ dst/
  expect_true "-x: mount point not made" test -d dst/mnt
  expect_true "-x: crossed into the mount" test -z "$(ls -A dst/mnt)"
  rm -rf dst
  expect_success "$DOVEX" -a src/ dst/
  expect_true "without -x the mount's files are missing" test -f dst/mnt/deep/m
  umount src/mnt
else
  echo "# (no tmpfs: -x not tested)"
fi

echo "# --progress"
fresh
head -c 3000000 /dev/urandom >src/f
for mode in local push pull; do
  rm -rf dst
  expect_success dovex_via "$mode" -r --progress src/ dst/
  tr '\r' '\n' <"$TMP_DIR/out" >progress
  expect_grep '^3000000 (100%)$' progress
  expect_grep '^[0-9]* ([0-9]%)$' progress
done

finish
