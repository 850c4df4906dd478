#!/bin/bash
# The two figures of compressed transfers (-z), measured side by side with
# gzip -6 on the same data:
#
#   wire    a delta of a text-like file with 200 scattered edits (100
#           overwrites of 1 KiB, 100 insertions of 100 bytes) pushed with
#           -z: the bytes on the wire (written + read by the client) next to
#           gzip -6 of the literal data alone (bench/compress_literal) plus
#           the signature's wire size.  Target: at most 1.1 times.
#   speed   a whole-file -z transfer (no basis) next to one gzip -6 process
#           compressing the same file to /dev/null; throughput in MiB/s,
#           median of RUNS.  Target: at least 0.8 times gzip's throughput.
#
#   bench/compress_bench.sh
#
# Data: $BENCH_DATA/w2/text/big.txt (1 GiB, made by the shared gen-data.sh)
# when it exists, else a text file of SIZE_MIB MiB (default 256) that this
# script makes.  Settings: DOVEX (default build/dovex), LITERAL (default
# build/bench/compress_literal), BENCH_DATA (default /work/bench-data),
# RUNS (default 3), TMPDIR for the work directory (needs 3 times the file
# size).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
DOVEX=${DOVEX:-$repo/build/dovex}
LITERAL=${LITERAL:-$repo/build/bench/compress_literal}
BENCH_DATA=${BENCH_DATA:-/work/bench-data}
RUNS=${RUNS:-3}
SIZE_MIB=${SIZE_MIB:-256}

for bin in "$DOVEX" "$LITERAL"; do
  [[ -x $bin ]] || { echo "missing $bin" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/compress_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Text-like data: N words from a small vocabulary, seed S.
make_text() {
  awk -v n="$1" -v seed="$2" 'BEGIN {
    srand(seed)
    split("delta block stream sync window basis token run record file " \
          "sender receiver match literal signature checksum", w)
    for (i = 0; i < n; i++)
      printf "%s%s", w[int(rand() * 16) + 1], (i % 12 == 11 ? "\n" : " ")
  }'
}

old=$BENCH_DATA/w2/text/big.txt
if [[ ! -f $old ]]; then
  echo "no $old: making a $SIZE_MIB MiB text file instead"
  old=$work/old.txt
  make_text $((SIZE_MIB * 1024 * 1024 / 7)) 1 | head -c $((SIZE_MIB << 20)) >"$old"
fi
size=$(stat -c %s "$old")
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
echo "data: $old ($(mib "$size") MiB)"

# The edited version: 200 edits at seeded offsets, one per 1/200 of the
# file, their text taken from a separate pool.
make_text 60000 7 >"$work/pool"
mkdir "$work/new" "$work/dst" "$work/whole"
RANDOM=1
slice=$((size / 200))
{
  prev=0
  for ((i = 0; i < 200; i++)); do
    off=$((i * slice + (RANDOM * 32768 + RANDOM) % (slice - 2048)))
    dd if="$old" iflag=skip_bytes,count_bytes skip=$prev count=$((off - prev)) \
      bs=1M status=none
    if ((i % 2 == 0)); then
      dd if="$work/pool" iflag=skip_bytes,count_bytes skip=$((i * 1024)) \
        count=1024 status=none
      prev=$((off + 1024))
    else
      dd if="$work/pool" iflag=skip_bytes,count_bytes skip=$((i * 1024)) \
        count=100 status=none
      prev=$off
    fi
  done
  dd if="$old" iflag=skip_bytes skip=$prev bs=1M status=none
} >"$work/new/big.txt"
new=$work/new/big.txt
echo "edited: $(mib "$(stat -c %s "$new")") MiB, 100 overwrites of 1024 bytes," \
  "100 insertions of 100 bytes"

figure() { sed -n "s/^$1: \\([0-9]*\\).*/\\1/p" "$2" | head -n 1; }

# --- wire bytes of the delta ---
"$LITERAL" "$old" "$new" "$work/literal" >"$work/literal.out"
read -r _ block_length _ blocks _ signature _ literal <"$work/literal.out"
gz=$(gzip -6 -c "$work/literal" | wc -c)

delta_push() {
  cp "$old" "$work/dst/big.txt"
  "$DOVEX" -I --stats "$@" "$new" "$work/dst/" >"$work/stats"
  cmp -s "$new" "$work/dst/big.txt" || { echo "delta copy differs" >&2; exit 1; }
  echo $(($(figure "Total bytes written" "$work/stats") + \
          $(figure "Total bytes read" "$work/stats")))
}
plain_wire=$(delta_push)
z_wire=$(delta_push -z)
bound=$((gz + signature))
echo
echo "block length $block_length, $blocks blocks, signature $signature bytes"
echo "literal data $literal bytes, gzip -6 of it $gz bytes"
echo "wire, plain tokens      $plain_wire bytes"
echo "wire, -z                $z_wire bytes"
awk -v z="$z_wire" -v b="$bound" 'BEGIN {
  printf "-z wire / (gzip -6 literal + signature) = %d / %d = %.3f (target <= 1.1)\n",
    z, b, z / b }'

# --- whole-file throughput ---
cat "$new" >/dev/null
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@"
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}
gzip_run() { gzip -6 -c "$new" >/dev/null; }
dovex_run() {
  rm -f "$work/whole/big.txt"
  "$DOVEX" -z "$new" "$work/whole/"
}
g_times=() d_times=()
for ((r = 0; r < RUNS; r++)); do
  g_times+=("$(seconds gzip_run)")
  d_times+=("$(seconds dovex_run)")
done
cmp -s "$new" "$work/whole/big.txt" || { echo "whole copy differs" >&2; exit 1; }
g=$(printf '%s\n' "${g_times[@]}" | median)
d=$(printf '%s\n' "${d_times[@]}" | median)
echo
echo "gzip -6 runs: ${g_times[*]} s; dovex -z runs: ${d_times[*]} s"
awk -v s="$size" -v g="$g" -v d="$d" 'BEGIN {
  gt = s / 1048576 / g; dt = s / 1048576 / d
  printf "gzip -6 %.1f MiB/s, dovex -z whole file %.1f MiB/s: %.3f (target >= 0.8)\n",
    gt, dt, dt / gt }'
