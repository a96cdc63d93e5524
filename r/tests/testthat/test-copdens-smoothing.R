# The lambda search: the chosen fit is the path's best eligible one, a fit at a given lambda
# reproduces the search's, and the effective degrees of freedom match a direct computation.

# Clayton's corner peak needs more interaction than the penalty's null space holds: CV has its
# minimum inside the path (lambda 0.0027, edf 15.4, on this sample). The Gaussian copula's
# log-density is nearly quadratic along each axis, which that null space holds: on the shared
# fits CV falls all the way to the smooth end, and the search stops there.
clayton_sample <- function() truth_sample("clayton", 1000, censor = TRUE, seed = 1)
# Pseudo-observations of an uncensored Gaussian sample, as bench/copdens.R fits them.
gauss_pseudo <- function(n, seed)
  apply(truth_sample("gauss", n, FALSE, seed = seed)$pairs, 2L, rank) / (n + 1)

test_that("the chosen lambda is the minimum of the path's eligible fits", {
  s <- clayton_sample()
  fits <- list(gauss = shared_fit("censored"), gauss_raw = shared_fit("censored_raw"),
               clayton = copdens(s[[1]], s[[2]]),
               clayton_raw = copdens(s[[1]], s[[2]], normalize = FALSE))
  for (name in names(fits)) {
    fit <- fits[[name]]
    p <- fit$path
    expect_true(all(p$eligible == (p$status == 0L & abs(p$fine_check) <= 0.01)), label = name)
    ok <- p[p$eligible, ]
    expect_equal(fit$lambda, ok$lambda[which.min(ok$cv)], label = name)
    expect_equal(fit$cv, min(ok$cv), label = name)
    if (startsWith(name, "clayton")) {
      # A minimum inside the path, bracketed by worse fits on both sides.
      expect_true(any(ok$lambda < fit$lambda) && any(ok$lambda > fit$lambda), label = name)
      expect_false(summary(fit)$null_space, label = name)
    } else {
      expect_identical(fit$lambda, max(p$lambda), label = name)
      expect_true(summary(fit)$null_space, label = name)
    }
  }
})

test_that("a user lambda reproduces the search's fit; a warm start refits it", {
  fit <- shared_fit("censored")
  d <- fit$data
  again <- copdens(d, lambda = fit$lambda, shrink = fit$shrink)
  expect_equal(nrow(again$path), 1L)
  # The trace term comes from the factor one step before the final coefficients, so the two
  # scores agree to the size of that last step.
  expect_equal(again$cv, fit$cv, tolerance = 1e-5)
  g <- cbind(rep(fit$grid$mid, 40), rep(fit$grid$mid, each = 40))
  expect_equal(dcopdens(g, again), dcopdens(g, fit), tolerance = 1e-5)
  # A refit from the fit's own data, settings and coefficients, as a bootstrap makes it.
  warm <- do.call(copdens, c(list(d, weights = d$weights, lambda = fit$lambda,
                                  shrink = fit$shrink, coef = fit$coef), fit$settings))
  # To the size of the last Newton step: 2.6e-5 here (mean relative), the fit at the smooth end
  # (lambda 10) of the penalty by band, whose weights reach 1e6 there.
  expect_equal(warm$coef, fit$coef, tolerance = 1e-4)
  expect_identical(warm$grid$mid, fit$grid$mid)
  expect_identical(dim(warm$grid$density), c(40L, 40L))
})

test_that("effective degrees of freedom are trace(H^-1 H_data) of the returned factor", {
  fit <- shared_fit("censored_fixed_raw")
  f <- fit$fit
  n <- length(fit$coef)
  expect_identical(fit$rank, n)
  R <- f$factor
  H <- matrix(0, n, n)
  H[f$pivot, f$pivot] <- crossprod(R)
  # lambda scales the interaction's penalty; the main effects' fixed weight adds to it.
  basis <- copu2newton:::cd_basis(fit$settings$nbasis)
  pen <- fit$lambda * basis$pen + basis$pen_fixed
  expect_equal(fit$edf, sum(diag(solve(H, H - pen))), tolerance = 1e-8)
  expect_gt(fit$edf, 3)
  expect_lt(fit$edf, n)
})

test_that("a minimum outside the given range is reached by widening it", {
  s <- clayton_sample()
  fit <- copdens(s[[1]], s[[2]])
  narrow <- copdens(s[[1]], s[[2]], lambda_range = c(0.1, 10))
  expect_lt(min(narrow$path$lambda), 0.1)
  expect_equal(log10(narrow$lambda), log10(fit$lambda), tolerance = 0.1 / abs(log10(fit$lambda)))
})

test_that("failed fits at the smooth end do not stop the descent before an eligible fit", {
  # 200 Clayton pairs, 60% of each coordinate censored: the fits at lambda 10 and 1 overflow
  # from their start (status 1), those from 0.1 down converge. The descent once stopped after
  # those two "rises" and kept an untrusted fit (ISE on [0.05, 0.95]^2 0.49 against the truth);
  # the search's choice has 0.075 (bound 0.15). Under the plain penalty: the penalty by band
  # does not overflow on this sample.
  old <- copu2newton:::.basis_region
  assignInNamespace(".basis_region", "none", "copu2newton")
  on.exit(assignInNamespace(".basis_region", old, "copu2newton"), add = TRUE)
  set.seed(7919 * 31 + 3)
  t <- qexp(r_clayton(200, 2))
  c <- matrix(rexp(400, 1.5), 200)
  s <- lapply(1:2, function(k) survival::Surv(pmin(t[, k], c[, k]), as.numeric(t[, k] <= c[, k])))
  fit <- expect_silent(copdens(s[[1]], s[[2]]))
  p <- fit$path
  expect_true(any(p$status == 1L & p$lambda >= 1))
  expect_true(p$eligible[p$lambda == fit$lambda])
  expect_identical(fit$status, 0L)
  expect_lt(truth_ise(fit, "clayton"), 0.15)
})

test_that("the plain penalty is back after a test that sets it", {
  expect_identical(copu2newton:::.basis_region, "band")
})

test_that("at the penalty's null space the descent leaps over ties and stops on clear rises of CV", {
  # A Gaussian sample whose CV is least at the smooth end: its fits at lambda 10 down to about
  # 0.1 lie at the null space and tie within CV's noise (the same fit from two starts differs by
  # up to 2e-5 at n = 200); the rougher ones rise clearly. The descent leaps from 10 to 0.01
  # (the fits between would lie on the chord of those two) and stops at the second clear rise.
  x <- gauss_pseudo(200, seed = 31)
  fit <- copdens(x)
  p <- fit$path[order(fit$path$order), ]
  expect_equal(p$lambda, c(10, 0.01, 0.001))
  noise <- copu2newton:::.flat_cv / fit$fit$total_weight
  expect_equal(fit$lambda, 10)
  expect_true(all(p$cv[-1] > p$cv[1] + noise))
  # The values leapt over, fitted one by one: none scores better than the choice by more than
  # CV's noise, and each lies on the chord of the fits at 10 and 0.01 within the bound the leap
  # rests on (3/8 e / (1 - e) of the ends' spread in the data and trace terms: 9.4e-6 here, the
  # noise 5e-5; measured 8.5e-8 at lambda 1, 1.6e-8 at 0.1).
  chord <- function(l) p$cv[1] + (1 / l - 0.1) / (100 - 0.1) * (p$cv[2] - p$cv[1])
  for (l in c(1, 0.1)) {
    at <- copdens(x, lambda = l)
    expect_gt(at$cv, fit$cv - noise)
    expect_lt(abs(at$cv - chord(l)), 1e-5, label = sprintf("lambda = %g", l))
  }
})

test_that("a leap whose fits might leave the chord is filled in, as the plain descent makes it", {
  # The same sample with the leap's bound on the excess of edf set below the fit it lands on:
  # the fit at 0.01 stays on the path and the descent fits the values it would have skipped.
  x <- gauss_pseudo(200, seed = 31)
  old <- copu2newton:::.leap_edf_max
  assignInNamespace(".leap_edf_max", 0.01, "copu2newton")
  on.exit(assignInNamespace(".leap_edf_max", old, "copu2newton"), add = TRUE)
  fit <- copdens(x)
  p <- fit$path[order(fit$path$order), ]
  expect_equal(p$lambda, c(10, 0.01, 1, 0.1, 0.001))
  expect_equal(fit$lambda, 10)
})

test_that("a leap above CV's minimum leaves the refinement between the grid's neighbours", {
  # A Gaussian sample (n = 2000) whose CV is least at lambda 0.001, below a leap from 10 to 0.01
  # (the leapt-over 1 and 0.1 enter the refinement with their chord's scores): the refinement
  # stays between 1e-4 and 0.01, as between grid fits, and finds CV's minimum on the path.
  fit <- copdens(gauss_pseudo(2000, seed = 32))
  p <- fit$path[order(fit$path$order), ]
  expect_equal(p$lambda[1:5], 10^c(1, -2, -3, -4, -5))
  refined <- p$lambda[-(1:5)]
  expect_gt(length(refined), 0)
  expect_true(all(refined > 1e-4 & refined < 0.01))
  expect_equal(fit$cv, min(p$cv))
})

test_that("a first fit whose excess of edf comes out at or below zero does not leap", {
  # 200 Clayton pairs, 30% of each coordinate censored: the first fit, from zero, has an excess
  # of edf_lambda over the nullity of -3e-5, so no rate of growth can be read from it. A leap
  # from there once reached 1e-5; refused, its fit stayed on the path and moved the choice to a
  # second valley of CV that the descent would not have reached (ISE 0.011 against 0.023).
  set.seed(7919 * 16 + 9)
  t <- qexp(r_clayton(200, 2))
  c <- matrix(rexp(400, 0.3 / 0.7), 200)
  s <- lapply(1:2, function(k) survival::Surv(pmin(t[, k], c[, k]), as.numeric(t[, k] <= c[, k])))
  fit <- copdens(s[[1]], s[[2]])
  p <- fit$path[order(fit$path$order), ]
  expect_equal(p$lambda[1:2], c(10, 1))
  expect_gt(min(p$lambda), 1e-5)
  expect_equal(fit$lambda, 10)
})

test_that("on sharp tails the descent counts as rises only worse scores of rougher fits", {
  # Each row a run of (CV, edf) in the descent's order at total weight 1000 (CV's noise at the
  # null space 1e-5), and the fit at which the rule stops, NA where it goes on to the end. The
  # plateau is a censored Clayton search's: the first fit, from zero, scored 6e-4 below fits
  # no rougher than it, which stopped the descent at the third fit.
  plateau <- list(cv = c(-0.1503, -0.1497, -0.1497, -0.1498, -0.1507, -0.156),
                  edf = c(12.3, 11.7, 11.7, 11.8, 12.8, 16))
  runs <- list(
    list(what = "clear rises of rougher fits", cv = c(-0.150, -0.149, -0.148), edf = c(12, 13, 15),
         null = FALSE, plateaus = TRUE, stop = 3L),
    list(what = "a plateau no rougher than the best", cv = plateau$cv, edf = plateau$edf,
         null = FALSE, plateaus = TRUE, stop = NA_integer_),
    list(what = "a plateau where the tails are not sharp", cv = plateau$cv, edf = plateau$edf,
         null = FALSE, plateaus = FALSE, stop = 3L),
    list(what = "edf above the best by more than the plateau's width",
         cv = c(-0.1503, -0.1497, -0.1497), edf = c(12.3, 12.9, 13.0), null = FALSE,
         plateaus = TRUE, stop = 3L),
    list(what = "ties within the noise at the null space", cv = c(-0.15, -0.149995, -0.149995),
         edf = c(5, 5.1, 5.2), null = TRUE, plateaus = FALSE, stop = NA_integer_),
    list(what = "clear rises at the null space", cv = c(-0.15, -0.1499, -0.1498),
         edf = c(5, 5.6, 6.2), null = TRUE, plateaus = TRUE, stop = 3L),
    list(what = "overflowed fits before the first eligible one", cv = c(Inf, Inf, -0.15, -0.14),
         edf = c(NA, NA, 12, 14), null = FALSE, plateaus = FALSE, stop = NA_integer_))
  for (r in runs) {
    rule <- copu2newton:::cd_stop_rule(r$plateaus)
    at <- NA_integer_
    for (k in seq_along(r$cv)) if (rule(r$cv[k], r$null, 1000, r$edf[k])) { at <- k; break }
    expect_identical(at, r$stop, label = r$what)
    expect_identical(rule(), !is.na(at), label = paste(r$what, "(asked without a score)"))
  }
})

test_that("the grid is too coarse where the fine-grid check alone set aside a better fit", {
  fit <- function(cv, fine, status = 0L) {
    ok <- status == 0L && is.finite(fine) && abs(fine) <= copu2newton:::.fine_tol
    list(cv = cv, fine = fine, eligible = ok, fit = list(status = status))
  }
  kept <- fit(-0.15, 0.003)
  cases <- list(
    list(what = "a set-aside fit of lower CV", other = fit(-0.17, 0.04), trusted = TRUE, coarse = TRUE),
    list(what = "a set-aside fit of higher CV", other = fit(-0.14, 0.04), trusted = TRUE, coarse = FALSE),
    list(what = "a fit of lower CV that failed", other = fit(-0.17, 0.04, 2L), trusted = TRUE, coarse = FALSE),
    list(what = "a fit whose check could not be made", other = fit(-0.17, NA), trusted = TRUE, coarse = FALSE),
    list(what = "an eligible rougher fit", other = fit(-0.14, 0.008), trusted = TRUE, coarse = FALSE),
    list(what = "no fit trusted, both set aside by the check", kept = fit(-0.15, 0.02),
         other = fit(-0.14, 0.04), trusted = FALSE, coarse = TRUE),
    list(what = "no fit trusted, the check missed by far", kept = fit(-0.15, 2.5),
         other = fit(-0.14, 0.3), trusted = FALSE, coarse = FALSE),
    list(what = "no fit trusted, none converged", kept = fit(-0.15, 0.003, 2L),
         other = fit(-0.17, 0.04, 1L), trusted = FALSE, coarse = FALSE))
  for (cs in cases) {
    choice <- list(index = 1L, trusted = cs$trusted)
    fits <- list(if (is.null(cs$kept)) kept else cs$kept, cs$other)
    expect_identical(copu2newton:::cd_grid_too_coarse(fits, choice), cs$coarse, label = cs$what)
  }
})

# Independent pairs with 60% of each coordinate censored (exponential times, censoring rate
# 1.5): the search ends at the null space, whose four free interaction coefficients carry only
# noise here.
independent_censored <- function(seed, n = 200) {
  set.seed(seed)
  t <- matrix(rexp(2 * n), n); c <- matrix(rexp(2 * n, 1.5), n)
  list(survival::Surv(pmin(t[, 1], c[, 1]), t[, 1] <= c[, 1]),
       survival::Surv(pmin(t[, 2], c[, 2]), t[, 2] <= c[, 2]))
}

test_that("past the null space the search pulls weak dependence towards independence", {
  ise <- matrix(NA_real_, 20, 2, dimnames = list(NULL, c("kept", "null_space")))
  g1 <- function(f) f$fit$data_term + f$fit$trace_term
  for (k in seq_len(nrow(ise))) {
    s <- independent_censored(4100 + k)
    fit <- copdens(s[[1]], s[[2]])
    d <- fit$data
    # The null-space fit the step started from, refitted at the same lambda without the ridge.
    base <- do.call(copdens, c(list(d, weights = d$weights, lambda = fit$lambda, coef = fit$coef),
                               fit$settings))
    p <- fit$path
    if (fit$shrink > 0) {
      # One fit of the step joins the path, at the path's largest lambda, and is kept: it scores
      # below the null-space fit by CV at gamma 1 and at the model's gamma.
      expect_identical(sum(p$shrink > 0), 1L)
      expect_identical(fit$lambda, max(p$lambda))
      expect_identical(fit$cv, min(p$cv[p$eligible]))
      expect_lt(g1(fit), g1(base))
      expect_true(summary(fit)$null_space)
      again <- do.call(copdens, c(list(d, weights = d$weights, lambda = fit$lambda,
                                       shrink = fit$shrink, coef = fit$coef), fit$settings))
      # The trace term comes from the factor one step before the end, and the search's last
      # step (from a neighbouring fit of the step) is larger than the refit's from the kept
      # coefficients: the scores differed by up to 9e-5 (relative) here.
      expect_equal(again$cv, fit$cv, tolerance = 2e-4)
      expect_equal(again$grid$density, fit$grid$density, tolerance = 1e-4)
    }
    ise[k, ] <- c(fit_ise(fit, function(u, v) 1 + 0 * u), fit_ise(base, function(u, v) 1 + 0 * u))
  }
  # Measured: 19 of the 20 searches took the step (12 of them to the grid's end, s = 100,
  # independence to 1e-6), and the mean ISE fell to 0.18 of the null-space fits'.
  expect_gte(sum(ise[, "kept"] < ise[, "null_space"]), 18L)
  expect_lt(mean(ise[, "kept"]) / mean(ise[, "null_space"]), 0.3)
  expect_output(print(fit), "shrink")
})

test_that("strong dependence and fits inside the path take no ridge; shrink needs lambda", {
  s <- clayton_sample()
  fit <- copdens(s[[1]], s[[2]])
  expect_identical(fit$shrink, 0)
  expect_true(all(fit$path$shrink == 0))
  expect_false(grepl("shrink", paste(capture.output(print(fit)), collapse = " ")))
  expect_error(copdens(s[[1]], s[[2]], shrink = 1), "`shrink` is chosen with lambda")
  for (bad in list(-1, NA_real_, Inf, c(1, 2), "a"))
    expect_error(copdens(s[[1]], s[[2]], lambda = 1, shrink = bad), "`shrink`")
  # A ridge given with lambda is the fit's: it pulls the interaction towards zero.
  plain <- copdens(s[[1]], s[[2]], lambda = 1)
  pulled <- copdens(s[[1]], s[[2]], lambda = 1, shrink = 1e3)
  expect_identical(pulled$shrink, 1e3)
  expect_lt(max(abs(pulled$grid$density - 1)), 0.01 * max(abs(plain$grid$density - 1)))
})
