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
