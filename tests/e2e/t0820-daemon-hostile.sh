#!/bin/bash
# A hostile client of the daemon: requests, pushed names and option values
# that aim outside a module without chroot, the module's own filter rules,
# refused options, the module timeout and the limit before admission, and
# the connection limit with clients holding their slots.
. "$(dirname "$0")/lib.sh"

[ "$(id -u)" = 0 ] || skip "the daemon tests switch users and need root"

umask 022
# The module and its siblings: nothing outside area/mod may be read or
# written through the daemon.
mkdir -p area/mod/secret area/mod/sub area/outside pub || exit 1
echo inside >area/mod/a
echo deeper >area/mod/sub/b
echo hidden >area/mod/secret/s
echo marker >area/outside/marker
echo aside >area/beside
chmod 777 area/mod
for i in 1 2 3; do echo "$i" >"pub/f$i"; done

cat >daemon.tmpl <<'EOF2'
pid file = @DIR@/d.pid
log file = @DIR@/d.log
lock file = @DIR@/d.lock
# Debian names the unprivileged group nogroup
gid = nogroup

[mod]
  path = @DIR@/area/mod
  use chroot = no
  read only = no
  uid = root
  gid = root
  exclude = secret/
[nodel]
  path = @DIR@/area/mod
  use chroot = no
  read only = no
  uid = root
  gid = root
  refuse options = delete
[slow]
  path = @DIR@/pub
  timeout = 2
[two]
  path = @DIR@/pub
  max connections = 2
EOF2

start_daemon_e2e daemon.tmpl || skip "the daemon did not start"
port=$DAEMON_PORT
host=127.0.0.1

# Every name, type, size, mode and link below area except the module.
outside_manifest() {
  (cd area && find . -path ./mod -prune -o -printf '%p %y %s %m %l\n' | LC_ALL=C sort
   find . -path ./mod -prune -o -type f -exec md5sum {} + | LC_ALL=C sort)
}

# Opens a connection on descriptor $1, sends the greeting and the lines
# that follow, and waits (bounded) for the admission line.
admit() {
  local fd=$1 line
  shift
  eval "exec $fd<>/dev/tcp/$host/$port" || return 1
  printf '%s\n' "@DOVEXD: 24" "$@" >&"$fd"
  while read -r -t 10 line <&"$fd"; do
    [ "$line" = "@DOVEXD: OK" ] && return 0
  done
  return 1
}

# The limit before admission: a connection that never names a module is
# ended after 60 seconds.  It runs while the other parts do.
(
  exec 3<>"/dev/tcp/$host/$port" || exit 1
  start=$SECONDS
  timeout 85 cat <&3 >/dev/null
  echo "$? $((SECONDS - start))" >silent.result
) &
silent_pid=$!
E2E_PIDS+=("$silent_pid")

outside_manifest >outside.before

# --- Requests that aim outside the module ---
for req in "mod/../outside/marker" "mod/../outside" "mod/../../" \
  "mod//etc/passwd" "mod/../beside" "mod/sub/../../outside/"; do
  rm -rf dst && mkdir dst
  run_cmd "$DOVEX" -r "$host::$req" dst/ --port "$port"
  expect_true "a pull of $req delivered something from outside" \
    sh -c '! find dst \( -name marker -o -name passwd -o -name beside -o -name outside \) | grep -q .'
done

# --- Pushes that aim outside ---
mkdir -p push/deep c1 c2/x && echo evil >push/evil && echo evil >c2/x/f
# Names with ".." in the pushed list (-R keeps them as given).
(cd push && run_cmd "$DOVEX" -R ./../outside/evil "$host::mod/" --port "$port")
(cd push/deep && run_cmd "$DOVEX" -R ../evil "$host::mod/" --port "$port")
run_cmd "$DOVEX" -r c2/x "$host::mod/../outside/" --port "$port"
# A link "x -> ../outside", then a file through that name: the link is
# kept inside the module and the file does not pass through it.
ln -s ../outside c1/x
(cd c1 && expect_success "$DOVEX" -l x "$host::mod/" --port "$port")
expect_true "the pushed link leads out of the module" \
  test "$(readlink area/mod/x)" = outside
(cd c2 && run_cmd "$DOVEX" -R x/f "$host::mod/" --port "$port")
# Option values naming outside directories.
echo changed >push/a
for o in --temp-dir=../outside "-b --backup-dir=../outside" \
  "-b --backup-dir=$TMP_DIR/area/outside" --compare-dest=../outside \
  --temp-dir="$TMP_DIR/area/outside"; do
  run_cmd "$DOVEX" -r $o push/a "$host::mod/" --port "$port"
done
outside_manifest >outside.after
cmp_output outside.before outside.after
expect_true "a pushed file landed outside the module" \
  sh -c "! find . -name evil ! -path './area/mod/*' ! -path './push/*' | grep -q ."

# Options a client sends that name the daemon host's files are refused:
# the refusal is logged, framed on the wire below protocol 23, and
# nothing of the named file is sent.
for v in 24 22; do
  : >raw
  (
    exec 3<>"/dev/tcp/$host/$port" || exit 1
    printf '%s\n' "@DOVEXD: $v" mod --server --sender \
      --exclude-from=/etc/passwd . mod/ "" >&3
    timeout 10 cat <&3 >raw
  )
  expect_true "the refused file was sent (protocol $v)" sh -c '! grep -q "root:" raw'
done
expect_grep "The 'exclude-from' option is not supported by this server" raw
expect_grep "\[[0-9]*\] The 'exclude-from' option is not supported by this server" d.log

# --- The module's filter rules ---
rm -rf dst && expect_success "$DOVEX" -r "$host::mod/" dst/ --port "$port"
expect_true "the pull lacks the module's files" test -f dst/a -a -f dst/sub/b
for args in "" "--include=secret --include=secret/**" "--exclude=!" \
  "--include=*"; do
  rm -rf dst && mkdir dst
  run_cmd "$DOVEX" -r $args "$host::mod/" dst/ --port "$port"
  expect_true "an excluded directory was delivered ($args)" test ! -e dst/secret
  run_cmd "$DOVEX" -r $args "$host::mod/secret/s" "$host::mod/secret" dst/ --port "$port"
  expect_true "an excluded file was delivered by name ($args)" test ! -e dst/s -a ! -e dst/secret
done
# A push neither creates below the excluded directory nor deletes it.
mkdir -p src/secret && echo new >src/secret/n && echo top >src/top
for args in "" "--exclude=!" "--include=secret/**"; do
  run_cmd "$DOVEX" -r --delete $args src/ "$host::mod/" --port "$port"
done
run_cmd "$DOVEX" -r --delete --delete-excluded src/ "$host::mod/" --port "$port"
expect_true "the push did not reach the module" test -f area/mod/top
expect_true "a push created a name in the excluded directory" test ! -e area/mod/secret/n
expect_true "--delete removed the excluded directory" test -f area/mod/secret/s

# Links a client planted in the module lead nowhere the rules refuse: not
# as a leading directory of a request, not followed with -L, not as the
# destination of a push.
mkdir -p links && ln -s secret links/way && ln -s secret/s links/flink &&
  ln -s ../outside links/out || exit 1
expect_success "$DOVEX" -rl links/ "$host::mod/" --port "$port"
expect_true "the links did not reach the module" test -L area/mod/way -a -L area/mod/flink
for request in way/ way/s way/. sub/../way/s; do
  rm -rf dst && mkdir dst
  run_cmd "$DOVEX" -r "$host::mod/$request" dst/ --port "$port"
  expect_true "a link served the excluded directory ($request)" \
    test ! -e dst/s -a ! -e dst/way/s
done
for args in -L --copy-unsafe-links; do
  rm -rf dst && mkdir dst
  run_cmd "$DOVEX" -r $args "$host::mod/" dst/ --port "$port"
  expect_true "a followed link served the excluded directory ($args)" \
    test -f dst/top -a ! -e dst/way/s -a ! -e dst/flink -a ! -e dst/out/marker
done
echo pushed >links-file
run_cmd "$DOVEX" links-file "$host::mod/way/" --port "$port"
run_cmd "$DOVEX" links-file "$host::mod/way/pushed" --port "$port"
expect_true "a push wrote through a link into the excluded directory" \
  test ! -e area/mod/secret/links-file -a ! -e area/mod/secret/pushed
rm -f area/mod/way area/mod/flink area/mod/out

# --- Refused options: by their name and through --delete-excluded ---
for args in "--delete src/ $host::nodel/" "--delete-excluded src/ $host::nodel/" \
  "--delete $host::nodel/ dst/"; do
  # The daemon ends at once; its client meets the end of the stream.
  expect_exit 12 "$DOVEX" -r $args --port "$port"
done
expect_true "refusals of delete logged" \
  test "$(grep -c "The 'delete' option is not supported by this server" d.log)" -ge 3

# --- The module timeout: an admitted client that sends nothing more ---
: >raw
(
  exec 3<>"/dev/tcp/$host/$port" || exit 1
  printf '%s\n' "@DOVEXD: 24" slow --server --sender . slow/ "" >&3
  timeout 15 cat <&3 >raw
  echo $? >slow.status
)
expect_true "the daemon did not end the silent client" test "$(cat slow.status)" = 0
expect_grep "io timeout after 2 second" raw
expect_grep "transfer interrupted (code 30)" d.log

# --- Floods of lines: the daemon stops reading, it does not hoard ---
# expect_flood_refused DESC LINE... -- CMD...: sends the lines, then what
# CMD writes, to a new connection until the daemon stops reading.  What
# went out must be what socket buffers hold, not what CMD could write.
expect_flood_refused() {
  local desc=$1 lines=() taken
  shift
  while [ "$1" != -- ]; do lines+=("$1"); shift; done
  shift
  taken=$(
    trap '' PIPE
    exec 3<>"/dev/tcp/$host/$port" || exit 1
    { [ ${#lines[@]} -eq 0 ] || printf '%s\n' "${lines[@]}"; "$@"; } 2>/dev/null |
      timeout 30 dd bs=65536 2>&1 >&3 | sed -n 's/^\([0-9]*\) bytes.*/\1/p'
  )
  E2E_COUNT=$((E2E_COUNT + 1))
  [ -n "$taken" ] && [ "$taken" -lt $((64 << 20)) ] ||
    fail "the daemon took ${taken:-no} bytes of $desc"
}
gib_without_newline() { head -c $((1 << 30)) /dev/zero | tr '\0' a; }
endless_arguments() { yes -- --verbose | head -c $((1 << 30)); }
expect_flood_refused "a greeting of 1 GiB" -- gib_without_newline
expect_flood_refused "a module name of 1 GiB" "@DOVEXD: 24" -- gib_without_newline
expect_flood_refused "endless argument lines" "@DOVEXD: 24" mod -- endless_arguments
# and goes on serving.
rm -rf dst && expect_success "$DOVEX" -r "$host::slow/" dst/ --port "$port"
cmp_trees pub dst "mode"

# --- The connection limit: two held slots, the third refused ---
expect_true "first client admitted" admit 5 two
expect_true "second client admitted" admit 6 two
expect_exit 12 "$DOVEX" -r "$host::two/" dst3/ --port "$port"
expect_grep '^@ERROR: max connections (2) reached - try again later$' "$TMP_DIR/out"
exec 5>&-
wait_until 10 sh -c "'$DOVEX' -r '$host::two/' dst3/ --port $port >/dev/null 2>&1" ||
  fail "a slot was not freed when its client left"
cmp_trees pub dst3 "mode"
exec 6>&-

# The silent connection, started first, was ended by the limit before
# admission: after about 60 seconds, not by our own bound.
wait "$silent_pid"
read -r silent_status silent_secs <silent.result
expect_true "the silent connection was not ended ($silent_status after ${silent_secs}s)" \
  test "$silent_status" = 0 -a "$silent_secs" -ge 55 -a "$silent_secs" -le 75

finish
