#!/bin/bash
# -v names each entry it creates or changes once, before the summary.  The
# receiver's last pass gives the directories back the times that the files
# created inside them moved; it does so without naming them again.
. "$(dirname "$0")/lib.sh"

mkdir -p src/d/e
printf 'a\n' >src/a
printf 'f\n' >src/d/f
printf 'g\n' >src/d/e/g
touch -d @1500000000 src/a src/d/f src/d/e/g
touch -d @1500000001 src/d/e src/d src

# The names of the fixture, as -v prints them.
printf '%s\n' ./ a d/ d/e/ d/e/g d/f | LC_ALL=C sort >expected-names

# Prints the lines of $1 that follow its "total size is" line.
after_summary() {
  sed -n '/^total size is /,$p' "$1" | tail -n +2
}

for bin in "$DOVEX" "$DOVEX_EARLIER"; do
  for mode in local push pull; do
    what="${bin##*/} $mode"
    rm -rf dst
    DOVEX=$bin expect_success dovex_via "$mode" -av src/ dst/ || continue
    cmp_trees src dst
    expect_grep '^total size is ' "$TMP_DIR/out"
    after_summary "$TMP_DIR/out" >trailing
    expect_true "$what: lines after the summary: $(cat trailing)" \
      test ! -s trailing
    # The earlier build's generator names directories on the error stream.
    cat "$TMP_DIR/out" "$TMP_DIR/err" |
      grep -v -e '^building file list' -e '^receiving file list' \
        -e '^created directory' -e '^wrote ' -e '^total size is ' |
      LC_ALL=C sort >names
    cmp_output expected-names names || echo "  in: $what" >&2
  done
done

# --existing (the current build's) makes no directory: at -vv each one is
# said to be left out once, by the first pass.
for mode in local push pull; do
  rm -rf dst && mkdir dst
  expect_success dovex_via "$mode" -rvv --existing src/ dst/ || continue
  cat "$TMP_DIR/out" "$TMP_DIR/err" | grep '^not creating d' | LC_ALL=C sort >said
  printf 'not creating %s\n' d d/e d/e/g d/f >expected-said
  cmp_output expected-said said || echo "  in: --existing, $mode" >&2
done

finish
