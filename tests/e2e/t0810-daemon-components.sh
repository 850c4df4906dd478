#!/bin/bash
# The daemon with the real components around it, each started here on
# loopback and stopped by its pid: a super-server (socat) handing one
# connection to `--daemon` as its standard input, an HTTP proxy (tinyproxy)
# for DOVEX_PROXY, and a syslog socket for a daemon without "log file".
# A part whose component is missing says so and is left out.
. "$(dirname "$0")/lib.sh"

[ "$(id -u)" = 0 ] || skip "the daemon tests switch users and need root"

umask 022
mkdir -p pub/sub || exit 1
echo hello >pub/a
echo deeper >pub/sub/b
chmod 755 pub pub/sub
host=127.0.0.1

# --- A super-server: one daemon process per connection, on its socket ---

if command -v socat >/dev/null; then
  cat >inetd.conf <<EOF
pid file = $TMP_DIR/inetd.pid
log file = $TMP_DIR/inetd.log
gid = nogroup
[pub]
  path = $TMP_DIR/pub
  comment = public files
EOF
  # nofork: the daemon gets the TCP socket itself, not a socket pair
  # socat would copy from, so it sees the client's address.
  super_server() {
    start_bg socat "TCP-LISTEN:$1,bind=$host,reuseaddr,fork" \
      "EXEC:$DOVEX --daemon --config $TMP_DIR/inetd.conf,nofork" 2>socat.err
  }
  if start_server_e2e super_server; then
    port=$SERVER_PORT
    rm -rf dst && expect_success "$DOVEX" -a "$host::pub/" dst/ --port "$port"
    cmp_trees pub dst
    expect_exit 12 "$DOVEX" "$host::" --port "$port"
    expect_grep '^pub            	public files$' "$TMP_DIR/out"
    # Served on standard input: no listener started, so no pid file and no
    # start-up line, and the connection is logged with the peer's address.
    expect_true "no pid file from a daemon on a super-server" test ! -e inetd.pid
    expect_grep 'dovex on pub/ from [^ ]* (127\.0\.0\.1)$' inetd.log
    expect_true "no listener start-up line" sh -c "! grep -q 'starting' inetd.log"
    # A listing is no interrupted transfer (the readiness probes, which
    # close before the greeting, are).
    expect_true "a listing logged as an interrupted transfer" \
      sh -c "! grep -q 'interrupted (code -1)' inetd.log"
    stop_server_e2e
  else
    fail "socat did not start"
    cat socat.err >&2
  fi
else
  echo "# (no socat: the daemon on a super-server not tested)"
fi

# --- An HTTP proxy between the client and a listening daemon ---

cat >daemon.tmpl <<'EOF'
pid file = @DIR@/d.pid
log file = @DIR@/d.log
gid = nogroup
[pub]
  path = @DIR@/pub
EOF

tinyproxy_bin=$(command -v tinyproxy)
if [ -n "$tinyproxy_bin" ]; then
  start_daemon_e2e daemon.tmpl || skip "the daemon did not start"
  # ALLOWED is the one port the proxy lets CONNECT reach.
  proxy() {
    cat >proxy.conf <<EOF
Port $1
Listen $host
Allow $host
ConnectPort $allowed
Timeout 30
MaxClients 10
LogLevel Info
LogFile "$TMP_DIR/proxy.log"
PidFile "$TMP_DIR/proxy.pid"
EOF
    : >proxy.log
    start_bg "$tinyproxy_bin" -d -c "$TMP_DIR/proxy.conf" 2>proxy.err
  }
  allowed=$DAEMON_PORT
  if start_server_e2e proxy; then
    for bin in "$DOVEX" "$DOVEX_EARLIER"; do
      : >proxy.log
      rm -rf dst && DOVEX_PROXY=$host:$SERVER_PORT expect_success \
        "$bin" -a "$host::pub/" dst/ --port "$DAEMON_PORT"
      cmp_trees pub dst
      # The transfer went through the proxy, not around it.
      expect_grep "CONNECT $host:$DAEMON_PORT HTTP/1\\.0" proxy.log
    done
    stop_server_e2e
  else
    fail "tinyproxy did not start"
    cat proxy.err >&2
  fi
  # A proxy that refuses the daemon's port: its answer ends the client.
  allowed=$(free_port)
  [ "$allowed" = "$DAEMON_PORT" ] && allowed=$((DAEMON_PORT + 1))
  if start_server_e2e proxy; then
    rm -rf dst && DOVEX_PROXY=$host:$SERVER_PORT expect_exit 10 \
      "$DOVEX" -a "$host::pub/" dst/ --port "$DAEMON_PORT"
    expect_grep '^bad response from proxy - HTTP/1\.0 403 ' "$TMP_DIR/err"
    expect_true "nothing arrived past a refusing proxy" test ! -e dst/a
    stop_server_e2e
  else
    fail "tinyproxy did not start"
    cat proxy.err >&2
  fi
  stop_daemon_e2e
else
  echo "# (no tinyproxy: DOVEX_PROXY through a real proxy not tested)"
fi

# A proxy setting without a port is refused before anything is sent.
for setting in "$host" "$host:" "$host:0" "$host:65536"; do
  DOVEX_PROXY=$setting expect_exit 10 "$DOVEX" -a "$host::pub/" dst/ --port 1
  expect_grep '^invalid proxy specification$' "$TMP_DIR/err"
done

# --- Syslog: a daemon without "log file" ---

# Only where no logger listens: the machine's own one is never replaced.
log_socket_inode=
remove_log_socket() {
  [ -n "${LOG_PID:-}" ] && kill "$LOG_PID" 2>/dev/null && wait "$LOG_PID" 2>/dev/null
  LOG_PID=
  # Only the socket made here, should something else have taken the name.
  if [ -n "$log_socket_inode" ] && [ -S /dev/log ] &&
     [ "$(stat -c %i /dev/log)" = "$log_socket_inode" ]; then
    rm -f /dev/log
  fi
  log_socket_inode=
}
trap 'remove_log_socket; cleanup_e2e' EXIT

if [ -e /dev/log ] || [ -L /dev/log ]; then
  echo "# (/dev/log exists: logging through syslog not tested)"
elif ! command -v socat >/dev/null; then
  echo "# (no socat: logging through syslog not tested)"
else
  : >syslog.out
  # Without unlink-early, socat fails rather than replace a socket made
  # meanwhile by someone else.
  start_bg socat -u UNIX-RECV:/dev/log OPEN:"$TMP_DIR/syslog.out",append \
    2>syslog.err
  LOG_PID=$BG_PID
  if wait_until 10 test -S /dev/log && kill -0 "$LOG_PID" 2>/dev/null; then
    log_socket_inode=$(stat -c %i /dev/log)
    rm -f d.log
    sed -e '/^log file/d' daemon.tmpl >syslog.tmpl
    start_daemon_e2e syslog.tmpl || skip "the daemon did not start"
    expect_exit 12 "$DOVEX" "$host::" --port "$DAEMON_PORT"
    rm -rf dst && expect_success "$DOVEX" -a "$host::pub/" dst/ --port "$DAEMON_PORT"
    # The listener and the connection's process both log as "dovexd",
    # facility daemon, priority info (<30>).
    wait_until 10 grep -q 'dovex on pub/' syslog.out
    expect_grep '<30>.*dovexd\[[0-9]*\]: dovexd version 2\.4\.2 starting' syslog.out
    expect_grep '<30>.*dovexd\[[0-9]*\]: dovex on pub/ from [^ ]* (127\.0\.0\.1)' syslog.out
    expect_true "no log file written" test ! -e d.log
    stop_daemon_e2e
  else
    fail "the syslog socket was not bound"
    cat syslog.err >&2
  fi
  remove_log_socket
fi

finish
