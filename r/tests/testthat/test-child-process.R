# A fault in the compiled routine ends the whole R session, not just the call. So every malformed
# input of the error table in test-errors.R, and a set of extreme but valid inputs, is fitted
# here in a child R process: the child must end normally, having caught an R error (malformed
# input) or returned a fit with a status (extreme input).

# The child fits the problem saved in the file it is given and says how the call ended. With
# "entry" as second argument the file holds the arguments of the package's C entry, which the
# child calls directly, past the R checks.
child_code <- c(
  "suppressPackageStartupMessages(library(copu2newton))",
  "p <- readRDS(commandArgs(TRUE)[1])",
  "fit <- function(p) if (identical(commandArgs(TRUE)[2], 'entry'))",
  "  do.call(.Call, c(list(copu2newton:::C_fit), unname(p))) else do.call(copu2newton, p)",
  "r <- tryCatch(suppressWarnings(fit(p)), error = function(e) e)",
  "if (inherits(r, 'error')) cat('child: error:', conditionMessage(r), '\\n') else",
  "  cat('child: status', r$status, '\\n')"
)

run_in_child <- function(problem, mode = "fit")
  run_child(child_code, input = problem, args = mode, timeout = 120)

# The error table of test-errors.R and its base problem, taken from that file without running
# its tests, so that both files always cover the same malformed inputs.
malformed_inputs <- function() {
  env <- new.env(parent = environment())
  for (e in parse(test_path("test-errors.R"), keep.source = FALSE)) {
    if (is.call(e) && identical(e[[1]], as.name("<-")) &&
        as.character(e[[2]]) %in% c("small_problem", "bad_input")) {
      eval(e, env)
    }
  }
  if (!exists("bad_input", env, inherits = FALSE) || !exists("small_problem", env, inherits = FALSE))
    stop("test-errors.R no longer defines `bad_input` and `small_problem`")
  list(base = env$small_problem(), cases = env$bad_input)
}

test_that("the unmodified problem fits in a child process", {
  r <- run_in_child(malformed_inputs()$base)
  expect_identical(r$status, 0L, info = r$output)
  expect_match(r$output, "child: status 0", fixed = TRUE)
})

test_that("each malformed input is an R error and the child R process survives it", {
  m <- malformed_inputs()
  expect_gt(length(m$cases), 0L)
  for (case in m$cases) {
    r <- run_in_child(case[[2]](m$base))
    expect_identical(r$status, 0L, info = paste(case[[1]], r$output, sep = ": "))
    expect_match(r$output, "child: error:", fixed = TRUE, info = case[[1]])
  }
})

# Finite values at the ends of the double range, which the checks let through to the routine.
extreme_input <- list(
  list("start far out", function(p) { p$coef <- rep(1e300, nrow(p$phig)); p }),
  list("start past the guard", function(p) { p$coef <- rep(800, nrow(p$phig)); p }),
  list("huge basis values", function(p) {
    for (n in c("phig", "phix", "phia", "phib")) p[[n]] <- p[[n]] * 1e150
    p
  }),
  list("tiny weights", function(p) {
    for (n in c("wa", "wb", "wr", "wreg")) p[[n]] <- p[[n]] * 1e-300
    p
  }),
  list("subnormal region weights", function(p) { p$wreg <- p$wreg * 1e-310; p }),
  list("huge weights", function(p) {
    for (n in c("wa", "wb", "wr", "wreg")) p[[n]] <- p[[n]] * 1e300
    p
  }),
  list("huge penalty", function(p) { p$pen <- p$pen * 1e300; p }),
  list("huge shares", function(p) { p$share <- c(1e300, 1e300); p }),
  list("tol = 0", function(p) { p$tol <- 0; p }),
  list("tol huge", function(p) { p$tol <- 1e300; p }),
  list("eps at the smallest double", function(p) { p$eps <- 5e-324; p }),
  list("eps just below 1", function(p) { p$eps <- 1 - 2^-53; p }),
  list("maxit at its largest", function(p) { p$maxit <- .Machine$integer.max; p }),
  list("counts near the limit", function(p) { p$cntx[1] <- 2^30; p })
)

test_that("extreme values come back as a fit or an R error, and the child survives", {
  base <- malformed_inputs()$base
  for (case in extreme_input) {
    r <- run_in_child(case[[2]](base))
    expect_identical(r$status, 0L, info = paste(case[[1]], r$output, sep = ": "))
    expect_match(r$output, "child: (status [012]|error:)", info = paste(case[[1]], r$output))
  }
})

# Arguments of the C entry for a problem, as the R code passes them after its checks.
entry_arguments <- function(problem) {
  p <- do.call(copu2newton:::check_problem, problem)
  s <- copu2newton:::check_settings(1e-7, 30L, .Machine$double.eps, 1L)
  copu2newton:::routine_arguments(p, s)
}

# Calls that bypass the R checks: the entry itself refuses each, with an R error.
entry_misuse <- list(
  list("phia one element short", function(a) { a$phia <- a$phia[-1]; a }),
  list("wr one element long", function(a) { a$wr <- c(a$wr, 1); a }),
  list("phig stored as integers", function(a) { storage.mode(a$phig) <- "integer"; a }),
  list("ncoef above the arrays", function(a) { a$ncoef <- a$ncoef + 1L; a }),
  list("ngrid of zero", function(a) { a$ngrid <- 0L; a }),
  list("negative record count", function(a) { a$nx <- -1L; a }),
  list("nreg of zero", function(a) { a$nreg <- 0L; a }),
  list("npen above ncoef", function(a) { a$npen <- a$ncoef + 1L; a$pen <- diag(as.double(a$npen)); a }),
  list("regof beyond nreg", function(a) { a$regof[3] <- a$nreg + 1L; a }),
  list("regof absent with two regions", function(a) { a$regof <- integer(0); a }),
  list("counts absent with a total", function(a) { a$cnta <- integer(0); a }),
  list("counts as doubles", function(a) { a$cntb <- as.double(a$cntb); a }),
  list("workspace past 32 bits", function(a) { a$ngrid <- 40000L; a }),
  list("tol as an integer", function(a) { a$tol <- 1L; a }),
  list("maxit of NA", function(a) { a$maxit <- NA_integer_; a }),
  list("coef as NULL", function(a) { a["coef"] <- list(NULL); a }),
  list("blas_threads of two values", function(a) { a$blas_threads <- 1:2; a })
)

test_that("the C entry refuses arguments the routine cannot take, and the child survives", {
  args <- entry_arguments(malformed_inputs()$base)
  r <- run_in_child(args, "entry")
  expect_identical(r$status, 0L, info = r$output)
  expect_match(r$output, "child: status 0", fixed = TRUE)
  for (case in entry_misuse) {
    r <- run_in_child(case[[2]](args), "entry")
    expect_identical(r$status, 0L, info = paste(case[[1]], r$output, sep = ": "))
    expect_match(r$output, "child: error: copu2newton fit entry:", fixed = TRUE,
                 info = paste(case[[1]], r$output, sep = ": "))
  }
})
