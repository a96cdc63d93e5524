#!/bin/sh
# Installs the built package into BUILD/rlib and runs the diabetic-retinopathy demo there.
# Usage: run-demo.sh TARBALL BUILD
set -eu

tarball=$1
lib=$2/rlib
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$lib"
R CMD INSTALL -l "$lib" "$tarball" > "$2/rlib-install.log" 2>&1 ||
  { cat "$2/rlib-install.log"; echo "demo: R CMD INSTALL failed" >&2; exit 1; }
R_LIBS="$lib" Rscript --vanilla "$(dirname "$here")/demo/diabetic.R"
echo "demo: the package used here is installed in $lib (R_LIBS=$lib); run make install to put it in your R library, where library(copu2newton) finds it"
