#!/bin/bash
# -c over a tree: identical files stay, files edited in place with their
# size and time kept are sent like those of another size, and a file one
# side cannot read is handled as ever.  The outcome (what is sent, the
# byte counts, the messages, the tree) is the same whether threads digest
# the files ahead (three or more cores) or each side digests them one by
# one (two cores, as on CI: that run is held to two with taskset).
. "$(dirname "$0")/lib.sh"

umask 022
old=1500000000
am_root=0
[ "$(id -u)" = 0 ] && am_root=1

command -v taskset >/dev/null || skip "no taskset"
cores=$(nproc)
[ "$cores" -ge 3 ] ||
  echo "# ($cores cores: both runs digest on one thread)"

# The first two of the CPUs this process may use, as taskset wants them.
first_two_cpus() {
  local list part c two=()
  list=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
  IFS=, read -ra parts <<<"$list"
  for part in "${parts[@]}"; do
    for ((c = ${part%-*}; c <= ${part#*-} && ${#two[@]} < 2; c++)); do
      two+=("$c")
    done
  done
  local IFS=,
  echo "${two[*]}"
}

# Runs as nobody when root (a mode 000 file is readable for root), else as
# the user running the test.
run_as=()
if [ "$am_root" = 1 ]; then
  id nobody >/dev/null 2>&1 || skip "root, and no user nobody"
  run_as=(as_nobody)
  chmod 0755 "$TMP_DIR"
fi

# Where file number $1 lies: in three levels by turns.
place() {
  case $(($1 % 3)) in 0) echo "f$1" ;; 1) echo "a/f$1" ;; *) echo "a/b/f$1" ;; esac
}

# src/ and a fresh dst/: 300 files in three levels, every tenth edited in
# place in dst with its size and time kept; one grown, one new; "hidden"
# is unreadable in src, "blocked" in dst (both alike in size and time).
make_trees() {
  rm -rf src dst
  mkdir -p src/a/b dst/a/b
  local i letters=ABCDEFGHIJKLMNOPQRSTUVWXYZ
  for i in $(seq 100 399); do
    printf '%*s' $((i * 13)) '' | tr ' ' "${letters:i%26:1}" >"src/$(place $i)"
  done
  printf '%*s' 300000 '' | tr ' ' b >src/a/big
  printf 'short\n' >src/grown
  printf 'new\n' >src/new
  printf 'hidden\n' >src/hidden
  printf 'blocked\n' >src/blocked
  find src -exec touch -h -d "@$old" {} +
  cp -a src/. dst/
  rm dst/new
  printf 'sho\n' >dst/grown
  for i in $(seq 100 10 399); do
    printf '#' | dd of="dst/$(place $i)" bs=1 seek=3 conv=notrunc status=none
  done
  printf '#' | dd of=dst/a/big bs=1 seek=150000 conv=notrunc status=none
  find dst -exec touch -h -d "@$old" {} +
  chmod 000 src/hidden dst/blocked
  if [ "$am_root" = 1 ]; then
    chown -R nobody:nogroup dst
    chown root:root dst/blocked
  fi
}

# sync_once NAME [PREFIX...]: one -c run into a fresh dst (PREFIX, such
# as taskset and its arguments, goes before dovex); its exit code,
# the files it sent, its byte counts and its messages (sorted: the two
# sides write them in their own time) go to NAME.*.
sync_once() {
  local name=$1
  shift
  make_trees
  run_cmd "${run_as[@]}" "$@" "$DOVEX" -av -c --stats src/ dst/
  echo "$status" >"$name.status"
  # The names -v lists; the lines of --stats and the summary go.
  grep -v -e ':' -e '^wrote ' -e '^total size' -e '^building' -e '^$' \
    "$TMP_DIR/out" >"$name.sent"
  for label in "Number of files transferred" "Total bytes written" \
    "Total bytes read" "Literal data" "Matched data"; do
    echo "$label $(stats_figure "$label")"
  done >"$name.stats"
  sort "$TMP_DIR/err" >"$name.err"
  chmod 644 src/hidden
  cmp_trees src dst
}

echo "# -c over a tree, with threads and on two cores"
sync_once threads
sync_once two-cores taskset -c "$(first_two_cpus)"
for part in status sent stats err; do
  cmp_output two-cores.$part threads.$part
done

# What must have been sent either way: the edited files, whatever their
# size; "hidden" was refused to the sender and "blocked" to the generator,
# so neither matches its sum.
{
  echo a/big
  for i in $(seq 100 10 399); do
    place $i
  done
  echo blocked
  echo grown
  echo new
} | LC_ALL=C sort >want.sent
LC_ALL=C sort threads.sent | grep -v -e '/$' -e '^\.$' >got.sent
cmp_output want.sent got.sent
expect_grep 'hidden' threads.err
expect_grep 'blocked' threads.err

finish
