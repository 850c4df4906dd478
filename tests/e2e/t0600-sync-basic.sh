#!/bin/bash
# Synchronising trees: each option scenario builds a fixture, transfers it
# locally and through the stand-in remote shell (push and pull), and compares
# the trees; the statistics show that a second run sends nothing and that a
# changed file travels as a delta.
. "$(dirname "$0")/lib.sh"

umask 022
am_root=0
[ "$(id -u)" = 0 ] && am_root=1

base=1500000000

# fixture DIR PART...: the parts are "files" (the sizes that matter: empty,
# one byte, exactly one block of 700, 2n+1, several blocks; nested and
# non-writable directories; distinct modes), "links" (relative, upward,
# dangling), "devices" and "owners" (root only).  Times are set last.
fixture() {
  local dir=$1 part
  shift
  mkdir -p "$dir"
  for part in "$@"; do
    case $part in
    files)
      mkdir -p "$dir/d/e" "$dir/locked"
      : >"$dir/empty"
      printf x >"$dir/one"
      head -c 700 /dev/urandom >"$dir/block"
      head -c 1401 /dev/urandom >"$dir/d/odd"
      head -c 100000 /dev/urandom >"$dir/d/e/several"
      printf 'run\n' >"$dir/d/tool"
      printf 'mine\n' >"$dir/d/private"
      printf 'kept\n' >"$dir/locked/inside"
      chmod 0755 "$dir/d/tool"
      chmod 0600 "$dir/d/private"
      chmod 0500 "$dir/locked"
      ;;
    links)
      mkdir -p "$dir/d/e"
      printf 'target\n' >"$dir/d/target"
      ln -s d/target "$dir/rel-link"
      ln -s ../target "$dir/d/e/up-link"
      ln -s /nonexistent/nowhere "$dir/dangling"
      ;;
    devices)
      mkfifo "$dir/fifo"
      mknod "$dir/null-like" c 1 3
      mknod "$dir/blockdev" b 7 200
      ;;
    owners)
      printf 'n\n' >"$dir/by-name"
      printf 'i\n' >"$dir/by-id"
      chown nobody:nogroup "$dir/by-name"
      # An id without a name travels as the number.
      chown 54321:54321 "$dir/by-id"
      ;;
    esac
  done
  local t=$base
  while IFS= read -r entry; do
    t=$((t + 7))
    touch -h -d "@$t" "$entry"
  done < <(find "$dir" -mindepth 1 -depth)
  touch -d "@$base" "$dir"
}

# The first run makes DST match SRC; in the second, with --stats, every
# block matches, and when times are preserved the quick check finds nothing
# to transfer at all.  scenario MODE PARTS FIELDS OPTION... ("-" for FIELDS
# compares names, types and contents only).
scenario() {
  local mode=$1 parts=$2 fields=$3
  shift 3
  rm -rf src dst
  # shellcheck disable=SC2086
  fixture src $parts
  expect_success dovex_via "$mode" "$@" src/ dst/ || return
  cmp_trees src dst "$fields"
  expect_success dovex_via "$mode" --stats "$@" src/ dst/ || return
  case " $* " in *" -a "* | *" -rt "*)
    expect_grep '^Number of files transferred: 0$' "$TMP_DIR/out" ;;
  esac
  expect_grep '^Literal data: 0 bytes$' "$TMP_DIR/out"
  cmp_trees src dst "$fields"
}

all_parts="files links"
all_fields="mode mtime link"
if [ "$am_root" = 1 ]; then
  all_parts="$all_parts devices owners"
  all_fields="$all_fields rdev owner"
fi
for mode in local push pull; do
  echo "# -a, $mode"
  scenario "$mode" "$all_parts" "$all_fields" -a
done
echo "# each preserving option on its own"
scenario local "files" - -r
scenario local "files links" "link" -rl
scenario local "files" "mode" -rp
scenario local "files" "mtime" -rt
if [ "$am_root" = 1 ]; then
  scenario pull "files devices" "rdev" -rD
  scenario push "files owners" "owner" -rog
  scenario local "files owners" "owner" -rog --numeric-ids
fi
# The earlier-release build synchronises the same tree on its own.
DOVEX=$DOVEX_EARLIER scenario local "$all_parts" "$all_fields" -a

echo "# what is not asked for is not preserved"
rm -rf src dst
fixture src files links
mkdir dst
printf 'old\n' >dst/one
chmod 0640 dst/one
touch -d "@$((base - 100))" dst/one
expect_success "$DOVEX" -r src/ dst/
expect_grep '^skipping non-regular file rel-link$' "$TMP_DIR/out"
expect_true "a link was made without -l" test ! -e dst/rel-link -a ! -L dst/rel-link
expect_true "an existing file lost its mode without -p" \
  test "$(stat -c %a dst/one)" = 640
expect_true "a new file did not get the source's mode" \
  test "$(stat -c %a dst/d/private)" = 600
expect_true "a time was preserved without -t" \
  test "$(stat -c %Y dst/d/odd)" != "$(stat -c %Y src/d/odd)"
expect_true "content differs" cmp -s src/d/e/several dst/d/e/several
if [ "$am_root" = 1 ]; then
  rm -rf src dst
  fixture src devices owners
  expect_success "$DOVEX" -rv src/ dst/
  expect_grep '^skipping non-regular file fifo$' "$TMP_DIR/out"
  expect_true "a device was made without -D" test ! -e dst/null-like
  expect_true "an owner was preserved without -o" \
    test "$(stat -c %U:%G dst/by-name)" = root:root
fi

echo "# entries that change type"
for mode in local push pull; do
  rm -rf src dst
  mkdir -p src/was-file src/was-link dst/was-dir
  printf 'f\n' >src/was-dir
  printf 'in\n' >src/was-file/in
  ln -s was-dir src/was-plain
  printf 'f\n' >src/was-fifo
  printf 'x\n' >dst/was-file
  printf 'y\n' >dst/was-plain
  mkfifo dst/was-fifo
  mkdir outside
  ln -s ../outside dst/was-link
  expect_success dovex_via "$mode" -a src/ dst/
  cmp_trees src dst
  expect_true "$mode: the replaced link was followed" test -z "$(ls -A outside)"
  rmdir outside
done

echo "# changed files travel as deltas"
# delta_case NAME MAX_LITERAL: src/NAME and dst/NAME are prepared; after
# the transfer dst/NAME equals src/NAME and at most MAX_LITERAL bytes
# travelled as literal data (the rest came from the old copy).
delta_case() {
  local name=$1 max=$2 mode
  for mode in local pull; do
    rm -rf "dst-$mode"
    cp -a dst "dst-$mode"
    # An old time, so that the quick check cannot skip the file.
    touch -d "@$base" "dst-$mode/$name"
    expect_success dovex_via "$mode" -a --stats "src/$name" "dst-$mode/$name" ||
      continue
    expect_true "$name ($mode) differs after the transfer" \
      cmp -s "src/$name" "dst-$mode/$name"
    local literal matched size
    literal=$(stats_figure "Literal data")
    matched=$(stats_figure "Matched data")
    size=$(stat -c %s "src/$name")
    expect_true "$name ($mode): literal data $literal > $max" \
      test "${literal:-999999999}" -le "$max"
    expect_true "$name ($mode): literal $literal + matched $matched != $size" \
      test $((literal + matched)) -eq "$size"
  done
}
rm -rf src dst
mkdir src dst
head -c 300000 /dev/urandom >src/big
cp src/big dst/big
printf 'ten bytes!' | dd of=src/big bs=1 seek=150000 conv=notrunc status=none
delta_case big 1400
# One byte inserted at the front shifts every block.
{ printf '#'; cat dst/big; } >src/shifted
cp dst/big dst/shifted
delta_case shifted 700
# 2n+1 bytes whose short last block changed; then grown (the old short
# block matches only at the very end, so it travels too) and shrunk.
head -c 1401 /dev/urandom >dst/odd
{ head -c 1400 dst/odd; printf 'Z'; } >src/odd
delta_case odd 1
{ cat dst/odd; head -c 700 /dev/urandom; } >src/grown
cp dst/odd dst/grown
delta_case grown 701
head -c 700 dst/odd >src/shrunk
cp dst/odd dst/shrunk
delta_case shrunk 0
# Edge sizes: to and from empty, one byte, exactly one block.
: >dst/to-one
printf 'y' >src/to-one
delta_case to-one 1
printf 'y' >dst/to-empty
: >src/to-empty
delta_case to-empty 0
head -c 700 /dev/urandom >dst/one-block
{ head -c 699 dst/one-block; printf 'Q'; } >src/one-block
delta_case one-block 700

finish
