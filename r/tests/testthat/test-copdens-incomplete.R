# Every kind of incomplete pair fits the known copula (Gaussian, rho = 0.5; 1000 pairs; samples
# in helper-incomplete.R) more accurately than its usual workaround, by the integrated squared
# error on [0.05, 0.95]^2, averaged over seeds 1, 2, 3: single samples trade places (delayed
# entry, seed 1: 0.0150 against 0.0137). Measured ISE (fit / workaround) for seeds 1, 2, 3:
#   truncation, one bound per pair   0.00597 / 0.0389,  0.00163 / 0.0248,  0.00603 / 0.00693
#   delayed entry (Surv counting)    0.0150 / 0.0137,   0.00038 / 0.0113,  0.00527 / 0.00897
#   interval censoring (interval2)   0.00363 / 0.0102,  0.00322 / 0.0114,  0.00383 / 0.00805
#   detection limits (type "left")   0.00159 / 0.0208,  0.00225 / 0.0210,  0.00135 / 0.0181
#   interval u, right-censored v     0.00614 / 0.00967, 0.00175 / 0.00718, 0.00127 / 0.00296
# The inspection gaps are uniform on [0.3, 1] (the times' mean is 1). With narrow gaps, on
# [0.1, 0.4], the midpoint loses little and the two fits trade places from sample to sample
# (bench/README.md). Each bound is 1.5 times the measured mean ISE of the fit.

test_that("each kind of incomplete pair fits more accurately than its workaround", {
  bound <- 1.5 * c(truncation = 0.00454, delayed_entry = 0.00688, interval = 0.00356,
                   detection_limit = 0.00173, mixed = 0.00306)
  for (kind in names(incomplete_cases)) {
    e <- vapply(1:3, function(seed) {
      cs <- incomplete_cases[[kind]](1000L, seed)
      fit <- cs$fit()
      expect_identical(fit$status, 0L, label = paste(kind, seed))
      c(fit = truth_ise(fit, "gauss"), work = truth_ise(cs$workaround(), "gauss"))
    }, c(fit = 0, work = 0))
    expect_lt(mean(e["fit", ]), mean(e["work", ]),
              label = paste(kind, "against", incomplete_cases[[kind]](10L, 1L)$workaround_name))
    expect_lt(mean(e["fit", ]), bound[[kind]], label = kind)
  }
})

test_that("the kinds reach the routine as their records: truncation regions, rectangles, mixed margins", {
  s <- sample_truncated(300L, 2L)
  f <- copdens(s$u, s$v, truncation = s$truncation, lambda = 0.05)
  expect_true(all(f$data$trunc_u == s$truncation[, 1]))
  expect_gt(length(unique(f$data$region)), 10L)
  expect_lte(length(unique(f$data$region)), (f$settings$ngrid + 1)^2)
  iv <- sample_interval(300L, 2L)
  g <- copdens(as_interval(iv$a), as_interval(iv$b), lambda = 0.05)
  expect_identical(g$margins, "Turnbull")
  expect_identical(g$nrecords[["rectangle"]], sum(g$data$kind == "rectangle"))
  m <- sample_mixed(300L, 2L)
  h <- copdens(as_interval(m$a), m$b, lambda = 0.05)
  expect_identical(h$margins, "u: Turnbull, v: Kaplan-Meier")
  expect_setequal(levels(droplevels(h$data$kind)), c("segment_a", "rectangle"))
  e <- sample_entry(300L, 2L)
  k <- copdens(e$u, e$v, lambda = 0.05)
  expect_identical(k$margins, "product-limit with delayed entry")
  # Entry times map through the margin's distribution function (after any jump at them).
  expect_equal(k$data$trunc_u, k$transform$u(unclass(e$u)[, 1], "right"))
  expect_gt(mean(k$data$trunc_u > 0), 0.5)
  expect_true(all(k$data$trunc_u <= k$data$u_lo & k$data$trunc_v <= k$data$v_lo))
})

test_that("copdens_pairs() and copdens_boot() take truncated pairs", {
  s <- sample_truncated(200L, 3L)
  x <- cbind(a = s$u, b = s$v, c = runif(200))
  tr <- cbind(s$truncation, 0)
  p <- copdens_pairs(x, truncation = tr, nbasis = 6L, lambda = 0.05)
  alone <- copdens(s$u, s$v, truncation = s$truncation, nbasis = 6L, lambda = 0.05)
  expect_identical(p$fits[["a:b"]]$coef, alone$coef)
  # A bootstrap replicate is the fit of the resampled pairs with their own truncation bounds.
  set.seed(4)
  counts <- copu2newton:::cd_boot_counts(alone$source$weights)
  set.seed(4)
  args <- list(nbasis = 6L, lambda = 0.05, coef = alone$coef)
  rep1 <- copu2newton:::cd_boot_replicate(1L, alone$source, args)
  keep <- counts > 0
  direct <- copdens(s$u[keep], s$v[keep], truncation = s$truncation[keep, ],
                    weights = counts[keep], nbasis = 6L, lambda = 0.05, coef = alone$coef)
  expect_identical(rep1$density, direct$grid$density)
  # On the data scale a replicate estimates its margins again from the resampled times.
  iv <- sample_mixed(200L, 5L)
  fit <- copdens(as_interval(iv$a), iv$b, nbasis = 6L, lambda = 0.05)
  set.seed(6)
  counts <- copu2newton:::cd_boot_counts(fit$source$weights)
  set.seed(6)
  rep2 <- copu2newton:::cd_boot_replicate(1L, fit$source, args)
  keep <- counts > 0
  direct <- copdens(as_interval(iv$a[keep, ]), iv$b[keep], weights = counts[keep],
                    nbasis = 6L, lambda = 0.05, coef = alone$coef)
  expect_identical(rep2$density, direct$grid$density)
  b <- copdens_boot(fit, B = 3L)
  expect_identical(b$margins, "u: Turnbull, v: Kaplan-Meier, estimated again in each replicate")
})
