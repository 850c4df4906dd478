#!/bin/bash
# Transfers over real OpenSSH to 127.0.0.1: an sshd of our own, with its own
# host key, user key and configuration in the temporary directory, on a free
# loopback port; pull, push, a delta and the earlier-release build as the
# far side.
. "$(dirname "$0")/lib.sh"

SSHD=/usr/sbin/sshd
[ -x "$SSHD" ] || skip "$SSHD is missing"
command -v ssh >/dev/null && command -v ssh-keygen >/dev/null ||
  skip "the OpenSSH client is missing"
[ "$(id -u)" = 0 ] || skip "sshd needs root here"
# sshd refuses to start without its privilege separation directory.
[ -d /run/sshd ] || mkdir -p -m 0755 /run/sshd 2>/dev/null ||
  skip "no /run/sshd"

umask 022
old=1500000000

ssh-keygen -q -t ed25519 -N '' -f host_key || exit 1
ssh-keygen -q -t ed25519 -N '' -f user_key || exit 1
cp user_key.pub authorized_keys

# Tries loopback ports until sshd listens on one (bounded).
sshd_started=0
for attempt in 1 2 3 4 5 6 7 8; do
  port=$((20000 + (RANDOM % 30000)))
  cat >sshd_config <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $TMP_DIR/host_key
AuthorizedKeysFile $TMP_DIR/authorized_keys
PidFile $TMP_DIR/sshd.pid
UsePAM no
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
EOF
  : >sshd.log
  start_bg "$SSHD" -D -f "$TMP_DIR/sshd_config" -E "$TMP_DIR/sshd.log"
  SSHD_PID=$BG_PID
  if wait_until 10 grep -q "Server listening on 127.0.0.1 port $port" sshd.log; then
    sshd_started=1
    break
  fi
  kill "$SSHD_PID" 2>/dev/null
  wait "$SSHD_PID" 2>/dev/null
done
if [ "$sshd_started" != 1 ]; then
  cat sshd.log >&2
  echo "sshd did not start" >&2
  exit 1
fi
stop_sshd() {
  kill "$SSHD_PID" 2>/dev/null
  wait "$SSHD_PID" 2>/dev/null
  cleanup_e2e
}
trap stop_sshd EXIT

SSH="ssh -p $port -i $TMP_DIR/user_key -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR"
# The machine must let this user in by key (a locked account does not).
if ! $SSH 127.0.0.1 true </dev/null; then
  tail -n 5 sshd.log >&2
  skip "no key login to 127.0.0.1 for $(id -un)"
fi

fixture() {
  rm -rf src dst
  mkdir -p src/d dst/gone
  : >src/empty
  printf x >src/one
  head -c 1401 /dev/urandom >src/d/odd
  head -c 300000 /dev/urandom >src/d/big
  ln -s d/odd src/link
  chmod 0600 src/one
  printf 'extra\n' >dst/gone/extra
  find src -mindepth 1 -depth -exec touch -h -d "@$old" {} +
}

# over_ssh SERVER_BINARY MODE OPTION...: pull from or push to 127.0.0.1.
over_ssh() {
  local server=$1 mode=$2
  shift 2
  if [ "$mode" = push ]; then
    "$DOVEX" -e "$SSH" --dovex-path="$server" "$@" src/ "127.0.0.1:$TMP_DIR/dst/"
  else
    "$DOVEX" -e "$SSH" --dovex-path="$server" "$@" "127.0.0.1:$TMP_DIR/src/" dst/
  fi
}

for server in "$DOVEX" "$DOVEX_EARLIER"; do
  for mode in pull push; do
    what="$mode, $(basename "$server") on the far side"
    echo "# $what"
    fixture
    expect_success over_ssh "$server" "$mode" -av --delete || continue
    cmp_trees src dst
    printf 'changed' | dd of=src/d/big bs=1 seek=150000 conv=notrunc status=none
    expect_success over_ssh "$server" "$mode" -a --stats
    cmp_trees src dst
    literal=$(stats_figure "Literal data")
    expect_true "$what: literal data $literal" test "${literal:-999999}" -le 1400
  done
done

# A missing source on the far side is reported through ssh and fails the
# run.
rm -rf dst
expect_exit 11 "$DOVEX" -e "$SSH" --dovex-path="$DOVEX" -a \
  "127.0.0.1:$TMP_DIR/no-such-source" dst/
expect_grep "no-such-source" "$TMP_DIR/err"

finish
