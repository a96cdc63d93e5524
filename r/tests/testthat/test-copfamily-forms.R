# The families' closed forms against numerical derivatives and integrals, and against the
# independent densities of helper-copulas.R.

# Moderate and strong dependence in every rotation a family takes.
form_cases <- list(
  list("gaussian", 0, 0.6), list("gaussian", 0, -0.95),
  list("t", 0, c(0.6, 4)), list("t", 0, c(-0.8, 15)),
  list("clayton", 0, 2), list("clayton", 90, 5), list("clayton", 180, 1.2),
  list("clayton", 270, 0.3),
  list("gumbel", 0, 2), list("gumbel", 90, 4), list("gumbel", 180, 1.3),
  list("gumbel", 270, 2.5),
  list("frank", 0, 6), list("frank", 0, -12), list("frank", 0, 0.5),
  list("joe", 0, 2), list("joe", 90, 3.5), list("joe", 180, 1.4), list("joe", 270, 6))

grid_pts <- as.matrix(expand.grid(u = c(0.03, 0.2, 0.5, 0.77, 0.96),
                                  v = c(0.05, 0.3, 0.62, 0.9, 0.98)))

test_that("h-functions are the derivatives of the distribution function, and the density that of the h-function", {
  e <- 1e-5
  for (cs in form_cases) {
    cop <- copfamily_dist(cs[[1]], cs[[2]], cs[[3]])
    lab <- paste(cs[[1]], cs[[2]], paste(cs[[3]], collapse = "/"))
    u <- grid_pts[, 1]; v <- grid_pts[, 2]
    dCu <- (pcopdens(cbind(u + e, v), cop) - pcopdens(cbind(u - e, v), cop)) / (2 * e)
    dCv <- (pcopdens(cbind(u, v + e), cop) - pcopdens(cbind(u, v - e), cop)) / (2 * e)
    # Central differences of a C accurate to ~1e-14 are good to ~1e-8 here; measured worst
    # 1e-8 over these cases.
    expect_lt(max(abs(hcopdens(grid_pts, cop, cond = 1) - dCu)), 1e-6, label = lab)
    expect_lt(max(abs(hcopdens(grid_pts, cop, cond = 2) - dCv)), 1e-6, label = lab)
    d <- dcopdens(grid_pts, cop)
    dh <- (hcopdens(cbind(u, v + e), cop, cond = 1) - hcopdens(cbind(u, v - e), cop, cond = 1)) /
      (2 * e)
    ok <- d > 1e-3
    expect_lt(max(abs(dh[ok] - d[ok]) / d[ok]), 1e-5, label = lab)
  }
})

test_that("the inverse h-functions undo the h-functions", {
  for (cs in form_cases) {
    cop <- copfamily_dist(cs[[1]], cs[[2]], cs[[3]])
    lab <- paste(cs[[1]], cs[[2]], paste(cs[[3]], collapse = "/"))
    u <- grid_pts[, 1]; v <- grid_pts[, 2]
    h1 <- hcopdens(grid_pts, cop, cond = 1)
    h2 <- hcopdens(grid_pts, cop, cond = 2)
    # Only where the probability keeps digits: an h of 1 - 1e-17 rounds to 1 and has no
    # inverse left to find.
    # Only where the density is not small either: there the quantile moves a lot for a
    # rounding of the probability.
    d <- dcopdens(grid_pts, cop)
    ok1 <- h1 > 1e-9 & h1 < 1 - 1e-9 & d > 1e-2
    ok2 <- h2 > 1e-9 & h2 < 1 - 1e-9 & d > 1e-2
    expect_lt(max(abs(hinvcopdens(cbind(u, h1), cop, cond = 1)[ok1] - v[ok1])), 1e-8, label = lab)
    expect_lt(max(abs(hinvcopdens(cbind(h2, v), cop, cond = 2)[ok2] - u[ok2])), 1e-8, label = lab)
  }
})

test_that("densities agree with the independent closed forms of the test helpers", {
  p <- grid_pts
  expect_equal(dcopdens(p, copfamily_dist("clayton", 0, 3)), d_clayton(p[, 1], p[, 2], 3),
               tolerance = 1e-12)
  expect_equal(dcopdens(p, copfamily_dist("gaussian", 0, -0.7)), d_gauss(p[, 1], p[, 2], -0.7),
               tolerance = 1e-12)
  expect_equal(dcopdens(p, copfamily_dist("frank", 0, 7)), d_frank(p[, 1], p[, 2], 7),
               tolerance = 1e-12)
  # A rotation by 90 degrees is the copula of (1 - U, V).
  expect_equal(dcopdens(p, copfamily_dist("clayton", 90, 3)), d_clayton(1 - p[, 1], p[, 2], 3),
               tolerance = 1e-12)
  expect_equal(dcopdens(p, copfamily_dist("independence")), rep(1, nrow(p)))
})

# Kendall's tau as 1 - 4 * integral of h1 * h2 and Spearman's rho as 12 * integral of C - 3, by
# nested adaptive quadrature of the closed-form h-functions and distribution function.
tau_numeric <- function(cop) {
  inner <- function(u) vapply(u, function(uu) integrate(function(v) {
    m <- cbind(uu, v)
    hcopdens(m, cop, cond = 1) * hcopdens(m, cop, cond = 2)
  }, 0, 1, rel.tol = 1e-9, subdivisions = 500L)$value, 0)
  1 - 4 * integrate(inner, 0, 1, rel.tol = 1e-9, subdivisions = 500L)$value
}
rho_numeric <- function(cop) {
  inner <- function(u) vapply(u, function(uu) integrate(function(v) pcopdens(cbind(uu, v), cop),
    0, 1, rel.tol = 1e-9)$value, 0)
  12 * integrate(inner, 0, 1, rel.tol = 1e-9)$value - 3
}

test_that("Kendall's tau and Spearman's rho agree with their defining integrals", {
  cases <- list(list("gaussian", 0, 0.6), list("t", 0, c(-0.5, 5)), list("clayton", 0, 2),
                list("clayton", 270, 1), list("gumbel", 0, 2), list("gumbel", 180, 3),
                list("frank", 0, -6), list("frank", 0, 10), list("joe", 0, 2),
                list("joe", 90, 3), list("joe", 0, 1.99995))
  for (cs in cases) {
    cop <- copfamily_dist(cs[[1]], cs[[2]], cs[[3]])
    lab <- paste(cs[[1]], cs[[2]], paste(cs[[3]], collapse = "/"))
    # Quadrature of bounded integrands to rel.tol 1e-9; measured agreement better than 1e-7.
    expect_equal(kendall_tau(cop), tau_numeric(cop), tolerance = 1e-6, label = lab)
  }
  # rho through the distribution function; the t copula's C is itself a quadrature, so the
  # cases keep to closed-form distribution functions.
  for (cs in list(list("gaussian", 0, -0.6), list("clayton", 0, 2), list("gumbel", 90, 2),
                  list("frank", 0, 6), list("joe", 180, 2.5))) {
    cop <- copfamily_dist(cs[[1]], cs[[2]], cs[[3]])
    expect_equal(spearman_rho(cop), rho_numeric(cop), tolerance = 1e-6,
                 label = paste(cs[[1]], cs[[2]]))
  }
  expect_equal(spearman_rho(copfamily_dist("clayton", 0, 2)), rho_clayton(2), tolerance = 1e-7)
})

test_that("the t copula's distribution function matches the bivariate t distribution at whole degrees of freedom", {
  cop <- copfamily_dist("t", 0, c(0.55, 4))
  p <- grid_pts[c(3, 8, 12, 19, 24), ]
  ref <- apply(p, 1, function(z) as.numeric(mvtnorm::pmvt(upper = qt(z, 4), df = 4,
                                                        corr = matrix(c(1, .55, .55, 1), 2))))
  expect_equal(pcopdens(p, cop), ref, tolerance = 1e-8)
})

test_that("at strong dependence and near the edges every quantity stays finite and in range", {
  strong <- list(list("gaussian", 0, 0.9999), list("t", 0, c(-0.999, 2)),
                 list("clayton", 0, 28), list("clayton", 180, 28), list("gumbel", 0, 50),
                 list("frank", 0, 35), list("frank", 0, -35), list("joe", 0, 30),
                 list("joe", 270, 30), list("clayton", 0, 1e-10), list("gumbel", 0, 1))
  e <- c(1e-12, 1e-6, 0.5, 1 - 1e-6, 1 - 1e-12)
  p <- as.matrix(expand.grid(e, e))
  for (cs in strong) {
    cop <- copfamily_dist(cs[[1]], cs[[2]], cs[[3]])
    lab <- paste(cs[[1]], cs[[2]], cs[[3]][1])
    expect_true(all(is.finite(dcopdens(p, cop, log = TRUE))), label = lab)
    for (cond in 1:2) {
      h <- hcopdens(p, cop, cond = cond)
      expect_true(all(h >= 0 & h <= 1), label = lab)
      q <- hinvcopdens(p, cop, cond = cond)
      expect_true(all(q >= 0 & q <= 1), label = lab)
    }
    C <- pcopdens(p, cop)
    expect_true(all(C >= pmax(p[, 1] + p[, 2] - 1, 0) - 1e-15 & C <= pmin(p[, 1], p[, 2]) + 1e-15),
                label = lab)
  }
})

test_that("small conditional and quadrant masses keep their relative digits", {
  # The mass of V > v given U = u, and of the upper quadrant, against adaptive quadrature of
  # the density, where they are ~1e-7 or less and 1 - h or inclusion-exclusion lose them.
  seg <- function(fam, rot, p, u, v) {
    cop <- copfamily_dist(fam, rot, p)
    int <- integrate(function(s) dcopdens(cbind(u, s), cop), v, 1, rel.tol = 1e-11,
                     abs.tol = 0)$value
    got <- exp(copu2newton:::cf_terms(copu2newton:::cf_family(fam), rot, p,
      data.frame(u_lo = u, u_hi = u, v_lo = v, v_hi = 1, weights = 1, trunc_u = 0,
                 trunc_v = 0, kind = factor("segment_b"))))
    c(got, int)
  }
  # Masses from 8e-10 to 2e-4; measured relative agreement 1e-10 or better, except 3e-9 for
  # the t copula (the quadrature through its quantile function).
  for (cs in list(list("gaussian", 0, 0.9, 0.01, 0.6), list("frank", 0, 20, 0.1, 0.7),
                  list("clayton", 0, 4, 0.001, 0.2), list("gumbel", 90, 3, 0.95, 0.9),
                  list("joe", 180, 3, 0.001, 0.2), list("t", 0, c(0.95, 5), 1e-4, 0.5))) {
    r <- seg(cs[[1]], cs[[2]], cs[[3]], cs[[4]], cs[[5]])
    expect_lt(r[2], 2e-4, label = cs[[1]])
    expect_equal(r[1], r[2], tolerance = 1e-7, label = cs[[1]])
  }
  # Upper quadrant [0.999, 1]^2 of a Gaussian: mass ~8e-4 computed as C at the reflected corner;
  # lower-tail Clayton rotated by 180 degrees, the same.
  cop <- copfamily_dist("gaussian", 0, 0.5)
  q <- copu2newton:::cf_volume0(copu2newton:::cf_family("gaussian"), 0.999, 1, 0.999, 1, 0.5)
  ref <- as.numeric(mvtnorm::pmvnorm(lower = qnorm(c(0.999, 0.999)),
                                     corr = matrix(c(1, .5, .5, 1), 2)))
  expect_equal(q, ref, tolerance = 1e-9)
})
