# Accuracy against known copula densities at n = 1000 (seed 1001), the CV-chosen fit with the
# default settings. Bounds come from measurement: over the seeds 1001-1010 the integrated
# squared error on [0.05, 0.95]^2 averaged 0.0089 (Clayton, uncensored; largest 0.030), 0.011
# (Clayton, 30% censored, Kaplan-Meier margins; largest 0.028), 0.0025 and 0.0031 (Gaussian;
# largest 0.0074 and 0.0060); at seed 1001 it is 0.0033, 0.0036, 0.0028 and 0.0025. The bounds
# below are two to three times the seed's value. Treating the censored values as observed gave
# 0.085 (Clayton) and 0.016 (Gaussian) on average, 0.075 and 0.021 at this seed: the censored
# fit must be below half of that fit's error (measured 0.05 and 0.12 of it at this seed, at most
# 0.31 and 0.55 over the ten seeds).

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
    # grid four times finer agrees with the grid's to 2% (measured at most 1.24% over the ten
    # seeds).
    p <- fit$path
    expect_true(all(abs(p$fine_check[p$status != 1L]) < 0.02), label = paste(label, "fine check"))
    if (cs$censor) {
      observed <- function(x) survival::Surv(x[, 1], rep(1, nrow(x)))
      naive <- copdens(observed(s[[1]]), observed(s[[2]]))
      expect_lt(ise, 0.5 * truth_ise(naive, cs$family), label = paste(label, "vs. naive"))
    }
  }
})
