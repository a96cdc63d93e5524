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

test_that("the plots draw", {
  fit <- shared_fit("censored")
  f <- tempfile(fileext = ".pdf")
  pdf(f)
  on.exit({ dev.off(); unlink(f) })
  expect_silent(plot(fit))
  expect_silent(plot(fit, type = "persp"))
  expect_silent(plot(fit, type = "cv"))
  expect_silent(contour(fit))
  expect_silent(plot(fit, main = "title", xlab = "first"))
})
