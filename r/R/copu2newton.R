.status_messages <- c(
  "converged",
  "the log-density exceeded 300 at a grid node in the restarted pass from zero; coef is the last accepted iterate of that pass",
  "the iteration limit was reached in the restarted pass from zero; coef is the last accepted iterate of that pass"
)

copu2newton <- function(phig, wreg, phix = NULL, phia = NULL, wa = NULL,
                        phib = NULL, wb = NULL, wr = NULL,
                        cntx = NULL, cnta = NULL, cntb = NULL, cntr = NULL,
                        share = NULL, regof = NULL, pen = NULL, coef = NULL,
                        tol = 1e-7, maxit = 30L, eps = .Machine$double.eps) {
  call <- match.call()

  # ---- sizes: ngrid from the region weights, ncoef from the grid basis ----------------------
  if (missing(wreg) || is.null(wreg))
    fail("`wreg` (ngrid x 2 x nreg region weights) is required: at least one normalizing region")
  if (missing(phig) || is.null(phig))
    fail("`phig` (ncoef x ngrid^2 basis values at the grid nodes) is required")
  need_numeric(wreg, "wreg")
  if (length(dim(wreg)) < 2L || length(dim(wreg)) > 3L || dim(wreg)[2] != 2L)
    fail("`wreg` must be an array of dims ngrid x 2 x nreg (or an ngrid x 2 matrix for one region); given %s",
         dims_of(wreg))
  ngrid <- dim(wreg)[1]
  if (ngrid < 1L) fail("`wreg` must have at least one grid node per axis (ngrid >= 1); given %s", dims_of(wreg))
  if (length(dim(wreg)) == 3L && dim(wreg)[3] == 0L)
    fail("`wreg` has no region (nreg = 0): at least one normalizing region is needed")
  wreg <- need_axis_weights(wreg, "wreg", ngrid, "nreg")
  nreg <- dim(wreg)[3]

  need_numeric(phig, "phig")
  if (length(dim(phig)) == 3L) {
    need_array(phig, "phig", "ncoef x ngrid x ngrid", c(NA, ngrid, ngrid))
    dim(phig) <- c(dim(phig)[1], ngrid^2)
  }
  need_array(phig, "phig", "ncoef x ngrid^2", c(NA, ngrid^2))
  ncoef <- nrow(phig)
  if (ncoef < 1L) fail("`phig` must have at least one row (ncoef >= 1); given %s", dims_of(phig))
  coef_names <- rownames(phig)

  # ---- records ------------------------------------------------------------------------------
  if (is.null(phix)) phix <- matrix(0, ncoef, 0L)
  need_array(phix, "phix", "ncoef x nx", c(ncoef, NA))
  nx <- ncol(phix)

  seg <- function(phi, w, pname, wname, kind) {
    if (is.null(phi) != is.null(w))
      fail("`%s` and `%s` go together: give both or neither", pname, wname)
    if (is.null(phi)) return(list(phi = array(0, c(ngrid, ncoef, 0L)), w = matrix(0, ngrid, 0L), n = 0L))
    need_array(phi, pname, sprintf("ngrid x ncoef x %s", kind), c(ngrid, ncoef, NA))
    n <- dim(phi)[3]
    if (is.null(dim(w)) && n == 1L) w <- matrix(w, ncol = 1L)
    need_array(w, wname, sprintf("ngrid x %s", kind), c(ngrid, n))
    if (any(w < 0)) fail("`%s` has negative weights: every node weight must be nonnegative", wname)
    empty <- which(colSums(w > 0) == 0)
    if (length(empty))
      fail("`%s`: segment record %d has no positive node weight, so its integral is zero", wname, empty[1])
    list(phi = phi, w = w, n = n)
  }
  sa <- seg(phia, wa, "phia", "wa", "na")
  sb <- seg(phib, wb, "phib", "wb", "nb")
  if (is.null(wr)) wr <- array(0, c(ngrid, 2L, 0L))
  else wr <- need_axis_weights(wr, "wr", ngrid, "nr")
  nr <- dim(wr)[3]

  cntx <- need_counts(cntx, "cntx", nx, "nx")
  cnta <- need_counts(cnta, "cnta", sa$n, "na")
  cntb <- need_counts(cntb, "cntb", sb$n, "nb")
  cntr <- need_counts(cntr, "cntr", nr, "nr")
  nrec <- nx + sa$n + sb$n + nr

  if (is.null(regof)) {
    if (nreg > 1L)
      fail("`regof` is required with %d regions: the region (1..%d) of each of the %d records",
           nreg, nreg, nrec)
    regof <- rep(1L, nrec)
  }
  need_numeric(regof, "regof")
  if (length(regof) != nrec)
    fail("`regof` must have one region per record, length nx + na + nb + nr = %d; given length %d",
         nrec, length(regof))
  if (any(regof != round(regof)) || any(regof < 1) || any(regof > nreg)) {
    k <- which(regof != round(regof) | regof < 1 | regof > nreg)[1]
    fail("`regof` must hold region numbers 1..nreg = 1..%d; given %s at position %d",
         nreg, format(regof[k]), k)
  }
  regof <- as.integer(regof)

  # Records that count zero times contribute nothing; they are dropped here so that a kind whose
  # counts are all zero is not mistaken for one whose every record counts once.
  kind <- rep(1:4, c(nx, sa$n, sb$n, nr))
  keep <- rep(TRUE, nrec)
  if (!is.null(cntx)) keep[kind == 1L] <- cntx > 0
  if (!is.null(cnta)) keep[kind == 2L] <- cnta > 0
  if (!is.null(cntb)) keep[kind == 3L] <- cntb > 0
  if (!is.null(cntr)) keep[kind == 4L] <- cntr > 0
  kx <- keep[kind == 1L]; ka <- keep[kind == 2L]; kb <- keep[kind == 3L]; kr <- keep[kind == 4L]
  phix <- phix[, kx, drop = FALSE]; cntx <- cntx[kx]
  sa$phi <- sa$phi[, , ka, drop = FALSE]; sa$w <- sa$w[, ka, drop = FALSE]; cnta <- cnta[ka]
  sb$phi <- sb$phi[, , kb, drop = FALSE]; sb$w <- sb$w[, kb, drop = FALSE]; cntb <- cntb[kb]
  wr <- wr[, , kr, drop = FALSE]; cntr <- cntr[kr]
  regof <- regof[keep]
  nx <- sum(kx); na <- sum(ka); nb <- sum(kb); nr <- sum(kr)
  total <- function(cnt, n) if (is.null(cnt)) 0L else as.integer(sum(cnt))
  totx <- total(cntx, nx); tota <- total(cnta, na); totb <- total(cntb, nb); totr <- total(cntr, nr)
  W <- (if (totx) totx else nx) + (if (tota) tota else na) + (if (totb) totb else nb) +
    (if (totr) totr else nr)
  if (W == 0)
    fail("no records: the total weight W of point, segment and rectangle records is 0")
  if (W > .int_max) fail("the total weight W of all records exceeds 2^31 - 1")

  # ---- regions, penalty, start, settings ----------------------------------------------------
  if (is.null(share)) {
    # Each record is normalized over its own region, so region r weighs with its records' share
    # of the total weight.
    m <- c(if (totx) cntx else rep(1, nx), if (tota) cnta else rep(1, na),
           if (totb) cntb else rep(1, nb), if (totr) cntr else rep(1, nr))
    share <- vapply(seq_len(nreg), function(r) sum(m[regof == r]) / W, 0)
  }
  need_numeric(share, "share")
  if (length(share) != nreg)
    fail("`share` must have one weight per region, length nreg = %d; given length %d", nreg, length(share))
  if (any(share < 0)) fail("`share` must be nonnegative")

  if (is.null(pen)) {
    # No penalty; an order-1 zero matrix keeps the routine's penalty products well formed.
    pen <- matrix(0, 1L, 1L)
    user_pen <- FALSE
  } else {
    need_numeric(pen, "pen")
    if (length(dim(pen)) != 2L || nrow(pen) != ncol(pen) || nrow(pen) < 1L || nrow(pen) > ncoef)
      fail("`pen` must be a square npen x npen matrix with 1 <= npen <= ncoef = %d; given %s",
           ncoef, dims_of(pen))
    if (!isSymmetric(unname(pen), tol = 100 * .Machine$double.eps))
      fail("`pen` must be symmetric (the routine reads only its upper triangle)")
    user_pen <- TRUE
  }
  npen <- nrow(pen)

  if (is.null(coef)) coef <- rep(0, ncoef)
  need_numeric(coef, "coef")
  if (length(coef) != ncoef)
    fail("`coef` must have length ncoef = %d; given length %d", ncoef, length(coef))

  need_scalar(tol, "tol", lower = 0)
  need_scalar(maxit, "maxit", integer = TRUE, lower = 1, upper = .int_max)
  need_scalar(eps, "eps", lower = 0, upper = 1, lower_open = TRUE, upper_open = TRUE)

  lwork <- 2 * ncoef^2 + 5 * ncoef + 2 * ngrid^2 + ngrid * (na + nb) + ncoef * nreg
  if (lwork > .int_max)
    fail("the workspace would need %.0f elements (2*ncoef^2 + 5*ncoef + 2*ngrid^2 + ngrid*(na + nb) + ncoef*nreg with ncoef = %d, ngrid = %d, na = %d, nb = %d, nreg = %d), more than 2^31 - 1, the most the routine can index",
         lwork, ncoef, ngrid, na, nb, nreg)

  # ---- the call -----------------------------------------------------------------------------
  # Empty arrays are passed as one element so that every argument has a valid address; the
  # routine reads none of them.
  real <- function(x) if (length(x)) as.double(x) else 0
  int <- function(x) if (length(x)) as.integer(x) else 0L
  out <- .Fortran(C_copu2newton,
    coef = as.double(coef), ncoef = as.integer(ncoef), pen = as.double(pen),
    npen = as.integer(npen), phix = real(phix), nx = as.integer(nx), totx = totx,
    cntx = int(cntx), phig = as.double(phig), ngrid = as.integer(ngrid),
    phia = real(sa$phi), wa = real(sa$w), na = as.integer(na), tota = tota, cnta = int(cnta),
    phib = real(sb$phi), wb = real(sb$w), nb = as.integer(nb), totb = totb, cntb = int(cntb),
    wr = real(wr), nr = as.integer(nr), totr = totr, cntr = int(cntr),
    nreg = as.integer(nreg), share = as.double(share), wreg = as.double(wreg),
    regof = int(regof), tol = as.double(tol), maxit = as.integer(maxit),
    eps = as.double(eps), pivot = integer(ncoef), work = double(lwork), status = 0L)

  status <- out$status
  work <- out$work
  # The factor of the last Hessian sits in the workspace after xsum, lgrad, eg, ea, eb, rhs
  # and tmp; only its upper triangle is meaningful.
  at <- 4 * ncoef + ngrid^2 + ngrid * (na + nb)
  factor <- matrix(work[at + seq_len(ncoef^2)], ncoef, ncoef)
  factor[lower.tri(factor)] <- 0
  fitted <- out$coef
  names(fitted) <- coef_names
  data_term <- if (status == 1L) NA_real_ else work[1]
  trace_term <- if (status == 1L) NA_real_ else work[2]
  c1 <- fitted[seq_len(npen)]
  penalty <- 0.5 * sum(c1 * (pen %*% c1))

  res <- list(
    coef = fitted,
    status = status,
    message = if (status %in% 0:2) .status_messages[status + 1L] else sprintf("unknown status %d", status),
    data_term = data_term,
    trace_term = trace_term,
    objective = data_term + penalty,
    pivot = out$pivot,
    factor = factor,
    rank = factor_rank(factor),
    nrecords = c(point = nx, segment_a = na, segment_b = nb, rectangle = nr),
    total_weight = W,
    ncoef = ncoef, ngrid = ngrid, nreg = nreg,
    penalized = user_pen,
    tol = tol, maxit = as.integer(maxit),
    call = call)
  class(res) <- "copu2newton"
  if (status == 1L) {
    warning("copu2newton: ", res$message, "; data_term and trace_term are NA", call. = FALSE)
  } else if (status == 2L) {
    warning(sprintf("copu2newton: the fit did not converge within maxit = %d iterations (after a restart from zero); coef is the last accepted iterate", as.integer(maxit)),
            call. = FALSE)
  }
  res
}

# Number of pivots the routine kept in the factor it returns. The pivoted Cholesky factor's
# diagonal never increases along the kept pivots, and the routine overwrites every dropped pivot
# with R(1,1); so the kept ones end where the diagonal first goes up again. With no such rise
# all pivots were kept, unless every diagonal entry equals R(1,1) exactly: then a dropped block
# looks just like kept pivots and the rank cannot be read off (NA).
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
  cat("copu2newton fit: status ", x$status, " (", x$message, ")\n", sep = "")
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
