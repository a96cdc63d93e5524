#!/bin/sh
# Places the library's own sources inside the R package, so that `R CMD build r` makes a
# self-contained tarball. The copies live in r/src/copu2newton_lib/ (ignored by git: src/ and
# include/ at the top of the repository stay the only copy kept) and the object list of
# r/src/Makevars is written from r/tools/Makevars.in, so the package builds with plain make.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
pkg=$(dirname "$here")
root=$(dirname "$pkg")
lib="$pkg/src/copu2newton_lib"

[ -f "$root/include/copu2newton.h" ] || { echo "stage-sources: $root/include/copu2newton.h not found" >&2; exit 1; }

rm -rf "$lib"
mkdir -p "$lib"
# Library sources keep their layout: they include each other as "engine/problem.h" etc.
(cd "$root/src" && find . -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.c' -o -name '*.h' -o -name '*.hpp' -o -name '*.inc' \) -print) |
  sort | while IFS= read -r f; do
    mkdir -p "$lib/$(dirname "$f")"
    cp "$root/src/$f" "$lib/$f"
  done
cp "$root/include/copu2newton.h" "$lib/copu2newton.h"

objects=$(cd "$pkg/src" && find copu2newton_lib -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.c' \) -print |
  LC_ALL=C sort | sed -e 's/\.[a-z]*$/.o/')
[ -n "$objects" ] || { echo "stage-sources: no library sources under $root/src" >&2; exit 1; }

{
  sed -e '/@OBJECTS@/,$d' "$here/Makevars.in"
  printf 'OBJECTS = init.o calls.o'
  for o in $objects; do printf ' \\\n  %s' "$o"; done
  printf '\n'
  sed -e '1,/@OBJECTS@/d' "$here/Makevars.in"
} > "$pkg/src/Makevars"

echo "stage-sources: $(echo "$objects" | wc -l) library sources staged in $lib"
