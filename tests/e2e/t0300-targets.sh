#!/bin/bash
# Usage errors of the target forms and argument counts, and where a single
# file lands for each form of destination.
. "$(dirname "$0")/lib.sh"

mkdir -p src
expect_exit 1 "$DOVEX"
expect_grep "^Usage: dovex \[OPTION\]... SRC \[SRC\]... \[USER@\]HOST:DEST\$" "$TMP_DIR/err"
# said_before_usage BUILD LINE: the error stream holds LINE and then the
# usage text of BUILD (current or earlier), nothing else.
said_before_usage() {
  { printf '%s\n' "$2" && expected_help "$1"; } >expected-err
  cmp_output expected-err "$TMP_DIR/err"
}
# A wrong number of arguments, and where the ends are: one line says what
# was wrong, the usage text follows.  A pull takes one remote source and at
# most one destination.  Only one end may be remote; nothing is made
# locally for the other.
for build in current earlier; do
  if [ "$build" = current ]; then bin=$DOVEX; else bin=$DOVEX_EARLIER; fi
  while IFS='|' read -r args said; do
    # shellcheck disable=SC2086
    expect_exit 1 "$bin" $args && said_before_usage "$build" "$said"
  done <<'TABLE'
|No source or destination given.
-v|No source or destination given.
-av --delete|No source or destination given.
src|No destination given.
-e /bin/false host:src a b|A remote source takes at most one local destination.
-a -e /bin/false host:/src/ otherhost:dst|The source and destination cannot both be remote.
-a -e /bin/false host::mod/ otherhost:dst|The source and destination cannot both be remote.
-a -e /bin/false dovex://host/mod/ otherhost::mod/dst|The source and destination cannot both be remote.
-a -e /bin/false host:src otherhost::dst|The source and destination cannot both be remote.
TABLE
done
made=$(ls -d otherhost* 2>/dev/null)
[ -z "$made" ] || fail "a remote destination was made locally: $made"
# A machine name must not be taken for an option of the remote shell.
expect_exit 1 "$DOVEX" -e /bin/false -- -oProxyCommand=x:src dst
expect_grep "must not begin with -" "$TMP_DIR/err"
expect_exit 1 "$DOVEX" -- src -x:dst
# Daemon URL ports.
expect_exit 1 "$DOVEX" dovex://host:0/mod dst
# 4294967377 is 2^32 + 81: refused like 70000, not taken for port 81.
for port in 70000 4294967377; do
  expect_exit 1 "$DOVEX" dovex://host:$port/mod dst
  expect_grep "^invalid port in dovex://host:$port/mod: must be between 1 and 65535\$" "$TMP_DIR/err"
done
# A command line too long for the remote command vector.
long_cmd=$(printf 'w%.0s ' $(seq 1 120))
expect_exit 1 "$DOVEX" -e "$long_cmd" host:src dst
expect_grep "remote command line is too long" "$TMP_DIR/err"

# A single file to each form of destination, for both builds, locally,
# through the stand-in remote shell and (as root) through a daemon.  A name
# ending in "/" names a directory: a missing one is created and the file
# received into it, an existing file is refused; without the "/" a missing
# name is the file's own.
umask 022
printf 'single\n' >one
# dest_cases ROOT PREFIX REFUSED RUN...: for each destination DEST of the
# table, makes ROOT/dst afresh, runs `RUN... PREFIXdst/DEST` and checks the
# exit code (REFUSED where the table says "refused"), where the file went
# (below ROOT/dst) and what was said.
dest_cases() {
  local root=$1 prefix=$2 refused=$3 dest code lands
  shift 3
  while read -r dest code lands; do
    [ "$code" = refused ] && code=$refused
    rm -rf "$root/dst" && mkdir -p "$root/dst/dir" &&
      printf 'old\n' >"$root/dst/file"
    expect_exit "$code" "$@" "${prefix}dst/$dest" || continue
    # A server of the earlier build says it all on its standard error.
    cat "$TMP_DIR/out" "$TMP_DIR/err" >"$TMP_DIR/said"
    case $dest in
    new/)
      expect_grep '^created directory dst/new/$' "$TMP_DIR/said"
      expect_true "$* $dest: made with mode $(stat -c %a "$root/dst/new")" \
        test "$(stat -c %a "$root/dst/new")" = 755
      ;;
    file/)
      expect_grep '^destination dst/file/ is not a directory$' "$TMP_DIR/said"
      expect_true "$* $dest: the refused destination changed" \
        test "$(cat "$root/dst/file")" = old
      ;;
    esac
    if [ "$lands" != - ]; then
      expect_true "$* $dest: no file at $lands" test -f "$root/dst/$lands" &&
        expect_true "$* $dest: $lands differs" cmp -s one "$root/dst/$lands"
    fi
  done <<'TABLE'
new/ 0 new/one
dir/ 0 dir/one
dir 0 dir/one
name 0 name
file/ refused -
TABLE
}
for bin in "$DOVEX" "$DOVEX_EARLIER"; do
  for mode in local push pull; do
    echo "# single file, ${bin##*/}, $mode"
    DOVEX=$bin dest_cases . "" 3 dovex_via "$mode" -av one
  done
done
if [ "$(id -u)" = 0 ]; then
  mkdir -p module && cp one module/
  cat >daemon.tmpl <<'CONF'
pid file = @DIR@/d.pid
log file = @DIR@/d.log
[m]
  path = @DIR@/module
  read only = no
  use chroot = no
  uid = root
  gid = root
CONF
  if start_daemon_e2e daemon.tmpl; then
    for bin in "$DOVEX" "$DOVEX_EARLIER"; do
      echo "# single file, ${bin##*/}, daemon pull"
      dest_cases . "" 3 "$bin" -av --port "$DAEMON_PORT" 127.0.0.1::m/one
    done
    # The daemon receives and names the destination; its client sees the
    # connection end (12).
    echo "# single file, daemon push"
    dest_cases module 127.0.0.1::m/ 12 "$DOVEX" -av --port "$DAEMON_PORT" one
    stop_daemon_e2e
  else
    fail "the daemon did not start"
  fi
fi

finish
