#!/bin/sh
# One fit with every record kind and two regions, through the installed R package, under
# valgrind memcheck: an invalid read or write, or a decision on an uninitialized value, anywhere
# in the call fails the run. Usage: valgrind-fit.sh TARBALL
set -eu

tarball=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
here=$(cd "$(dirname "$0")" && pwd)
pkg=$(dirname "$here")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/copu2newton-valgrind.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM

mkdir "$tmp/lib"
R CMD INSTALL -l "$tmp/lib" "$tarball" > "$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log"; echo "valgrind-fit: R CMD INSTALL failed" >&2; exit 1; }

cat > "$tmp/fit.R" <<EOF
suppressPackageStartupMessages(library(copu2newton))
source("$pkg/tests/testthat/helper-reference.R")
set.seed(7)
fit <- do.call(copu2newton, problem_all_kinds(ngrid = 5))
stopifnot(fit\$status == 0L)
cat("valgrind-fit: status", fit\$status, "rank", fit\$rank, "data term", fit\$data_term, "\n")
EOF

echo "valgrind-fit: one fit under valgrind memcheck"
OPENBLAS_NUM_THREADS=1 R_LIBS="$tmp/lib" \
  R -d "valgrind --error-exitcode=1 --track-origins=yes -q" --vanilla --slave -f "$tmp/fit.R"
echo "valgrind-fit: no error reported"
