# Where the data end, and what the incomplete kinds refuse: the support of each margin, the
# warning of rho and tau when the fit's mass lies mostly beyond it, the errors that name the
# argument, and hostile but legal data.

test_that("the support ends at F of the largest observed time; rho and tau say when they extrapolate", {
  s <- truth_sample("gauss", 400, censor = TRUE, seed = 6, rate = 3)   # heavy censoring
  fit <- copdens(s[[1]], s[[2]], lambda = 0.05)
  t1 <- s[[1]][, 1]; d1 <- s[[1]][, 2] == 1
  km <- survival::survfit(s[[1]] ~ 1)
  expect_equal(fit$support[["u"]], 1 - km$surv[km$time == max(t1[d1])], tolerance = 1e-12)
  out <- copu2newton:::cd_outside_mass(fit)
  expect_equal(out, 1 - pcopdens(c(fit$support[["u"]], fit$support[["v"]]), fit))
  expect_gt(out, 0.1)
  expect_warning(spearman_rho(fit), sprintf("%.0f%% of the fitted mass lies beyond the data's support", 100 * out))
  expect_warning(kendall_tau(fit), "beyond the data's support")
  expect_output(print(summary(fit)), "support of the data: u in \\[0, ")
  # Uncensored pairs: the support reaches the largest value, and nothing is said.
  s0 <- truth_sample("gauss", 400, censor = FALSE, seed = 6)
  full <- copdens(s0[[1]], s0[[2]], lambda = 0.05)
  expect_gt(min(full$support), 0.99)
  expect_silent(spearman_rho(full))
  # On the copula scale: the largest exact value or finite interval end. Five pairs leave the
  # nearly free main effects undetermined, so the fit is not trusted; only its support is read.
  cop <- suppressWarnings(copdens(cbind(c(0.2, 0.3, 0.5, 0.6, 0.4), c(0.2, 0.3, 0.7, 1, 0.4)),
                                  c(0.1, 0.5, 0.4, 0.9, 0.3), lambda = 1))
  expect_equal(cop$support, c(u = 0.7, v = 0.9))
})

test_that("plots shade what lies beyond the support", {
  s <- truth_sample("gauss", 300, censor = TRUE, seed = 6, rate = 3)
  fit <- copdens(s[[1]], s[[2]], lambda = 0.05)
  pdf(NULL)
  on.exit(dev.off())
  plot(fit)
  plot.new(); plot.window(c(0, 1), c(0, 1))
  drawn <- copu2newton:::cd_shade_support(fit)
  su <- fit$support[["u"]]; sv <- fit$support[["v"]]
  expect_lt(su, 0.9)
  expect_equal(unname(drawn), rbind(c(su, 0, 1, 1), c(0, sv, su, 1))[c(su < 1, sv < 1), , drop = FALSE])
  # Uncensored pairs: only thin strips beyond the largest values.
  full <- copdens(runif(100), runif(100), lambda = 1)
  thin <- copu2newton:::cd_shade_support(full)
  expect_gt(thin["u", 1], 0.95)
  expect_gt(thin["v", 2], 0.95)
})

test_that("bad incomplete input is an error naming the argument", {
  Surv <- survival::Surv
  set.seed(1)
  n <- 30
  u <- runif(n); v <- runif(n)
  bad <- list(
    list(quote(copdens(Surv(u, factor(rbinom(n, 1, 0.5) + 1)), Surv(v, rep(1, n)))),
         "`u` must be a Surv object of type right, left, interval, interval2 or counting; given type \"mright\""),
    list(quote(copdens(suppressWarnings(Surv(u + 1, u, rep(1, n))), Surv(v, rep(1, n)))),
         "`u` has missing or non-finite times or statuses (first at position 1): Surv() writes NA where an entry is not before its exit"),
    list(quote(copdens(Surv(u - 0.5, rep(1, n)), Surv(v, rep(1, n)))),
         "`u` has negative times"),
    list(quote(copdens(cbind(u, u / 2), v)),
         "`u`: an interval's lower end must not exceed its upper end; given"),
    list(quote(copdens(u, v, truncation = cbind(1, rep(0, n)))),
         "`truncation` bounds must lie in [0, 1); given 1 at row 1"),
    list(quote(copdens(u, v, truncation = cbind(-0.1, rep(0, n)))),
         "`truncation` bounds must lie in [0, 1); given -0.1 at row 1"),
    list(quote(copdens(u, v, truncation = cbind(pmin(u + 0.01, 0.999), 0))),
         "`truncation`: pair 1 is truncated at"),
    list(quote(copdens(u, v, truncation = cbind(u, 0)[-1, ])),
         "`truncation` must have one row per pair, 30; given 29"),
    list(quote(copdens(Surv(u, rep(1, n)), Surv(v, rep(1, n)), truncation = cbind(0, rep(0, n)))),
         "`truncation` is for input on the copula scale"),
    list(quote(copdens(cbind(u, 1), v, status = cbind(1, rep(1, n)))),
         "`status` must be NULL when `u` or `v` gives intervals"),
    list(quote(copdens(cbind(rep(0, n), 1), cbind(rep(0, n), 1))),
         "no pair carries information: every pair's interval covers [0, 1] on both axes"))
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], fixed = TRUE)
})

test_that("hostile but legal incomplete data end in a fit with a status", {
  Surv <- survival::Surv
  set.seed(2)
  n <- 200
  x <- r_gauss(n, 0.5)
  hostile <- list(
    # Every pair truncated at the same bounds: one region, the square above them.
    same_bound = quote(copdens(0.3 + 0.7 * x[, 1], 0.3 + 0.7 * x[, 2],
                               truncation = cbind(rep(0.3, n), 0.3))),
    # Bounds just below 1 for a few pairs: regions of one thin cell.
    bound_near_one = quote(copdens(pmax(x[, 1], c(rep(0.999, 5), rep(0, n - 5))), x[, 2],
                                   truncation = cbind(c(rep(0.998, 5), rep(0, n - 5)), 0))),
    # Intervals covering the whole axis for most pairs.
    mostly_whole = quote(copdens(cbind(ifelse(seq_len(n) > 20, 0, x[, 1]),
                                       ifelse(seq_len(n) > 20, 1, x[, 1])), x[, 2])),
    # Every value of u left-censored at the same limit.
    all_left = quote(copdens(Surv(rep(1, n), rep(0, n), type = "left"), Surv(qexp(x[, 2]), rep(1, n)))),
    # One interval type for all: every time in (1, 2].
    one_interval = quote(copdens(Surv(rep(1, n), rep(2, n), type = "interval2"),
                                 Surv(qexp(x[, 2]), rep(1, n)))))
  for (nm in names(hostile)) {
    f <- tryCatch(suppressWarnings(eval(hostile[[nm]])), error = function(e) e)
    if (inherits(f, "error")) {
      expect_match(conditionMessage(f), "`|no pair|too few", label = nm)
    } else {
      expect_true(f$status %in% 0:2, label = nm)
      expect_true(all(is.finite(f$grid$density)), label = nm)
    }
  }
})
