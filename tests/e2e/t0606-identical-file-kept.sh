#!/bin/bash
# A file whose rebuilt copy is byte for byte the destination (most often a
# file that differs only in its time) is not written again: the destination
# keeps its inode and gets its attributes.  Changed files are still
# replaced; so is an identical file wherever keeping it would show: with
# backups, from a --compare-dest basis, with other hard links, with an
# owner a new file would not have.  The statistics are those of a
# replacement.
. "$(dirname "$0")/lib.sh"

ino() { stat -c %i "$1"; }
# The full change time, which only this system can set.
ctime() { stat -c %z "$1"; }
am_root() { [ "$(id -u)" = 0 ]; }

# Writes $2 blocks of 1000 random bytes to $1.
blocks() { head -c $(($2 * 1000)) /dev/urandom >"$1"; }

# --- Which files stay and which are replaced, in both builds.  Each file
# is 20 blocks of 1000 bytes (-B 1000) unless said otherwise.
for bin in "$DOVEX" "$DOVEX_EARLIER"; do
  rm -rf SRC DST
  mkdir -p SRC/sub DST/sub
  blocks SRC/same 20
  blocks SRC/sub/alone 20
  blocks SRC/changed 20
  blocks SRC/grown 21
  blocks DST/cut 20
  : >SRC/empty
  cp SRC/same SRC/changed SRC/empty DST/
  cp SRC/sub/alone DST/sub/
  # One byte changed: another one where the random byte already is an X.
  printf 'X' | dd of=DST/changed bs=1 seek=10500 conv=notrunc 2>/dev/null
  cmp -s SRC/changed DST/changed &&
    printf 'Y' | dd of=DST/changed bs=1 seek=10500 conv=notrunc 2>/dev/null
  head -c 20000 SRC/grown >DST/grown
  head -c 15000 DST/cut >SRC/cut
  chmod 600 SRC/same
  chmod 644 DST/same
  touch -d @1000000 DST/same DST/sub/alone DST/changed DST/grown DST/cut \
    DST/empty
  # sub holds only a file that stays: no temporary file may appear in it.
  touch -r SRC/sub DST/sub
  for f in same sub/alone changed grown cut empty; do
    eval "before_${f//\//_}=$(ino "DST/$f")"
  done
  sub_ctime=$(ctime DST/sub)
  sleep 0.05 # a temporary file in sub would give it another change time
  expect_success "$bin" -a -B 1000 SRC/ DST/
  cmp_trees SRC DST
  for f in same sub/alone empty; do
    eval "want=\$before_${f//\//_}"
    expect_true "$bin: $f was replaced" test "$(ino "DST/$f")" = "$want"
  done
  for f in changed grown cut; do
    eval "want=\$before_${f//\//_}"
    expect_true "$bin: $f was kept" test "$(ino "DST/$f")" != "$want"
  done
  expect_true "$bin: a temporary file was made in sub" \
    test "$(ctime DST/sub)" = "$sub_ctime"
done

# Two runs of the same update, one into A and one into B, the second with
# -b (which replaces every file), must show the same statistics but for
# the rate; the first must have kept its file.
rm -rf SRC A B
mkdir SRC
blocks SRC/f 30
for d in A B; do
  mkdir "$d"
  cp SRC/f "$d/"
  touch -d @1000000 "$d/f"
done
before=$(ino A/f)
expect_success "$DOVEX" -a --stats SRC/ A/
grep -v 'bytes/sec' "$TMP_DIR/out" >stats-kept
expect_true "the identical file was replaced" test "$(ino A/f)" = "$before"
expect_success "$DOVEX" -a -b --stats SRC/ B/
grep -v 'bytes/sec' "$TMP_DIR/out" >stats-replaced
cmp_output stats-replaced stats-kept
for line in 'Number of files transferred: 1' 'Literal data: 0 bytes' \
  'Matched data: 30000 bytes' 'Total transferred file size: 30000 bytes'; do
  expect_grep "^$line\$" stats-kept
done

# --- Keeping would show: the file is replaced as before.  Each case: a
# destination "d/f" identical to SRC/d/f but for its time.
new_case() {
  rm -rf SRC DST BAK CMP OUT
  mkdir -p SRC/d DST/d
  blocks SRC/d/f 5
  cp SRC/d/f DST/d/f
  touch -d @1000000 DST/d/f
}

# Backups keep the old file under another name.
for backup in -b "-b --backup-dir=../BAK"; do
  new_case
  before=$(ino DST/d/f)
  # shellcheck disable=SC2086
  expect_success "$DOVEX" -a $backup SRC/ DST/
  expect_true "$backup: not replaced" test "$(ino DST/d/f)" != "$before"
  if [ "$backup" = -b ]; then kept=DST/d/f~; else kept=BAK/d/f; fi
  expect_true "$backup: no backup" test "$(ino "$kept")" = "$before"
  expect_true "$backup: wrong data" cmp -s SRC/d/f DST/d/f
done

# --compare-dest: the destination is missing and is made from the
# identical copy in the compare tree, which stays as it was.
new_case
mkdir CMP
mv DST/d CMP/d
cmp_before="$(ino CMP/d/f) $(stat -c %Y CMP/d/f)"
expect_success "$DOVEX" -a --compare-dest=../CMP SRC/ DST/
expect_true "--compare-dest: destination not made" cmp -s SRC/d/f DST/d/f
expect_true "--compare-dest: compare tree touched" \
  test "$(ino CMP/d/f) $(stat -c %Y CMP/d/f)" = "$cmp_before"

# Other hard links of the destination (here one outside the tree) would
# take on the new time and stay linked: the file is replaced and the other
# name keeps its inode and time.
new_case
mkdir OUT
ln DST/d/f OUT/g
before=$(ino OUT/g)
expect_success "$DOVEX" -a SRC/ DST/
expect_true "linked: not replaced" test "$(ino DST/d/f)" != "$before"
expect_true "linked: the other name changed" \
  test "$(ino OUT/g) $(stat -c '%h %Y' OUT/g)" = "$before 1 1000000"
expect_true "linked: wrong data" cmp -s SRC/d/f DST/d/f

# -S asks for the holes a new copy gets: a file of zeros written in full
# becomes sparse.
new_case
head -c 1048576 /dev/zero >SRC/d/f
cp --sparse=never SRC/d/f DST/d/f
touch -d @1000000 DST/d/f
before=$(ino DST/d/f)
expect_success "$DOVEX" -a -S SRC/ DST/
expect_true "-S: not replaced" test "$(ino DST/d/f)" != "$before"
expect_true "-S: no holes" test "$(stat -c %b DST/d/f)" -lt 1024
expect_true "-S: wrong data" cmp -s SRC/d/f DST/d/f

# A replacement has none of the old file's extended attributes.
new_case
if command -v python3 >/dev/null &&
  python3 -c 'import os, sys; os.setxattr(sys.argv[1], "user.n", b"1")' \
    DST/d/f 2>/dev/null; then
  before=$(ino DST/d/f)
  expect_success "$DOVEX" -a SRC/ DST/
  expect_true "extended attributes: not replaced" \
    test "$(ino DST/d/f)" != "$before"
else
  echo "# (no user extended attributes here: not tested)"
fi

# An immutable file cannot be replaced, and that stays an error.
new_case
if chattr +i DST/d/f 2>/dev/null; then
  run_cmd "$DOVEX" -a SRC/ DST/
  chattr -i DST/d/f
  expect_true "immutable: exit $status" test "$status" = 11
  expect_grep '^rename d/\.f\.[A-Za-z0-9]\{6\} -> d/f : Operation not permitted$' \
    "$TMP_DIR/err"
else
  echo "# (no immutable files here: not tested)"
fi

# Without -t a kept file gets the time it is written at, as a new one.
new_case
start=$(date +%s)
before=$(ino DST/d/f)
expect_success "$DOVEX" -r SRC/ DST/
expect_true "no -t: replaced" test "$(ino DST/d/f)" = "$before"
expect_true "no -t: old time" test "$(stat -c %Y DST/d/f)" -ge "$start"

# The owner a replacement would have: root's, unless -o and -g give the
# entry's (SRC/d/f is root's).
if am_root; then
  while read -r opts owner kept; do
    new_case
    chown "$owner" DST/d/f
    before=$(ino DST/d/f)
    expect_success "$DOVEX" "$opts" SRC/ DST/
    expect_true "$opts, owner $owner: owner $(stat -c %u:%g DST/d/f)" \
      test "$(stat -c %u:%g DST/d/f)" = 0:0
    if [ "$kept" = kept ]; then
      expect_true "$opts, owner $owner: replaced" \
        test "$(ino DST/d/f)" = "$before"
    else
      expect_true "$opts, owner $owner: kept" \
        test "$(ino DST/d/f)" != "$before"
    fi
  done <<'EOF'
-a 1:2 kept
-rt 0:0 kept
-rt 1:0 replaced
-rto 0:5 replaced
-rtg 5:0 replaced
-rtog 5:5 kept
EOF
else
  echo "# (not root: owners not tested)"
fi

# A directory this process may not write: the file cannot be replaced,
# and that stays an error even though its data is the same.
if am_root && id nobody >/dev/null 2>&1; then
  chmod 0755 "$TMP_DIR"
  new_case
  chmod -R a+rX SRC
  # Owner and group that a new file would have too.
  chown nobody:nogroup DST/d/f
  chgrp nogroup DST/d
  before="$(ino DST/d/f) $(stat -c %Y DST/d/f)"
  expect_exit 11 as_nobody "$DOVEX" -rt SRC/ DST/
  expect_grep '^cannot create d/\.f\.[A-Za-z0-9]\{6\} : Permission denied$' \
    "$TMP_DIR/err"
  expect_true "unwritable directory: file changed" \
    test "$(ino DST/d/f) $(stat -c %Y DST/d/f)" = "$before"
else
  echo "# (not root: unwritable directory not tested)"
fi

finish
