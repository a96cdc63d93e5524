# The forms of input: Kaplan-Meier margins against survival::survfit, the Surv form against the
# copula-scale form it maps to, and the equivalent ways of giving pairs and statuses.

test_that("Kaplan-Meier margins: the middle of the jump at an observed time, F(t) at a censored one", {
  set.seed(12)
  n <- 400
  time <- round(rexp(n), 1)                     # heavy ties, censorings tied with deaths
  status <- rbinom(n, 1, 0.6)
  w <- rpois(n, 2)
  for (case in list(list(time, status, rep(1, n)), list(time, status, w),
                    list(c(time, 9), c(status, 0), c(rep(1, n), 1)),      # last time censored
                    list(c(time, 9, 9), c(status, 1, 0), c(rep(1, n), 1, 1)))) {  # tied with last death
    t <- case[[1]]; s <- case[[2]]; ww <- case[[3]]
    km <- survival::survfit(survival::Surv(t, s) ~ 1, weights = ww)
    F <- stepfun(km$time, c(0, 1 - km$surv))
    oracle <- ifelse(s == 1, (F(t - 1e-9) + F(t)) / 2, F(t))
    got <- copu2newton:::cd_km_margin(t, s, ww)
    expect_equal(got, oracle, tolerance = 1e-12)
    expect_true(all(got[s == 1 & ww > 0] > 0 & got[s == 1 & ww > 0] < 1))
    expect_true(all(got[s == 0 & ww > 0] < 1))
  }
  # A censoring tied with the last death is at risk there, so F stays below 1 at it.
  expect_lt(tail(got, 1), 1)
})

test_that("the Surv form is the copula-scale form of its Kaplan-Meier values", {
  s <- truth_sample("gauss", 300, censor = TRUE, seed = 21)
  a <- copdens(s[[1]], s[[2]], lambda = 0.02)
  expect_identical(a$margins, "Kaplan-Meier")
  d <- a$data
  expect_equal(d$status_u, s[[1]][, 2] == 1)
  b <- copdens(d$u, d$v, status = cbind(d$status_u, d$status_v), lambda = 0.02)
  expect_equal(b$coef, a$coef)
  # The same pairs as a matrix, a data frame, statuses as a list or as 0/1.
  m <- cbind(d$u, d$v)
  c1 <- copdens(m, status = list(as.numeric(d$status_u), d$status_v), lambda = 0.02)
  c2 <- copdens(as.data.frame(m), status = data.frame(d$status_u, d$status_v), lambda = 0.02)
  expect_equal(c1$coef, a$coef)
  expect_equal(c2$coef, a$coef)
  # Weights are multiplicities: a pair given twice equals a pair of weight 2.
  w <- rep(1, nrow(d)); w[1:20] <- 2
  dw <- copdens(d$u, d$v, status = cbind(d$status_u, d$status_v), weights = w, lambda = 0.02)
  k <- c(seq_len(nrow(d)), 1:20)
  dd <- copdens(d$u[k], d$v[k], status = cbind(d$status_u, d$status_v)[k, ], lambda = 0.02)
  expect_equal(dw$coef, dd$coef, tolerance = 1e-8)
  expect_equal(dw$total_weight, nrow(d) + 20)
})
