# Density, distribution, conditional distributions, their inverses and simulation of a copdens
# fit. Points are a two-column matrix (or data frame) or two vectors, in [0, 1].

cd_points <- function(u, v = NULL, name = "u") {
  if (is.null(v)) {
    if (is.null(dim(u)) && length(u) == 2L) u <- matrix(u, 1L)
    if (is.null(dim(u)) || length(dim(u)) != 2L || ncol(u) != 2L)
      fail("`%s` must be a two-column matrix or data frame, or give two vectors; given %s",
              name, dims_of(u))
    u <- as.matrix(u)
    x <- u[, 1L]; y <- u[, 2L]
  } else {
    x <- c(u); y <- c(v)
    if (length(x) != length(y))
      fail("`%s` and `v` must have the same length; given %d and %d", name, length(x),
           length(y))
  }
  # With two vectors, a bad second coordinate is `v`'s fault.
  who <- c(name, if (is.null(v)) name else "v")
  for (k in 1:2) {
    z <- list(x, y)[[k]]
    # A bare NA is logical: it is missing, not of the wrong type.
    if (!is.numeric(z) && !(is.logical(z) && length(z) && all(is.na(z))))
      fail("`%s` must be numeric", who[k])
    if (!length(z)) next
    r <- .Call(C_range, z)  # min, max, all finite: one pass
    if (!r[3]) fail("`%s` has missing or non-finite values (NA, NaN or Inf)", who[k])
    if (r[1] < 0 || r[2] > 1) fail("`%s` must lie in [0, 1]", who[k])
  }
  list(x = as.double(x), y = as.double(y))
}

cd_need_fit <- function(obj) {
  if (!inherits(obj, "copdens")) fail("`obj` must be a fit returned by copdens()")
  obj$dens
}

dcopdens <- function(u, obj, v = NULL, log = FALSE) {
  cd_local_threads()
  if (inherits(obj, "copfamily")) return(cf_dcopdens(u, obj, v = v, log = log))
  d <- cd_need_fit(obj)
  p <- cd_points(u, v)
  cd_flag(log, "log")
  .Call(C_logd, d, .gl, p$x, p$y, log)
}

pcopdens <- function(u, obj, v = NULL) {
  cd_local_threads()
  if (inherits(obj, "copfamily")) return(cf_pcopdens(u, obj, v = v))
  d <- cd_need_fit(obj)
  p <- cd_points(u, v)
  cd_cdf(d, p$x, p$y)
}

cd_cond <- function(cond) {
  if (!(identical(cond, 1) || identical(cond, 2) || identical(cond, 1L) || identical(cond, 2L)))
    fail("`cond` must be 1 (condition on the first coordinate) or 2 (on the second)")
  as.integer(cond)
}

# cond = 1: P(V <= v | U = u); cond = 2: P(U <= u | V = v).
hcopdens <- function(u, obj, cond = 1, v = NULL) {
  cd_local_threads()
  if (inherits(obj, "copfamily")) return(cf_hcopdens(u, obj, cond = cond, v = v))
  d <- cd_need_fit(obj)
  p <- cd_points(u, v)
  cond <- cd_cond(cond)
  if (cond == 2L) { d <- cd_swap(d); p <- list(x = p$y, y = p$x) }
  cd_h(d, p$x, p$y)
}

# cond = 1: the v with P(V <= v | U = u[, 1]) = u[, 2]; cond = 2: the u with
# P(U <= u | V = u[, 2]) = u[, 1]. The column that is not conditioned on holds probabilities.
hinvcopdens <- function(u, obj, cond = 1, v = NULL) {
  cd_local_threads()
  if (inherits(obj, "copfamily")) return(cf_hinvcopdens(u, obj, cond = cond, v = v))
  d <- cd_need_fit(obj)
  p <- cd_points(u, v)
  cond <- cd_cond(cond)
  if (cond == 2L) { d <- cd_swap(d); p <- list(x = p$y, y = p$x) }
  cd_hinv(d, p$x, p$y)
}

# Draws per call: 16 bytes each, and a draw costs microseconds; more go in several calls.
.max_draws <- 1e8

rcopdens <- function(n, obj) {
  cd_local_threads()
  if (inherits(obj, "copfamily")) return(cf_rcopdens(n, obj))
  d <- cd_need_fit(obj)
  cd_scalar(n, "n", integer = TRUE, lower = 0, upper = .max_draws)
  w1 <- runif(n); w2 <- runif(n)
  x <- cd_margin_inv(d, w1)
  y <- cd_hinv(d, x, w2)
  cbind(u = x, v = y)
}

# The queries of a density state, in compiled code (calls.c) with the state's own quadrature:
# whole cells by their nodes, the part of a cell below a point by the same rule on that part.
# Inverses are Newton steps within the cell, kept inside a shrinking bracket, to a relative
# accuracy of 1e-13 of the cell's mass; probabilities 0 and 1 give the ends of the axis. From
# .table_from points on, the line integrals over whole cells come from a table of their
# logarithms interpolated along the other axis, built per call on pieces refined until the
# interpolation is accurate: exact to the direct sums to about 2e-9 relative at worst on
# eligible fits (tested to 1e-6). On the default fit of a Gaussian sample a table costs about
# as much as 130 direct conditional queries, 60 distribution-function queries or 5 margin
# quantiles; rougher fits need more pieces, up to about ten times that.
.table_from <- c(cdf = 128L, h = 256L, hinv = 256L, margin_inv = 16L)
cd_table <- function(x, kind) length(x) >= .table_from[[kind]]

cd_logd <- function(d, x, y) .Call(C_logd, d, .gl, as.double(x), as.double(y), TRUE)
cd_cdf <- function(d, x, y, table = cd_table(x, "cdf"))
  .Call(C_cdf, d, .gl, as.double(x), as.double(y), table)
cd_h <- function(d, x, y, table = cd_table(x, "h"))
  .Call(C_h, d, .gl, as.double(x), as.double(y), table)
cd_hinv <- function(d, x, p, table = cd_table(x, "hinv"))
  .Call(C_hinv, d, .gl, as.double(x), as.double(p), table)
cd_margin_inv <- function(d, p, table = cd_table(p, "margin_inv"))
  .Call(C_margin_inv, d, .gl, as.double(p), rowSums(d$mass), table)
# The first coordinate's margin density at x (of the state given; cd_swap() for the second).
cd_margin_density <- function(d, x) .Call(C_margin, d, .gl, as.double(x))
