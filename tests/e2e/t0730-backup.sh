#!/bin/bash
# Backups (-b): the suffix form and the backup tree, for replaced files and
# for files the deletion pass would remove.  A backup that cannot be made
# leaves the old file where it was.
. "$(dirname "$0")/lib.sh"

is_root() { [ "$(id -u)" = 0 ]; }

# Prints "MODE OWNER MTIME" of $1.
attrs() { stat -c '%a %u:%g %Y' "$1"; }

# Prints the names below $1, one a line, sorted.
names_below() { (cd "$1" && find . -mindepth 1 | LC_ALL=C sort); }

# --- The suffix form, in both builds: a replaced file and an extraneous one
# are kept under the suffix; an extraneous earlier backup is deleted.
for bin in "$DOVEX" "$DOVEX_EARLIER"; do
  rm -rf SRC DST
  mkdir -p SRC/d DST/d
  echo "new x, longer" >SRC/d/x
  echo "old x" >DST/d/x
  echo "old z" >DST/d/z
  echo "old y~" >"DST/d/y~"
  expect_success "$bin" -r -b --delete -vv SRC/ DST/
  expect_true "$bin: x replaced" cmp -s SRC/d/x DST/d/x
  expect_true "$bin: old x kept as x~" test "$(cat "DST/d/x~")" = "old x"
  expect_true "$bin: extraneous z kept as z~" \
    test "$(cat "DST/d/z~")" = "old z" -a ! -e DST/d/z
  expect_true "$bin: extraneous y~ deleted, not kept" \
    test ! -e "DST/d/y~" -a ! -e "DST/d/y~~"
  # The earlier build's server child reports on its standard error.
  cat "$TMP_DIR/out" "$TMP_DIR/err" >messages
  expect_grep '^backed up d/x to d/x~$' messages
  expect_grep '^backed up d/z to d/z~$' messages
  expect_grep '^deleting d/y~$' messages
done

# --- The backup tree mirrors the destination's directories.  Replaced
# files: mode and owner (the generator has already touched the times).
# Deleted files: also the time, and the deleted directories themselves.
rm -rf SRC DST BAK
mkdir -p SRC/a/b DST/a/b DST/e/f
chmod 750 SRC/a DST/a
chmod 700 SRC/a/b DST/a/b
echo "new x, longer" >SRC/a/b/x
echo "old x" >DST/a/b/x
echo "old g" >DST/e/f/g
chmod 705 DST/e
chmod 701 DST/e/f
if is_root; then
  chown 1:2 DST/a DST/e
fi
touch -d @4000000 DST/e/f
touch -d @3000000 DST/e
want_a=$(stat -c '%a %u:%g' DST/a)
want_b=$(stat -c '%a %u:%g' DST/a/b)
want_e=$(attrs DST/e)
want_f=$(attrs DST/e/f)
expect_success "$DOVEX" -rt -b --delete --backup-dir=../BAK SRC/ DST/
expect_true "x replaced" cmp -s SRC/a/b/x DST/a/b/x
expect_true "old x in the tree" test "$(cat BAK/a/b/x)" = "old x"
expect_true "old g in the tree" test "$(cat BAK/e/f/g)" = "old g"
expect_true "extraneous e gone" test ! -e DST/e
expect_true "BAK/a mirrors a: $(stat -c '%a %u:%g' BAK/a)" \
  test "$(stat -c '%a %u:%g' BAK/a)" = "$want_a"
expect_true "BAK/a/b mirrors a/b: $(stat -c '%a %u:%g' BAK/a/b)" \
  test "$(stat -c '%a %u:%g' BAK/a/b)" = "$want_b"
expect_true "BAK/e mirrors e: $(attrs BAK/e), want $want_e" \
  test "$(attrs BAK/e)" = "$want_e"
expect_true "BAK/e/f mirrors e/f: $(attrs BAK/e/f), want $want_f" \
  test "$(attrs BAK/e/f)" = "$want_f"

# --- A backup directory inside the destination, given as «./bak» or
# «././bak», is one tree under one name.
for spelling in ./bak ././bak; do
  rm -rf SRC DST
  mkdir -p SRC/a DST/a
  echo "new x, longer" >SRC/a/x
  echo "old x" >DST/a/x
  expect_success "$DOVEX" -r -b --backup-dir="$spelling" SRC/ DST/
  expect_true "$spelling: x replaced" cmp -s SRC/a/x DST/a/x
  printf './a\n./a/x\n' >want-bak
  names_below DST/bak >got-bak
  cmp_output want-bak got-bak
  expect_true "$spelling: old x kept" test "$(cat DST/bak/a/x)" = "old x"
done

# --- A backup that cannot be made leaves the old file and the extraneous
# one in place, removes the temporary file and ends with exit 11: a backup
# name too long (both forms), a backup directory that is a file, and an
# earlier backup that is a non-empty directory.
component=$(printf '%0200d' 0)
deep=$(printf "$component/%.0s" $(seq 20))$(printf '%064d' 0)
long="$deep/x" # 4086 characters: its temporary name still fits
echo notadir >BAKFILE
failures=(
  "--backup-dir=../BAK|$long|^keep_backup filename too long$"
  "--suffix=~~~~~~~~~~|$long|^backup filename too long$"
  "--suffix=~|x|^rename x x~ : Is a directory$"
  "--backup-dir=../BAKFILE|x|^keep_backup failed x -> .*BAKFILE/x : Not a directory$"
)
for failure in "${failures[@]}"; do
  IFS='|' read -r form name message <<<"$failure"
  rm -rf SRC DST BAK
  mkdir -p "SRC/$(dirname "$name")" "DST/$(dirname "$name")" "DST/x~"
  echo inside >"DST/x~/f"
  echo "new file, longer" >"SRC/$name"
  echo "old file" >"DST/$name"
  echo "old z" >DST/z
  expect_exit 11 "$DOVEX" -r -b --delete "$form" SRC/ DST/
  expect_grep "$message" "$TMP_DIR/err"
  # (A message is cut at 1023 characters, so only its start is checked.)
  expect_grep "^backup failed, ${name:0:100}" "$TMP_DIR/err"
  expect_true "$form: old file left" test "$(cat "DST/$name")" = "old file"
  expect_true "$form: no temporary file left: $(find DST -name '.*.*')" \
    test -z "$(find DST -name '.*.*')"
done
# The deletion pass of the last run could not keep z either: it stays.
expect_true "extraneous z left" test "$(cat DST/z)" = "old z"

# An empty suffix would rename a file onto itself.
expect_exit 1 "$DOVEX" -r -b --suffix= SRC/ DST/
expect_grep 'empty backup suffix' "$TMP_DIR/err"

# --- A backup tree on another file system: the move becomes a copy, which
# gets the old file's mode (a private file stays private), and the old file
# goes.
if ! is_root; then
  skip "cross-file-system backups need root to mount a tmpfs"
fi
if ! mount_tmpfs MNT 4m; then
  skip "cannot mount a tmpfs"
fi
rm -rf SRC DST
mkdir -p SRC/a DST/a
echo "new x, longer" >SRC/a/x
echo "new p, longer" >SRC/a/p
echo "old x" >DST/a/x
echo "old p" >DST/a/p
chmod 640 DST/a/x
chmod 600 DST/a/p
expect_success "$DOVEX" -r -b --backup-dir="$TMP_DIR/MNT/BAK" SRC/ DST/
expect_true "x replaced" cmp -s SRC/a/x DST/a/x
expect_true "old x copied" test "$(cat MNT/BAK/a/x)" = "old x"
expect_true "old p copied" test "$(cat MNT/BAK/a/p)" = "old p"
expect_true "copy of x has mode 640: $(stat -c %a MNT/BAK/a/x)" \
  test "$(stat -c %a MNT/BAK/a/x)" = 640
expect_true "copy of p has mode 600: $(stat -c %a MNT/BAK/a/p)" \
  test "$(stat -c %a MNT/BAK/a/p)" = 600
printf './p\n./x\n' >want-copies
names_below MNT/BAK/a >got-copies
cmp_output want-copies got-copies


# An entry replaced by one of another type is kept too: a file that becomes
# a link, and a file that a hard link replaces.
rm -rf TSRC TDST
mkdir -p TSRC TDST
ln -s target TSRC/becomes-link
echo one >TSRC/h1
ln TSRC/h1 TSRC/h2
echo "old file" >TDST/becomes-link
echo "unrelated" >TDST/h2
expect_success "$DOVEX" -rlH -b TSRC/ TDST/
expect_true "link made" test -L TDST/becomes-link
expect_true "replaced file kept" test "$(cat TDST/becomes-link~)" = "old file"
expect_true "hard link made" test "$(stat -c %i TDST/h1)" = "$(stat -c %i TDST/h2)"
expect_true "file the link replaced kept" test "$(cat TDST/h2~)" = "unrelated"

finish
