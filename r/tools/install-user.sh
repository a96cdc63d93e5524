#!/bin/sh
# Installs the built package where a new R session looks for it: the first writable entry of
# .libPaths(), or, when none is writable, the user library R_LIBS_USER, created as
# install.packages() would create it. RLIB=dir names the library instead.
# Usage: install-user.sh TARBALL
set -eu

tarball=$1
lib=${RLIB:-}
if [ -z "$lib" ]; then
  lib=$(Rscript -e '
    ok <- .libPaths()[file.access(.libPaths(), 2L) == 0L]
    user <- strsplit(Sys.getenv("R_LIBS_USER"), .Platform$path.sep)[[1]]
    cat(if (length(ok)) ok[1] else if (length(user) && nzchar(user[1])) path.expand(user[1]) else "")')
fi
if [ -z "$lib" ]; then
  echo "install: no writable R library and R_LIBS_USER is empty; run make install RLIB=<dir>" >&2
  exit 1
fi
mkdir -p "$lib"
log=$(mktemp "${TMPDIR:-/tmp}/copu2newton-install.XXXXXX")
trap 'rm -f "$log"' EXIT INT TERM
R CMD INSTALL -l "$lib" "$tarball" > "$log" 2>&1 ||
  { cat "$log"; echo "install: R CMD INSTALL failed" >&2; exit 1; }
echo "install: copu2newton installed in $lib"
# A library outside .libPaths() (RLIB, or a user library R did not see before it existed)
# needs R_LIBS in the sessions that load it.
seen=$(Rscript -e 'cat(normalizePath(commandArgs(TRUE)[1]) %in% normalizePath(.libPaths()))' "$lib")
if [ "$seen" = TRUE ]; then
  echo "install: library(copu2newton) works in any new R session and future workers"
else
  echo "install: $lib is not on R's library path; set R_LIBS=$lib for sessions that load it"
fi
