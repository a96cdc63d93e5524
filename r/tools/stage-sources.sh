#!/bin/sh
# Places the library's own sources inside the R package, so that `R CMD build r` makes a
# self-contained tarball. The copies live in r/src/copu2newton_lib/ (ignored by git: src/ and
# include/ at the top of the repository stay the only copy kept) and the object list of
# r/src/Makevars is written from r/tools/Makevars.in, so the package builds with plain make.
# The sources are those of src/sources.txt, the list CMakeLists.txt builds; like the CMake
# build, staging stops when that list and the C and C++ files under src/ differ.
# With --check it only compares them.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
pkg=$(dirname "$here")
root=$(dirname "$pkg")
lib="$pkg/src/copu2newton_lib"
list="$root/src/sources.txt"

[ -f "$root/include/copu2newton.h" ] || { echo "stage-sources: $root/include/copu2newton.h not found" >&2; exit 1; }
[ -f "$list" ] || { echo "stage-sources: $list not found" >&2; exit 1; }

listed=$(grep -v -e '^#' -e '^$' "$list" | LC_ALL=C sort)
found=$(cd "$root/src" && find . -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' \) -print |
  sed -e 's|^\./||' | LC_ALL=C sort)
[ -n "$listed" ] || { echo "stage-sources: $list lists no sources" >&2; exit 1; }
if [ "$listed" != "$found" ]; then
  echo "stage-sources: src/sources.txt does not match the sources under src/" >&2
  tmp=$(mktemp -d)
  echo "$listed" > "$tmp/listed"
  echo "$found" > "$tmp/found"
  echo "  not listed: $(comm -13 "$tmp/listed" "$tmp/found" | tr '\n' ' ')" >&2
  echo "  listed but absent: $(comm -23 "$tmp/listed" "$tmp/found" | tr '\n' ' ')" >&2
  rm -rf "$tmp"
  exit 1
fi
[ "${1:-}" = "--check" ] && exit 0

rm -rf "$lib"
mkdir -p "$lib"
# Library sources keep their layout: they include each other as "engine/problem.h" etc.
{
  echo "$listed"
  (cd "$root/src" && find . -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.inc' \) -print | sed -e 's|^\./||')
} | LC_ALL=C sort | while IFS= read -r f; do
  mkdir -p "$lib/$(dirname "$f")"
  cp "$root/src/$f" "$lib/$f"
done
cp "$root/include/copu2newton.h" "$lib/copu2newton.h"

{
  sed -e '/@OBJECTS@/,$d' "$here/Makevars.in"
  printf 'OBJECTS ='
  for f in $(cd "$pkg/src" && ls *.c | LC_ALL=C sort); do printf ' %s' "$(echo "$f" | sed -e 's/\.c$/.o/')"; done
  for f in $listed; do printf ' \\\n  copu2newton_lib/%s' "$(echo "$f" | sed -e 's/\.[a-z]*$/.o/')"; done
  printf '\n'
  sed -e '1,/@OBJECTS@/d' "$here/Makevars.in"
} > "$pkg/src/Makevars"

echo "stage-sources: $(echo "$listed" | wc -l) library sources staged in $lib"
