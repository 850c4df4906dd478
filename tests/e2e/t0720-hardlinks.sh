#!/bin/bash
# -H: files hard-linked at the source are hard-linked at the destination,
# locally, through a remote shell and between the two builds; a destination
# that already holds an existing link or an unrelated file under a member's
# name; a missing first member; a link that cannot be made.
. "$(dirname "$0")/lib.sh"

RSH=$HELPERS/stand-in-rsh

# The group «a», «sub/b», «sub/c»; «d» has the same data but is a file of
# its own; «s» and «s2» are one symbolic link under two names, which the
# destination gets as two links (only regular files are hard-linked).
mkdir -p SRC/sub
printf 'group data\n' >SRC/a
ln SRC/a SRC/sub/b
ln SRC/a SRC/sub/c
printf 'group data\n' >SRC/d
ln -s a SRC/s
ln -P SRC/s SRC/s2 2>/dev/null || skip "cannot hard-link a symbolic link here"
touch -d @1600000000 SRC/a SRC/d

ino() {
  stat -c %i "$1"
}

lacks() {
  ! grep -q -e "$1" "$2"
}

# The destination $1 holds the group as one file and everything else apart.
check_links() {
  local d=$1
  cmp_trees SRC "$d"
  expect_true "$d: sub/b is not a link of a" \
    [ "$(ino "$d/a")" = "$(ino "$d/sub/b")" ]
  expect_true "$d: sub/c is not a link of a" \
    [ "$(ino "$d/a")" = "$(ino "$d/sub/c")" ]
  expect_true "$d: d was linked into the group" \
    [ "$(ino "$d/a")" != "$(ino "$d/d")" ]
  expect_true "$d: the symbolic links were hard-linked" \
    [ "$(ino "$d/s")" != "$(ino "$d/s2")" ]
}

# Runs a transfer into the new destination $1 and checks it: only «a» and
# «d» travel, the other members are made as links.
transfer() {
  local d=$1
  shift
  expect_success "$@" --stats || return
  expect_true "$d: members other than the first were transferred" \
    [ "$(stats_figure 'Number of files transferred')" = 2 ]
  check_links "$d"
}

# Every way the two ends can meet: a local run of each build, each build
# as client pushing and pulling through the remote shell to a peer of the
# same build and of the other one.
n=0
for client in "$DOVEX" "$DOVEX_EARLIER"; do
  n=$((n + 1))
  transfer "DST$n" "$client" -aH SRC/ "DST$n/"
  for server in "$DOVEX" "$DOVEX_EARLIER"; do
    remote=(-e "$RSH" "--dovex-path=$server")
    n=$((n + 1))
    transfer "DST$n" "$client" -aH "${remote[@]}" SRC/ "host:$PWD/DST$n/"
    n=$((n + 1))
    transfer "DST$n" "$client" -aH "${remote[@]}" "host:$PWD/SRC/" "DST$n/"
  done
done

# The checks of messages below pull, so that the receiving side is the
# client itself in both builds: a server of the earlier build writes its
# messages on its own standard error and may still be doing so when a
# pushing client has ended.
pull() {
  "$1" "${@:3}" -e "$RSH" "--dovex-path=$1" "host:$PWD/SRC/" "$2/"
}

# A destination with «a» up to date, «sub/b» already its link and an
# unrelated «sub/c»: only «sub/c» is replaced; «a» and «sub/b» keep their
# inode.  Once with each build.
for receiver in "$DOVEX" "$DOVEX_EARLIER"; do
  rm -rf PRE
  mkdir -p PRE/sub
  cp -a SRC/a PRE/a
  ln PRE/a PRE/sub/b
  printf 'unrelated\n' >PRE/sub/c
  before=$(ino PRE/a)
  expect_success pull "$receiver" PRE -aHv && check_links PRE
  expect_true "$receiver: a was transferred again" [ "$(ino PRE/a)" = "$before" ]
  expect_grep '^sub/c => sub/b$' "$TMP_DIR/out"
  expect_true "$receiver: the existing link was made again" \
    lacks '^sub/b => ' "$TMP_DIR/out"
done

# A non-empty directory where «a» belongs keeps the group's file from being
# made: the other members are not made either, and the run fails.
rm -rf MISS
mkdir -p MISS/a
: >MISS/a/keep
expect_exit 11 "$DOVEX" -aH SRC/ MISS/
expect_true "sub/b made without the group's file" [ ! -e MISS/sub/b ]
expect_true "sub/c made without the group's file" [ ! -e MISS/sub/c ]

# A name that cannot be replaced is an error at verbosity 0 and fails the
# run; the next member is still linked.
for receiver in "$DOVEX" "$DOVEX_EARLIER"; do
  rm -rf BLOCK
  mkdir -p BLOCK/sub/b
  : >BLOCK/sub/b/keep
  expect_exit 11 pull "$receiver" BLOCK -aH
  expect_grep '^link sub/b => a : Is a directory$' "$TMP_DIR/err"
  expect_true "$receiver: sub/c not linked after a failure" \
    [ "$(ino BLOCK/a)" = "$(ino BLOCK/sub/c)" ]
done

finish
