#!/bin/bash
# End-to-end transfer benchmarks, each next to the physical reference it is
# judged against, measured side by side in one run on the same data.
#
#   BENCH_DATA=/work/bench-data bench/transfer.sh [TARGET...]
#
# TARGETs (default: all, in this order):
#   md4     our MD4 on 64 KiB buffers vs `openssl speed -evp md4` (bench/md4_bench)
#   copy    full copy of a 1 GiB file into an empty destination, local,
#           vs cp of the same file to the same file system and one pass of
#           our MD4 over the file (bench/md4_file)
#   resync  no-change re-sync of the 100,000-file tree vs
#           find SRC -printf '%s %T@\n'
#   delta   the 1 GiB file with 200 scattered edits (old = destination, src =
#           new) vs one MD4 pass over the new file; plus the bytes on the wire
#           (--stats) vs literal data + signature + 1%, for the plain token
#           format (timed) and the compressed one (-z, one untimed run)
#   tree    full copy of the 100,000-file tree vs tar -cf - . | tar -xpf -
#   update  a real source tree update (w5: destination a copy of the old
#           tree, source the new one), -a --delete, local, vs cp -a of the
#           whole new tree into an empty destination; the same with -c vs
#           one MD4 pass over the new tree plus the update without -c;
#           plus the files transferred and the bytes on the wire (--stats)
#           and the peak resident size of each process (at most 64 MiB)
#   ssh     over real ssh to 127.0.0.1 (an sshd of our own on a free port):
#           pull of the 1 GiB file vs ssh host cat FILE >/dev/null, push
#           of the tree vs tar -cf - . | ssh host tar -xpf -, the source
#           tree update (w5) pushed vs the same update made locally, a
#           no-change push of the tree and the same re-sync locally vs one
#           find walk of both trees, and the delta
#           of the edited file pushed vs unison over the same ssh (when
#           unison is installed; it must take 5 times as long)
#   daemon  through our daemon on a free loopback port: a full copy of the
#           1 GiB file vs max(cp, one MD4 pass), a full copy of the tree vs
#           tar | tar, a no-change pull of the tree vs one find walk of both
#           trees, and 64 clients at once pulling a 1,000-file module, three
#           rounds (every copy verified; descriptors and children of the
#           daemon counted before and after; resident memory per connection)
#   memory  peak resident size of each process (client/sender, generator,
#           receiver) for a 5 GiB sparse-ish file vs a 1 GiB one, full copy
#           and a delta against an identical basis
#   earlier the earlier-release build vs the current one on the same work,
#           local (each with a far side of its own build), in the same
#           rounds: the full copy of the 1 GiB file, the full copy of the
#           100,000-file tree and its no-change re-sync; the earlier build
#           may take 1.3 times as long
#
# The data comes from the shared generator (gen-data.sh w1 w2 w4 w5): w1/src
# (the tree), w2/random/big.bin (1 GiB), w4/old and w4/src (the edited
# file), w5/old and w5/new (two versions of a real source tree).  The
# run's own files live in $BENCH_DATA/work/transfer and are removed at the
# end (the sparse files of "memory" are kept for the next run).
#
# Timing: every target's commands run in rounds; within a round each command
# runs once, the starting command rotating from round to round, so that a
# change of machine load hits all of them alike.  Preparation (emptying a
# destination, restoring the old file, sync) is not timed.  Medians are
# quoted; each run's times are printed too.  The page cache is warm: the
# source data is read once before the first round.
#
# Settings (environment): DOVEX (default build-rel/dovex), DOVEX_EARLIER
# (default dovex-earlier next to DOVEX), MD4_FILE and
# MD4_BENCH (default next to DOVEX under bench/), BENCH_DATA (default
# /tmp/dovex-bench, as gen-data.sh), RUNS (default 5; the tree targets use
# TREE_RUNS, default 3), SSHD (default /usr/sbin/sshd), SSH_PARTS (the parts
# of the ssh target to run, any of "pull tree update resync delta",
# default all: SSH_PARTS=tree runs only the push of the tree).
#
# Exit code 0 when every measured target meets its limit, 1 when one does not
# (or a command failed), 2 for a setup error.
set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
DOVEX=${DOVEX:-$repo/build-rel/dovex}
bindir=$(dirname "$DOVEX")
DOVEX_EARLIER=${DOVEX_EARLIER:-$bindir/dovex-earlier}
MD4_FILE=${MD4_FILE:-$bindir/bench/md4_file}
MD4_BENCH=${MD4_BENCH:-$bindir/bench/md4_bench}
BENCH_DATA=${BENCH_DATA:-/tmp/dovex-bench}
RUNS=${RUNS:-5}
TREE_RUNS=${TREE_RUNS:-3}
SSHD=${SSHD:-/usr/sbin/sshd}
SSH_PARTS=${SSH_PARTS:-pull tree update resync delta}

die() { echo "transfer.sh: $*" >&2; exit 2; }
[[ -x $DOVEX ]] || die "no dovex binary at $DOVEX (set DOVEX; build with -DCMAKE_BUILD_TYPE=Release)"
# Absolute paths: the far side of an ssh target runs dovex from its home
# directory, and some commands run inside the data's trees.
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
DOVEX=$(absolute "$DOVEX")
DOVEX_EARLIER=$(absolute "$DOVEX_EARLIER")
MD4_FILE=$(absolute "$MD4_FILE")
[[ -x $MD4_FILE ]] || die "no md4_file at $MD4_FILE (make md4_file)"

big=$BENCH_DATA/w2/random/big.bin
tree=$BENCH_DATA/w1/src
w4_old=$BENCH_DATA/w4/old/big.bin
w4_new=$BENCH_DATA/w4/src/big.bin
w5_old=$(ls -d "$BENCH_DATA"/w5/old/*/ 2>/dev/null | head -1)
w5_new=$(ls -d "$BENCH_DATA"/w5/new/*/ 2>/dev/null | head -1)

targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(md4 copy resync delta tree update ssh daemon memory earlier)
for t in "${targets[@]}"; do
  case $t in
    md4 | copy | resync | delta | tree | update | ssh | daemon | memory | earlier) ;;
    *) die "unknown target: $t" ;;
  esac
done

work=$BENCH_DATA/work/transfer
rm -rf "$work"
mkdir -p "$work" || die "cannot make $work"
sshd_pid=
daemon_pid=
cleanup() {
  [[ -n $sshd_pid ]] && kill "$sshd_pid" 2>/dev/null
  [[ -n $daemon_pid ]] && kill "$daemon_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Results: one line per comparison, printed as a table at the end.
results=()
failed=0

# A command that failed is reported and makes the run fail.
note_failure() {
  echo "  FAILED ($1): exit code $2; output in $3" >&2
  failed=1
}

median() {
  printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1}
    END {if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2}'
}

# verdict VALUE LIMIT: "ok" when VALUE <= LIMIT.
verdict() {
  awk -v v="$1" -v l="$2" 'BEGIN {print (v <= l) ? "ok" : "ABOVE"}'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }

# add_result NAME OURS REFERENCE RATIO LIMIT VERDICT
add_result() {
  results+=("$(printf '%-34s %12s %12s %8s %8s %6s' "$@")")
  [[ $6 == ok ]] || failed=1
}

# add_ratio NAME OURS REFERENCE LIMIT: a row judged by OURS / REFERENCE.
add_ratio() {
  local r
  r=$(ratio "$2" "$3")
  add_result "$1" "$2" "$3" "$r" "$4" "$(verdict "$r" "$4")"
}

# same_tree EXPECTED ACTUAL WHAT: a copy that differs fails the run.
same_tree() {
  diff -r --no-dereference "$1" "$2" >/dev/null || {
    echo "  FAILED: $3" >&2
    failed=1
  }
}

# nothing_transferred NAME: the last run of cmd[NAME], a re-sync with
# --stats, must have sent no file.
nothing_transferred() {
  local sent
  sent=$(awk '/^Number of files transferred:/ {print $5}' "$(log_of "$1")")
  [[ $sent == 0 ]] || {
    echo "  FAILED: $1 transferred ${sent:-?} files" >&2
    failed=1
  }
}

# Named commands: cmd[NAME] is timed, prep[NAME] runs untimed before it.
declare -A cmd prep times
log_of() { echo "$work/log.$1"; }

# measure ROUNDS NAME...: runs the named commands in rotating order, ROUNDS
# times, and records each run's wall time in times[NAME].
measure() {
  local rounds=$1
  shift
  local names=("$@") k=${#names[@]} r j name t0 t1 rc
  for name in "${names[@]}"; do times[$name]=""; done
  for ((r = 0; r < rounds; r++)); do
    for ((j = 0; j < k; j++)); do
      name=${names[(r + j) % k]}
      [[ -n ${prep[$name]:-} ]] && bash -c "${prep[$name]}" >/dev/null 2>&1
      t0=$EPOCHREALTIME
      bash -c "${cmd[$name]}" >"$(log_of "$name")" 2>&1
      rc=$?
      t1=$EPOCHREALTIME
      [[ $rc == 0 ]] || note_failure "$name" "$rc" "$(log_of "$name")"
      times[$name]+=" $(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}')"
    done
  done
  for name in "${names[@]}"; do
    printf '  %-12s median %8.3f s   runs:%s\n' "$name" \
      "$(median ${times[$name]})" "${times[$name]}"
  done
}

med() { median ${times[$1]}; }

need_data() {
  local p
  for p in "$@"; do
    [[ -e $p ]] || {
      echo "  skipped: $p is missing (BENCH_DATA=$BENCH_DATA $repo/../shared/bench/gen-data.sh w1 w2 w4)"
      return 1
    }
  done
}

warm() { cat "$@" >/dev/null 2>&1; }
# (Through a pipe: tar reads nothing when its archive is /dev/null.)
warm_tree() { tar -C "$1" -cf - . 2>/dev/null | cat >/dev/null; }

# ---------------------------------------------------------------- md4
bench_md4() {
  echo "== md4: our MD4 vs openssl speed -evp md4, 64 KiB buffers"
  [[ -x $MD4_BENCH ]] || { echo "  skipped: no $MD4_BENCH"; return; }
  local out ours theirs
  out=$("$MD4_BENCH" 3)
  echo "$out" | sed 's/^/  /'
  ours=$(echo "$out" | awk '/^dovex mdfour:/ {print $3}')
  theirs=$(echo "$out" | awk '/^openssl md4:/ {print $3}')
  if [[ -z $theirs || $theirs == not ]]; then
    echo "  openssl figure not available"
    return
  fi
  # Higher is better here: the limit is on reference / ours.
  local r
  r=$(ratio "$ours" "$theirs")
  add_result "md4 MB/s (ours/openssl >= 0.95)" "$ours" "$theirs" "$r" ">=0.95" \
    "$(awk -v r="$r" 'BEGIN {print (r >= 0.95) ? "ok" : "ABOVE"}')"
}

# copy_against_floor NAME COPY LABEL: times cmd[NAME] (a full copy of the
# 1 GiB file that lands at COPY) beside cp and one MD4 pass over the file,
# checks the copy, and judges it against the slower of the two (1.25).
copy_against_floor() {
  local name=$1 copy=$2 label=$3 ours floor
  cmd[cp]="cp '$big' '$work/cp.bin'"
  prep[cp]="rm -f '$work/cp.bin' && sync"
  cmd[md4_pass]="'$MD4_FILE' '$big'"
  measure "$RUNS" "$name" cp md4_pass
  cmp -s "$big" "$copy" || {
    echo "  FAILED: the copy differs from the source" >&2
    failed=1
  }
  ours=$(med "$name")
  floor=$(awk -v a="$(med cp)" -v b="$(med md4_pass)" 'BEGIN {print (a > b) ? a : b}')
  add_ratio "$label" "$ours" "$floor" 1.25
  rm -f "$work/cp.bin"
}

# ---------------------------------------------------------------- copy
bench_copy() {
  echo "== copy: 1 GiB file into an empty destination, local"
  need_data "$big" || return
  warm "$big"
  mkdir -p "$work/copy"
  cmd[dovex_copy]="'$DOVEX' -a '$big' '$work/copy/d/'"
  prep[dovex_copy]="rm -rf '$work/copy/d' && mkdir '$work/copy/d' && sync"
  copy_against_floor dovex_copy "$work/copy/d/big.bin" "copy 1 GiB local (s)"
  rm -rf "$work/copy"
}

# ---------------------------------------------------------------- resync
bench_resync() {
  echo "== resync: no-change re-sync of the 100,000-file tree"
  need_data "$tree" || return
  warm_tree "$tree"
  "$DOVEX" -a "$tree/" "$work/resync/" >"$(log_of resync_setup)" 2>&1 ||
    note_failure resync_setup $? "$(log_of resync_setup)"
  cmd[dovex_resync]="'$DOVEX' -a --stats '$tree/' '$work/resync/'"
  cmd[find]="find '$tree' -printf '%s %T@\n' >/dev/null"
  measure "$RUNS" dovex_resync find
  nothing_transferred dovex_resync
  local ours ref
  ours=$(med dovex_resync)
  ref=$(med find)
  add_ratio "resync 100k files (s)" "$ours" "$ref" 2.0
  rm -rf "$work/resync"
}

# ---------------------------------------------------------------- delta
# Block length and signature size the generator uses for a new file of
# NEW_LEN bytes against a basis of OLD_LEN (default block size, first
# phase: 4-byte weak sum and 2 bytes of strong sum per block, 12-byte header).
signature_bytes() {
  awk -v new="$1" -v old="$2" 'BEGIN {
    n = int(new / 10000); n -= n % 16; if (n < 700) n = 700; if (n > 16384) n = 16384
    count = int((old + n - 1) / n)
    printf "%d", 12 + count * 6 }'
}

bench_delta() {
  echo "== delta: 1 GiB file with 200 scattered edits"
  need_data "$w4_old" "$w4_new" || return
  warm "$w4_old" "$w4_new"
  mkdir -p "$work/delta"
  # The destination holds the old version with its own time, so the quick
  # check sends the file as a delta.
  cmd[dovex_delta]="'$DOVEX' -a --stats '$w4_new' '$work/delta/d/'"
  prep[dovex_delta]="rm -rf '$work/delta/d' && mkdir '$work/delta/d' && cp -p '$w4_old' '$work/delta/d/big.bin' && sync"
  cmd[md4_new]="'$MD4_FILE' '$w4_new'"
  measure "$RUNS" dovex_delta md4_new
  cmp -s "$w4_new" "$work/delta/d/big.bin" || {
    echo "  FAILED: the updated file differs from the source" >&2
    failed=1
  }
  local ours ref
  ours=$(med dovex_delta)
  ref=$(med md4_new)
  add_ratio "delta 1 GiB, 200 edits (s)" "$ours" "$ref" 2.5

  # Bytes on the wire, both directions, from the client's statistics.
  local log written read literal sig wire limit
  log=$(log_of dovex_delta)
  written=$(awk '/^Total bytes written:/ {print $4}' "$log")
  read=$(awk '/^Total bytes read:/ {print $4}' "$log")
  literal=$(awk '/^Literal data:/ {print $3}' "$log")
  sig=$(signature_bytes "$(stat -c %s "$w4_new")" "$(stat -c %s "$w4_old")")
  wire=$((written + read))
  limit=$(awk -v l="$literal" -v s="$sig" 'BEGIN {printf "%d", (l + s) * 1.01}')
  echo "  wire: $written written + $read read = $wire bytes; literal $literal + signature $sig"
  add_result "delta bytes on the wire" "$wire" "$((literal + sig))" \
    "$(ratio "$wire" "$((literal + sig))")" 1.01 "$(verdict "$wire" "$limit")"

  # The compressed token format codes runs of matched blocks in a few
  # bytes; literal data this random does not shrink.
  bash -c "${prep[dovex_delta]}" >/dev/null 2>&1
  log=$work/log.dovex_delta_z
  "$DOVEX" -az --stats "$w4_new" "$work/delta/d/" >"$log" 2>&1 ||
    note_failure dovex_delta_z $? "$log"
  cmp -s "$w4_new" "$work/delta/d/big.bin" || {
    echo "  FAILED: the updated file (-z) differs from the source" >&2
    failed=1
  }
  written=$(awk '/^Total bytes written:/ {print $4}' "$log")
  read=$(awk '/^Total bytes read:/ {print $4}' "$log")
  literal=$(awk '/^Literal data:/ {print $3}' "$log")
  wire=$((written + read))
  limit=$(awk -v l="$literal" -v s="$sig" 'BEGIN {printf "%d", (l + s) * 1.01}')
  echo "  wire with -z: $written written + $read read = $wire bytes"
  add_result "delta bytes on the wire, -z" "$wire" "$((literal + sig))" \
    "$(ratio "$wire" "$((literal + sig))")" 1.01 "$(verdict "$wire" "$limit")"
  rm -rf "$work/delta"
}

# ---------------------------------------------------------------- tree
bench_tree() {
  echo "== tree: full copy of the 100,000-file tree into an empty destination"
  need_data "$tree" || return
  warm_tree "$tree"
  cmd[dovex_tree]="'$DOVEX' -a '$tree/' '$work/tree/d/'"
  prep[dovex_tree]="rm -rf '$work/tree/d' && mkdir -p '$work/tree' && sync"
  cmd[tar_tar]="tar -C '$tree' -cf - . | tar -C '$work/tree/t' -xpf -"
  prep[tar_tar]="rm -rf '$work/tree/t' && mkdir -p '$work/tree/t' && sync"
  measure "$TREE_RUNS" dovex_tree tar_tar
  same_tree "$tree" "$work/tree/d" "the copied tree differs from the source"
  local ours ref
  ours=$(med dovex_tree)
  ref=$(med tar_tar)
  add_ratio "tree 100k files local (s)" "$ours" "$ref" 1.5
  rm -rf "$work/tree"
}

# ---------------------------------------------------------------- update
bench_update() {
  echo "== update: a real source tree, old -> new, -a --delete, local"
  [[ -n $w5_old && -n $w5_new ]] || {
    echo "  skipped: w5 is missing (BENCH_DATA=$BENCH_DATA $repo/../shared/bench/gen-data.sh w5)"
    return
  }
  warm_tree "$w5_old"
  warm_tree "$w5_new"
  local u=$work/update
  cmd[dovex_update]="'$DOVEX' -a --delete '$w5_new' '$u/d/'"
  prep[dovex_update]="rm -rf '$u/d' && mkdir -p '$u' && cp -a '$w5_old' '$u/d' && sync"
  cmd[cp_new]="cp -a '$w5_new' '$u/c'"
  prep[cp_new]="rm -rf '$u/c' && mkdir -p '$u' && sync"
  # With -c every file of both trees is digested; the reference is one MD4
  # pass over the new tree plus the update without -c (the delta of the
  # changed files and the walk).
  cmd[dovex_update_c]="'$DOVEX' -a -c --delete '$w5_new' '$u/k/'"
  prep[dovex_update_c]="rm -rf '$u/k' && mkdir -p '$u' && cp -a '$w5_old' '$u/k' && sync"
  cmd[md4_tree]="cd '$w5_new' && find . -type f -print0 | xargs -0 '$MD4_FILE' >/dev/null"
  measure "$TREE_RUNS" dovex_update cp_new dovex_update_c md4_tree
  same_tree "$w5_new" "$u/d" "the updated tree differs from the new one"
  local ours ref
  ours=$(med dovex_update)
  ref=$(med cp_new)
  add_ratio "tree update local (s)" "$ours" "$ref" 1.5
  same_tree "$w5_new" "$u/k" "the tree updated with -c differs from the new one"
  ref=$(awk -v a="$(med md4_tree)" -v b="$ours" 'BEGIN {printf "%.3f", a + b}')
  ours=$(med dovex_update_c)
  add_ratio "tree update -c vs MD4+update (s)" "$ours" "$ref" 1.2
  # What the update sends, once more with --stats (not timed).
  rm -rf "$u/d" && cp -a "$w5_old" "$u/d" && sync
  "$DOVEX" -a --delete --stats "$w5_new" "$u/d/" |
    awk '/^Number of files transferred|^Total bytes (written|read)/ {print "  " $0}'
  # And the peak resident size of each process of the update (not timed).
  rm -rf "$u/d" && cp -a "$w5_old" "$u/d" && sync
  peak_rss "$work/rss.update" "$DOVEX" -a --delete "$w5_new" "$u/d/" ||
    note_failure "update under peak_rss" $? "$work/rss.update.out"
  local role=(client/sender generator receiver) depth pid kb
  while read -r depth pid kb; do
    [[ $depth -ge 0 && $depth -le 2 ]] || continue
    add_result "rss update ${role[$depth]} (kB)" "$kb" 65536 \
      "$(ratio "$kb" 65536)" 65536k "$(verdict "$kb" 65536)"
  done <"$work/rss.update"
  rm -rf "$u"
}

# ---------------------------------------------------------------- ssh
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts an sshd of our own on a free loopback port; sets ssh_cmd.
start_sshd() {
  [[ -x $SSHD ]] || { echo "  skipped: no $SSHD (apt-get install openssh-server)"; return 1; }
  local d=$work/sshd port i
  mkdir -p "$d" && chmod 700 "$d"
  ssh-keygen -q -t ed25519 -N '' -f "$d/host_key" || return 1
  ssh-keygen -q -t ed25519 -N '' -f "$d/user_key" || return 1
  cp "$d/user_key.pub" "$d/authorized_keys"
  port=$(free_port)
  cat >"$d/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $d/host_key
AuthorizedKeysFile $d/authorized_keys
PidFile $d/sshd.pid
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
AcceptEnv LANG LC_*
EOF
  # Privilege separation needs its empty directory.
  mkdir -p /run/sshd 2>/dev/null
  "$SSHD" -D -e -f "$d/sshd_config" 2>"$d/sshd.log" &
  sshd_pid=$!
  ssh_cmd="ssh -p $port -i $d/user_key -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR"
  for ((i = 0; i < 100; i++)); do
    $ssh_cmd 127.0.0.1 true 2>/dev/null && return 0
    kill -0 "$sshd_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "  skipped: sshd did not come up ($(tail -1 "$d/sshd.log"))"
  return 1
}

ssh_part() { [[ " $SSH_PARTS " == *" $1 "* ]]; }

bench_ssh() {
  echo "== ssh: over real ssh to 127.0.0.1 (parts: $SSH_PARTS)"
  need_data "$big" "$tree" || return
  start_sshd || return
  local e="-e '$ssh_cmd' --dovex-path='$DOVEX'"
  local ours ref
  if ssh_part pull; then
    warm "$big"
    mkdir -p "$work/ssh"
    cmd[dovex_ssh_pull]="'$DOVEX' -a $e '127.0.0.1:$big' '$work/ssh/d/'"
    prep[dovex_ssh_pull]="rm -rf '$work/ssh/d' && mkdir '$work/ssh/d' && sync"
    cmd[ssh_cat]="$ssh_cmd 127.0.0.1 cat '$big' >/dev/null"
    measure "$RUNS" dovex_ssh_pull ssh_cat
    cmp -s "$big" "$work/ssh/d/big.bin" || {
      echo "  FAILED: the pulled file differs from the source" >&2
      failed=1
    }
    ours=$(med dovex_ssh_pull)
    ref=$(med ssh_cat)
    add_ratio "ssh pull 1 GiB (s)" "$ours" "$ref" 1.1
    rm -rf "$work/ssh/d"
  fi

  if ssh_part tree; then
    warm_tree "$tree"
    cmd[dovex_ssh_tree]="'$DOVEX' -a $e '$tree/' '127.0.0.1:$work/ssh/t/'"
    prep[dovex_ssh_tree]="rm -rf '$work/ssh/t' && mkdir -p '$work/ssh' && sync"
    cmd[tar_ssh_tar]="tar -C '$tree' -cf - . | $ssh_cmd 127.0.0.1 tar -C '$work/ssh/r' -xpf -"
    prep[tar_ssh_tar]="rm -rf '$work/ssh/r' && mkdir -p '$work/ssh/r' && sync"
    measure "$TREE_RUNS" dovex_ssh_tree tar_ssh_tar
    same_tree "$tree" "$work/ssh/t" "the pushed tree differs from the source"
    ours=$(med dovex_ssh_tree)
    ref=$(med tar_ssh_tar)
    add_ratio "ssh push 100k files (s)" "$ours" "$ref" 1.5
    rm -rf "$work/ssh"
  fi

  # The source tree update pushed over ssh, next to the same update made
  # locally in the same rounds.
  if ssh_part update && [[ -n $w5_old && -n $w5_new ]]; then
    warm_tree "$w5_old"
    warm_tree "$w5_new"
    local u=$work/ssh-update
    cmd[dovex_ssh_update]="'$DOVEX' -a --delete $e '$w5_new' '127.0.0.1:$u/s/'"
    prep[dovex_ssh_update]="rm -rf '$u/s' && mkdir -p '$u' && cp -a '$w5_old' '$u/s' && sync"
    cmd[dovex_local_update]="'$DOVEX' -a --delete '$w5_new' '$u/l/'"
    prep[dovex_local_update]="rm -rf '$u/l' && mkdir -p '$u' && cp -a '$w5_old' '$u/l' && sync"
    measure "$TREE_RUNS" dovex_ssh_update dovex_local_update
    same_tree "$w5_new" "$u/s" "the tree updated over ssh differs from the new one"
    ours=$(med dovex_ssh_update)
    ref=$(med dovex_local_update)
    add_ratio "ssh tree update vs local (s)" "$ours" "$ref" 1.3
    rm -rf "$u"
  fi

  # A no-change push of the tree over ssh, and the same re-sync locally,
  # next to one find walk of both trees.
  if ssh_part resync; then
    warm_tree "$tree"
    local r=$work/ssh-resync
    mkdir -p "$r"
    "$DOVEX" -a "$tree/" "$r/s/" >"$(log_of ssh_resync_setup)" 2>&1 &&
      "$DOVEX" -a "$tree/" "$r/l/" >>"$(log_of ssh_resync_setup)" 2>&1 ||
      note_failure ssh_resync_setup $? "$(log_of ssh_resync_setup)"
    cmd[dovex_ssh_resync]="'$DOVEX' -a --stats $e '$tree/' '127.0.0.1:$r/s/'"
    cmd[dovex_local_resync]="'$DOVEX' -a --stats '$tree/' '$r/l/'"
    cmd[find_two]="find '$tree' '$r/l' -printf '%s %T@\n' >/dev/null"
    measure "$RUNS" dovex_ssh_resync dovex_local_resync find_two
    local name sent
    for name in dovex_ssh_resync dovex_local_resync; do
      sent=$(awk '/^Number of files transferred:/ {print $5}' "$(log_of $name)")
      [[ $sent == 0 ]] || {
        echo "  FAILED: $name transferred ${sent:-?} files" >&2
        failed=1
      }
    done
    ref=$(med find_two)
    ours=$(med dovex_ssh_resync)
    add_ratio "ssh resync vs find both (s)" "$ours" "$ref" 1.3
    ours=$(med dovex_local_resync)
    add_ratio "resync local vs find both (s)" "$ours" "$ref" 1.2
    rm -rf "$r"
  fi

  # The delta workload pushed over ssh, next to unison mirroring the same
  # source onto the same old copy (fresh archives each time, so it compares
  # the two copies itself, as we do).  Ours must take at most 1/5 of it.
  if ! ssh_part delta; then
    :
  elif ! need_data "$w4_old" "$w4_new"; then
    :
  elif ! command -v unison >/dev/null; then
    echo "  skipped the delta vs unison: unison is not installed (apt-get install unison)"
  else
    local u=$work/unison
    mkdir -p "$u/src"
    ln "$w4_new" "$u/src/big.bin" 2>/dev/null || cp -p "$w4_new" "$u/src/big.bin"
    warm "$w4_old" "$w4_new"
    local restore="rm -rf '$u/dst' && mkdir -p '$u/dst' && cp -p '$w4_old' '$u/dst/big.bin' && sync"
    cmd[dovex_ssh_delta]="'$DOVEX' -a $e '$u/src/big.bin' '127.0.0.1:$u/dst/'"
    prep[dovex_ssh_delta]=$restore
    local sshargs=${ssh_cmd#ssh }
    cmd[unison]="UNISON='$u/home' unison -batch -auto -silent -times -ignorearchives -confirmbigdel=false -force '$u/src' -sshargs '$sshargs' '$u/src' 'ssh://127.0.0.1/$u/dst'"
    prep[unison]="$restore && rm -rf '$u/home' && mkdir -p '$u/home'"
    measure "$RUNS" dovex_ssh_delta unison
    cmp -s "$w4_new" "$u/dst/big.bin" || {
      echo "  FAILED: the file unison left differs from the source" >&2
      failed=1
    }
    ours=$(med dovex_ssh_delta)
    ref=$(med unison)
    add_ratio "ssh delta vs unison (s)" "$ours" "$ref" 0.2
    rm -rf "$u"
  fi
  kill "$sshd_pid" 2>/dev/null
  wait "$sshd_pid" 2>/dev/null
  sshd_pid=
}

# ---------------------------------------------------------------- memory
# A file of SIZE_MIB mostly holes, with 4 MiB of the random file every
# 128 MiB: reading it costs little, but every window, block and checksum
# ---------------------------------------------------------------- daemon
# Starts our daemon on a free loopback port serving the data read-only as
# root (no chroot, so the data's own paths work); sets daemon_port.
start_daemon() {
  local d=$work/daemon i
  mkdir -p "$d"
  daemon_port=$(free_port)
  cat >"$d/conf" <<EOF
pid file = $d/pid
log file = $d/log
uid = root
gid = root
use chroot = no
[big]
  path = $(dirname "$big")
[tree]
  path = $tree
[small]
  path = $work/small
EOF
  "$DOVEX" --daemon --config "$d/conf" --port "$daemon_port" --address 127.0.0.1 ||
    return 1
  for ((i = 0; i < 100; i++)); do
    [[ -s $d/pid ]] && (exec 3<>"/dev/tcp/127.0.0.1/$daemon_port") 2>/dev/null && break
    sleep 0.1
  done
  daemon_pid=$(cat "$d/pid" 2>/dev/null)
  [[ -n $daemon_pid ]]
}

# Children of process $1 (from /proc, no signals sent).
children_of() {
  awk -v p="$1" '$4 == p {print $1}' /proc/[0-9]*/stat 2>/dev/null
}

bench_daemon() {
  echo "== daemon: through our daemon on a free loopback port"
  need_data "$big" "$tree" || return
  mkdir -p "$work/small"
  (cd "$tree" && find . -type f | awk 'NR <= 1000' | tar -cf - -T -) |
    tar -C "$work/small" -xf - || { note_failure small_tree $? -; return; }
  start_daemon || { echo "  FAILED: the daemon did not start" >&2; failed=1; return; }
  local url=127.0.0.1 p="--port $daemon_port" bigname
  bigname=$(basename "$big")
  warm "$big"
  warm_tree "$tree"
  cmd[d_copy]="'$DOVEX' -a $p '$url::big/$bigname' '$work/dc/'"
  prep[d_copy]="rm -rf '$work/dc' && mkdir '$work/dc' && sync"
  copy_against_floor d_copy "$work/dc/$bigname" "daemon copy 1 GiB (s)"
  local ours ref
  rm -rf "$work/dc"

  cmd[d_tree]="'$DOVEX' -a $p '$url::tree/' '$work/dt/'"
  prep[d_tree]="rm -rf '$work/dt' && sync"
  cmd[tar_tar]="tar -C '$tree' -cf - . | tar -C '$work/tt' -xpf -"
  prep[tar_tar]="rm -rf '$work/tt' && mkdir -p '$work/tt' && sync"
  measure "$TREE_RUNS" d_tree tar_tar
  same_tree "$tree" "$work/dt" "the copied tree differs"
  ours=$(med d_tree)
  ref=$(med tar_tar)
  add_ratio "daemon tree 100k files (s)" "$ours" "$ref" 1.5
  rm -rf "$work/tt"

  cmd[d_resync]="'$DOVEX' -a --stats $p '$url::tree/' '$work/dt/'"
  cmd[find_both]="find '$tree' '$work/dt' -printf '%s %T@\n' >/dev/null"
  measure "$RUNS" d_resync find_both
  ours=$(med d_resync)
  ref=$(med find_both)
  add_ratio "daemon no-change pull (s)" "$ours" "$ref" 2.0
  rm -rf "$work/dt"

  # 64 clients at once, three rounds.
  local fds_before fds_after kids_after round i c bad=0 peak=0 conns rss kb
  fds_before=$(ls "/proc/$daemon_pid/fd" | wc -l)
  for round in 1 2 3; do
    rm -rf "$work/many"
    mkdir -p "$work/many"
    local pids=()
    for ((i = 0; i < 64; i++)); do
      "$DOVEX" -a $p "$url::small/" "$work/many/$i/" >"$work/many.$i.log" 2>&1 &
      pids+=($!)
    done
    # Resident memory of the connection processes while they run.
    for ((i = 0; i < 20; i++)); do
      conns=0 rss=0
      for c in $(children_of "$daemon_pid"); do
        # A child that is ending has no VmRSS line (or no status at all).
        kb=$(awk '/^VmRSS/ {print $2}' "/proc/$c/status" 2>/dev/null)
        [[ -n $kb ]] || continue
        conns=$((conns + 1))
        rss=$((rss + kb))
      done
      ((conns > 0)) && ((rss / conns > peak)) && peak=$((rss / conns))
      sleep 0.05
    done
    for i in "${!pids[@]}"; do
      wait "${pids[i]}" ||
        { bad=$((bad + 1)); echo "  client $i of round $round: $(tail -1 "$work/many.$i.log")" >&2; }
      diff -r "$work/small" "$work/many/$i" >/dev/null || bad=$((bad + 1))
    done
  done
  sleep 1
  fds_after=$(ls "/proc/$daemon_pid/fd" | wc -l)
  kids_after=$(children_of "$daemon_pid" | wc -l)
  echo "  64 clients x 3 rounds: $bad failed or differing; daemon descriptors $fds_before -> $fds_after, children left $kids_after; resident memory per connection (sampled peak) ${peak} kB"
  add_result "daemon 64 clients x3: failures" "$bad" 0 - 0 "$(verdict "$bad" 0)"
  add_result "daemon fds+children left over" "$((fds_after - fds_before + kids_after))" 0 - 0 \
    "$(verdict "$((fds_after - fds_before + kids_after))" 0)"
  add_result "daemon kB per connection" "$peak" - - - ok
  kill "$daemon_pid" 2>/dev/null
  daemon_pid=
  rm -rf "$work/many" "$work"/many.*.log "$work/small" "$work/daemon"
}

# path runs over its whole length.
make_sparse() {
  local path=$1 size_mib=$2 at
  [[ -f $path && $(stat -c %s "$path") == $((size_mib << 20)) ]] && return
  rm -f "$path"
  truncate -s "${size_mib}M" "$path"
  for ((at = 0; at < size_mib; at += 128)); do
    dd if="$big" of="$path" bs=1M count=4 skip=$((at % 1020)) seek="$at" \
      conv=notrunc status=none
  done
  touch -d @1700000000 "$path"
}

# peak_rss LOG CMD: runs CMD in its own process group and samples the
# peak resident size (VmHWM, kB) of each of its processes every 10 ms.
# Writes "depth pid kB" lines to LOG (depth 0: the client, 1: its child,
# 2: the child's child).  VmHWM only grows, so the last sample of a process
# is its peak up to at most 10 ms before it ended.
peak_rss() {
  local log=$1
  shift
  setsid "$@" >"$log.out" 2>&1 &
  local top=$! p hwm
  declare -A peak depth
  depth[$top]=0
  while kill -0 "$top" 2>/dev/null; do
    for p in $(pgrep -s "$top" 2>/dev/null); do
      hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$p/status" 2>/dev/null)
      [[ -n $hwm ]] || continue
      peak[$p]=$hwm
      if [[ -z ${depth[$p]:-} ]]; then
        local pp
        pp=$(awk '/^PPid:/ {print $2}' "/proc/$p/status" 2>/dev/null)
        depth[$p]=$((${depth[$pp]:--1} + 1))
      fi
    done
    sleep 0.01
  done
  wait "$top"
  local rc=$?
  : >"$log"
  for p in "${!peak[@]}"; do
    echo "${depth[$p]} $p ${peak[$p]}" >>"$log"
  done
  sort -n -o "$log" "$log"
  return $rc
}

bench_memory() {
  echo "== memory: peak resident size per process, 5 GiB vs 1 GiB sparse-ish file"
  need_data "$big" || return
  local keep=$BENCH_DATA/work/sparse
  mkdir -p "$keep"
  make_sparse "$keep/s1g.bin" 1024
  make_sparse "$keep/s5g.bin" 5120
  local size name
  declare -A kb
  for size in 1g 5g; do
    for name in copy delta; do
      local d=$work/mem/$size
      [[ $name == copy ]] && { rm -rf "$d"; mkdir -p "$d"; }
      # The delta run finds the identical copy and, with -I, sends the file
      # against its full signature.
      local extra=()
      [[ $name == delta ]] && extra=(-I)
      peak_rss "$work/rss.$size.$name" "$DOVEX" -a --sparse "${extra[@]}" \
        "$keep/s$size.bin" "$d/" ||
        note_failure "memory $size $name" $? "$work/rss.$size.$name.out"
      cmp -s "$keep/s$size.bin" "$d/s$size.bin" || {
        echo "  FAILED: $size $name: the copy differs" >&2
        failed=1
      }
      local role=(client/sender generator receiver) line
      while read -r depth pid k; do
        [[ $depth -ge 0 && $depth -le 2 ]] || continue
        kb[$size.$name.$depth]=$k
        printf '  %-3s %-6s %-14s pid %-8s peak %8s kB\n' "$size" "$name" \
          "${role[$depth]}" "$pid" "$k"
      done <"$work/rss.$size.$name"
    done
    rm -rf "$work/mem/$size"
  done
  # Allowance for the signature: 64 bytes per extra block of the 5 GiB file
  # (16 KiB blocks), plus 1 MiB of slack for allocator noise.
  local extra_kb=$(((((5120 - 1024) << 20) / 16384 * 64 >> 10) + 1024))
  local depth
  for name in copy delta; do
    for depth in 0 1 2; do
      local role=(client/sender generator receiver)
      local a=${kb[1g.$name.$depth]:-} b=${kb[5g.$name.$depth]:-}
      [[ -n $a && -n $b ]] || continue
      add_result "rss $name ${role[$depth]} (kB)" "$b" "$a" "$(ratio "$b" "$a")" \
        "+${extra_kb}k" "$(verdict "$b" "$((a + extra_kb))")"
    done
  done
}

# ---------------------------------------------------------------- earlier
bench_earlier() {
  echo "== earlier: the earlier-release build vs the current one, local"
  [[ -x $DOVEX_EARLIER ]] || { echo "  skipped: no $DOVEX_EARLIER"; return; }
  need_data "$big" "$tree" || return
  warm "$big"
  warm_tree "$tree"
  local e=$work/earlier build program
  mkdir -p "$e"
  for build in current earlier; do
    program=$DOVEX
    [[ $build == earlier ]] && program=$DOVEX_EARLIER
    cmd[${build}_copy]="'$program' -a '$big' '$e/$build.copy/'"
    prep[${build}_copy]="rm -rf '$e/$build.copy' && mkdir -p '$e/$build.copy' && sync"
    cmd[${build}_tree]="'$program' -a '$tree/' '$e/$build.tree/'"
    prep[${build}_tree]="rm -rf '$e/$build.tree' && mkdir -p '$e' && sync"
    "$program" -a "$tree/" "$e/$build.resync/" >"$(log_of "${build}_setup")" 2>&1 ||
      note_failure "${build}_setup" $? "$(log_of "${build}_setup")"
    cmd[${build}_resync]="'$program' -a --stats '$tree/' '$e/$build.resync/'"
  done
  measure "$RUNS" current_copy earlier_copy
  for build in current earlier; do
    cmp -s "$big" "$e/$build.copy/big.bin" || {
      echo "  FAILED: the copy by the $build build differs from the source" >&2
      failed=1
    }
  done
  add_ratio "earlier/current copy 1 GiB (s)" "$(med earlier_copy)" "$(med current_copy)" 1.3
  measure "$TREE_RUNS" current_tree earlier_tree
  for build in current earlier; do
    same_tree "$tree" "$e/$build.tree" "the tree copied by the $build build differs from the source"
  done
  add_ratio "earlier/current tree 100k (s)" "$(med earlier_tree)" "$(med current_tree)" 1.3
  measure "$RUNS" current_resync earlier_resync
  nothing_transferred current_resync
  nothing_transferred earlier_resync
  add_ratio "earlier/current resync 100k (s)" "$(med earlier_resync)" "$(med current_resync)" 1.3
  rm -rf "$e"
}

echo "dovex: $DOVEX ($("$DOVEX" --version 2>/dev/null | head -1))"
echo "data:  $BENCH_DATA   runs: $RUNS (tree targets $TREE_RUNS)   $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for t in "${targets[@]}"; do "bench_$t"; done

echo
printf '%-34s %12s %12s %8s %8s %6s\n' target ours reference ratio limit result
printf '%s\n' "${results[@]}"
exit "$failed"
