#!/bin/bash
# The dovexd.conf(5) page against the program: every parameter of the
# daemon's table (daemon/loadparm.cc) has its entry, in the section of its
# class, with the kind and the default the code gives it; the default
# configuration path (util/options.h), the syslog facility names and the
# socket option names of the code are on the page; mandoc finds nothing to
# warn about, and man renders it at 80 columns with its sections.
. "$(dirname "$0")/lib.sh"

SRC=$(cd "$TESTS_DIR/.." && pwd)
PAGE=$SRC/man/dovexd.conf.5
LOADPARM=$SRC/daemon/loadparm.cc

[ -f "$PAGE" ] || { echo "missing $PAGE" >&2; exit 1; }

# The lines of section $1 of the page source, up to the next .Sh.
page_section() {
  awk -v sh=".Sh $1" '$0 == sh { on = 1; next } on && /^\.Sh / { exit } on' \
    "$PAGE"
}

# The lines of the block that starts at the line matching $1 in file $2
# and ends at the first line "};".
code_block() {
  awk -v start="$1" 'index($0, start) { on = 1; next } on && /^};/ { exit } on' "$2"
}

# The text of the page entry whose .It line is $1, up to the next .It of
# its list (nested lists included: their items are part of the entry).
page_entry() {
  awk -v it="$1" '
    $0 == it { on = 1; depth = 0; next }
    !on { next }
    /^\.Bl / { depth++ }
    /^\.El/ { if (depth == 0) exit; depth-- }
    /^\.It / && depth == 0 { exit }
    { print }' "$PAGE"
}

# --- The parameter table ---
# One row per line: {"label", P_KIND, P_CLASS, &struct::member ...
code_block "parm_table[] = {" "$LOADPARM" >table.txt
sed -n 's/^ *{"\([a-z ]*\)", P_\([A-Z]*\), P_\([A-Z]*\), &\([a-z_]*\)::\([a-z_]*\)[,}].*/\1|\2|\3|\4|\5/p' \
  table.txt >rows.txt
expect_true "no rows read from parm_table in $LOADPARM" test -s rows.txt
# A row in another form would be skipped silently: every row must be read.
expect_true "rows of parm_table not understood: $(grep -c '^ *{"' table.txt) rows, $(wc -l <rows.txt) read" \
  test "$(grep -c '^ *{"' table.txt)" = "$(wc -l <rows.txt)"

page_section "GLOBAL PARAMETERS" >global.txt
page_section "MODULE PARAMETERS" >module.txt

# The default of a member as the page writes it: yes/no for a boolean,
# the number, the string, the facility's name, or "unset" for a string
# without a value.
code_default() {
  local decl init
  decl=$(code_block "struct $1 {" "$LOADPARM" |
    grep -E "^ *(opt_string|bool|int) $2( = .*)?;")
  [ -n "$decl" ] || return 1
  case $decl in
  *" = "*) init=${decl#* = } init=${init%;*} ;;
  *opt_string*) echo unset; return ;;
  *) return 1 ;;
  esac
  case $init in
  true) echo yes ;;
  false) echo no ;;
  LOG_*) init=${init#LOG_}; echo "${init,,}" ;;
  \"*\") init=${init#\"}; echo "${init%\"}" ;;
  *) echo "$init" ;;
  esac
}

# The default an entry's .It line gives: "Pq unset", or "Pq default:"
# followed by one macro and the value.
page_default() {
  local tail=${1##* Pq }
  case $tail in
  unset) echo unset ;;
  "default: "*)
    tail=${tail#default: }
    echo "${tail#* }" ;;
  *) echo "?" ;;
  esac
}

while IFS='|' read -r label kind class struct member; do
  it=$(grep "^\.It Cm $label No = " "$PAGE")
  expect_true "no entry for the parameter \"$label\"" test -n "$it" || continue
  expect_true "more than one entry for \"$label\"" test "$(printf '%s\n' "$it" | wc -l)" = 1
  case $class in
  GLOBAL) in=global.txt ;;
  *) in=module.txt ;;
  esac
  expect_true "\"$label\" is not under the parameters of its class ($class)" \
    grep -qxF "$it" $in
  case $kind in
  BOOL) want_arg=boolean ;;
  INTEGER) want_arg=number ;;
  *) want_arg= ;;
  esac
  if [ -n "$want_arg" ]; then
    expect_true "\"$label\" is a $kind: its entry should say Ar $want_arg" \
      grep -q " No = Ar $want_arg Pq " <<<"$it"
  fi
  want=$(code_default "$struct" "$member")
  expect_true "no default found for $struct::$member in the code" test -n "$want"
  got=$(page_default "$it")
  expect_true "\"$label\": the page gives the default '$got', the code '$want'" \
    test "$got" = "$want"
done <rows.txt

# names_in_entry WHAT PARAMETER: every name on standard input (read from
# the code) appears in the page's entry of PARAMETER.
names_in_entry() {
  local what=$1 parameter=$2 name
  cat >names.txt
  expect_true "no $what names read from the code" test -s names.txt
  page_entry "$(grep "^\.It Cm $parameter No = " "$PAGE")" >entry.txt
  while read -r name; do
    expect_true "the $what \"$name\" is not on the page" \
      grep -qw -- "$name" entry.txt
  done <names.txt
}

# The syslog facility names and the socket option names the code knows.
# (Fed by process substitution: a function at the end of a pipe would run
# in a subshell, and its failures would not count.)
names_in_entry "syslog facility" "syslog facility" < <(
  code_block "syslog_facilities[] = {" "$LOADPARM" |
    grep -o '{"[a-z0-9]*", LOG_' | sed 's/{"\(.*\)", LOG_/\1/')
names_in_entry "socket option" "socket options" < <(
  code_block "socket_options[] = {" "$SRC/daemon/socket.cc" |
    sed -n 's/^ *{"\([A-Z_]*\)", .*option_kind.*/\1/p')

# The configuration file the program reads without --config.
config=$(sed -n 's/.*config_file = "\(.*\)";.*/\1/p' "$SRC/util/options.h")
expect_true "no default configuration path in util/options.h" test -n "$config"
page_section SYNOPSIS >synopsis.txt
expect_true "SYNOPSIS does not name $config" grep -qxF ".Pa $config" synopsis.txt
page_section FILES >files.txt
expect_true "FILES does not name $config" grep -qxF ".It Pa $config" files.txt

# --- Lint and rendering ---
tools_missing() {
  [ "$E2E_FAILED" -eq 0 ] || finish
  skip "$1"
}
command -v mandoc >/dev/null || tools_missing "mandoc is not installed"
command -v man >/dev/null || tools_missing "man is not installed"

run_cmd mandoc -T lint -W warning "$PAGE"
expect_true "mandoc lint exited $status" test "$status" = 0
expect_true "mandoc lint warns: $(head -c 500 "$TMP_DIR/out")" test ! -s "$TMP_DIR/out"

MANWIDTH=80 man -l "$PAGE" >page.txt 2>page.err
man_status=$?
expect_true "man -l exited $man_status" test "$man_status" = 0 -a -s page.txt
expect_true "man -l complains: $(head -c 500 page.err)" test ! -s page.err
expect_true "a rendered line is wider than 80 columns" \
  test "$(LC_ALL=C.UTF-8 wc -L <page.txt)" -le 80
expect_grep '^ *dovexd\.conf .* configuration file of the dovex daemon$' page.txt
for section in NAME SYNOPSIS DESCRIPTION "FILE FORMAT" "GLOBAL PARAMETERS" \
  "MODULE PARAMETERS" AUTHENTICATION "SECURITY NOTES" EXAMPLES FILES \
  "SEE ALSO"; do
  expect_true "the rendered page has no section $section" grep -qx "$section" page.txt
done
# Every entry rendered as an item of its own, "label = value".
while IFS='|' read -r label _; do
  expect_true "\"$label\" is not rendered as an item" \
    grep -q "^     $label = " page.txt
done <rows.txt
expect_grep 'dovex(1)' page.txt

finish
