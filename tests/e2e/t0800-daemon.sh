#!/bin/bash
# The daemon on a free loopback port: the line protocol spoken by hand
# (greeting, listing, unknown module and command, motd), pulls and pushes
# through both target forms, a read-only module, authentication and the
# connection limit, and both builds on either side.
. "$(dirname "$0")/lib.sh"

[ "$(id -u)" = 0 ] || skip "the daemon tests switch users and need root"

umask 022
mkdir -p pub/sub inbox secret limited || exit 1
echo hello >pub/a
echo deeper >pub/sub/b
echo hidden >secret/s
chmod 755 pub pub/sub secret limited
chmod 777 inbox
printf 'line one\nline two\nline three\n' >motd
printf 'alice:sesame\nbob:other pass: with colon\n' >secrets
chmod 600 secrets

cat >daemon.tmpl <<'EOF'
# the global settings come first
pid file = @DIR@/d.pid
log file = @DIR@/d.log
motd file = @DIR@/motd
# Debian names the unprivileged group nogroup
gid = nogroup

[pub]
  path = @DIR@/pub
  comment = public files
[inbox]
  path = @DIR@/inbox
  read only = no
  use chroot = no
[hidden]
  path = @DIR@/secret
  list = no
[private]
  path = @DIR@/secret
  auth users = alice, bob
  secrets file = @DIR@/secrets
[limited]
  path = @DIR@/limited
  max connections = 1
  lock file = @DIR@/d.lock
EOF

start_daemon_e2e daemon.tmpl || skip "the daemon did not start"
port=$DAEMON_PORT
host=127.0.0.1

# Speaks the line protocol by hand: sends each argument as a line, then
# prints every line the daemon sends until it closes (bounded).
dialogue() {
  (
    exec 3<>"/dev/tcp/$host/$port" || exit 1
    for line in "$@"; do printf '%s\n' "$line" >&3; done
    timeout 10 cat <&3
  )
}

# Greeting, motd and the empty line come first on every connection.
dialogue "@DOVEXD: 24" "#list" >listing
printf '@DOVEXD: 24\nline one\nline two\nline three\n\npub            \tpublic files\ninbox          \t\nprivate        \t\nlimited        \t\n' >listing.want
cmp_output listing.want listing
dialogue "hello" >startup
expect_grep '^@ERROR: protocol startup error$' startup
dialogue "@DOVEXD: 24" "#foo" >command
expect_grep "^@ERROR: Unknown command '#foo'\$" command
dialogue "@DOVEXD: 24" "nope" >module
expect_grep "^@ERROR: Unknown module 'nope'\$" module

# The client prints the listing and the daemon's refusals, and ends with
# the end of the stream.
expect_exit 12 "$DOVEX" "$host::" --port "$port"
expect_grep '^pub            	public files$' "$TMP_DIR/out"
expect_exit 12 "$DOVEX" "$host::nope/x" dst --port "$port"
expect_grep "^@ERROR: Unknown module 'nope'\$" "$TMP_DIR/out"
expect_exit 255 "$DOVEX" "$host::/etc" dst --port "$port"
expect_grep '^ERROR: The remote path must start with a module name$' "$TMP_DIR/err"

# Pulls in both forms, by either build; a module name ignores case; an
# unlisted module opens by name.
for bin in "$DOVEX" "$DOVEX_EARLIER"; do
  rm -rf dst && expect_success "$bin" -a "$host::pub/" dst/ --port "$port"
  cmp_trees pub dst
  rm -rf dst && expect_success "$bin" -a "dovex://$host:$port/Pub/sub" dst
  cmp_trees pub/sub dst/sub
done
expect_grep '^line two$' "$TMP_DIR/out"
rm -rf dst && expect_success "$DOVEX" -a "$host::hidden/" dst/ --port "$port"
cmp_trees secret dst

# Pushes: a writable module takes them, a read-only one refuses.
for bin in "$DOVEX" "$DOVEX_EARLIER"; do
  rm -rf inbox/* && expect_success "$bin" -rt pub/ "$host::inbox/" --port "$port"
  cmp_trees pub inbox "mtime"
done
# The daemon refuses and ends; its client meets the end of the stream.
expect_exit 12 "$DOVEX" -r pub/ "$host::pub/" --port "$port"
expect_grep '^ERROR: module is read only$' "$TMP_DIR/err"

# Authentication: the right password, a wrong one, the user's case, and a
# password containing a colon and spaces.
rm -rf dst && DOVEX_PASSWORD=sesame expect_success "$DOVEX" -r "alice@$host::private/" dst/ --port "$port"
cmp_trees secret dst "mode"
DOVEX_PASSWORD=wrong expect_exit 12 "$DOVEX" -r "alice@$host::private/" dst/ --port "$port"
expect_grep '^@ERROR: auth failed on module private$' "$TMP_DIR/out"
DOVEX_PASSWORD=sesame expect_exit 12 "$DOVEX" -r "Alice@$host::private/" dst/ --port "$port"
rm -rf dst && DOVEX_PASSWORD='other pass: with colon' expect_success "$DOVEX" -r "bob@$host::private/" dst/ --port "$port"
(unset USER LOGNAME; DOVEX_PASSWORD=sesame expect_exit 255 "$DOVEX" -r "$host::private/" dst/ --port "$port") ||
  fail "a client without a user name must end with 255"
expect_true "no password in the daemon log" sh -c "! grep -q sesame d.log"

# The connection limit: an admitted connection that stays open holds the
# only slot; the next client is refused until it has gone.
exec 4<>"/dev/tcp/$host/$port"
printf '@DOVEXD: 24\nlimited\n' >&4
held=0
while read -r -t 10 line <&4; do
  [ "$line" = "@DOVEXD: OK" ] && { held=1; break; }
done
expect_true "first client admitted to the limited module" test "$held" = 1
expect_exit 12 "$DOVEX" -r "$host::limited/" dst2/ --port "$port"
expect_grep '^@ERROR: max connections (1) reached - try again later$' "$TMP_DIR/out"
exec 4>&-
wait_until 10 sh -c "'$DOVEX' -r '$host::limited/' dst2/ --port $port >/dev/null 2>&1" ||
  fail "the limited module was not admitted after the first client left"

# A daemon of the earlier build serves the current client and the reverse.
stop_daemon_e2e
start_daemon_e2e daemon.tmpl "$DOVEX_EARLIER" || skip "the earlier daemon did not start"
port=$DAEMON_PORT
rm -rf dst && expect_success "$DOVEX" -a "$host::pub/" dst/ --port "$port"
cmp_trees pub dst
rm -rf inbox/* && expect_success "$DOVEX" -rt pub/ "$host::inbox/" --port "$port"
cmp_trees pub inbox "mtime"
expect_grep 'dovexd version 2.3.2 patched starting' d.log
# It has no refusal for a read-only module: every change the push asks for
# fails by itself with a read-only file system error, and nothing changes.
# A receiving daemon of this build sends its messages to its log only, and
# nothing after the list tells a pushing client how the far side ended.
mkdir -p push/newdir && echo new >push/a && echo other >push/c
tree_manifest pub "mode mtime" >pub.before
for bin in "$DOVEX" "$DOVEX_EARLIER"; do
  : >d.log
  run_cmd "$bin" -rt push/ "$host::pub/" --port "$port"
  expect_grep '^.*mkdir newdir : Read-only file system' d.log
  expect_grep '^.*mktemp \.a\.XXXXXX failed' d.log
  expect_grep '^.*mktemp \.c\.XXXXXX failed' d.log
  tree_manifest pub "mode mtime" >pub.after
  cmp_output pub.before pub.after
done

echo "# a configuration that cannot be loaded fails the start, not the daemon"
# Read before detaching: the command itself says so and ends with 1 (a
# detached daemon's failure would go unseen behind a start that said 0).
printf 'pid file = %s/bad.pid\n[unclosed\n' "$TMP_DIR" >bad.conf
for bin in "$DOVEX" "$DOVEX_EARLIER"; do
  for conf in "$TMP_DIR/missing.conf" "$TMP_DIR/bad.conf"; do
    expect_exit 1 "$bin" --daemon --config "$conf" --port "$port" \
      --address 127.0.0.1
    expect_grep "^failed to load config file $conf\$" "$TMP_DIR/err"
  done
done

finish
