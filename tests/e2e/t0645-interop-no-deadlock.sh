#!/bin/bash
# The current release and the earlier-release build as client and server
# of each other, pushing and pulling a file list and a signature far larger
# than any pipe or socket buffer: the earlier build's blocking pipes and the
# current build's non-blocking socket pairs carry both at once without
# either side waiting for ever, through the stand-in remote shell, through
# real OpenSSH to 127.0.0.1 (an sshd of our own, when one can run here) and
# through a remote shell that relays one direction at a time.
#
# DOVEX_FULL_SIZE=1 runs the same at full size: 200,000 entries and a
# 2 GiB file in 704-byte blocks (about 18 MB of signature), each transfer
# with a timeout of half an hour; it needs about 8 GiB in $TMPDIR and
# takes minutes, so it is not part of the normal run.
. "$(dirname "$0")/lib.sh"

umask 022
old=1500000000
if [ "${DOVEX_FULL_SIZE:-0}" = 1 ]; then
  entries=200000
  big=$((2 * 1024 * 1024 * 1024))
  # 704, not 700: a block size equal to the default one adapts to the
  # file's length (16 KiB blocks here).
  block=704
  limit=1800
  # About 11 bytes of list per entry.
  list_min=$((2 * 1024 * 1024))
else
  entries=24000
  # 16-byte blocks of an 8 MiB file: 524288 blocks, 3 MiB of signature.
  big=$((8 * 1024 * 1024))
  block=16
  limit=60
  # Above a pipe's 64 KiB and a local socket's default buffer of 208 KiB.
  list_min=$((256 * 1024))
fi
# Six bytes a block: the weak sum and two bytes of the strong one.
signature_min=$(((big + block - 1) / block * 6))

mkdir -p src/many dst || exit 1
(cd src/many && seq -f 'entry-of-a-long-list-%06g' "$entries" | xargs touch) ||
  exit 1
head -c "$big" /dev/urandom >src/big
find src -mindepth 1 -exec touch -h -d "@$old" {} +
touch src/big  # newer than the copy below
tree_manifest src "" >want

# dst/big is src/big but for one byte, so that it is sent as a delta
# against a signature of every block.
reset_destination() {
  rm -rf dst/many
  cp src/big dst/big
  printf 'y' | dd of=dst/big bs=1 seek=100 conv=notrunc status=none
  touch -d "@$old" dst/big
}

# transfer CLIENT SERVER MODE: one run through $shell to $host and its
# checks; MODE is push or pull.
transfer() {
  local client=$1 server=$2 mode=$3
  local what="$(basename "$client") to $(basename "$server"), $mode, $via"
  reset_destination
  local from=src/ to=$host:$TMP_DIR/dst/ signature_figure="Total bytes read"
  if [ "$mode" = pull ]; then
    from=$host:$TMP_DIR/src/ to=dst/ signature_figure="Total bytes written"
  fi
  local started=$EPOCHREALTIME
  expect_success timeout "$limit" "$client" -e "$shell" \
    --dovex-path="$server" -a --block-size="$block" --stats "$from" "$to"
  local ok=$? took
  took=$(elapsed_since "$started")
  [ "$ok" = 0 ] || { echo "# $what: exit $status after $took s"; return; }
  # Names, types and sizes: cmp_trees would spend a process on each of
  # the empty files.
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
  echo "# $what: $took s, list $list bytes, signature $signature bytes"
}

elapsed_since() {
  awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.1f", b - a}'
}

# Both builds as client of the other, both directions.
each_pairing() {
  local pair client server
  for pair in "$DOVEX $DOVEX_EARLIER" "$DOVEX_EARLIER $DOVEX"; do
    read -r client server <<<"$pair"
    transfer "$client" "$server" push
    transfer "$client" "$server" pull
  done
}

shell=$HELPERS/stand-in-rsh host=host via="stand-in shell"
each_pairing

if reason=$(sshd_missing); then
  echo "# not over ssh: $reason"
else
  start_sshd_e2e
  case $? in
  0) shell=$SSH host=127.0.0.1 via=ssh
     each_pairing ;;
  1) fail "sshd did not start" ;;
  2) echo "# not over ssh: no key login to 127.0.0.1 for $(id -un)" ;;
  esac
fi

# A remote shell that relays one direction at a time forwards nothing from
# the far side while it waits to hand over the generator's requests: the
# sender, stuck writing to it, must read those requests meanwhile, or both
# wait for ever.  The earlier build's sender on either side.
[ -x "$DOVEX_RELAY" ] || { fail "missing helper $DOVEX_RELAY"; finish; }
export DOVEX_TEST_RSH_RELAY=$DOVEX_RELAY
shell=$HELPERS/stand-in-rsh host=host via="stand-in shell, relayed"
transfer "$DOVEX_EARLIER" "$DOVEX" push
transfer "$DOVEX" "$DOVEX_EARLIER" pull

finish
