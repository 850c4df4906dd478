#!/bin/bash
# Every pairing of the current release and the earlier-release build
# (protocol 21), as client and as far side, over every kind of connection:
# a local child, the stand-in remote shell, real OpenSSH on loopback, a
# standalone daemon and a daemon on a super-server (socat), pushing and
# pulling.  Each cell moves one tree: files, directories, symbolic links, a
# hard-link group, deletions, compressed data, a source file the sender may
# not read (the rest still arrives and the run ends with 11), then a delta.
# The sending process runs as nobody, so that the unreadable file fails for
# it; a connection whose server is missing here is left out with a message.
. "$(dirname "$0")/lib.sh"

[ "$(id -u)" = 0 ] && id nobody >/dev/null 2>&1 ||
  skip "the sender runs as nobody: needs root and the user nobody"

umask 022
chmod 0755 "$TMP_DIR"
old=1500000000
host=127.0.0.1
OPTS=(-aHz --delete --stats)

# The cells: client, far side, connection, direction.  A local transfer
# forks the client's own program as its far side, and its client is always
# the sender: it has one cell per build.
CELLS="
dovex          dovex          local   push
dovex-earlier  dovex-earlier  local   push
dovex          dovex          rsh     push
dovex          dovex          rsh     pull
dovex          dovex-earlier  rsh     push
dovex          dovex-earlier  rsh     pull
dovex-earlier  dovex          rsh     push
dovex-earlier  dovex          rsh     pull
dovex-earlier  dovex-earlier  rsh     push
dovex-earlier  dovex-earlier  rsh     pull
dovex          dovex          ssh     push
dovex          dovex          ssh     pull
dovex          dovex-earlier  ssh     push
dovex          dovex-earlier  ssh     pull
dovex-earlier  dovex          ssh     push
dovex-earlier  dovex          ssh     pull
dovex-earlier  dovex-earlier  ssh     push
dovex-earlier  dovex-earlier  ssh     pull
dovex          dovex          daemon  push
dovex          dovex          daemon  pull
dovex-earlier  dovex          daemon  push
dovex-earlier  dovex          daemon  pull
dovex          dovex-earlier  daemon  push
dovex          dovex-earlier  daemon  pull
dovex-earlier  dovex-earlier  daemon  push
dovex-earlier  dovex-earlier  daemon  pull
dovex          dovex          inetd   push
dovex          dovex          inetd   pull
dovex-earlier  dovex          inetd   push
dovex-earlier  dovex          inetd   pull
dovex          dovex-earlier  inetd   push
dovex          dovex-earlier  inetd   pull
dovex-earlier  dovex-earlier  inetd   push
dovex-earlier  dovex-earlier  inetd   pull
"

program() {
  case $1 in
  dovex) echo "$DOVEX" ;;
  dovex-earlier) echo "$DOVEX_EARLIER" ;;
  esac
}

# A far side that sends through a remote shell drops to nobody itself, and
# leaves the login's home directory, which nobody may not enter.
for name in dovex dovex-earlier; do
  printf '#!/bin/sh\ncd / && exec setpriv --reuid=nobody --regid=nogroup --clear-groups -- %s "$@"\n' \
    "$(program "$name")" >"as-nobody-$name"
  chmod 0755 "as-nobody-$name"
done

# Pulls read the module "src" as nobody; pushes write "dst" as root.
cat >daemon.tmpl <<'EOF'
pid file = @DIR@/d.pid
log file = @DIR@/d.log
use chroot = no
[src]
  path = @DIR@/src
  uid = nobody
  gid = nogroup
[dst]
  path = @DIR@/dst
  read only = false
  uid = root
  gid = root
EOF

# --- The servers, started when a cell first needs them ---

SSH_STATE=
DAEMON_OF=
declare -A INETD_PORT

# The daemon on a super-server: one `--daemon` per connection, on its
# socket (nofork: the daemon gets the TCP socket itself).
super_server() {
  start_bg socat "TCP-LISTEN:$1,bind=$host,reuseaddr,fork" \
    "EXEC:$inetd_program --daemon --config $TMP_DIR/inetd.conf,nofork" \
    2>>socat.err
}

# serve CONNECTION FAR: makes the server of the connection ready for the
# far side FAR and sets $port; fails with the reason in $why when it
# cannot be had.
serve() {
  local far
  far=$(program "$2")
  case $1 in
  ssh)
    if [ -z "$SSH_STATE" ]; then
      SSH_STATE=$(sshd_missing) || {
        start_sshd_e2e
        case $? in
        0) SSH_STATE=up
           # The pushing client logs in as nobody, with the same key.
           chown nobody "$TMP_DIR/user_key" ;;
        1) SSH_STATE="sshd did not start"; fail "$SSH_STATE" ;;
        2) SSH_STATE="no key login to $host" ;;
        esac
      }
    fi
    why=$SSH_STATE
    [ "$SSH_STATE" = up ] || return 1
    ;;
  daemon)
    if [ "$DAEMON_OF" != "$2" ]; then
      [ -n "$DAEMON_OF" ] && stop_daemon_e2e
      DAEMON_OF=
      start_daemon_e2e daemon.tmpl "$far" || {
        why="the daemon of $2 did not start"
        fail "$why"
        return 1
      }
      DAEMON_OF=$2
    fi
    port=$DAEMON_PORT
    ;;
  inetd)
    why="no socat"
    command -v socat >/dev/null || return 1
    if [ -z "${INETD_PORT[$2]:-}" ]; then
      sed -e "s|@DIR@|$TMP_DIR|g" -e '/^pid file/d' daemon.tmpl >inetd.conf
      inetd_program=$far
      start_server_e2e super_server || {
        why="socat did not start"
        fail "$why"
        cat socat.err >&2
        return 1
      }
      INETD_PORT[$2]=$SERVER_PORT
    fi
    port=${INETD_PORT[$2]}
    ;;
  esac
  return 0
}

# transfer CLIENT FAR CONNECTION DIRECTION: one run of the cell's
# transfer, output as for run_cmd.  The sending process runs as nobody.
transfer() {
  local client far
  client=$(program "$1")
  far=$(program "$2")
  local shell=$HELPERS/stand-in-rsh at=host:
  [ "$3" = ssh ] && shell="$SSH" at=root@$host:
  case $3/$4 in
  local/push) as_nobody "$client" "${OPTS[@]}" src/ dst/ ;;
  rsh/push | ssh/push)
    as_nobody "$client" -e "$shell" --dovex-path="$far" "${OPTS[@]}" \
      src/ "$at$TMP_DIR/dst/" ;;
  rsh/pull | ssh/pull)
    "$client" -e "$shell" --dovex-path="$TMP_DIR/as-nobody-$2" "${OPTS[@]}" \
      "$at$TMP_DIR/src/" dst/ ;;
  daemon/push | inetd/push)
    as_nobody "$client" "${OPTS[@]}" --port "$port" src/ "$host::dst/" ;;
  daemon/pull | inetd/pull)
    "$client" "${OPTS[@]}" --port "$port" "$host::src/" dst/ ;;
  esac
}

fixture() {
  rm -rf src dst want
  mkdir -p src/d/e src/hl dst/gone dst/d
  : >src/empty
  printf x >src/one
  head -c 1401 /dev/urandom >src/d/odd
  head -c 200000 /dev/urandom >src/d/e/big
  ln -s d/odd src/link
  ln -s nowhere src/d/dangling
  printf 'group\n' >src/hl/a
  ln src/hl/a src/hl/b
  ln src/hl/a src/d/c
  printf 'locked\n' >src/locked
  chmod 0444 src/one
  printf 'extra\n' >dst/gone/extra
  printf 'extra\n' >dst/extra
  printf 'stale\n' >dst/d/stale
  find src -mindepth 1 -depth -exec touch -h -d "@$old" {} +
  # A receiver running as nobody must be able to change the destination.
  chown -R nobody:nogroup dst
  # The unreadable file sits at the top, so that the tree without it
  # differs from src only there.
  cp -a src want
  rm want/locked
  chmod 0000 src/locked
}

# same_inode DESC A B...: the names are one file.
same_inode() {
  local desc=$1 first
  shift
  first=$(stat -c %i "$1") || return 1
  for name in "$@"; do
    [ "$(stat -c %i "$name")" = "$first" ] || { echo "$desc: $name" >&2; return 1; }
  done
}

# The table comes on descriptor 3: no command of a cell reads it.
while read -r -u 3 client far conn dir; do
  [ -n "$client" ] || continue
  what="$client client, $far far side, $conn, $dir"
  echo "# $what"
  if ! serve "$conn" "$far"; then
    echo "#   skipped: $why"
    continue
  fi
  fixture

  # The first run: all but the unreadable file arrives, the extra files
  # go, and the run reports the failed file.
  expect_exit 11 transfer "$client" "$far" "$conn" "$dir"
  cat "$TMP_DIR/out" "$TMP_DIR/err" >all
  expect_grep 'failed to open .*locked: Permission denied' all
  cmp_trees want dst
  expect_true "$what: hard links" same_inode "$what" dst/hl/a dst/hl/b dst/d/c

  # The second run: the file is readable now, and a small change in the
  # big file travels as a delta.
  chmod 0644 src/locked
  printf 'changed' | dd of=src/d/e/big bs=1 seek=150000 conv=notrunc status=none
  expect_success transfer "$client" "$far" "$conn" "$dir"
  cmp_trees src dst
  expect_true "$what: hard links after the update" \
    same_inode "$what" dst/hl/a dst/hl/b dst/d/c
  literal=$(stats_figure "Literal data")
  matched=$(stats_figure "Matched data")
  expect_true "$what: literal data $literal, matched $matched" \
    test "${literal:-999999}" -le 2000 -a "${matched:-0}" -ge 190000
done 3<<<"$CELLS"

finish
