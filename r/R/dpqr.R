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
      fail("`%s` and its second coordinate must have the same length; given %d and %d",
              name, length(x), length(y))
  }
  for (z in list(x, y)) {
    if (!is.numeric(z)) fail("`%s` must be numeric", name)
    if (any(!is.finite(z)))
      fail("`%s` has missing or non-finite values (NA, NaN or Inf)", name)
    if (any(z < 0 | z > 1)) fail("`%s` must lie in [0, 1]", name)
  }
  list(x = as.double(x), y = as.double(y))
}

cd_need_fit <- function(obj) {
  if (!inherits(obj, "copdens")) fail("`obj` must be a fit returned by copdens()")
  obj$dens
}

# Queries go through in blocks of this many points, bounding the memory of the node arrays.
.block <- 4000L

cd_blocks <- function(n, f) {
  if (n == 0L) return(numeric(0))
  s <- split(seq_len(n), ceiling(seq_len(n) / .block))
  unlist(lapply(s, f), use.names = FALSE)
}

dcopdens <- function(u, obj, v = NULL, log = FALSE) {
  cd_local_threads()
  d <- cd_need_fit(obj)
  p <- cd_points(u, v)
  l <- cd_blocks(length(p$x), function(k) cd_logd(d, p$x[k], p$y[k]))
  if (log) l else exp(l)
}

pcopdens <- function(u, obj, v = NULL) {
  cd_local_threads()
  d <- cd_need_fit(obj)
  p <- cd_points(u, v)
  cd_blocks(length(p$x), function(k) cd_cdf(d, p$x[k], p$y[k]))
}

cd_cond <- function(cond) {
  if (!(identical(cond, 1) || identical(cond, 2) || identical(cond, 1L) || identical(cond, 2L)))
    fail("`cond` must be 1 (condition on the first coordinate) or 2 (on the second)")
  as.integer(cond)
}

# cond = 1: P(V <= v | U = u); cond = 2: P(U <= u | V = v).
hcopdens <- function(u, obj, cond = 1, v = NULL) {
  cd_local_threads()
  d <- cd_need_fit(obj)
  p <- cd_points(u, v)
  cond <- cd_cond(cond)
  if (cond == 2L) { d <- cd_swap(d); p <- list(x = p$y, y = p$x) }
  cd_blocks(length(p$x), function(k) {
    l <- cd_line(d, p$x[k], p$y[k])
    pmin(pmax(l$value / l$total, 0), 1)
  })
}

# cond = 1: the v with P(V <= v | U = u[, 1]) = u[, 2]; cond = 2: the u with
# P(U <= u | V = u[, 2]) = u[, 1]. The column that is not conditioned on holds probabilities.
hinvcopdens <- function(u, obj, cond = 1, v = NULL) {
  cd_local_threads()
  d <- cd_need_fit(obj)
  p <- cd_points(u, v)
  cond <- cd_cond(cond)
  if (cond == 2L) { d <- cd_swap(d); p <- list(x = p$y, y = p$x) }
  cd_blocks(length(p$x), function(k) cd_hinv(d, p$x[k], p$y[k]))
}

rcopdens <- function(n, obj) {
  cd_local_threads()
  d <- cd_need_fit(obj)
  cd_scalar(n, "n", integer = TRUE, lower = 0)
  w1 <- runif(n); w2 <- runif(n)
  x <- cd_blocks(n, function(k) cd_margin_inv(d, w1[k]))
  y <- cd_blocks(n, function(k) cd_hinv(d, x[k], w2[k]))
  cbind(u = x, v = y)
}

# Inversion within a cell: given per-query cumulative masses at the cell boundaries (n x
# (ngrid + 1), increasing), the target, and the mass over [cell start, t] with its derivative,
# Newton steps kept inside a shrinking bracket, bisection where a step leaves it.
.inv_maxit <- 60L
.inv_tol <- 1e-13

cd_invert <- function(cum, target, partial, ngrid) {
  n <- length(target)
  j <- pmax(1L, pmin(ngrid, rowSums(cum[, -1L, drop = FALSE] < target) + 1L))
  rest <- target - cum[cbind(seq_len(n), j)]
  lo <- (j - 1) / ngrid; hi <- j / ngrid
  scale <- pmax(cum[cbind(seq_len(n), j + 1L)] - cum[cbind(seq_len(n), j)], 1e-300)
  # The start interpolates the cell's mass linearly: within one cell the mass is nearly so.
  x <- lo + pmin(pmax(rest / scale, 0.01), 0.99) * (hi - lo)
  for (it in seq_len(.inv_maxit)) {
    g <- partial(x, j)
    r <- g$value - rest
    lo <- ifelse(r < 0, x, lo); hi <- ifelse(r < 0, hi, x)
    step <- x - r / g$slope
    x_new <- ifelse(is.finite(step) & step > lo & step < hi, step, (lo + hi) / 2)
    done <- abs(r) <= .inv_tol * scale | hi - lo <= 1e-15
    x <- ifelse(done, x, x_new)
    if (all(done)) break
  }
  x
}

# Conditional quantile of the second coordinate given the first, x, at probability p.
cd_hinv <- function(d, x, p) {
  n <- length(x); q <- .cell_nodes; ng <- d$ngrid
  Bx <- cd_bs(x, d$basis)
  X <- Bx %*% d$C
  shift <- cd_line_shift(d, Bx)
  lines <- cd_cell_lines(d, Bx, shift)
  cum <- cbind(0, t(apply(lines, 1L, cumsum)))
  total <- cum[, ng + 1L]
  Xq <- X[rep(seq_len(n), each = q), , drop = FALSE]
  shift_q <- rep(shift, each = q)
  partial <- function(t, j) {
    pn <- cd_partial_nodes(t, ng)
    e <- exp(rowSums(Xq * cd_bs(pn$x, d$basis)) - d$logK - shift_q) * pn$w *
      cd_factor(d$b, pn$x, ng)
    list(value = colSums(matrix(e, q)),
         slope = exp(rowSums(X * cd_bs(t, d$basis)) - d$logK - shift) * cd_factor(d$b, t, ng))
  }
  cd_invert(cum, p * total, partial, ng)
}

# Per row of Bx, the integral of b(v) exp(eta - logK) over the whole second axis.
cd_line_total <- function(d, Bx) {
  drop(exp(Bx %*% d$C %*% t(d$Bf) - d$logK) %*% (d$fine_w * d$b_f))
}

# Quantile of the first coordinate's margin under the fit.
cd_margin_inv <- function(d, p) {
  n <- length(p); q <- .cell_nodes; ng <- d$ngrid
  rows <- rowSums(d$mass)
  cum <- matrix(c(0, cumsum(rows)), n, ng + 1L, byrow = TRUE)
  partial <- function(t, i) {
    pn <- cd_partial_nodes(t, ng)
    L <- cd_line_total(d, cd_bs(pn$x, d$basis)) * pn$w * cd_factor(d$a, pn$x, ng)
    slope <- cd_line_total(d, cd_bs(t, d$basis)) * cd_factor(d$a, t, ng)
    list(value = colSums(matrix(L, q)), slope = slope)
  }
  cd_invert(cum, p * sum(rows), partial, ng)
}
