#!/bin/bash
# Runs clang-tidy-14 with the checks of .clang-tidy over the library's
# sources in the current profile; any finding fails the run.
#
#   tests/tidy.sh BUILD_DIR
#
# BUILD_DIR is a build tree configured with
# -DCMAKE_EXPORT_COMPILE_COMMANDS=ON (it need not be built).  Unit tests
# (*_test.cc), the entry point (main/), the benchmarks and the fuzz targets
# are left out.  The earlier profile compiles the same files again with
# other constants; one profile keeps the run short.
set -eu -o pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
db=$build/compile_commands.json
if [ ! -f "$db" ]; then
  echo "$0: no $db (configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)" >&2
  exit 2
fi
tidy=clang-tidy-14
if ! command -v "$tidy" >/dev/null; then
  echo "$0: $tidy is not installed" >&2
  exit 2
fi
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

work=$(mktemp -d "${TMPDIR:-/tmp}/dovex-tidy.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A database of the library's files as the current profile compiles them.
python3 - "$db" "$src" "$work/compile_commands.json" <<'EOF'
import json, os, shlex, sys

db, src, out = sys.argv[1:]
keep, seen = [], set()
for e in json.load(open(db)):
    f = os.path.realpath(os.path.join(e["directory"], e["file"]))
    rel = os.path.relpath(f, src)
    args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
    if (rel.startswith(("..", "tests/", "bench/", "fuzz/")) or rel.endswith("_test.cc")
            or rel.startswith("main/") or f in seen
            or not any(a.endswith("/profile-current") for a in args)):
        continue
    seen.add(f)
    keep.append(e)
if not keep:
    sys.exit("tidy.sh: no library sources of the current profile in " + db)
json.dump(keep, open(out, "w"), indent=1)
print("tidy.sh: %d files" % len(keep))
EOF

# run-clang-tidy always asks for colour and echoes each command that printed
# anything.  The log keeps the findings only, as plain text, without the
# counts of the warnings the checks suppressed.
uncolour() {
  sed -e 's/\x1b\[[0-9;]*m//g' -e '/^[^ ]*clang-tidy[^ ]* --use-color /d' \
    -e '/^[0-9]* warnings\{0,1\} generated\.$/d'
}
run_tidy() {
  if command -v run-clang-tidy-14 >/dev/null; then
    run-clang-tidy-14 -clang-tidy-binary "$(command -v "$tidy")" -p "$work" \
      -quiet -j "$jobs"
  else
    python3 -c 'import json, sys
for e in json.load(open(sys.argv[1])): print(e["file"])' \
      "$work/compile_commands.json" |
      xargs -P "$jobs" -n 1 "$tidy" -p "$work" --quiet
  fi
}
if ! run_tidy 2>&1 | uncolour; then
  echo "tidy.sh: clang-tidy reported findings (see above)" >&2
  exit 1
fi
echo "tidy.sh: no findings"
