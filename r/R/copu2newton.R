# The low-level fit: the checks (checks.R), the records as the routine takes them, the call and
# the result, each its own function below.

# Completion codes of the routine with their meanings (include/copu2newton.h states the same
# codes). The warnings and the print method both take their words from this table.
.status_table <- data.frame(
  status = 0:2,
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
  call <- match.call()
  p <- check_problem(if (!missing(phig)) phig, if (!missing(wreg)) wreg, phix, phia, wa,
                     phib, wb, wr, cntx, cnta, cntb, cntr, share, regof, pen, coef)
  s <- check_settings(tol, maxit, eps, blas_threads)
  fit_result(call_routine(p, s), p, s, call)
}

# ---- checks -------------------------------------------------------------------------------------

# The problem as the routine takes it: sizes, records of each kind, regions, penalty, start.
check_problem <- function(phig, wreg, phix = NULL, phia = NULL, wa = NULL, phib = NULL,
                          wb = NULL, wr = NULL, cntx = NULL, cnta = NULL, cntb = NULL,
                          cntr = NULL, share = NULL, regof = NULL, pen = NULL, coef = NULL) {
  p <- check_grid(phig, wreg)
  p$kinds <- check_records(p, phix, phia, wa, phib, wb, wr, cntx, cnta, cntb, cntr)
  p <- count_records(p, regof)
  p <- check_model(p, share, pen, coef)
  check_workspace(p)
  p
}

# The grid and the regions fix ngrid and nreg (from `wreg`) and ncoef (from `phig`).
check_grid <- function(phig, wreg) {
  if (is.null(wreg))
    fail("`wreg` (ngrid x 2 x nreg region weights) is required: at least one normalizing region")
  if (is.null(phig))
    fail("`phig` (ncoef x ngrid^2 basis values at the grid nodes) is required")
  need_numeric(wreg, "wreg")
  d <- dim(wreg)
  if (length(d) < 2L || length(d) > 3L || d[2] != 2L)
    fail("`wreg` must be an array of dims ngrid x 2 x nreg (or an ngrid x 2 matrix for one region); given %s",
         dims_of(wreg))
  if (d[1] < 1L) fail("`wreg` must have at least one grid node per axis (ngrid >= 1); given %s", dims_of(wreg))
  if (length(d) == 3L && d[3] == 0L)
    fail("`wreg` has no region (nreg = 0): at least one normalizing region is needed")
  ngrid <- extent(d[1], "ngrid", "the number of rows of `wreg`")
  nreg <- extent(need_axis_weights(wreg, "wreg", ngrid, "nreg"), "nreg",
                 if (length(d) == 3L) "the third extent of `wreg`" else "one region, `wreg` being a matrix")

  square <- extent(ngrid$n^2, "ngrid^2", sprintf("the square of ngrid = %.0f, the number of rows of `wreg`", ngrid$n))
  if (length(dim(phig)) == 3L)
    need_array(phig, "phig", "ncoef x ngrid x ngrid", list(NULL, ngrid, ngrid))
  else
    need_array(phig, "phig", "ncoef x ngrid^2", list(NULL, square))
  if (nrow(phig) < 1L) fail("`phig` must have at least one row (ncoef >= 1); given %s", dims_of(phig))
  list(phig = phig, wreg = wreg, ngrid = ngrid, nreg = nreg,
       ncoef = extent(nrow(phig), "ncoef", "the number of rows of `phig`"))
}

# The four record kinds, each a list of its arrays, its number of records n and its counts
# (NULL: every record once). A segment kind or rectangles may be given for one record as a
# matrix, the slice phia[, , k] or wr[, , k].
check_records <- function(p, phix, phia, wa, phib, wb, wr, cntx, cnta, cntb, cntr) {
  ngrid <- p$ngrid; ncoef <- p$ncoef
  x <- list(phi = NULL, n = 0)
  if (!is.null(phix)) {
    need_array(phix, "phix", "ncoef x nx", list(ncoef, NULL))
    x <- list(phi = phix, n = ncol(phix))
  }
  x$cnt <- need_counts(cntx, "cntx", extent(x$n, "nx", "the number of columns of `phix`"))

  segment <- function(phi, w, pname, wname, nlabel, cnt, cname) {
    if (is.null(phi) != is.null(w))
      fail("`%s` and `%s` go together: give both or neither", pname, wname)
    if (is.null(phi)) return(list(phi = NULL, w = NULL, n = 0, cnt = need_counts(cnt, cname, extent(0, nlabel, sprintf("given by `%s` = NULL", pname)))))
    one <- length(dim(phi)) == 2L
    if (one) need_array(phi, pname, "ngrid x ncoef (one record)", list(ngrid, ncoef))
    else need_array(phi, pname, sprintf("ngrid x ncoef x %s", nlabel), list(ngrid, ncoef, NULL))
    n <- extent(if (one) 1 else dim(phi)[3], nlabel,
                if (one) sprintf("one record, `%s` being a matrix", pname)
                else sprintf("the third extent of `%s`", pname))
    if (is.null(dim(w)) && n$n == 1) w <- matrix(w, ncol = 1L)
    r <- need_array(w, wname, sprintf("ngrid x %s", nlabel), list(ngrid, n))
    if (r[1] < 0) fail("`%s` has negative weights: every node weight must be nonnegative", wname)
    # With nonnegative weights, a record's weight sum is positive exactly when one weight is.
    empty <- which(!(colSums(w) > 0))
    if (length(empty))
      fail("`%s`: segment record %d has no positive node weight, so its integral is zero", wname, empty[1])
    list(phi = phi, w = w, n = n$n, cnt = need_counts(cnt, cname, n))
  }
  a <- segment(phia, wa, "phia", "wa", "na", cnta, "cnta")
  b <- segment(phib, wb, "phib", "wb", "nb", cntb, "cntb")

  r <- list(w = NULL, n = 0)
  if (!is.null(wr)) r <- list(w = wr, n = need_axis_weights(wr, "wr", ngrid, "nr"))
  r$cnt <- need_counts(cntr, "cntr", extent(r$n, "nr", if (length(dim(wr)) == 2L)
    "one record, `wr` being a matrix" else "the third extent of `wr`"))
  list(x = x, a = a, b = b, r = r)
}

# ---- records ------------------------------------------------------------------------------------

# Totals, the total weight W and the regions of the records. Records that count zero times are
# dropped, so that a kind whose counts are all zero is not mistaken for one whose every record
# counts once; the arrays are subset only when a record is dropped.
count_records <- function(p, regof) {
  k <- p$kinds
  weight <- function(kind) if (is.null(kind$cnt)) kind$n else sum(as.double(kind$cnt))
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

# ---- regions, penalty, start, settings ----------------------------------------------------------

check_model <- function(p, share, pen, coef) {
  nreg <- p$nreg; ncoef <- p$ncoef
  if (is.null(share)) {
    # Each record is normalized over its own region, so region r weighs with its records' share
    # of the total weight.
    if (nreg$n == 1) share <- 1 else {
      m <- unlist(lapply(p$kinds, function(kind) if (kind$tot) kind$cnt else rep(1, kind$n)))
      share <- vapply(seq_len(nreg$n), function(r) sum(m[p$regof == r]) / p$W, 0)
    }
  }
  r <- need_numeric(share, "share")
  if (length(share) != nreg$n)
    fail("`share` must have one weight per region, length nreg = %.0f; given length %d (%s)",
         nreg$n, length(share), extent_note(nreg))
  if (r[1] < 0) fail("`share` must be nonnegative")

  p$penalized <- !is.null(pen)
  # No penalty: an order-1 zero matrix keeps the routine's penalty products well formed.
  if (is.null(pen)) pen <- matrix(0, 1L, 1L) else need_penalty(pen, ncoef)

  if (is.null(coef)) coef <- rep(0, ncoef$n)
  need_numeric(coef, "coef")
  if (length(coef) != ncoef$n)
    fail("`coef` must have length ncoef = %.0f; given length %d (%s)", ncoef$n, length(coef),
         extent_note(ncoef))
  p$share <- share; p$pen <- pen; p$coef <- coef
  p
}

check_settings <- function(tol, maxit, eps, blas_threads) {
  need_scalar(tol, "tol", "one finite number >= 0 (0 never converges)", lower = 0)
  need_scalar(maxit, "maxit", "one whole number of iterations in [1, 2147483647]",
              integer = TRUE, lower = 1, upper = .int_max)
  need_scalar(eps, "eps", "one number in (0, 1), the machine precision",
              lower = 0, upper = 1, lower_open = TRUE, upper_open = TRUE)
  if (is.logical(blas_threads) && length(blas_threads) == 1L && is.na(blas_threads))
    blas_threads <- NA_integer_
  else
    need_scalar(blas_threads, "blas_threads",
                "one whole number >= 0, or NA (0 and NA leave the BLAS's thread count alone)",
                integer = TRUE, lower = 0, upper = .int_max)
  list(tol = as.double(tol), maxit = as.integer(maxit), eps = as.double(eps),
       blas_threads = as.integer(blas_threads))
}

# Workspace length of the routine: see include/copu2newton.h. The C entry allocates it.
workspace_length <- function(p) {
  ncoef <- p$ncoef$n; ngrid <- p$ngrid$n
  2 * ncoef^2 + 5 * ncoef + 2 * ngrid^2 + ngrid * (p$kinds$a$n + p$kinds$b$n) + ncoef * p$nreg$n
}

check_workspace <- function(p) {
  lwork <- workspace_length(p)
  if (lwork > .int_max)
    fail("the workspace would need %.0f elements (2*ncoef^2 + 5*ncoef + 2*ngrid^2 + ngrid*(na + nb) + ncoef*nreg with ncoef = %.0f, ngrid = %.0f, na = %.0f, nb = %.0f, nreg = %.0f), more than 2^31 - 1, the most the routine can index",
         lwork, p$ncoef$n, p$ngrid$n, p$kinds$a$n, p$kinds$b$n, p$nreg$n)
  invisible(lwork)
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

# ---- the result ---------------------------------------------------------------------------------

fit_result <- function(out, p, s, call) {
  ncoef <- p$ncoef$n; ngrid <- p$ngrid$n; k <- p$kinds
  status <- out$status
  work <- out$work
  # Where the factor of the last Hessian sits in the workspace, and what its dropped block holds:
  # see include/copu2newton.h. Only its upper triangle is meaningful.
  at <- 4 * ncoef + ngrid^2 + ngrid * (k$a$n + k$b$n)
  factor <- matrix(work[at + seq_len(ncoef^2)], ncoef, ncoef)
  factor[lower.tri(factor)] <- 0
  fitted <- out$coef
  names(fitted) <- rownames(p$phig)
  data_term <- if (status == 1L) NA_real_ else work[1]
  trace_term <- if (status == 1L) NA_real_ else work[2]
  c1 <- fitted[seq_len(nrow(p$pen))]
  penalty <- 0.5 * sum(c1 * (p$pen %*% c1))

  res <- list(
    coef = fitted,
    status = status,
    message = status_message(status),
    data_term = data_term,
    trace_term = trace_term,
    objective = data_term + penalty,
    pivot = out$pivot,
    factor = factor,
    rank = factor_rank(factor),
    nrecords = c(point = k$x$n, segment_a = k$a$n, segment_b = k$b$n, rectangle = k$r$n),
    total_weight = p$W,
    ncoef = as.integer(ncoef), ngrid = as.integer(ngrid), nreg = as.integer(p$nreg$n),
    penalized = p$penalized,
    tol = s$tol, maxit = s$maxit,
    blas_threads = out$blas_threads,
    call = call)
  res$nrecords <- vapply(res$nrecords, as.integer, 0L)
  class(res) <- "copu2newton"
  if (status != 0L)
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
