#!/bin/bash
# Times building and sending the file list of a 100,000-file tree against
# find(1) walking the same warm tree, side by side in one run.
#
#   DOVEX=/path/to/dovex bench/flist_send.sh
#
# The tree is $BENCH_DATA/w1/src when it exists (made by the shared
# gen-data.sh w1), otherwise a tree of $FILES empty files under 1,000
# directories that this script makes in a temporary directory.
#
# Commands timed (each against the warm tree, output to /dev/null):
#   find     find TREE -printf '%s %T@ %m\n'
#   sender   a server sender fed a bare handshake on its input: the walk,
#            the list on the wire (framed) and its trailer, nothing else
#   pull     a listing pull through the stand-in remote shell: sender,
#            receiver, sort and listing output
#   local    a local listing (dovex -r TREE/)
# The ratio to find is printed for each.  A command that exits non-zero is
# still timed (the transfer stages after the list may not be built yet) and
# its exit code is shown.
#
# Settings: DOVEX (default build/dovex), BENCH_DATA, FILES (default
# 100000), RUNS (default 10).  Uses hyperfine when installed, else a loop
# timed with date +%s.%N (median of RUNS).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
DOVEX=${DOVEX:-$repo/build/dovex}
FILES=${FILES:-100000}
RUNS=${RUNS:-10}
RSH=$repo/tests/helpers/stand-in-rsh

[[ -x $DOVEX ]] || { echo "no dovex binary at $DOVEX (set DOVEX)" >&2; exit 1; }

work=$(mktemp -d /tmp/flist_send_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

if [[ -n ${BENCH_DATA:-} && -d $BENCH_DATA/w1/src ]]; then
  tree=$BENCH_DATA/w1/src
else
  tree=$work/tree
  per_dir=$(( (FILES + 999) / 1000 ))
  made=0
  for a in $(seq -w 0 99); do
    for b in $(seq 0 9); do
      d=$tree/d$a/s$b
      mkdir -p "$d"
      n=$(( FILES - made < per_dir ? FILES - made : per_dir ))
      (( n > 0 )) || continue
      (cd "$d" && seq -f "file%05g.dat" 1 "$n" | xargs touch)
      made=$(( made + n ))
    done
  done
fi
entries=$(find "$tree" | wc -l)
echo "tree: $tree ($entries entries)"

# The bare client side of a connection: protocol version 24, then an
# empty exclude list.  The sender then walks and sends its list; when it
# reads end of input where the first file request would be, it stops.
printf '\x18\x00\x00\x00\x00\x00\x00\x00' >"$work/handshake"

cmd_find="find '$tree' -printf '%s %T@ %m\n' >/dev/null"
cmd_sender="'$DOVEX' --server --sender -r . '$tree/' <'$work/handshake' >/dev/null 2>&1"
cmd_pull="'$DOVEX' -r -e '$RSH' --dovex-path='$DOVEX' 'host:$tree/' >/dev/null 2>&1"
cmd_local="'$DOVEX' -r '$tree/' >/dev/null 2>&1"
names=(find sender pull local)
cmds=("$cmd_find" "$cmd_sender" "$cmd_pull" "$cmd_local")

for i in "${!cmds[@]}"; do
  set +e
  bash -c "${cmds[$i]}"
  rc=$?
  set -e
  echo "exit code of ${names[$i]}: $rc"
done

median_seconds() {
  local cmd=$1 times=() t0 t1
  for _ in $(seq "$RUNS"); do
    t0=$(date +%s.%N)
    bash -c "$cmd" || true
    t1=$(date +%s.%N)
    times+=("$(echo "$t1 - $t0" | bc -l)")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

declare -A secs
if command -v hyperfine >/dev/null; then
  hyperfine --warmup 2 --runs "$RUNS" -i --shell=bash \
    --export-json "$work/result.json" \
    -n find "$cmd_find" -n sender "$cmd_sender" \
    -n pull "$cmd_pull" -n local "$cmd_local" 2>&1 | sed 's/^/  /' || true
  while read -r name mean; do
    secs[$name]=$mean
  done < <(python3 -c '
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(r["command"], r["median"])' "$work/result.json")
else
  for i in "${!cmds[@]}"; do
    bash -c "${cmds[$i]}" || true  # warm-up
  done
  for i in "${!cmds[@]}"; do
    secs[${names[$i]}]=$(median_seconds "${cmds[$i]}")
  done
fi

printf '\n%-8s %10s %8s\n' command median_s vs_find
for n in "${names[@]}"; do
  printf '%-8s %10.4f %8.2f\n' "$n" "${secs[$n]}" \
    "$(echo "${secs[$n]} / ${secs[find]}" | bc -l)"
done
