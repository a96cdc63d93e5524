# A child R process for calls that could end the session: `code` (lines of R) runs under
# Rscript --vanilla with `args` on its command line; `input`, when given, is saved first
# (saveRDS for an object, writeLines for a character vector) and its file is the first
# argument. A hang shows as the timeout's exit status 124.
run_child <- function(code, input = NULL, args = character(0), timeout = 300) {
  script <- tempfile(fileext = ".R")
  files <- script
  on.exit(unlink(files))
  writeLines(code, script)
  if (!is.null(input)) {
    file <- tempfile(fileext = if (is.character(input)) ".txt" else ".rds")
    files <- c(files, file)
    if (is.character(input)) writeLines(input, file) else saveRDS(input, file)
    args <- c(file, args)
  }
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                  c("--vanilla", shQuote(script), shQuote(args)),
                                  stdout = TRUE, stderr = TRUE, timeout = timeout))
  status <- attr(out, "status")
  list(status = if (is.null(status)) 0L else as.integer(status),
       output = paste(out, collapse = "\n"), lines = out)
}
