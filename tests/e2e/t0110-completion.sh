#!/bin/bash
# The generated bash completion of both programs: it offers exactly the
# options --help shows (the internal --server and --sender are the only ones
# of the parser left out), and a bash that has sourced it completes option
# names, option values and paths as a user typing TAB would see.
. "$(dirname "$0")/lib.sh"
build_dir=$(dirname "$DOVEX")
: "${DOVEX_COMPLETION_DIR:=$build_dir/completion}"
: "${DOVEX_MAKE_COMPLETION_CURRENT:=$build_dir/make_completion_current}"
: "${DOVEX_MAKE_COMPLETION_EARLIER:=$build_dir/make_completion_earlier}"

# complete_words PROGRAM WORD...: the COMPREPLY, sorted, one word a line, of
# a bash that has sourced PROGRAM's completion and completes the last WORD
# of the command line "PROGRAM WORD...".  The function is the one the script
# registered for PROGRAM with `complete`.
complete_words() {
  local program=$1
  shift
  bash --norc --noprofile -c '
    source "$1" || exit 1
    spec=$(complete -p "$2") || exit 1
    function=${spec#*-F }
    function=${function%% *}
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"
  ' completion "$DOVEX_COMPLETION_DIR/$program" "$program" "$@" |
    grep -v '^$' | LC_ALL=C sort
}

# expect_completion PROGRAM "EXPECTED" WORD...: the completion of the last
# WORD must be EXPECTED, the words separated by "|" ("" for none).
expect_completion() {
  local program=$1 expected=$2
  shift 2
  E2E_COUNT=$((E2E_COUNT + 1))
  local got
  got=$(complete_words "$program" "$program" "$@" | paste -sd '|')
  if [ "$got" != "$expected" ]; then
    fail "completing '$program $*': got '$got', expected '$expected'"
  fi
}

# The long options a help text shows: the first one of each option line.
help_long_options() {
  "$1" --help | sed -n 's/^ \(-., \|-.  \|    \)--\([a-z-]*\).*/--\2/p' |
    LC_ALL=C sort
}

help_short_options() {
  "$1" --help | sed -n 's/^ \(-[a-zA-Z]\)[, ] .*/\1/p' | LC_ALL=C sort
}

printf -- '--sender\n--server\n' >internal.txt
for build in current earlier; do
  if [ "$build" = current ]; then
    bin=$DOVEX program=dovex generator=$DOVEX_MAKE_COMPLETION_CURRENT
  else
    bin=$DOVEX_EARLIER program=dovex-earlier
    generator=$DOVEX_MAKE_COMPLETION_EARLIER
  fi
  [ -f "$DOVEX_COMPLETION_DIR/$program" ] ||
    fail "no completion script $DOVEX_COMPLETION_DIR/$program"

  # Every long option of the help text is offered, and nothing else.
  help_long_options "$bin" >help-long-$build.txt
  complete_words "$program" "$program" -- | sed 's/=$//' | LC_ALL=C sort \
    >offered-long-$build.txt
  cmp_output help-long-$build.txt offered-long-$build.txt

  # Of the options the parser knows, only the internal ones are not offered.
  "$generator" --names | LC_ALL=C sort >parsed-$build.txt
  comm -23 parsed-$build.txt offered-long-$build.txt >left-out-$build.txt
  cmp_output internal.txt left-out-$build.txt

  # The short options: those of the help text, -P among them.
  help_short_options "$bin" >help-short-$build.txt
  complete_words "$program" "$program" - | grep -v '^--' >offered-short-$build.txt
  cmp_output help-short-$build.txt offered-short-$build.txt
done

# A scratch directory to complete in: two directories (one with a blank in
# its name), two files, a file whose name looks like an option, and a
# command on the PATH.
mkdir -p scratch/docs "scratch/data dir" bin
: >scratch/data.txt
: >scratch/notes
: >scratch/-n1
printf '#!/bin/sh\n' >bin/dovexcmdtest
chmod +x bin/dovexcmdtest
export PATH=$TMP_DIR/bin:$PATH
cd scratch || exit 1

# program | expected words | the command line's words after the program.
# With bash's default word breaks "--temp-dir=d" arrives as "--temp-dir",
# "=" and "d"; a word break list without "=" leaves it whole.
while IFS='|' read -r program expected words; do
  [ -n "$program" ] || continue
  eval "set -- $words"
  expect_completion "$program" "${expected//,/|}" "$@"
done <<'CASES'
dovex|--delete,--delete-after,--delete-excluded|--del
dovex|--exclude-from=,--exclude=,--existing|--ex
dovex-earlier|--exclude-from=,--exclude=|--ex
dovex|--backup-dir=|--backup-d
dovex-earlier||--backup-d
dovex|--verbose,--version|--ver
dovex|-T|-T
dovex||--serv
dovex||--sen
dovex|data dir,docs|--temp-dir =
dovex|data dir,docs|--temp-dir = d
dovex|docs|--temp-dir = do
dovex|--temp-dir=data dir/,--temp-dir=docs/|--temp-dir=d
dovex|data dir,docs|-T ''
dovex|data dir,docs|-a -T d
dovex|data dir,docs|-avT d
dovex|dovexcmdtest|-ze dovexcmdt
dovex|data dir,data.txt,docs|-eT d
dovex|data dir,data.txt,docs|-Tv d
dovex|data dir,docs|--temp-dir ''
dovex|data dir,docs|--compare-dest = d
dovex|data dir,docs|--backup-dir ''
dovex-earlier|data dir,docs|--compare-dest ''
dovex|data dir,data.txt|--exclude-from = da
dovex|notes|--password-file n
dovex|--config=notes|--config=n
dovex|data dir,data.txt|--include-from da
dovex|dovexcmdtest|-e dovexcmdt
dovex|dovexcmdtest|--rsh = dovexcmdt
dovex||--exclude = d
dovex||--block-size ''
dovex||-B ''
dovex||--port = ''
dovex||--delete = d
dovex|data dir,data.txt,docs|d
dovex|data dir,data.txt|--delete da
dovex|data dir,data.txt|--exclude = x da
dovex|-n|-n
dovex|-n1|-- -n
dovex|notes|-a -- no
CASES

finish
