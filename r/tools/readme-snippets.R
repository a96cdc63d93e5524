# Runs every R snippet of README.md as a reader would: each ```r block in a new R session, in a
# scratch directory where build/ is the repository's build directory. A block whose first line
# is "# continues the previous snippet" runs after the blocks it continues, in one session.
# Usage: Rscript readme-snippets.R README.md BUILD_DIR   (the package must be on R_LIBS)
args <- commandArgs(TRUE)
readme <- normalizePath(args[1])
build <- normalizePath(args[2], mustWork = FALSE)
lines <- readLines(readme)
open <- grep("^```r\\s*$", lines)
close <- grep("^```\\s*$", lines)
blocks <- lapply(open, function(i) {
  j <- close[close > i][1]
  list(line = i, code = lines[seq.int(i + 1L, j - 1L)])
})
if (!length(blocks)) stop("readme-snippets: no R snippets in ", readme)
runs <- list()
for (b in blocks) {
  if (length(runs) && identical(trimws(b$code[1]), "# continues the previous snippet")) {
    runs[[length(runs)]]$code <- c(runs[[length(runs)]]$code, b$code)
    runs[[length(runs)]]$lines <- c(runs[[length(runs)]]$lines, b$line)
  } else runs[[length(runs) + 1L]] <- list(code = b$code, lines = b$line)
}
rscript <- file.path(R.home("bin"), "Rscript")
failed <- 0L
for (r in runs) {
  dir <- tempfile("readme-")
  dir.create(dir)
  if (dir.exists(build)) file.symlink(build, file.path(dir, "build"))
  script <- file.path(dir, "snippet.R")
  # Errors stop the session; warnings are shown with the output.
  writeLines(c("options(warn = 1)", r$code), script)
  owd <- setwd(dir)
  out <- suppressWarnings(system2(rscript, c("--vanilla", shQuote(script)), stdout = TRUE,
                                  stderr = TRUE, timeout = 600))
  setwd(owd)
  st <- attr(out, "status")
  ok <- is.null(st) || st == 0L
  where <- paste(r$lines, collapse = ", ")
  if (nzchar(Sys.getenv("README_SNIPPETS_VERBOSE"))) cat(out, sep = "\n")
  if (ok) cat(sprintf("readme-snippets: snippet at line %s ran\n", where))
  else {
    failed <- failed + 1L
    cat(sprintf("readme-snippets: snippet at line %s FAILED (status %s):\n", where, st))
    cat(tail(out, 30), sep = "\n")
  }
  unlink(dir, recursive = TRUE)
}
cat(sprintf("readme-snippets: %d of %d snippets ran\n", length(runs) - failed, length(runs)))
quit(status = if (failed) 1L else 0L)
