# The same pair fits and bootstrap replicates whatever plan runs them: sequential, local
# worker processes, socket workers (the transport to other machines, here started on this
# one). Workers load the package from the library this test process uses.

backend_data <- function() {
  set.seed(31)
  z <- r_clayton(150L, 1.5)
  censor(cbind(A = z[, 1], B = z[, 2], C = runif(150L)))
}

# What a run gives, without the record of where its tasks ran.
backend_result <- function() {
  z <- backend_data()
  p <- suppressWarnings(copdens_pairs(z$x, status = z$status, nbasis = 5L))
  set.seed(99)
  b <- copdens_boot(p$fits[["A:B"]], B = 8L)
  strip <- function(o) o[setdiff(names(o), c("workers", "plan", "call"))]
  list(pairs = strip(p), boot = strip(b), pids = c(p$workers$pid, b$workers$pid),
       threads = c(p$workers$blas_threads, b$workers$blas_threads))
}

with_plan <- function(..., code) {
  old <- future::plan(...)
  on.exit(future::plan(old))
  code
}

test_that("sequential, multisession and cluster plans give identical results", {
  libs <- .libPaths()
  here <- find.package("copu2newton")
  seq_run <- with_plan(future::sequential, code = backend_result())
  expect_true(all(seq_run$pids == Sys.getpid()))
  runs <- list(
    multisession = function() with_plan(future::multisession, workers = 2L,
                                        rscript = copdens_rscript(), rscript_libs = libs,
                                        code = list(backend_result(), future::value(
                                          future::future(find.package("copu2newton"))))),
    cluster = function() with_plan(future::cluster, workers = c("localhost", "localhost"),
                                   rscript = copdens_rscript(), rscript_libs = libs,
                                   code = list(backend_result(), future::value(
                                     future::future(find.package("copu2newton"))))))
  for (name in names(runs)) {
    r <- runs[[name]]()
    expect_identical(r[[2]], here, label = paste(name, "worker's package"))
    expect_identical(r[[1]]$pairs, seq_run$pairs, label = paste(name, "pairs"))
    expect_identical(r[[1]]$boot, seq_run$boot, label = paste(name, "bootstrap"))
    expect_false(any(r[[1]]$pids == Sys.getpid()), label = paste(name, "ran elsewhere"))
    expect_true(all(r[[1]]$threads == "1"), label = paste(name, "one BLAS thread"))
  }
})

test_that("with no plan set, the fits run in the calling session", {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "suppressPackageStartupMessages(library(copu2newton))",
    "set.seed(1); x <- matrix(runif(120), 40)",
    "p <- suppressWarnings(copdens_pairs(x, nbasis = 4L))",
    "cat('pids', all(p$workers$pid == Sys.getpid()), 'plan', p$plan, '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                 stdout = TRUE, stderr = TRUE, timeout = 120)
  expect_match(paste(out, collapse = "\n"), "pids TRUE plan sequential, 1 worker")
})

test_that("workers fit with one BLAS thread however they were started; others are named", {
  skip_if_not(grepl("openblas", extSoftVersion()[["BLAS"]], ignore.case = TRUE),
              "the BLAS is not OpenBLAS")
  vars <- c("OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS")
  old <- Sys.getenv(vars, unset = NA)
  on.exit({
    for (v in vars) if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v]))
  })
  Sys.unsetenv(vars)
  z <- backend_data()
  # Started without the variables, the workers' fits still run on one thread: the package sets
  # the count per fit.
  with_plan(future::multisession, workers = 2L, rscript_libs = .libPaths(), code = {
    expect_no_warning(p <- copdens_pairs(z$x[, 1:2], nbasis = 4L))
    expect_identical(unique(p$workers$blas_threads), "1")
  })
  # Workers told to leave the count alone, and started without the variables, are named.
  with_plan(future::multisession, workers = 2L, rscript_libs = .libPaths(),
            rscript_startup = quote(options(copu2newton.blas_threads = 0L)), code = {
    expect_warning(p <- copdens_pairs(z$x[, 1:2], nbasis = 4L),
                   "1 worker process\\(es\\) ran without the BLAS fixed to one thread")
    # They report the count their BLAS runs at, the machine's default here.
    expect_false(any(p$workers$blas_threads %in% c("1", "")))
  })
})
