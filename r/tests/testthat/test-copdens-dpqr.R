# The density, distribution, conditional distributions, their inverses and simulation, each
# against an independent computation: six-point Gauss-Legendre rules per grid cell, integrate(),
# and a goodness-of-fit test of a simulated sample.

test_that("dcopdens integrates to 1, raw or normalized", {
  r <- cell_rule(80L, 6L)           # half cells: the margin factors have kinks at the midpoints
  g <- cbind(rep(r$x, length(r$x)), rep(r$x, each = length(r$x)))
  w <- rep(r$w, length(r$x)) * rep(r$w, each = length(r$x))
  for (name in c("censored", "censored_raw")) {
    fit <- shared_fit(name)
    expect_equal(sum(w * dcopdens(g, fit)), 1, tolerance = 1e-6, label = name)
    expect_equal(dcopdens(g[1:50, ], fit, log = TRUE), log(dcopdens(g[1:50, ], fit)))
    expect_equal(dcopdens(g[1:50, 1], fit, v = g[1:50, 2]), dcopdens(g[1:50, ], fit))
  }
})

test_that("pcopdens: zero on the lower edges, one at (1, 1), monotone, uniform margins", {
  fit <- shared_fit("censored")
  s <- seq(0, 1, length.out = 23)
  expect_equal(pcopdens(cbind(0, s), fit), rep(0, 23))
  expect_equal(pcopdens(cbind(s, 0), fit), rep(0, 23))
  expect_equal(pcopdens(c(1, 1), fit), 1, tolerance = 1e-10)
  P <- matrix(pcopdens(cbind(rep(s, 23), rep(s, each = 23)), fit), 23)
  expect_true(all(diff(P) >= -1e-14) && all(diff(t(P)) >= -1e-14))
  # Uniform margins after proportional fitting: exactly at the cell boundaries. Between them
  # each margin is the integral of its density, which varies within a cell (on this fit by up
  # to 8% in the edge cells, where the knots crowd; F(x) - x measured up to 3.5e-4): F(x) - x
  # is the integral of m - 1 from x's cell start, here by an independent six-point rule
  # (measured agreement 7e-11). 200 points take the tabled strips.
  b <- (0:40) / 40
  expect_equal(pcopdens(cbind(b, 1), fit), b, tolerance = 1e-6)
  expect_equal(pcopdens(cbind(1, b), fit), b, tolerance = 1e-6)
  ns <- asNamespace("copu2newton")
  set.seed(4); x <- runif(200)
  lo <- floor(40 * x) / 40
  for (side in 1:2) {
    d <- if (side == 1) fit$dens else ns$cd_swap(fit$dens)
    within <- vapply(seq_along(x), function(k) {
      r <- piece_rule(lo[k], x[k])
      sum(r$w * (ns$cd_margin_density(d, r$x) - 1))
    }, 0)
    F <- pcopdens(if (side == 1) cbind(x, 1) else cbind(1, x), fit)
    expect_lt(max(abs(F - x - within)), 1e-9)
  }
  # A raw fit's margins are not uniform; its distribution function is still its integral.
  raw <- shared_fit("censored_raw")
  expect_gt(max(abs(pcopdens(cbind(b, 1), raw) - b)), 1e-3)
})

test_that("pcopdens is the double integral of dcopdens", {
  for (name in c("censored", "censored_raw")) {
    fit <- shared_fit(name)
    for (p in list(c(0.3, 0.6), c(0.4137, 0.2291), c(0.99, 0.013))) {
      rx <- piece_rule(0, p[1]); ry <- piece_rule(0, p[2])
      val <- sum(outer(rx$w, ry$w) *
                   matrix(dcopdens(cbind(rep(rx$x, length(ry$x)), rep(ry$x, each = length(rx$x))), fit),
                          length(rx$x)))
      expect_equal(pcopdens(p, fit), val, tolerance = 1e-8, label = paste(name, p[1], p[2]))
    }
  }
})

test_that("hcopdens is the conditional distribution, in [0, 1] and monotone; hinvcopdens inverts it", {
  fit <- shared_fit("censored")
  s <- c(0, 0.01, 0.2, 0.37, 0.5, 0.81, 0.999, 1)
  for (cond in 1:2) {
    for (x in c(0.03, 0.5, 0.97)) {
      pts <- if (cond == 1) cbind(x, s) else cbind(s, x)
      h <- hcopdens(pts, fit, cond = cond)
      expect_true(all(h >= 0 & h <= 1) && all(diff(h) >= 0))
      expect_equal(h[c(1, length(s))], c(0, 1))
      f <- if (cond == 1) function(t) dcopdens(cbind(x, t), fit) else function(t) dcopdens(cbind(t, x), fit)
      r1 <- piece_rule(0, 1); r2 <- piece_rule(0, 0.37)
      expect_equal(h[4], sum(r2$w * f(r2$x)) / sum(r1$w * f(r1$x)), tolerance = 1e-9)
      inv <- hinvcopdens(if (cond == 1) cbind(x, h) else cbind(h, x), fit, cond = cond)
      expect_equal(inv[2:7], s[2:7], tolerance = 1e-9)
      # Probabilities 0 and 1 give the ends, not a point where rounding first reaches them.
      ends <- hinvcopdens(if (cond == 1) cbind(x, 0:1) else cbind(0:1, x), fit, cond = cond)
      expect_identical(ends, c(0, 1))
    }
  }
  expect_equal(predict(fit, cbind(0.3, 0.4), type = "h2"), hcopdens(cbind(0.3, 0.4), fit, cond = 2))
  expect_error(hcopdens(c(0.3, 0.4), fit, cond = 3), "`cond`")
})

test_that("the normalized density is continuous across cell boundaries", {
  fit <- shared_fit("censored")
  b <- (1:39) / 40
  for (y in c(0.013, 0.5, 0.97)) {
    left <- dcopdens(cbind(b - 1e-9, y), fit)
    right <- dcopdens(cbind(b + 1e-9, y), fit)
    expect_equal(left, right, tolerance = 1e-6)
  }
})

test_that("an rcopdens sample agrees with pcopdens (fixed seed)", {
  fit <- shared_fit("censored")
  set.seed(20)
  x <- rcopdens(4000, fit)
  expect_identical(dim(x), c(4000L, 2L))
  # Chi-square test over the 5 x 5 cells of quantile breaks, probabilities by
  # inclusion-exclusion of pcopdens.
  b <- c(0, 0.2, 0.4, 0.6, 0.8, 1)
  P <- matrix(pcopdens(cbind(rep(b, 6), rep(b, each = 6)), fit), 6)
  prob <- P[-1, -1] - P[-6, -1] - P[-1, -6] + P[-6, -6]
  obs <- table(cut(x[, 1], b, include.lowest = TRUE), cut(x[, 2], b, include.lowest = TRUE))
  stat <- sum((obs - 4000 * prob)^2 / (4000 * prob))
  expect_gt(pchisq(stat, df = 24, lower.tail = FALSE), 0.01)
  expect_gt(ks.test(x[, 1], "punif")$p.value, 0.01)
  expect_gt(ks.test(x[, 2], "punif")$p.value, 0.01)
})

test_that("proportional fitting makes the margins uniform, or refuses masses it cannot", {
  ns <- asNamespace("copu2newton")
  nodes <- ns$cd_nodes(6L)
  # A lopsided but positive mass: every cell-row and cell-column ends at 1/6.
  E <- outer(nodes$w * exp(3 * nodes$x), nodes$w * (1 + nodes$x^2))
  E <- E / sum(E)
  ab <- ns$cd_ipf(E, nodes$x, nodes$cell, 6L)
  M <- ns$cd_cell_sums(E * outer(ns$cd_factor(ab$a, nodes$x, 6L), ns$cd_factor(ab$b, nodes$x, 6L)),
                       nodes$cell)
  expect_equal(unname(c(rowSums(M), colSums(M))), rep(1 / 6, 12), tolerance = 1e-12)
  # A cell-row without mass cannot carry 1/6.
  E[nodes$cell == 3L, ] <- 0
  expect_null(ns$cd_ipf(E, nodes$x, nodes$cell, 6L))
})

test_that("dcopdens is the state's formula, at knots, cell boundaries and the edges too", {
  # The compiled density evaluates eta as one bicubic per pair of knot intervals; here it is
  # B(u)^T C B(v) with the B-splines from splineDesign. Measured: at most 3e-15 relative (the
  # shared fit) and 4.3e-14 (a fit whose coefficients span 120; trusted by the fine-grid check,
  # which the rougher fits of this sample are not under the penalty by band).
  ns <- asNamespace("copu2newton")
  set.seed(6)
  steep <- copdens(r_clayton(2000, 8), lambda = 1e-4)
  for (fit in list(shared_fit("censored"), steep)) {
    d <- fit$dens
    k <- unique(d$basis$knots)
    z <- c(runif(200), k, pmin(pmax(k + c(-1e-12, 1e-12), 0), 1), (0:40) / 40, 0.5 / 40)
    w <- sample(z)
    eta <- rowSums((ns$cd_bs(z, d$basis) %*% d$C) * ns$cd_bs(w, d$basis))
    f <- exp(eta - d$logK) * ns$cd_factor(d$a, z, d$ngrid) * ns$cd_factor(d$b, w, d$ngrid)
    expect_lt(max(abs(dcopdens(cbind(z, w), fit) / f - 1)), 1e-11)
  }
})

# Many queries read the line integrals over whole cells from a table interpolated along the
# other axis; few sum them directly. The two must agree to 1e-6 relative, the stated accuracy
# of the tables. The fits: the roughest eligible fit of a search on a strong Clayton sample
# (lambda 8.8e-6; coefficients spanning 87, a corner peak of 25), a rotated Clayton sample on
# 16 x 16 splines and 60 cells (the smallest eligible lambda of its search, 1e-3; a corner peak
# of 36), and a Clayton fit at a lambda the search would not take (12 x 12 splines, lambda 1e-5,
# rejected by the fine-grid check). Measured: at most 8.7e-10 relative here; under the plain
# penalty (whose roughest fits here peaked at 60 and 370) 1.2e-9, and 2.2e-9 over 146 eligible
# fits (both orientations) of five strongly dependent copulas, n = 200 to 3000, 8 to 16 splines,
# 30 to 60 cells; points include both ends of each axis and values near them.
test_that("tabled line integrals agree with the direct sums", {
  ns <- asNamespace("copu2newton")
  roughest <- function(x, ...) {
    p <- copdens(x, ...)$path
    copdens(x, lambda = min(p$lambda[p$eligible]), ...)
  }
  set.seed(6)
  clayton <- roughest(r_clayton(2000, 8))
  set.seed(7)
  x <- r_clayton(1000, 6)
  rotated <- roughest(cbind(1 - x[, 1], x[, 2]), nbasis = 16L, ngrid = 60L)
  set.seed(23)
  rough <- suppressWarnings(copdens(r_clayton(400L, 2), nbasis = 12L, ngrid = 30L, lambda = 1e-5))
  fits <- list(censored = shared_fit("censored"), clayton = clayton, rotated = rotated,
               rough = rough)
  set.seed(23)
  z <- c(runif(300), 10^-runif(100, 1, 6), 1 - 10^-runif(100, 1, 6), 0, 1)
  w <- sample(z)
  # Relative to the value, or to 1e-12 below it: the inverses stop within 1e-13 of a cell's
  # mass, so a quantile at probability near 0 is any point below about that.
  rel <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-12))
  for (name in names(fits)) {
    for (swap in c(FALSE, TRUE)) {
      d <- if (swap) ns$cd_swap(fits[[name]]$dens) else fits[[name]]$dens
      queries <- list(
        cdf = function(table) ns$cd_cdf(d, z, w, table),
        h = function(table) ns$cd_h(d, z, w, table),
        hinv = function(table) ns$cd_hinv(d, z, w, table),
        margin_inv = function(table) ns$cd_margin_inv(d, w, table))
      for (q in names(queries))
        expect_lt(rel(queries[[q]](TRUE), queries[[q]](FALSE)), 1e-6,
                  label = paste(name, if (swap) "swapped", q))
    }
  }
})
