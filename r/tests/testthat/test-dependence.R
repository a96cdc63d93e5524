# Spearman's rho and Kendall's tau by quadrature on the grid: first the quadrature alone, on
# exact copula densities at the grid's nodes; then fitted densities, against an independent
# midpoint-rule computation through the public d/p functions and against the known values of
# the copulas the samples came from.

test_that("the grid quadrature gives the known rho and tau of exact copula densities", {
  nodes <- copu2newton:::cd_dependence_nodes(40L)
  frank_rho <- function(th) 1 - 12 / th * (debye(th, 1) - debye(th, 2))
  frank_tau <- function(th) 1 - 4 / th * (1 - debye(th, 1))
  # Bounds from measurement at ngrid = 40. Bounded densities (FGM is a polynomial, Frank
  # smooth): |error| <= 4e-15 measured, bound 1e-12. Gaussian and Clayton densities are
  # unbounded at corners, and the quadrature misses part of the first half cells' mass:
  # measured |error| Gaussian r = 0.3 rho 1.3e-4, tau 9.7e-5 (r = +-0.7 1.1e-5 / 4.7e-6),
  # Clayton theta = 0.5 7.5e-5 / 5.0e-5, theta = 2 9.4e-4 / 9.8e-4; bounds about 1.3 times
  # the larger of each pair.
  cases <- list(
    list("FGM -1", function(u, v) d_fgm(u, v, -1), -1 / 3, -2 / 9, 1e-12),
    list("FGM 0.5", function(u, v) d_fgm(u, v, 0.5), 0.5 / 3, 1 / 9, 1e-12),
    list("Frank -8", function(u, v) d_frank(u, v, -8), frank_rho(-8), frank_tau(-8), 1e-12),
    list("Frank 2", function(u, v) d_frank(u, v, 2), frank_rho(2), frank_tau(2), 1e-12),
    list("Gauss -0.7", function(u, v) d_gauss(u, v, -0.7), 6 / pi * asin(-0.35),
         2 / pi * asin(-0.7), 1.5e-5),
    list("Gauss 0.3", function(u, v) d_gauss(u, v, 0.3), 6 / pi * asin(0.15),
         2 / pi * asin(0.3), 1.8e-4),
    list("Gauss 0.7", function(u, v) d_gauss(u, v, 0.7), 6 / pi * asin(0.35),
         2 / pi * asin(0.7), 1.5e-5),
    list("Clayton 0.5", function(u, v) d_clayton(u, v, 0.5), rho_clayton(0.5), 0.5 / 2.5, 1e-4),
    list("Clayton 2", function(u, v) d_clayton(u, v, 2), rho_clayton(2), 0.5, 1.3e-3))
  for (cs in cases) {
    got <- copu2newton:::cd_dependence(outer(nodes$x, nodes$x, cs[[2]]), nodes)
    expect_lt(abs(got[["rho"]] - cs[[3]]), cs[[5]], label = paste(cs[[1]], "rho error"))
    expect_lt(abs(got[["tau"]] - cs[[4]]), cs[[5]], label = paste(cs[[1]], "tau error"))
  }
  # The corner's share shrinks with the cells: the Clayton error halves as ngrid doubles.
  fine <- copu2newton:::cd_dependence_nodes(80L)
  e40 <- copu2newton:::cd_dependence(outer(nodes$x, nodes$x, d_clayton, theta = 2), nodes)
  e80 <- copu2newton:::cd_dependence(outer(fine$x, fine$x, d_clayton, theta = 2), fine)
  expect_lt(abs(e80[["tau"]] - 0.5), 0.6 * abs(e40[["tau"]] - 0.5))
})

test_that("rho and tau of a fit agree with a midpoint rule over its own d and p functions", {
  # Independent of the quadrature matrix: rho = 12 E[F1(U) F2(V)] - 3 and tau = 4 E[H] - 1
  # by the midpoint rule on N x N points with dcopdens() and pcopdens(). The midpoint rule's
  # own error is O(1/N^2) and grows with the density's corner peaks: on these two fits the
  # differences were 8.0e-4 and 2.6e-5 (rho) at N = 120, 1.2e-4 and 7.2e-5 at N = 240, and
  # 3.0e-5 and 1.8e-5 at N = 480 (tau a third to a quarter of rho's). N = 240, bound 3e-4.
  oracle <- function(f, N = 240L) {
    m <- (seq_len(N) - 0.5) / N
    g <- cbind(rep(m, N), rep(m, each = N))
    dens <- dcopdens(g, f)
    F1 <- pcopdens(cbind(m, 1), f); F2 <- pcopdens(cbind(1, m), f)
    c(rho = 12 * sum(outer(F1, F2) * dens) / N^2 - 3,
      tau = 4 * sum(pcopdens(g, f) * dens) / N^2 - 1)
  }
  set.seed(3)
  f1 <- copdens(r_clayton(500, 2))
  set.seed(4)
  z <- censor(r_gauss(500, -0.6))
  f2 <- copdens(z$x, status = z$status)
  for (f in list(f1, f2)) {
    o <- oracle(f)
    expect_lt(abs(spearman_rho(f) - o[["rho"]]), 3e-4)
    expect_lt(abs(kendall_tau(f) - o[["tau"]]), 3e-4)
  }
  expect_gt(spearman_rho(f1), 0.5)
  expect_lt(kendall_tau(f2), -0.3)
})

test_that("fits to samples recover the rho and tau of the copula, also under censoring", {
  # Each case: the mean error over seeds 1-4 of fits to n = 1000 pairs. Measured over 40
  # seeds, error of a single fit (mean, sd): Clayton theta = 2 rho -0.002, 0.012, tau -0.003,
  # 0.011; censored (30% per coordinate) rho -0.001, 0.020, tau -0.002, 0.018; Gaussian
  # r = 0.5 rho -0.007, 0.026, tau -0.005, 0.019; censored rho -0.010, 0.030, tau -0.008, 0.022.
  # Bound: |mean| + 4 sd / sqrt(4), rounded up. The seeds 1-4 means lie between -0.002 and
  # -0.017.
  clayton_rho <- rho_clayton(2)
  cases <- list(
    list("Clayton", function(n) r_clayton(n, 2), FALSE, clayton_rho, 0.5, 0.03, 0.03),
    list("Clayton censored", function(n) r_clayton(n, 2), TRUE, clayton_rho, 0.5, 0.045, 0.04),
    list("Gauss", function(n) r_gauss(n, 0.5), FALSE, 6 / pi * asin(0.25), 1 / 3, 0.06, 0.045),
    list("Gauss censored", function(n) r_gauss(n, 0.5), TRUE, 6 / pi * asin(0.25), 1 / 3,
         0.075, 0.055))
  for (cs in cases) {
    err <- vapply(1:4, function(seed) {
      set.seed(seed)
      x <- cs[[2]](1000)
      st <- NULL
      if (cs[[3]]) { z <- censor(x); x <- z$x; st <- z$status }
      f <- suppressWarnings(copdens(x, status = st))
      c(spearman_rho(f) - cs[[4]], kendall_tau(f) - cs[[5]])
    }, c(0, 0))
    expect_lt(abs(mean(err[1, ])), cs[[6]], label = paste(cs[[1]], "mean rho error"))
    expect_lt(abs(mean(err[2, ])), cs[[7]], label = paste(cs[[1]], "mean tau error"))
  }
})

test_that("rho and tau name the argument when not given a fit", {
  expect_error(spearman_rho(list(a = 1)), "`fit` must be a fit returned by copdens")
  expect_error(kendall_tau(matrix(0.5, 3, 2)), "`fit` must be a fit returned by copdens")
})
