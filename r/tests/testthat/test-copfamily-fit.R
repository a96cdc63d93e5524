# Maximum likelihood on censored samples of known copulas: the likelihood's pieces against
# direct integrals of a known density, estimates over repeated samples, standard errors,
# truncation, and the choice of family.

kinds <- c("point", "segment_a", "segment_b", "rectangle")

test_that("the censored log-likelihood sums density, conditional masses and quadrant masses of the copula", {
  # Five records of each kind under a Clayton copula, theta = 2, with the contributions
  # integrated directly from the helpers' Clayton density.
  th <- 2
  x <- cbind(u = c(0.3, 0.6, 0.2, 0.7, 0.45), v = c(0.4, 0.25, 0.8, 0.6, 0.5))
  st <- cbind(c(TRUE, FALSE, TRUE, FALSE, TRUE), c(TRUE, TRUE, FALSE, FALSE, TRUE))
  w <- c(1, 2, 1, 3, 0)
  fit <- copfamily(x, status = st, weights = w, family = "clayton", se = FALSE)
  d <- function(u, v) d_clayton(u, v, th)
  ref <- c(log(d(0.3, 0.4)),
           log(integrate(function(s) d(s, 0.25), 0.6, 1, rel.tol = 1e-12)$value),
           log(integrate(function(s) d(0.2, s), 0.8, 1, rel.tol = 1e-12)$value),
           log(integrate(function(s) vapply(s, function(a)
             integrate(function(b) d(a, b), 0.6, 1, rel.tol = 1e-12)$value, 0), 0.7, 1,
             rel.tol = 1e-12)$value))
  ll <- copu2newton:::cf_loglik(copu2newton:::cf_family("clayton"), 0, th, fit$records)
  expect_equal(ll, sum(c(1, 2, 1, 3) * ref), tolerance = 1e-9)
  # The zero-weight pair is no record at all.
  expect_equal(nrow(fit$records), 4L)
  expect_equal(as.character(fit$records$kind), kinds)
})

# 40% of each coordinate censored: censoring points uniform on [0, 1.25].
cens_max <- 1.25

# R samples of n pairs; per sample the censored estimate and the estimate that takes the
# censored values as observed.
repeated_fits <- function(gen, family, R = 20, n = 400, seed = 20261222) {
  set.seed(seed)
  out <- matrix(NA_real_, R, 2L, dimnames = list(NULL, c("censored", "naive")))
  for (r in seq_len(R)) {
    cz <- censor(gen(n), cens_max)
    out[r, 1] <- copfamily(cz$x, status = cz$status, family = family, se = FALSE)$par[[1]]
    out[r, 2] <- copfamily(cz$x, family = family, se = FALSE)$par[[1]]
  }
  out
}

test_that("estimates on 40%-censored samples are near the truth and nearer than with censoring ignored", {
  # 20 samples of 400 pairs each. Measured at these seeds (mean, sd of the censored estimate;
  # RMSE censored vs naive): Clayton 2: 1.973, 0.191; 0.19 vs 1.26. Gaussian 0.6: 0.593,
  # 0.038; 0.038 vs 0.162. Gumbel 2: 2.005, 0.105; 0.10 vs 0.53. Frank -8: -7.92, 0.72; 0.70
  # vs 7.77. The bias bound is about 2.5 standard errors of the mean of 20; the RMSE bound
  # 1.5 times the measured one; the naive estimates are at least 3 times further off.
  cases <- list(
    list(label = "clayton", gen = function(n) r_clayton(n, 2), family = "clayton",
         truth = 2, bias = 0.11, rmse = 0.29),
    list(label = "gaussian", gen = function(n) r_gauss(n, 0.6), family = "gaussian",
         truth = 0.6, bias = 0.022, rmse = 0.057),
    list(label = "gumbel", gen = function(n) rcopdens(n, copfamily_dist("gumbel", 0, 2)),
         family = "gumbel", truth = 2, bias = 0.06, rmse = 0.15),
    list(label = "frank", gen = function(n) rcopdens(n, copfamily_dist("frank", 0, -8)),
         family = "frank", truth = -8, bias = 0.4, rmse = 1.05))
  for (cs in cases) {
    est <- repeated_fits(cs$gen, cs$family)
    err <- est - cs$truth
    rmse <- sqrt(colMeans(err^2))
    expect_lt(abs(mean(err[, "censored"])), cs$bias, label = cs$label)
    expect_lt(rmse[["censored"]], cs$rmse, label = cs$label)
    expect_lt(3 * rmse[["censored"]], rmse[["naive"]], label = cs$label)
  }
})

test_that("the t copula's two parameters are recovered from censored samples", {
  # 8 samples of 400 pairs, t with rho 0.6, nu 4, 40% censored. Measured: rho mean 0.593
  # (sd 0.039) against 0.449 with censoring ignored; nu is poorly determined at this size
  # (one estimate on the bound 50), its median 4.5 against 10.5 ignoring the censoring.
  set.seed(31)
  est <- matrix(NA_real_, 8, 4)
  for (r in 1:8) {
    cz <- censor(rcopdens(400, copfamily_dist("t", 0, c(0.6, 4))), cens_max)
    est[r, ] <- c(copfamily(cz$x, status = cz$status, family = "t", se = FALSE)$par,
                  copfamily(cz$x, family = "t", se = FALSE)$par)
  }
  expect_lt(abs(mean(est[, 1]) - 0.6), 0.035)
  expect_lt(sqrt(mean((est[, 1] - 0.6)^2)) * 3, sqrt(mean((est[, 3] - 0.6)^2)))
  expect_gt(median(est[, 2]), 2.5)
  expect_lt(median(est[, 2]), 8)
})

test_that("standard errors match the spread of the estimates over repeated samples", {
  # 30 censored Clayton samples of 400: mean se 0.165 against an sd of the estimates of 0.176
  # (ratio 0.94); an sd from 30 estimates is itself uncertain by about 13%.
  set.seed(7)
  est <- se <- numeric(30)
  for (r in 1:30) {
    cz <- censor(r_clayton(400, 2), cens_max)
    f <- copfamily(cz$x, status = cz$status, family = "clayton")
    est[r] <- f$par[[1]]; se[r] <- f$se[[1]]
  }
  expect_gt(mean(se) / sd(est), 0.7)
  expect_lt(mean(se) / sd(est), 1.3)
  expect_equal(dim(vcov(f)), c(1L, 1L))
  expect_equal(sqrt(vcov(f)[1, 1]), f$se[[1]])
})

test_that("truncation divides each contribution by the mass of its region", {
  # Pairs of a Clayton copula (theta = 2) seen only when u > 0.3 and v > 0.2, about 980 of
  # 1500. Measured over 20 samples: mean 2.010, RMSE 0.139 with the truncation; mean 2.48,
  # RMSE 0.49 without.
  set.seed(11)
  fam <- copu2newton:::cf_family("clayton")
  est <- matrix(NA_real_, 20, 2)
  for (r in 1:20) {
    x <- r_clayton(1500, 2)
    x <- x[x[, 1] > 0.3 & x[, 2] > 0.2, ]
    rec <- data.frame(u_lo = x[, 1], u_hi = x[, 1], v_lo = x[, 2], v_hi = x[, 2], weights = 1,
                      trunc_u = 0.3, trunc_v = 0.2, kind = factor("point", levels = kinds))
    est[r, 1] <- copu2newton:::cf_fit_one(fam, 0, rec, se = FALSE)$par[[1]]
    rec$trunc_u <- 0; rec$trunc_v <- 0
    est[r, 2] <- copu2newton:::cf_fit_one(fam, 0, rec, se = FALSE)$par[[1]]
  }
  rmse <- sqrt(colMeans((est - 2)^2))
  expect_lt(abs(mean(est[, 1]) - 2), 0.08)
  expect_lt(rmse[1], 0.21)
  expect_lt(2 * rmse[1], rmse[2])
})

test_that("the selection recovers the true family in clear cases", {
  # 40%-censored samples of 600 pairs. Measured over 10 samples at this seed: t (rho 0.6,
  # nu 3) chosen 10 of 10 (smallest AIC margin 5.8), Frank -8 10 of 10 (2.5), Gumbel 2.5 9 of
  # 10 (Frank once). Not clear, and so not here: a Clayton sample, whose survival-Joe rival
  # wins half the time (uncensored too the two log-likelihoods differ by ~1 at n = 1000), and
  # a Gaussian one at this size and censoring (6 of 10).
  cands <- c("independence", "gaussian", "t", "clayton", "gumbel", "frank", "joe")
  cases <- list(
    list(gen = function(n) rcopdens(n, copfamily_dist("t", 0, c(0.6, 3))), family = "t",
         rotation = 0, need = 4),
    list(gen = function(n) rcopdens(n, copfamily_dist("frank", 0, -8)), family = "frank",
         rotation = 0, need = 4),
    list(gen = function(n) rcopdens(n, copfamily_dist("gumbel", 0, 2.5)), family = "gumbel",
         rotation = 0, need = 3))
  for (cs in cases) {
    set.seed(99)
    hits <- 0
    for (r in 1:4) {
      cz <- censor(cs$gen(600), cens_max)
      f <- copfamily(cz$x, status = cz$status, family = cands, se = FALSE)
      hits <- hits + (f$family == cs$family && f$rotation == cs$rotation)
    }
    expect_gte(hits, cs$need, label = cs$family)
  }
  # Negative dependence of a rotated family, uncensored: Gumbel rotated by 270 degrees.
  set.seed(4)
  x <- rcopdens(800, copfamily_dist("gumbel", 270, 3))
  f <- copfamily(x, family = cands, se = FALSE)
  expect_equal(c(f$family, f$rotation), c("gumbel", "270"))
  # Measured 3.105 with se 0.091 (sd 0.06 over 10 such samples); the bound is 2.7 se.
  expect_lt(abs(f$par[["theta"]] - 3), 0.25)
})

test_that("Surv pairs are fitted on their Kaplan-Meier margins, whose estimation the naive se ignores", {
  skip_if_not_installed("survival")
  # Clayton theta = 2 with exponential and Weibull margins, 37% and 41% censored, 10 samples of
  # 800. Measured: mean estimate 1.885 (sd 0.198), mean naive se 0.113 (ratio 0.57, against
  # 0.94 on the copula scale, where the margins are known): the margins'
  # estimation adds to the spread what the observed information does not see.
  set.seed(21)
  est <- se <- numeric(10)
  for (r in 1:10) {
    x <- r_clayton(800, 2)
    t1 <- qexp(x[, 1]); t2 <- qweibull(x[, 2], 2)
    c1 <- runif(800, 0, 2.5); c2 <- runif(800, 0, 2)
    f <- copfamily(survival::Surv(pmin(t1, c1), t1 <= c1), survival::Surv(pmin(t2, c2), t2 <= c2),
                   family = "clayton")
    est[r] <- f$par[[1]]; se[r] <- f$se[[1]]
  }
  expect_equal(f$margins, "Kaplan-Meier")
  expect_lt(abs(mean(est) - 2), 0.25)
  expect_lt(mean(se), 0.8 * sd(est))
})

test_that("copfamily() takes truncation bounds through copdens()'s input", {
  # Clayton (theta = 2) pairs seen only when u > 0.3 and v > 0.2, 1467 of 3000 at this seed:
  # measured 1.935 with the bounds given, 2.413 without.
  set.seed(3)
  x <- r_clayton(3000, 2)
  x <- x[x[, 1] > 0.3 & x[, 2] > 0.2, ]
  aware <- copfamily(x[, 1], x[, 2], family = "clayton",
                     truncation = cbind(rep(0.3, nrow(x)), 0.2))
  naive <- copfamily(x[, 1], x[, 2], family = "clayton")
  expect_lt(abs(aware$par[[1]] - 2), 0.15)
  expect_lt(2 * abs(aware$par[[1]] - 2), abs(naive$par[[1]] - 2))
})
