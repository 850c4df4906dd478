#!/bin/bash
# The current release and the earlier-release build as client and server
# of each other through the stand-in remote shell, pushing and pulling a
# file list and a signature far larger than any pipe or socket buffer: the
# earlier build's blocking pipes and the current build's non-blocking
# socket pairs carry both at once without either side waiting for ever,
# also through a remote shell that relays one direction at a time.
. "$(dirname "$0")/lib.sh"

umask 022
old=1500000000
RSH=$HELPERS/stand-in-rsh
entries=24000
# 16-byte blocks of an 8 MiB file: 524288 blocks of 6 signature bytes, 3 MiB.
big=$((8 * 1024 * 1024))
block=16
# Above a pipe's 64 KiB and a local socket's default buffer of 208 KiB.
list_min=$((256 * 1024))
signature_min=$((3 * 1024 * 1024))

mkdir -p src/many dst || exit 1
(cd src/many && seq -f 'entry-of-a-long-list-%05g' "$entries" | xargs touch) ||
  exit 1
head -c "$big" /dev/urandom >src/big
find src -mindepth 1 -exec touch -h -d "@$old" {} +
touch src/big  # newer than the copy below

# dst/big is src/big but for one byte, so that it is sent as a delta
# against a signature of every block.
reset_destination() {
  rm -rf dst/many
  cp src/big dst/big
  printf 'y' | dd of=dst/big bs=1 seek=100 conv=notrunc status=none
  touch -d "@$old" dst/big
}

# transfer CLIENT SERVER MODE: one run and its checks; MODE is push or pull.
transfer() {
  local client=$1 server=$2 mode=$3
  local what="$(basename "$client") to $(basename "$server"), $mode$relayed"
  echo "# $what"
  reset_destination
  local from=src/ to=host:dst/ signature_figure="Total bytes read"
  if [ "$mode" = pull ]; then
    from=host:src/ to=dst/ signature_figure="Total bytes written"
  fi
  expect_success timeout 60 "$client" -e "$RSH" --dovex-path="$server" \
    -a --block-size="$block" --stats "$from" "$to" || return
  # Names, types and sizes: cmp_trees would spend a process on each of
  # the empty files.
  tree_manifest src "" >want
  tree_manifest dst "" >got
  cmp_output want got
  expect_true "$what: dst/big differs" cmp -s src/big dst/big
  local list signature literal
  list=$(stats_figure "File list size")
  expect_true "$what: file list of $list bytes" test "${list:-0}" -ge "$list_min"
  signature=$(stats_figure "$signature_figure")
  expect_true "$what: $signature bytes from the generator" \
    test "${signature:-0}" -ge "$signature_min"
  literal=$(stats_figure "Literal data")
  expect_true "$what: literal data $literal" test "${literal:-999}" -le "$block"
}

relayed=
for pair in "$DOVEX $DOVEX_EARLIER" "$DOVEX_EARLIER $DOVEX"; do
  read -r client server <<<"$pair"
  transfer "$client" "$server" push
  transfer "$client" "$server" pull
done

# A remote shell that relays one direction at a time forwards nothing from
# the far side while it waits to hand over the generator's requests: the
# sender, stuck writing to it, must read those requests meanwhile, or both
# wait for ever.  The earlier build's sender on either side.
[ -x "$DOVEX_RELAY" ] || { fail "missing helper $DOVEX_RELAY"; finish; }
export DOVEX_TEST_RSH_RELAY=$DOVEX_RELAY
relayed=", relayed"
transfer "$DOVEX_EARLIER" "$DOVEX" push
transfer "$DOVEX" "$DOVEX_EARLIER" pull

finish
