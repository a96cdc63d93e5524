# The methods of a copdens fit: what they print, what they return, and that the plots draw.

test_that("print and summary report the records, lambda, CV, edf, rank, status and margins", {
  fit <- shared_fit("censored")
  r <- fit$nrecords
  expect_identical(sum(r), nrow(fit$data))
  out <- capture.output(print(fit))
  expect_match(out, sprintf("%d point, %d segment along u, %d segment along v, %d rectangle",
                            r[["point"]], r[["segment_a"]], r[["segment_b"]], r[["rectangle"]]),
               all = FALSE)
  expect_match(out, "status 0 (converged)", fixed = TRUE, all = FALSE)
  s <- summary(fit)
  expect_equal(s$lambda, fit$lambda)
  expect_equal(s$edf, fit$edf)
  so <- capture.output(print(s))
  expect_match(so, "effective df", all = FALSE)
  expect_match(so, "rank 63 of 63", all = FALSE)
  expect_match(so, "largest marginal deviation", all = FALSE)
  expect_gt(s$raw_margin_deviation, 0)
})

test_that("logLik, AIC, BIC, nobs, fitted and predict agree with the d/p/h functions", {
  fit <- shared_fit("censored")
  ll <- logLik(fit)
  expect_equal(attr(ll, "df"), fit$edf)
  expect_equal(nobs(fit), 300)
  expect_equal(AIC(fit), -2 * as.numeric(ll) + 2 * fit$edf)
  expect_equal(BIC(fit), -2 * as.numeric(ll) + log(300) * fit$edf)
  d <- fit$data
  obs <- d$kind == "point"
  expect_equal(fitted(fit), dcopdens(cbind(d$u_lo, d$v_lo), fit))
  # The point records' part of the log-likelihood is their log-density.
  expect_equal(sum(copu2newton:::cd_contributions(fit)[obs]), sum(log(fitted(fit)[obs])))
  nd <- cbind(c(0.1, 0.5, 0.93), c(0.7, 0.5, 0.2))
  expect_equal(predict(fit, nd), dcopdens(nd, fit))
  expect_equal(predict(fit, nd, type = "log"), log(dcopdens(nd, fit)))
  expect_equal(predict(fit, nd, type = "cdf"), pcopdens(nd, fit))
  expect_equal(predict(fit, nd, type = "h1"), hcopdens(nd, fit, cond = 1))
  expect_equal(fit$grid$density[3, 7], dcopdens(fit$grid$mid[c(3, 7)], fit))
})

test_that("coef() is the fit's coefficients and simulate() draws pairs of the fit", {
  fit <- shared_fit("censored")
  expect_identical(coef(fit), fit$coef)
  expect_length(coef(fit), fit$settings$nbasis^2 - 1L)
  set.seed(3)
  s1 <- simulate(fit, nsim = 2, seed = 42)
  s2 <- simulate(fit, nsim = 2, seed = 42)
  expect_identical(s1, s2)
  expect_identical(dim(s1), c(2L * fit$n, 3L))
  expect_identical(s1$sim, rep(1:2, each = fit$n))
  expect_true(all(s1$u > 0 & s1$u < 1 & s1$v > 0 & s1$v < 1))
  # A given seed leaves the session's stream where it was.
  set.seed(3); a <- runif(1)
  set.seed(3); invisible(simulate(fit, seed = 1)); b <- runif(1)
  expect_identical(a, b)
  # Spearman's rho of 3000 simulated pairs matches the fit's within 3 / sqrt(n) = 0.055:
  # measured over 20 seeds, the deviation has sd 0.013 and at most 0.029 (0.014 at this seed).
  big <- simulate(fit, n = 3000, seed = 9)
  expect_lt(abs(cor(big$u, big$v, method = "spearman") - spearman_rho(fit)), 3 / sqrt(3000))
  expect_error(simulate(fit, nsim = 0), "`nsim`")
  expect_error(simulate(fit, n = -1), "`n`")
})

test_that("the formula interface fits what the two-argument call fits, named after the variables", {
  skip_if_not_installed("survival")
  d <- small_censored()
  direct <- copdens(d$u, d$v, status = cbind(d$su, d$sv), nbasis = 6L)
  st <- cbind(d$su, d$sv)
  f1 <- copdens(~ u + v, data = d, status = st, nbasis = 6L)
  expect_identical(f1$coef, direct$coef)
  expect_identical(f1$names, c("u", "v"))
  z <- truth_sample("gauss", 200, TRUE, seed = 4)
  sd <- data.frame(t1 = z[[1]][, 1], s1 = z[[1]][, 2], t2 = z[[2]][, 1], s2 = z[[2]][, 2])
  f2 <- copdens(Surv(t1, s1) ~ Surv(t2, s2), data = sd, nbasis = 6L)
  f3 <- copdens(z[[1]], z[[2]], nbasis = 6L)
  expect_identical(f2$coef, f3$coef)
  expect_identical(f2$names, c("t1", "t2"))
  expect_identical(f2$call[[2]], quote(Surv(t1, s1) ~ Surv(t2, s2)))
  # weights are read from the data too
  sd$w <- rep(1:2, 100)
  expect_identical(copdens(Surv(t1, s1) ~ Surv(t2, s2), data = sd, weights = w, nbasis = 6L)$coef,
                   copdens(z[[1]], z[[2]], weights = sd$w, nbasis = 6L)$coef)
  bad <- list(
    list(quote(copdens(~ u, data = d)), "one-sided formula names two variables"),
    list(quote(copdens(u ~ v + u, data = d)), "two-sided formula names one variable on each side"),
    list(quote(copdens(~ u + nonesuch, data = d)), "`nonesuch` could not be evaluated"),
    list(quote(copdens(~ u + v, d$v, data = d)), "`v` must not be given with a formula"),
    list(quote(copdens(d$u, d$v, data = d)), "`data` is read only with a formula"),
    list(quote(copdens(~ u + v, data = 1:3)), "`data` must be a data frame"))
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], info = deparse(b[[1]]))
})

test_that("summary says when the data support only the smoothest fit", {
  # The two eyes of survival's diabetic data: the CV falls all the way to the smooth end.
  skip_if_not_installed("survival")
  d <- survival::diabetic[order(survival::diabetic$id), ]
  trt <- d[d$trt == 1, ]; ctl <- d[d$trt == 0, ]
  indep <- copdens(survival::Surv(trt$time, trt$status), survival::Surv(ctl$time, ctl$status))
  expect_identical(indep$lambda, max(indep$path$lambda))
  # Clayton's corner peak keeps CV's minimum inside the path (lambda 0.0027 on this sample).
  s <- truth_sample("clayton", 1000, censor = TRUE, seed = 1)
  corr <- copdens(s[[1]], s[[2]])
  expect_true(summary(indep)$null_space)
  expect_false(summary(corr)$null_space)
  expect_match(capture.output(print(summary(indep))), "support only the smoothest fit", all = FALSE)
  expect_false(any(grepl("smoothest fit", capture.output(print(summary(corr))))))
  # The main effects' fixed weight keeps shrinking them as lambda grows, so the limit's edf lie
  # below the null space's dimension (13.9 against 18 on the shared sample): the edf alone
  # would call a fit at lambda = 1e-4 (edf 15.7, 1.7 above the limit) smoothest. Only the df
  # counted against the lambda-scaled penalty reach the dimension.
  d <- shared_fit("censored")$data
  at <- function(lambda) summary(copdens(d, lambda = lambda))
  rough <- at(1e-4); limit <- at(1e4)
  expect_lt(rough$edf, 18)
  expect_gt(rough$edf, limit$edf + 1)
  expect_false(rough$null_space)
  expect_true(limit$null_space)
})

test_that("the density plot has a labelled key, the variables' names, and a cap over the data", {
  fit <- shared_fit("censored")
  d <- drawn(plot(fit))
  r <- d$value
  expect_identical(r$key, "copula\ndensity")
  expect_true(all(c("C_title", "C_text", "C_rect", "C_filledcontour") %in% d$ops))
  # The shared fit was called as copdens(d$u, d$v, ...).
  expect_true(all(c("Copula density", "copula\ndensity", "d$u", "d$v") %in% d$text))
  # The Gaussian copula's density peaks in the corners, beyond most of the data: the colour
  # scale stops at the 99% quantile of the density over the pairs, says so, and marks its top.
  at <- dcopdens(cbind(fit$data$u_lo, fit$data$v_lo), fit)
  expect_true(r$capped)
  expect_gte(mean(at <= r$cap + 1e-12), 0.99)
  expect_lt(r$cap, max(r$z))
  expect_identical(max(r$levels), r$cap)
  expect_true(any(grepl("\\+$", d$text)))
  expect_true(any(grepl("colours capped at", d$text)))
  uncapped <- drawn(plot(fit, cap = NULL))$value
  expect_false(uncapped$capped)
  expect_gte(max(uncapped$levels), max(uncapped$z))
  # Kaplan-Meier fits are labelled with the times' names.
  skip_if_not_installed("survival")
  z <- truth_sample("gauss", 150, TRUE, seed = 8)
  first <- z[[1]]; second <- z[[2]]
  km <- copdens(first, second, nbasis = 6L)
  expect_identical(km$names, c("first", "second"))
  k <- drawn(plot(km))
  expect_true("first (Kaplan-Meier scale)" %in% k$text)
  expect_true("second (Kaplan-Meier scale)" %in% k$text)
})

test_that("the normal-score view draws the density of (qnorm(U), qnorm(V))", {
  fit <- shared_fit("censored")
  d <- drawn(plot(fit, margins = "both"), width = 14)
  expect_named(d$value, c("uniform", "normal"))
  nv <- d$value$normal
  expect_true("Copula density on normal-score margins" %in% d$text)
  # Its mass inside [-3, 3]^2 lies between 1 - 2 P(|Z| > 3) = 0.9946 and 1 - P(|Z| > 3) =
  # 0.9973 for any copula; the trapezoidal rule on 101 points adds less than 1e-3.
  h <- diff(nv$x[1:2])
  w <- rep(h, length(nv$x)); w[c(1, length(w))] <- h / 2
  mass <- sum(outer(w, w) * nv$z)
  expect_gt(mass, 0.9946 - 1e-3)
  expect_lt(mass, 0.9973 + 1e-3)
  # At a point its value is the copula density times the two normal densities.
  i <- 30; j <- 71
  expect_equal(nv$z[i, j], dcopdens(pnorm(c(nv$x[i], nv$y[j])), fit) *
                 dnorm(nv$x[i]) * dnorm(nv$y[j]))
  ct <- drawn(contour(fit, margins = "normal"))
  expect_true(all(c("Copula density on normal-score margins", "normal score of d$u") %in% ct$text))
})

test_that("contour() has a title and stops its lines at the outer grid midpoints", {
  fit <- shared_fit("censored")
  d <- drawn(contour(fit))
  expect_true("Copula density" %in% d$text)
  h <- 0.5 / fit$settings$ngrid
  expect_equal(range(d$value$x), c(h, 1 - h))
  expect_true("C_contour" %in% d$ops)
  p <- drawn(plot(fit, type = "persp"))
  expect_true("C_persp" %in% p$ops)
  cv <- drawn(plot(fit, type = "cv"))
  expect_identical(cv$value$lambda, fit$path$lambda[is.finite(fit$path$cv)])
  expect_true("Cross-validation score" %in% cv$text)
  own <- drawn(plot(fit, main = "my title", xlab = "first"))
  expect_true(all(c("my title", "first") %in% own$text))
  expect_error(plot(fit, cap = 2), "`cap`")
})
