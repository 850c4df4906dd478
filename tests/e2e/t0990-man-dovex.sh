#!/bin/bash
# The dovex(1) page: mandoc finds nothing to warn about, man renders it with
# its main sections, and it keeps up with the programs: every option of
# either build's --help has an entry (marked where dovex-earlier lacks it),
# every exit code of util/exit.h is listed under EXIT STATUS and every
# environment variable the sources read under ENVIRONMENT.
# DOVEX_MAN_PAGE names another page to check (default man/dovex.1).
. "$(dirname "$0")/lib.sh"

source_dir=$(cd "$TESTS_DIR/.." && pwd)
page=${DOVEX_MAN_PAGE:-$source_dir/man/dovex.1}
earlier_mark='Absent from dovex-earlier.'

for tool in mandoc man; do
  command -v "$tool" >/dev/null || { fail "$tool is not installed"; finish; }
done
[ -r "$page" ] || { fail "no page $page"; finish; }

# --- The page itself ---

expect_success mandoc -T lint -W warning "$page"
cmp_output /dev/null "$TMP_DIR/out"
cmp_output /dev/null "$TMP_DIR/err"

# man renders through its own formatter: its complaints would show up on
# the error stream.
unset MAN_KEEP_FORMATTING
expect_success env MANWIDTH=80 man -l "$page"
cp "$TMP_DIR/out" render.txt
cmp_output /dev/null "$TMP_DIR/err"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS 'EXIT STATUS' ENVIRONMENT \
  EXAMPLES 'SEE ALSO' BUGS; do
  expect_grep "^$section\$" render.txt
done

# The same render without hyphenation or justification, so that every word
# stays whole on its line, for the checks below.
MANWIDTH=80 man --nh --nj -l "$page" >plain.txt 2>/dev/null

# Lines of section $1 of a render $2 (up to the next section heading).
section() {
  awk -v name="$1" '$0 == name { on = 1; next } on && /^[^ ]/ { exit } on' "$2"
}
section OPTIONS plain.txt >options.txt
section 'EXIT STATUS' plain.txt >exit-status.txt
section ENVIRONMENT plain.txt >environment.txt

# The text of the list entry whose tag line matches the extended regular
# expression $1 in $2, tag included, on one line; empty when none matches.
entry_text() {
  awk -v tag="$1" '
    on && (/^     [^ ]/ || /^ ? ? ?[^ ]/) { exit }
    !on && $0 ~ tag { on = 1 }
    on { printf "%s ", $0 }' "$2" | tr -s ' '
}

# --- Options: both builds' --help against the OPTIONS entries ---

# Long options and short letters a --help text lists, one a line.
long_options() { grep -oE '^ +(-[A-Za-z],? +)?--[a-z][a-z-]*' | grep -oE -- '--[a-z][a-z-]*$'; }
short_options() { grep -oE '^ -[A-Za-z]' | tr -d ' '; }

"$DOVEX" --help >help-current.txt
"$DOVEX_EARLIER" --help >help-earlier.txt
for build in current earlier; do
  long_options <help-$build.txt | sort -u >long-$build.txt
  short_options <help-$build.txt | sort -u >short-$build.txt
  # A help text whose lines no longer parse must not pass as "nothing to
  # document".
  expect_grep '^--help$' long-$build.txt
  expect_grep '^-h$' short-$build.txt
done
sort -u long-current.txt long-earlier.txt >long-all.txt
sort -u short-current.txt short-earlier.txt >short-all.txt
comm -23 long-current.txt long-earlier.txt >current-only.txt

while read -r option; do
  text=$(entry_text "^     (-[A-Za-z], )?$option(=| |\$)" options.txt)
  if [ -z "$text" ]; then
    fail "no OPTIONS entry for $option"
    continue
  fi
  E2E_COUNT=$((E2E_COUNT + 1))
  marked=no
  case "$text" in *"$earlier_mark"*) marked=yes ;; esac
  absent=no
  grep -qx -e "$option" current-only.txt && absent=yes
  if [ "$marked" != "$absent" ]; then
    fail "$option: absent from dovex-earlier: $absent, marked so: $marked"
  fi
done <long-all.txt

while read -r letter; do
  E2E_COUNT=$((E2E_COUNT + 1))
  grep -qE -e "^     $letter(,| |\$)" options.txt ||
    fail "no OPTIONS entry for $letter"
done <short-all.txt

# --- Exit codes: util/exit.h's enum against EXIT STATUS ---

sed -n '/^enum exit_code/,/^};/p' "$source_dir/util/exit.h" |
  grep -oE '= *[0-9]+' | grep -oE '[0-9]+' >codes.txt
expect_grep '^0$' codes.txt
# A daemon client whose start fails returns -1 from main, outside the enum.
echo 255 >>codes.txt
grep -oE '^     [0-9]+( |$)' exit-status.txt | tr -d ' ' >documented-codes.txt
while read -r code; do
  E2E_COUNT=$((E2E_COUNT + 1))
  grep -qx -e "$code" documented-codes.txt ||
    fail "exit code $code is not under EXIT STATUS"
done <codes.txt
# And nothing under EXIT STATUS that the program no longer has.
while read -r code; do
  E2E_COUNT=$((E2E_COUNT + 1))
  grep -qx -e "$code" codes.txt ||
    fail "EXIT STATUS lists $code, which util/exit.h does not have"
done <documented-codes.txt

# --- Environment: every getenv of the program's sources ---

for dir in main roles daemon delta filelist io checksum util; do
  find "$source_dir/$dir" -name '*.cc' ! -name '*_test.cc' -print0
done | xargs -0 grep -ohE 'getenv\("[A-Za-z_][A-Za-z0-9_]*"\)' |
  grep -oE '"[^"]+"' | tr -d '"' | sort -u >variables.txt
expect_grep '^DOVEX_RSH$' variables.txt
while read -r variable; do
  E2E_COUNT=$((E2E_COUNT + 1))
  grep -qE -e "^     ([A-Z_]+, )*$variable(,| |\$)" environment.txt ||
    fail "environment variable $variable is not under ENVIRONMENT"
done <variables.txt

finish
