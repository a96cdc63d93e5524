# Data that no smooth copula density describes are refused before any fit, with the reason and
# what to do; data just inside the limits are fitted.

degenerate_cases <- function() {
  set.seed(1)
  n <- 60
  u <- runif(n); v <- runif(n)
  list(
    list("all pairs censored on both axes",
         list(u, v, status = cbind(rep(0, n), rep(0, n))), "censored on both axes"),
    list("two pairs", list(u[1:2], v[1:2]), "only 2 distinct pairs are given"),
    list("four pairs", list(u[1:4], v[1:4]), "only 4 distinct pairs"),
    list("four observed among censored pairs",
         list(u, v, status = cbind(rep(0:1, c(n - 4, 4)), rep(0:1, c(n - 4, 4)))),
         "only 4 distinct pairs of the 60 have an observed value"),
    list("50 identical pairs", list(rep(0.3, 50), rep(0.6, 50)), "all 50 pairs are the same pair"),
    list("every v at 1", list(u, rep(1, n)), "every `v` is 1, so that variable does not vary"),
    list("every u at 1, censored", list(rep(1, n), v, status = cbind(0, rep(1, n))),
         "every `u` is 1"),
    list("points only at the corners",
         list(rep(c(0, 1, 0, 1), 15), rep(c(0, 0, 1, 1), 15)), "every `u` lies at 0 or 1"),
    list("u on the edges, v inside", list(rep(0:1, 30), v), "every `u` lies at 0 or 1"),
    list("one weight of 1e6", list(u, v, weights = replace(rep(1, n), 3, 1e6)),
         "pair 3 carries 100.0% of the total weight"),
    list("one weight just over half", list(u, v, weights = replace(rep(1, n), 7, 60)),
         "pair 7 carries 50.4%"))
}

test_that("degenerate data are refused with the reason and what to do", {
  for (case in degenerate_cases()) {
    err <- tryCatch(do.call(copdens, case[[2]]), error = function(e) conditionMessage(e))
    expect_type(err, "character")
    expect_match(err, "^cannot fit: ", info = case[[1]])
    expect_match(err, case[[3]], fixed = TRUE, info = case[[1]])
  }
  # Surv input goes through the same checks on its Kaplan-Meier values.
  skip_if_not_installed("survival")
  t <- rexp(40)
  expect_error(copdens(survival::Surv(t, rep(0, 40)), survival::Surv(rev(t), rep(0, 40))),
               "censored on both axes")
})

test_that("data at the limits are fitted", {
  set.seed(4)
  u <- runif(60); v <- runif(60)
  ok <- list(
    "five distinct pairs" = list(u[1:5], v[1:5], nbasis = 5L),
    "five pairs observed among censored ones" =
      list(u, v, status = cbind(rep(0:1, c(55, 5)), rep(0:1, c(55, 5))), nbasis = 5L),
    "one weight of exactly half" = list(u[1:21], v[1:21], weights = c(20, rep(1, 20)),
                                        nbasis = 5L),
    "every u censored, v observed" = list(u, v, status = cbind(0, rep(1, 60)), nbasis = 5L),
    "u at 0 or 1 except one" = list(c(rep(0:1, 29), 0.4, 0.6), v, nbasis = 5L))
  for (name in names(ok)) {
    fit <- suppressWarnings(do.call(copdens, ok[[name]]))
    expect_s3_class(fit, "copdens")
    expect_true(all(is.finite(fit$grid$density)), info = name)
  }
})

test_that("copdens()'s warnings say what happened and what to do", {
  set.seed(2)
  u <- runif(80); v <- runif(80)
  # One iteration cannot converge: no fit on the path can be trusted.
  expect_warning(copdens(u, v, nbasis = 5L, maxit = 1L),
                 "no fit on the lambda path could be trusted.*check plot\\(fit\\) and summary\\(fit\\)")
  expect_warning(copdens(u, v, nbasis = 5L, lambda = 1, maxit = 1L),
                 "the fit at the given lambda = 1 is not trusted.*let copdens\\(\\) choose lambda")
})
