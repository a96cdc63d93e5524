# Accuracy against known copula densities at n = 1000 (seed 1001), the CV-chosen fit with the
# default settings. Bounds come from measurement: over the seeds 1001-1010 the integrated
# squared error on [0.05, 0.95]^2 averaged 0.0085 (Clayton, uncensored; largest 0.029), 0.0097
# (Clayton, 30% censored, Kaplan-Meier margins; largest 0.029), 0.0021 and 0.0028 (Gaussian;
# largest 0.0058 and 0.0055); at seed 1001 it is 0.0025, 0.0038, 0.0032 and 0.0028. The bounds
# below are two to four times the seed's value. Treating the censored values as observed gave
# 0.068 (Clayton) and 0.017 (Gaussian) on average, 0.063 and 0.022 at this seed: the censored
# fit must be below half of that fit's error (measured 0.06 and 0.13 of it at this seed, at most
# 0.41 and 0.46 over the ten seeds).

accuracy_cases <- list(
  list(family = "clayton", censor = FALSE, bound = 0.01),
  list(family = "clayton", censor = TRUE, bound = 0.01),
  list(family = "gauss", censor = FALSE, bound = 0.006),
  list(family = "gauss", censor = TRUE, bound = 0.006)
)

test_that("CV-chosen fits are close to the true copula density, censored or not", {
  for (cs in accuracy_cases) {
    label <- sprintf("%s, censor = %s", cs$family, cs$censor)
    s <- truth_sample(cs$family, 1000, censor = cs$censor, seed = 1001)
    fit <- copdens(s[[1]], s[[2]])
    expect_identical(fit$status, 0L, label = label)
    ise <- truth_ise(fit, cs$family)
    expect_lt(ise, cs$bound, label = paste(label, "ISE"))
    # Every fit of the path keeps its mass where the grid's nodes see it: its integral on the
    # grid four times finer agrees with the grid's to 4%. Measured: 2.5% at this seed, at most
    # 3.7% over the ten seeds, on the roughest fits of a search (which it sets aside above 1%);
    # a fit that hides mass between the nodes departs by orders of magnitude.
    p <- fit$path
    expect_true(all(abs(p$fine_check[p$status != 1L]) < 0.04), label = paste(label, "fine check"))
    if (cs$censor) {
      observed <- function(x) survival::Surv(x[, 1], rep(1, nrow(x)))
      naive <- copdens(observed(s[[1]]), observed(s[[2]]))
      expect_lt(ise, 0.5 * truth_ise(naive, cs$family), label = paste(label, "vs. naive"))
    }
  }
})

# The model grows with the sample (copdens()'s nbasis, ngrid and gamma left NULL): above 2000
# pairs, by their total weight, 10 splines on 60 cells. On 5000 pairs of the Gaussian copula
# with rho = 0.8 (seeds 1001-1010) the mean ISE on [0.05, 0.95]^2 was 0.00050 with the grown
# model and 0.00072 with 8 splines on 40 cells and gamma 2 (ratio 0.69; single seeds 0.25-1.64,
# so only the mean over the seeds tells the two apart). Bounds: mean ISE 0.0006, ratio 0.85;
# a model that did not grow gives a ratio of 1.
test_that("above 2000 pairs the larger model is closer to a strongly dependent copula", {
  ise <- function(fit) fit_ise(fit, function(u, v) d_gauss(u, v, 0.8))
  e <- vapply(1001:1010, function(seed) {
    set.seed(seed)
    x <- r_gauss(5000, 0.8)
    grown <- copdens(x[, 1], x[, 2])
    expect_identical(grown$status, 0L)
    expect_identical(grown$settings[c("nbasis", "ngrid", "gamma")],
                     list(nbasis = 10L, ngrid = 60L, gamma = 2.5))
    small <- copdens(x[, 1], x[, 2], nbasis = 8, ngrid = 40, gamma = 2)
    c(ise(grown), ise(small))
  }, numeric(2))
  expect_lt(mean(e[1, ]), 0.0006)
  expect_lt(mean(e[1, ]) / mean(e[2, ]), 0.85)
})

# The pairs' shape picks the model (cd_shape()): on 1000 pairs of Clayton's copula of theta 5
# (seeds 1001-1010) every fit took 12 splines on 80 cells (three searches went on to 120),
# mean ISE on [0.05, 0.95]^2 0.071 against 0.113 with 8 splines on 40 cells (0.63; lower at
# every seed; 0.065 before the refinement, which took two of those three from 0.052 and 0.045
# to 0.084 and 0.074); on the equal mixture of
# the Gaussian copulas of rho 0.8 and -0.8 every fit took the cross with gamma 1.5, mean ISE
# 0.0086 against 0.0173 with the band along one diagonal (0.50; lower at 8 of the 10 seeds).
# Bounds: Clayton mean 0.08 and ratio 0.75; the mixture's mean 0.012.
test_that("sharp tails and dependence along both diagonals take the models made for them", {
  ise <- fit_ise
  d_cl5 <- function(u, v) d_clayton(u, v, 5)
  d_mix <- function(u, v) (d_gauss(u, v, 0.8) + d_gauss(u, 1 - v, 0.8)) / 2
  e <- vapply(1001:1010, function(seed) {
    set.seed(seed)
    x <- r_clayton(1000, 5)
    sharp <- copdens(x[, 1], x[, 2])
    expect_identical(c(sharp$settings$nbasis, first_grid(sharp)), c(12L, 80L))
    small <- copdens(x[, 1], x[, 2], nbasis = 8, ngrid = 40)
    set.seed(seed)
    y <- r_cross(1000, 0.8, 0.5)
    both <- copdens(y[, 1], y[, 2])
    expect_identical(both$dens$basis$region, "cross")
    c(ise(sharp, d_cl5), ise(small, d_cl5), ise(both, d_mix))
  }, numeric(3))
  expect_lt(mean(e[1, ]), 0.08)
  expect_lt(mean(e[1, ]) / mean(e[2, ]), 0.75)
  expect_lt(mean(e[3, ]), 0.012)
})

# Below 700 pairs, dependence along both diagonals takes 12 splines on 80 cells, and below 400
# points the band along one diagonal in place of the cross: on 200 pairs of the 70:30 mixture
# of the Gaussian copulas of rho 0.8 and -0.8 (seeds 1101-1130) 29 fits took them (one sample
# read no second diagonal and kept 8 splines), mean ISE 0.0203 against 0.0251 with the cross on
# 8 splines and 40 cells, the model before (0.81; lower at 23 of the 30 seeds). Bound: ratio
# 0.9. The smaller model's search trusts no fit at some seeds; its warnings are not this
# test's concern.
test_that("dependence along both diagonals takes the larger basis in small samples", {
  d_mix <- function(u, v) 0.7 * d_gauss(u, v, 0.8) + 0.3 * d_gauss(u, 1 - v, 0.8)
  e <- vapply(1101:1130, function(seed) {
    set.seed(seed)
    y <- r_cross(200, 0.8, 0.3)
    fit <- copdens(y[, 1], y[, 2])
    expect_identical(fit$dens$basis$region, "diag")
    before <- suppressWarnings(copdens(y[, 1], y[, 2], nbasis = 8, ngrid = 40, penalty = "both"))
    c(fit$settings$nbasis, fit_ise(fit, d_mix), fit_ise(before, d_mix))
  }, numeric(3))
  expect_gte(sum(e[1, ] == 12), 29)
  expect_lt(mean(e[2, ]) / mean(e[3, ]), 0.9)
})

test_that("the model's size follows the pairs' total weight, and given settings are kept", {
  cases <- list(
    # total weight, given (nbasis, ngrid, gamma), expected
    list(2000, list(NULL, NULL, NULL), list(8L, 40L, 2)),
    list(2001, list(NULL, NULL, NULL), list(10L, 60L, 2.5)),
    list(10000, list(NULL, NULL, NULL), list(10L, 60L, 2.5)),
    list(10001, list(NULL, NULL, NULL), list(10L, 60L, 3)),
    list(5000, list(8L, NULL, NULL), list(8L, 60L, 2.5)),
    list(200, list(NULL, 50L, 1), list(8L, 50L, 1)))
  for (cs in cases) {
    got <- copu2newton:::cd_model_size(cs[[1]], cs[[2]][[1]], cs[[2]][[2]], cs[[2]][[3]])
    expect_identical(unname(got[c("nbasis", "ngrid", "gamma")]), cs[[3]],
                     label = sprintf("total weight %g", cs[[1]]))
  }
  # Weights count as pairs: 300 distinct pairs of weight 8 are a sample of 2400.
  set.seed(5)
  x <- r_gauss(300, 0.5)
  fit <- copdens(x[, 1], x[, 2], weights = rep(8, 300))
  expect_identical(list(fit$settings$nbasis, first_grid(fit), fit$settings$gamma),
                   list(10L, 60L, 2.5))
  expect_length(coef(fit), 99L)
})

# Clayton's copula of theta 8, n = 5000, seeds 2001-2004: on 80 cells the search set aside its
# roughest fits by the fine-grid check while they scored better, and every search went on to
# 120 cells. Mean ISE 0.048 refined against 0.227 with ngrid = 80 given (0.21; lower at every
# seed). Bounds: mean 0.08, ratio 0.4.
test_that("a grid too coarse for the fits the data prefer is refined once", {
  d_cl8 <- function(u, v) d_clayton(u, v, 8)
  ise <- function(fit) fit_ise(fit, d_cl8)
  e <- vapply(2001:2004, function(seed) {
    set.seed(seed)
    x <- r_clayton(5000, 8)
    refined <- copdens(x[, 1], x[, 2])
    expect_identical(c(refined$coarse_grid, refined$settings$ngrid), c(80L, 120L))
    given <- copdens(x[, 1], x[, 2], ngrid = 80)
    expect_null(given$coarse_grid)
    expect_identical(given$settings$ngrid, 80L)
    c(ise(refined), ise(given))
  }, numeric(2))
  expect_lt(mean(e[1, ]), 0.08)
  expect_lt(mean(e[1, ]) / mean(e[2, ]), 0.4)
  set.seed(2001)
  x <- r_clayton(5000, 8)
  expect_output(print(summary(copdens(x[, 1], x[, 2]))), "120 x 120 grid \\(refined from 80 cells")
})

# The Gaussian copula of rho 0.8, n = 200, each coordinate censored about 60%: of seeds 1-120,
# these five searches on 40 cells trusted no fit (the check set aside every fit that
# converged, the closest missing by little), so the search could only warn; refined to 60 cells
# each keeps a trusted fit and warns of nothing. Mean ISE 0.0540 against 0.0555 with
# ngrid = 40 given (0.973; lower at 4 of the 5 seeds). Bound: ratio 1.
test_that("a search that trusts no fit for its grid's coarseness is refined", {
  d_g8 <- function(u, v) d_gauss(u, v, 0.8)
  ise <- function(fit) fit_ise(fit, d_g8)
  e <- vapply(c(19, 26, 48, 77, 117), function(seed) {
    set.seed(seed)
    t <- qexp(r_gauss(200, 0.8))
    cens <- matrix(rexp(400, 1.5), 200)
    s1 <- survival::Surv(pmin(t[, 1], cens[, 1]), as.numeric(t[, 1] <= cens[, 1]))
    s2 <- survival::Surv(pmin(t[, 2], cens[, 2]), as.numeric(t[, 2] <= cens[, 2]))
    given <- NULL
    expect_warning(given <- copdens(s1, s2, ngrid = 40),
                   "no fit on the lambda path could be trusted")
    refined <- expect_no_warning(copdens(s1, s2))
    expect_identical(c(refined$coarse_grid, refined$settings$ngrid), c(40L, 60L))
    expect_lte(abs(refined$fine_check), copu2newton:::.fine_tol)
    c(ise(refined), ise(given))
  }, numeric(2))
  expect_lt(mean(e[1, ]) / mean(e[2, ]), 1)
})
