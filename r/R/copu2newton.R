# The low-level fit: the checks (checks.R), then the records as the routine takes them, the call
# and the result, each a function below.

# Completion codes of the routine with their meanings: the names and one-line meanings are those
# of include/copu2newton.h, each followed here by what the fit returns. The warnings and the print
# method both take their words from this table.
.status_table <- data.frame(
  status = 0:2,
  name = c("COPU2NEWTON_CONVERGED", "COPU2NEWTON_GUARD_IN_RESTART", "COPU2NEWTON_LIMIT_IN_RESTART"),
  message = c(
    "converged",
    "the log-density exceeded 300 at a grid node in the restarted pass from zero; coef is the last accepted iterate of that pass (zeros if none) and the diagnostics are NA",
    "the iteration limit was reached in the restarted pass from zero; coef is the last accepted iterate of that pass"),
  stringsAsFactors = FALSE)

status_message <- function(status) {
  k <- match(status, .status_table$status)
  if (is.na(k)) sprintf("unknown status %d", status) else .status_table$message[k]
}

copu2newton <- function(phig, wreg, phix = NULL, phia = NULL, wa = NULL,
                        phib = NULL, wb = NULL, wr = NULL,
                        cntx = NULL, cnta = NULL, cntb = NULL, cntr = NULL,
                        share = NULL, regof = NULL, pen = NULL, coef = NULL,
                        tol = 1e-7, maxit = 30L, eps = .Machine$double.eps,
                        blas_threads = getOption("copu2newton.blas_threads", 1L)) {
  cd_local_threads()
  call <- match.call()
  p <- check_problem(if (!missing(phig)) phig, if (!missing(wreg)) wreg, phix, phia, wa,
                     phib, wb, wr, cntx, cnta, cntb, cntr, share, regof, pen, coef)
  s <- check_settings(tol, maxit, eps, blas_threads)
  fit_result(call_routine(p, s), p, s, call)
}

# ---- records ------------------------------------------------------------------------------------

# Totals, the total weight W and the regions of the records. Records that count zero times are
# dropped, so that a kind whose counts are all zero is not mistaken for one whose every record
# counts once; the arrays are subset only when a record is dropped.
count_records <- function(p, regof) {
  k <- p$kinds
  weight <- function(kind) if (is.null(kind$cnt)) kind$n else sum(kind$cnt, 0)
  W <- sum(vapply(k, weight, 0))
  if (W == 0)
    fail("no records: the total weight W of point, segment and rectangle records is 0")
  if (W > .int_max) fail("the total weight W of all records exceeds 2^31 - 1")

  n <- vapply(k, function(kind) kind$n, 0)
  if (is.null(regof)) {
    if (p$nreg$n > 1)
      fail("`regof` is required with %.0f regions: the region (1..%.0f) of each of the %.0f records",
           p$nreg$n, p$nreg$n, sum(n))
  } else {
    regof <- need_regions(regof, p$nreg, n)
  }

  keep <- lapply(k, function(kind) if (!is.null(kind$cnt) && kind$n && min(kind$cnt) == 0) kind$cnt > 0)
  if (!all(vapply(keep, is.null, TRUE))) {
    if (!is.null(regof))
      regof <- regof[unlist(Map(function(kind, kp) if (is.null(kp)) rep(TRUE, kind$n) else kp, k, keep))]
    k <- Map(drop_records, k, keep, c("x", "a", "b", "r"))
  }
  for (nm in names(k))
    k[[nm]]$tot <- if (is.null(k[[nm]]$cnt) || !k[[nm]]$n) 0L else as.integer(sum(k[[nm]]$cnt))
  p$kinds <- k
  p$regof <- regof
  p$W <- as.integer(W)
  p
}

# The records of one kind whose `keep` is TRUE (all of them when `keep` is NULL).
drop_records <- function(kind, keep, what) {
  if (is.null(keep)) return(kind)
  n <- sum(keep)
  kind$n <- n
  kind$cnt <- kind$cnt[keep]
  if (n == 0) {
    kind$phi <- NULL; kind$w <- NULL
  } else if (what == "x") {
    kind$phi <- kind$phi[, keep, drop = FALSE]
  } else if (what == "r") {
    kind$w <- kind$w[, , keep, drop = FALSE]
  } else {
    kind$phi <- kind$phi[, , keep, drop = FALSE]
    kind$w <- kind$w[, keep, drop = FALSE]
  }
  kind
}

# ---- the call -----------------------------------------------------------------------------------

# The C entry passes each array's own storage to the routine, so arrays go as they are: a double
# array whatever its dims, converted only when its storage is not double. An absent array is a
# length-0 vector, which the routine does not read.
as_real_array <- function(x) {
  if (is.null(x)) return(double(0))
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}
as_int_array <- function(x) if (is.null(x)) integer(0) else x

# Arguments 1 to 31 of the routine in its order, then the BLAS thread count for the call.
routine_arguments <- function(p, s) {
  k <- p$kinds
  list(coef = as_real_array(p$coef), ncoef = as.integer(p$ncoef$n),
       pen = as_real_array(p$pen), npen = nrow(p$pen),
       phix = as_real_array(k$x$phi), nx = as.integer(k$x$n), totx = k$x$tot,
       cntx = as_int_array(k$x$cnt),
       phig = as_real_array(p$phig), ngrid = as.integer(p$ngrid$n),
       phia = as_real_array(k$a$phi), wa = as_real_array(k$a$w), na = as.integer(k$a$n),
       tota = k$a$tot, cnta = as_int_array(k$a$cnt),
       phib = as_real_array(k$b$phi), wb = as_real_array(k$b$w), nb = as.integer(k$b$n),
       totb = k$b$tot, cntb = as_int_array(k$b$cnt),
       wr = as_real_array(k$r$w), nr = as.integer(k$r$n), totr = k$r$tot,
       cntr = as_int_array(k$r$cnt),
       nreg = as.integer(p$nreg$n), share = as_real_array(p$share),
       wreg = as_real_array(p$wreg), regof = as_int_array(p$regof),
       tol = s$tol, maxit = s$maxit, eps = s$eps, blas_threads = s$blas_threads)
}

call_routine <- function(p, s) {
  a <- routine_arguments(p, s)
  .Call(C_fit, a$coef, a$ncoef, a$pen, a$npen, a$phix, a$nx, a$totx, a$cntx, a$phig, a$ngrid,
        a$phia, a$wa, a$na, a$tota, a$cnta, a$phib, a$wb, a$nb, a$totb, a$cntb,
        a$wr, a$nr, a$totr, a$cntr, a$nreg, a$share, a$wreg, a$regof,
        a$tol, a$maxit, a$eps, a$blas_threads)
}

# The loaded BLAS's thread control (list(blas, threads)); with `n` a positive whole number the
# count is set to n first. For tests and benchmarks.
blas_threads <- function(n = NA_integer_) .Call(C_blas_threads, as.integer(n))

# The BLAS thread count of all the package's work, R-level algebra and fits alike: the option
# copu2newton.blas_threads (default 1); NA where the option says to leave the count alone.
cd_thread_setting <- function() {
  n <- suppressWarnings(as.integer(getOption("copu2newton.blas_threads", 1L))[1])
  if (is.na(n) || n < 1L) NA_integer_ else n
}

# Holds the BLAS at cd_thread_setting() until the calling function returns, then gives the
# session its count back. Every exported function calls it first: a multi-threaded BLAS on the
# package's small products and solves waits for cores it cannot get on a busy machine, and
# makes results depend on the thread count. A nested call finds the count already set and
# leaves the restoring to the outermost one.
cd_local_threads <- function(envir = parent.frame()) {
  old <- .Call(C_blas_swap, cd_thread_setting())
  if (!is.na(old))
    do.call(on.exit, list(call(".Call", C_blas_swap, old), add = TRUE), envir = envir)
  invisible(old)
}

# ---- the result ---------------------------------------------------------------------------------

fit_result <- function(out, p, s, call, warn = TRUE) {
  ncoef <- p$ncoef$n; ngrid <- p$ngrid$n; k <- p$kinds
  status <- out$status
  fitted <- out$coef
  names(fitted) <- rownames(p$phig)
  c1 <- fitted[seq_len(nrow(p$pen))]
  penalty <- 0.5 * sum(c1 * (p$pen %*% c1))

  res <- list(
    coef = fitted,
    status = status,
    message = status_message(status),
    data_term = out$diagnostics[1],
    trace_term = out$diagnostics[2],
    objective = out$diagnostics[1] + penalty,
    pivot = out$pivot,
    factor = out$factor,
    rank = factor_rank(out$factor),
    nrecords = c(point = k$x$n, segment_a = k$a$n, segment_b = k$b$n, rectangle = k$r$n),
    total_weight = p$W,
    ncoef = as.integer(ncoef), ngrid = as.integer(ngrid), nreg = as.integer(p$nreg$n),
    penalized = p$penalized,
    tol = s$tol, maxit = s$maxit,
    blas_threads = out$blas_threads)
  # The fits of a lambda search leave the call out: it holds every record array.
  if (!is.null(call)) res$call <- call
  res$nrecords <- vapply(res$nrecords, as.integer, 0L)
  class(res) <- "copu2newton"
  if (warn && status != 0L)
    warning(sprintf("copu2newton: status %d, %s (maxit = %d, tol = %s)", status, res$message,
                    s$maxit, format(s$tol)), call. = FALSE)
  res
}

# Number of pivots the routine kept in the factor it returns. The routine has no way to return
# the rank, so it is read off the diagonal: the pivoted Cholesky factor's diagonal never
# increases along the kept pivots, and the dropped block is R(1,1) times the identity (see
# include/copu2newton.h); so the kept ones end where the diagonal first goes up again. With no
# such rise all pivots were kept, unless every diagonal entry equals R(1,1) exactly: then a
# dropped block looks just like kept pivots and the rank cannot be read off (NA).
factor_rank <- function(R) {
  n <- nrow(R)
  d <- diag(R)
  if (n == 0L) return(0L)
  if (!all(is.finite(d))) return(NA_integer_)
  if (d[1] <= 0) return(0L)
  if (n == 1L) return(1L)
  up <- which(d[-1L] > d[-n])
  if (length(up)) return(as.integer(up[1]))
  if (all(d == d[1])) return(NA_integer_)
  as.integer(n)
}

print.copu2newton <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("copu2newton fit: status ", x$status, " (", status_message(x$status), ")\n", sep = "")
  n <- x$nrecords
  cat(sprintf("  records: %d point, %d + %d segment (sets A, B), %d rectangle; total weight W = %d\n",
              n[["point"]], n[["segment_a"]], n[["segment_b"]], n[["rectangle"]], x$total_weight))
  cat(sprintf("  %d coefficients, rank %s of the last factor; %d x %d grid, %d region%s\n",
              x$ncoef, if (is.na(x$rank)) "undetermined" else x$rank, x$ngrid, x$ngrid,
              x$nreg, if (x$nreg == 1L) "" else "s"))
  cat("  data term ", format(x$data_term, digits = digits),
      ", trace term ", format(x$trace_term, digits = digits),
      if (x$penalized) paste0(", penalized objective ", format(x$objective, digits = digits)),
      "\n", sep = "")
  invisible(x)
}
