#!/bin/sh
# Tests the built R package the way a user gets it: installs the tarball into a temporary
# library, runs the testthat suite against the installed package, then runs R CMD check on the
# tarball, and runs the README's R snippets. Usage: test-package.sh TARBALL [BUILD]
set -eu

tarball=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
here=$(cd "$(dirname "$0")" && pwd)
pkg=$(dirname "$here")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/copu2newton-r.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM

mkdir "$tmp/lib" "$tmp/check"
echo "test-r: installing $(basename "$tarball") into a temporary library"
R CMD INSTALL -l "$tmp/lib" "$tarball" > "$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log"; echo "test-r: R CMD INSTALL failed" >&2; exit 1; }

echo "test-r: R CMD check --no-manual"
# The check looks up the configured package repositories for dependency cycles; an empty local
# repository keeps it off the network.
mkdir -p "$tmp/repo/src/contrib"
: > "$tmp/repo/src/contrib/PACKAGES"
echo "options(repos = c(local = 'file://$tmp/repo'))" > "$tmp/Rprofile"
(cd "$tmp/check" && R_PROFILE_USER="$tmp/Rprofile" R_LIBS="$tmp/lib" \
  R CMD check --no-manual "$tarball") > "$tmp/check.log" 2>&1 || true
sed -n '/^Status:/p' "$tmp/check.log" > "$tmp/check-status"
grep -E -A 3 '(NOTE|WARNING|ERROR|Warning)' "$tmp/check.log" || true
if ! grep -q '^Status:' "$tmp/check.log" || grep -Eq 'ERROR|WARNING' "$tmp/check-status"; then
  cat "$tmp/check.log"
  for f in "$tmp"/check/*.Rcheck/00install.out "$tmp"/check/*.Rcheck/tests/*.Rout.fail; do
    [ -f "$f" ] && { echo "---- $f"; tail -n 60 "$f"; }
  done
  echo "test-r: R CMD check reported errors or warnings" >&2
  exit 1
fi
echo "test-r: R CMD check $(cat "$tmp/check-status")"

# make install's script: into the user library (made here, so that it leads .libPaths()), where
# a new session and a multisession worker find the package without R_LIBS.
echo "test-r: make install into a user library"
mkdir "$tmp/user"
R_LIBS_USER="$tmp/user" sh "$here/install-user.sh" "$tarball"
found=$(R_LIBS_USER="$tmp/user" Rscript --vanilla -e '
  suppressPackageStartupMessages(library(copu2newton))
  future::plan(future::multisession, workers = 1)
  where <- function() normalizePath(dirname(find.package("copu2newton")))
  user <- normalizePath(Sys.getenv("R_LIBS_USER"))
  cat(where() == user, future::value(future::future(where())) == user)')
[ "$found" = "TRUE TRUE" ] ||
  { echo "test-r: a new session and a worker did not both find the package in $tmp/user" >&2; exit 1; }

# Every R snippet of README.md, against the installed package; build/ of the snippets is BUILD.
echo "test-r: the README's R snippets"
R_LIBS="$tmp/lib" Rscript --vanilla "$here/readme-snippets.R" "$(dirname "$pkg")/README.md" \
  "${2:-$(dirname "$pkg")/build}"

echo "test-r: testthat against the installed package"
R_LIBS="$tmp/lib" Rscript --vanilla -e '
  suppressPackageStartupMessages(library(testthat))
  res <- as.data.frame(test_dir(commandArgs(TRUE)[1], package = "copu2newton",
                                load_package = "installed", reporter = "summary",
                                stop_on_failure = FALSE))
  failed <- sum(res$failed) + sum(res$error)
  cat(sprintf("testthat: %d passed, %d failed, %d skipped\n",
              sum(res$passed), failed, sum(res$skipped)))
  quit(status = if (failed > 0) 1 else 0)' "$pkg/tests/testthat"
