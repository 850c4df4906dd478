#!/bin/bash
# Builds the Debian package of a built tree and checks what it holds:
#
#   tests/package-check.sh BUILD_DIR
#
# BUILD_DIR must be built already.  The check runs `cpack -G DEB` there
# (the package goes to a temporary directory), reads the control fields,
# unpacks the package into a scratch root and runs the programs from it
# (the version lines, a local sync), and compares the files with the ones
# the build should install: the programs, the man pages (man/*.[1-9]), the
# documentation, the systemd units and the bash completions, nothing else.
# `cmake --install BUILD_DIR --prefix DIR` must lay out the same files.
# Exit status 0 when every check holds, 1 otherwise, 2 for a usage error.
set -u -o pipefail

if [ $# -ne 1 ] || [ ! -f "$1/CMakeCache.txt" ]; then
  echo "usage: $0 BUILD_DIR (a configured and built tree)" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}
src=$(cache_value CMAKE_HOME_DIRECTORY)
version=$(cache_value CMAKE_PROJECT_VERSION)
prefix=/usr

work=$(mktemp -d "${TMPDIR:-/tmp}/dovex-package.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
root=$work/root

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# --- The package and its control fields ---
if ! (cd "$build" && cpack -G DEB -B "$work/package") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack -G DEB failed in $build" >&2
  exit 1
fi
debs=("$work"/package/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "FAIL: expected one package in $work/package, found: ${debs[*]}" >&2
  exit 1
fi
deb=${debs[0]}

# field NAME: the control field NAME of the package.
field() {
  dpkg-deb -f "$deb" "$1"
}
# expect_listed FIELD PACKAGE: FIELD names PACKAGE in its list.
expect_listed() {
  local value
  value=$(field "$1")
  if ! printf '%s\n' "$value" | tr ',|' '\n' |
    grep -qE "^ *$2( *\(.*\))? *$"; then
    fail "$1 does not name $2: '$value'"
  fi
}
[ "$(field Package)" = dovex ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] ||
  fail "Version is '$(field Version)', the project's is '$version'"
for name in Maintainer Description Section; do
  [ -n "$(field "$name")" ] || fail "no $name field"
done
expect_listed Depends zlib1g
expect_listed Depends libc6
expect_listed Recommends openssh-client

dpkg -x "$deb" "$root" || { echo "FAIL: dpkg -x $deb" >&2; exit 1; }

# --- The files: exactly the installed set ---
# The paths the package must hold below the prefix, sorted.
expected_files() {
  local page unit
  echo bin/dovex
  echo bin/dovex-earlier
  for page in "$src"/man/*.[1-9]; do
    [ -f "$page" ] && echo "share/man/man${page##*.}/${page##*/}"
  done
  echo share/doc/dovex/README.md
  echo share/doc/dovex/dovexd.conf.example
  for unit in "$src"/packaging/systemd/*; do
    unit=${unit##*/}
    echo "lib/systemd/system/${unit%.in}"
  done
  echo share/bash-completion/completions/dovex
  echo share/bash-completion/completions/dovex-earlier
}
# files_below DIR: every file below DIR, relative to it, sorted.
files_below() {
  (cd "$1" && find . \( -type f -o -type l \) -printf '%P\n') | LC_ALL=C sort
}
expected_files | LC_ALL=C sort >"$work/expected"
files_below "$root" | sed -n "s|^${prefix#/}/||p" >"$work/packaged"
files_below "$root" | grep -v "^${prefix#/}/" >"$work/outside" &&
  fail "package files outside $prefix: $(paste -sd ' ' "$work/outside")"
if ! diff -u "$work/expected" "$work/packaged" >&2; then
  fail "the package's files below $prefix differ from the expected ones"
fi

# The documentation and the man pages as they are in the source tree.
for page in "$src"/README.md "$src"/packaging/dovexd.conf.example; do
  cmp -s "$page" "$root$prefix/share/doc/dovex/${page##*/}" ||
    fail "share/doc/dovex/${page##*/} is not $page"
done
for page in "$src"/man/*.[1-9]; do
  [ -f "$page" ] || continue
  cmp -s "$page" "$root$prefix/share/man/man${page##*.}/${page##*/}" ||
    fail "man page ${page##*/} is not $page"
done

# The units start the packaged program.
for unit in "$root$prefix"/lib/systemd/system/*.service; do
  [ -f "$unit" ] || continue
  exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
  if [ "$exec_start" != "$prefix/bin/dovex" ] || [ ! -x "$root$exec_start" ]; then
    fail "${unit##*/}: ExecStart runs '$exec_start', not $prefix/bin/dovex"
  fi
done

# --- The packaged programs run ---
bin=$root$prefix/bin
check_version() {
  local program=$1 want=$2 got
  got=$("$bin/$program" --version | head -n 1)
  [ "$got" = "$want" ] ||
    fail "$program --version: '$got', expected '$want'"
}
check_version dovex "dovex version $version  protocol version 24"
check_version dovex-earlier "dovex version 2.3.2 patched  protocol version 21"

# The help text's home page: a file of the package when it is a path.
homepage=$("$bin/dovex" --help | sed -n 's/^See \(.*\) for updates, bug reports, and answers$/\1/p')
case $homepage in
/*) [ -f "$root$homepage" ] ||
  fail "--help names $homepage, which the package does not hold" ;;
'') fail "--help names no home page" ;;
esac

# A local sync of a small tree, twice: a copy, then an update of a changed
# file and a deleted one.
tree=$work/tree
mkdir -p "$tree/src/sub/deeper" "$tree/dst"
printf 'first file\n' >"$tree/src/a.txt"
head -c 100000 /dev/urandom >"$tree/src/sub/data.bin"
printf 'deep\n' >"$tree/src/sub/deeper/c"
ln -s a.txt "$tree/src/link"
manifest() {
  (cd "$1" && find . -printf '%P %y %m %s %l\n' | LC_ALL=C sort &&
    find . -type f -exec md5sum {} + | LC_ALL=C sort -k 2)
}
sync_and_compare() {
  if ! "$bin/dovex" -a --delete "$tree/src/" "$tree/dst" >"$work/sync.log" 2>&1; then
    cat "$work/sync.log" >&2
    fail "$1: dovex -a --delete exited with an error"
  elif [ "$(manifest "$tree/src")" != "$(manifest "$tree/dst")" ]; then
    fail "$1: the destination does not match the source"
  fi
}
sync_and_compare "copy"
printf 'changed\n' >>"$tree/src/sub/data.bin"
rm "$tree/src/sub/deeper/c"
sync_and_compare "update"

# The completion registers itself with a plain bash.
for program in dovex dovex-earlier; do
  script=$root$prefix/share/bash-completion/completions/$program
  bash --norc --noprofile -c 'source "$1" && complete -p "$2"' check \
    "$script" "$program" >/dev/null 2>&1 ||
    fail "completion of $program does not register itself"
done

# --- cmake --install lays out the same files ---
if ! cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  fail "cmake --install $build failed"
elif ! files_below "$work/prefix" | diff -u "$work/packaged" - >&2; then
  fail "cmake --install lays out other files than the package"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures package checks failed" >&2
  exit 1
fi
echo "ok: package ${deb##*/}"
