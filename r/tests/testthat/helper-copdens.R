# Known truths and shared fits for the copdens tests (the benchmarks in bench/ read this file
# and helper-copulas.R too). Samples come from copulas with a known density: Clayton (theta = 2) by
# conditional inversion and Gaussian (rho = 0.5). With censor = TRUE each coordinate becomes
# an exponential time censored by an independent exponential time, about 30% of each
# coordinate censored, returned as two Surv objects.
truth_density <- function(family) switch(family,
  clayton = function(u, v) d_clayton(u, v, 2),
  gauss = function(u, v) d_gauss(u, v, 0.5))

truth_pairs <- function(family, n) switch(family,
  clayton = r_clayton(n, 2),
  gauss = r_gauss(n, 0.5))

truth_sample <- function(family, n, censor, seed, rate = 3 / 7) {
  set.seed(seed)
  x <- truth_pairs(family, n)
  t1 <- qexp(x[, 1]); t2 <- qexp(x[, 2])
  c1 <- if (censor) rexp(n, rate) else rep(Inf, n)
  c2 <- if (censor) rexp(n, rate) else rep(Inf, n)
  list(survival::Surv(pmin(t1, c1), as.numeric(t1 <= c1)),
       survival::Surv(pmin(t2, c2), as.numeric(t2 <= c2)), pairs = x)
}

# The grid a fit's search began on: its own, or the one it was refined from.
first_grid <- function(fit) if (is.null(fit$coarse_grid)) fit$settings$ngrid else fit$coarse_grid

# Integrated squared error against the density d(u, v) on [0.05, 0.95]^2 by the midpoint rule
# on m x m cells; truth_ise() against one of the known truths above.
fit_ise <- function(fit, d, m = 90L, dens = function(g) dcopdens(g, fit)) {
  s <- 0.05 + (seq_len(m) - 0.5) * 0.9 / m
  g <- cbind(rep(s, m), rep(s, each = m))
  sum((dens(g) - d(g[, 1], g[, 2]))^2) * (0.9 / m)^2
}
truth_ise <- function(fit, family, m = 90L, dens = function(g) dcopdens(g, fit))
  fit_ise(fit, truth_density(family), m, dens)

# Gauss-Legendre nodes and weights on [0, 1] (Golub-Welsch), an oracle independent of the
# package's own four-point rule.
gl_rule <- function(k) {
  j <- seq_len(k - 1)
  J <- matrix(0, k, k)
  J[cbind(j, j + 1)] <- J[cbind(j + 1, j)] <- j / sqrt(4 * j^2 - 1)
  e <- eigen(J, symmetric = TRUE)
  o <- order(e$values)
  list(x = (e$values[o] + 1) / 2, w = e$vectors[1, o]^2)
}

# Nodes and weights of a k-point rule on each of `cells` equal cells of [lo, hi].
cell_rule <- function(cells, k = 6L, lo = 0, hi = 1) {
  g <- gl_rule(k)
  h <- (hi - lo) / cells
  list(x = lo + rep((seq_len(cells) - 1) * h, each = k) + rep(g$x, cells) * h,
       w = rep(g$w, cells) * h)
}

# A six-point rule on [lo, hi] split at the 1/40 grid's cell boundaries and midpoints, where a
# normalized density has kinks.
piece_rule <- function(lo, hi, ngrid = 40L) {
  k <- (0:(2 * ngrid)) / (2 * ngrid)
  e <- sort(unique(c(lo, hi, k[k > lo & k < hi])))
  rs <- lapply(seq_len(length(e) - 1), function(k) cell_rule(1L, 6L, e[k], e[k + 1]))
  list(x = unlist(lapply(rs, `[[`, "x")), w = unlist(lapply(rs, `[[`, "w")))
}

# Fits shared by several test files, made once per test run on first use.
shared_fits <- new.env()
shared_fit <- function(name) {
  if (is.null(shared_fits[[name]])) shared_fits[[name]] <- make_shared_fit(name)
  shared_fits[[name]]
}

# A small censored sample on the copula scale: pairs of a Gaussian copula, each coordinate
# censored with probability 0.3 at a uniform fraction of its value.
small_censored <- function(n = 300, seed = 11) {
  set.seed(seed)
  x <- truth_pairs("gauss", n)
  cu <- runif(n) < 0.3; cv <- runif(n) < 0.3
  data.frame(u = ifelse(cu, x[, 1] * runif(n), x[, 1]), v = ifelse(cv, x[, 2] * runif(n), x[, 2]),
             su = !cu, sv = !cv)
}

make_shared_fit <- function(name) {
  d <- small_censored()
  switch(name,
    censored = copdens(d$u, d$v, status = cbind(d$su, d$sv)),
    censored_raw = copdens(d$u, d$v, status = cbind(d$su, d$sv), normalize = FALSE),
    censored_fixed_raw = copdens(d$u, d$v, status = cbind(d$su, d$sv), lambda = 0.05,
                                 normalize = FALSE),
    stop("no shared fit ", name))
}
