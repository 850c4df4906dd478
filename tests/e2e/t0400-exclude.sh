#!/bin/bash
# Exclude and include rules change what a listing shows: --exclude,
# --include, --exclude-from, -C with the built-in list, a directory's
# ".cvsignore" and $HOME/.cvsignore.  The listing is a pull without a
# destination; the rules travel from the client to the sending server.
. "$(dirname "$0")/lib.sh"

RSH=$HELPERS/stand-in-rsh

mkdir -p src/sub src/tmp src/build home
for f in a.c b.o keep.o core old.c~ notes.txt sub/a.c sub/c.c sub/d.o \
  sub/notes.txt tmp/x build/tmp; do
  echo "$f" >"src/$f"
done
echo "a.c" >src/sub/.cvsignore
echo "notes.txt" >home/.cvsignore

# The listing of src/ as "TYPE NAME" lines, sorted by name: the columns in
# between (size, time) do not depend on the rules.
list() {
  local bin=$1
  shift
  expect_success env HOME="$TMP_DIR/home" "$bin" -r "$@" -e "$RSH" \
    --dovex-path="$bin" host:src/ || return 1
  awk '{ print substr($1, 1, 1), $NF }' "$TMP_DIR/out" | LC_ALL=C sort \
    >"$TMP_DIR/listed"
}

# The names of the fixture minus the ones given, as list() prints them.
all_but() {
  {
    echo "d ."
    for d in build sub tmp; do echo "d $d"; done
    for f in a.c b.o build/tmp core keep.o notes.txt old.c~ sub/.cvsignore \
      sub/a.c sub/c.c sub/d.o sub/notes.txt tmp/x; do
      echo "- $f"
    done
  } | grep -v -x -F -f <(printf '%s\n' "$@" | sed '/^$/d') |
    LC_ALL=C sort >"$TMP_DIR/expected"
}

check() {
  cmp_output "$TMP_DIR/expected" "$TMP_DIR/listed"
}

list "$DOVEX" && all_but "" && check

# A rule without "/" looks at the last component, in every directory.
list "$DOVEX" --exclude='*.o' &&
  all_but "- b.o" "- keep.o" "- sub/d.o" && check

# The first matching rule decides.
list "$DOVEX" --include=keep.o --exclude='*.o' &&
  all_but "- b.o" "- sub/d.o" && check
list "$DOVEX" --exclude='*.o' --include=keep.o &&
  all_but "- b.o" "- keep.o" "- sub/d.o" && check

# From a file: comments skipped, "tmp/" only the directory (and what is
# below it, as it is not entered), "/notes.txt" only at the top.
printf '# build products\n; and more\n\ntmp/\n/notes.txt\n' >rules
list "$DOVEX" --exclude-from=rules &&
  all_but "d tmp" "- tmp/x" "- notes.txt" && check

# "!" in a file forgets the rules given before it.
printf '!\ncore\n' >bang
list "$DOVEX" --exclude='*.o' --exclude-from=bang &&
  all_but "- core" && check

# -C: the built-in names, the home file's names everywhere, and a
# directory's .cvsignore for that directory only.
list "$DOVEX" -C &&
  all_but "- b.o" "- keep.o" "- core" "- old.c~" "- sub/d.o" "- sub/a.c" \
    "- notes.txt" "- sub/notes.txt" && check

# A pattern too long for the wire is refused before anything is listed.
long=$(printf 'x%.0s' $(seq 1 300))
expect_exit 1 "$DOVEX" -r --exclude="$long" -e "$RSH" --dovex-path="$DOVEX" \
  host:src/
expect_grep "exclude pattern too long" "$TMP_DIR/err"

# The earlier release sends just the included names when the rules are
# plain includes followed by "*" (and --delete is off).
if [ -x "$DOVEX_EARLIER" ]; then
  list "$DOVEX_EARLIER" -vv --include=a.c --include=/sub/c.c --include=none \
    --exclude='*' &&
    printf -- '- a.c\n- sub/c.c\n' >"$TMP_DIR/expected" &&
    grep -v -e '^[^d-]' "$TMP_DIR/listed" >"$TMP_DIR/listed.files" &&
    cmp_output "$TMP_DIR/expected" "$TMP_DIR/listed.files"
  # The sending server reports it; without framing that is its own stderr.
  cat "$TMP_DIR/out" "$TMP_DIR/err" >"$TMP_DIR/all"
  expect_grep "(using include-only optimization) " "$TMP_DIR/all"
fi

finish
