# One interface for family fits and nonparametric fits, and the errors of bad input.

test_that("bad families, rotations and parameters are errors naming the argument", {
  cases <- list(
    list(quote(copfamily_dist("student")), "`family` must be one of"),
    list(quote(copfamily_dist(c("gaussian", "t"))), "`family` must be one family name"),
    list(quote(copfamily_dist("nonparametric")), "`family` must be one of"),
    list(quote(copfamily_dist("frank", 90, 2)), "`rotation` must be 0 for the frank family"),
    list(quote(copfamily_dist("gaussian", 180, 0.5)), "`rotation` must be 0 for the gaussian"),
    list(quote(copfamily_dist("t", 270, c(0.5, 4))), "`rotation` must be 0 for the t family"),
    list(quote(copfamily_dist("clayton", 45, 2)), "`rotation` must be 0, 90, 180 or 270"),
    list(quote(copfamily_dist("clayton", 0, -1)), "theta of the clayton family must lie in \\[1e-10, 28\\]"),
    list(quote(copfamily_dist("clayton", 0, 30)), "theta of the clayton family must lie in"),
    list(quote(copfamily_dist("gumbel", 0, 0.9)), "theta of the gumbel family must lie in \\[1, 50\\]"),
    list(quote(copfamily_dist("frank", 0, -36)), "theta of the frank family must lie in \\[-35, 35\\]"),
    list(quote(copfamily_dist("joe", 0, 31)), "theta of the joe family must lie in \\[1, 30\\]"),
    list(quote(copfamily_dist("gaussian", 0, 1)), "rho of the gaussian family must lie in \\(-1, 1\\)"),
    list(quote(copfamily_dist("t", 0, c(0.5, 60))), "nu of the t family must lie in \\[2, 50\\]"),
    list(quote(copfamily_dist("t", 0, 0.5)), "`par` must be 2 finite number\\(s\\) for the t family"),
    list(quote(copfamily_dist("clayton", 0, NA_real_)), "`par` must be 1 finite"),
    list(quote(copfamily_dist("independence", 0, 1)), "`par` must be 0 finite"),
    list(quote(copfamily(cbind(c(.2, .5, .7), c(.3, .6, .1)), family = "student")),
         "unknown: \"student\""),
    list(quote(copfamily(cbind(c(.2, .5, .7), c(.3, .6, .1)), family = c("clayton", "clayon"))),
         "unknown: \"clayon\""),
    list(quote(copfamily(cbind(c(.2, .5, .7), c(.3, .6, .1)), family = character())),
         "`family` must be \"all\""),
    list(quote(copfamily(cbind(c(.2, .5, .7), c(.3, .6, .1)), criterion = "cv")),
         "'arg' should be one of"),
    list(quote(copfamily(cbind(c(.2, .5, .7), c(.3, .6, .1)), nonparametric = list(5))),
         "`nonparametric` must be a named list"),
    list(quote(copfamily(cbind(c(.2, .5, 1.7), c(.3, .6, .1)))), "`u` must lie in \\[0, 1\\]"),
    list(quote(copfamily(cbind(c(.2, .5), c(.3, .6)), weights = c(1, 0), family = "frank")),
         "too few records"),
    list(quote(logLik(copfamily_dist("frank", 0, 3))), "built by copfamily_dist\\(\\)"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]]))
})

test_that("the density functions take the same point shapes for both classes", {
  cop <- copfamily_dist("clayton", 270, 2)
  m <- cbind(c(0.1, 0.4, 0.8), c(0.7, 0.2, 0.5))
  for (f in list(dcopdens, pcopdens)) {
    expect_equal(f(m, cop), f(m[, 1], cop, v = m[, 2]))
    expect_equal(f(m[2, ], cop), f(m, cop)[2])
  }
  expect_equal(hcopdens(m, cop, cond = 2), hcopdens(m[, 1], cop, cond = 2, v = m[, 2]))
  expect_equal(predict(cop, m, type = "h2"), hcopdens(m, cop, cond = 2))
  expect_equal(predict(cop, m, type = "log"), log(dcopdens(m, cop)))
  expect_error(hcopdens(m, cop, cond = 3), "`cond` must be 1")
  expect_error(dcopdens(cbind(2, 0.5), cop), "`u` must lie in \\[0, 1\\]")
  expect_error(rcopdens(-1, cop), "`n` must be one whole number")
  expect_error(predict(cop), "`newdata` must be given")
})

test_that("simulated pairs follow the copula: Kendall's tau and the rotation's tail", {
  # 4000 pairs; the sample tau's sd is about 0.008 here; measured differences below 0.01.
  set.seed(3)
  for (cs in list(list("gumbel", 90, 3), list("joe", 180, 2), list("t", 0, c(0.5, 4)),
                  list("frank", 0, -5))) {
    cop <- copfamily_dist(cs[[1]], cs[[2]], cs[[3]])
    x <- rcopdens(4000, cop)
    expect_lt(abs(cor(x[, 1], x[, 2], method = "kendall") - kendall_tau(cop)), 0.03,
              label = cs[[1]])
  }
  # Joe rotated by 180 degrees has its tail dependence at the lower-left corner.
  x <- rcopdens(4000, copfamily_dist("joe", 180, 3))
  expect_gt(mean(x[, 2] < 0.05 & x[, 1] < 0.05), 5 * mean(x[, 2] > 0.95 & x[, 1] > 0.95))
})

test_that("a fit's logLik, AIC, BIC, coef and table agree", {
  set.seed(5)
  cz <- censor(r_clayton(300, 2), 1.25)
  fit <- copfamily(cz$x, status = cz$status, family = c("gaussian", "clayton", "frank"),
                   criterion = "bic")
  row <- fit$table[fit$table$family == fit$family & fit$table$rotation == fit$rotation, ]
  expect_equal(fit$family, "clayton")
  expect_equal(as.numeric(logLik(fit)), row$logLik)
  expect_equal(AIC(fit), row$AIC)
  expect_equal(BIC(fit), row$BIC)
  expect_equal(BIC(fit), min(fit$table$BIC))
  expect_equal(unname(coef(fit)), row$par1)
  expect_named(coef(fit), "theta")
  expect_equal(nobs(fit), 300)
  # Rotations 0, 90, 180, 270 of Clayton beside one row for each symmetric family.
  expect_equal(nrow(fit$table), 6L)
  expect_output(print(fit), "clayton")
  expect_output(print(summary(fit)), "candidates, by BIC")
})

test_that("when the nonparametric fit wins, every function hands its call to it", {
  # An X-shaped mixture of a Clayton copula and its 90-degree rotation: no single family
  # has that shape, and the nonparametric fit wins by far on AIC.
  set.seed(8)
  x <- r_clayton(500, 4)
  flip <- seq_len(250)
  x[flip, 1] <- 1 - x[flip, 1]
  fit <- copfamily(x, family = c("gaussian", "clayton", "frank", "nonparametric"))
  np <- copdens(x)
  expect_equal(fit$family, "nonparametric")
  expect_length(fit$par, 0L)
  m <- cbind(c(0.1, 0.4, 0.8), c(0.7, 0.2, 0.5))
  expect_equal(dcopdens(m, fit), dcopdens(m, np))
  expect_equal(pcopdens(m, fit), pcopdens(m, np))
  expect_equal(hcopdens(m, fit, cond = 2), hcopdens(m, np, cond = 2))
  expect_equal(hinvcopdens(m, fit), hinvcopdens(m, np))
  expect_equal(spearman_rho(fit), spearman_rho(np))
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(np)))
  expect_equal(attr(logLik(fit), "df"), np$edf)
  set.seed(1); a <- rcopdens(5, fit); set.seed(1); b <- rcopdens(5, np)
  expect_equal(a, b)
  # The overlay draws the best family over the nonparametric fit.
  pdf(NULL)
  on.exit(dev.off())
  drawn <- plot(fit, type = "overlay")
  best <- fit$table[fit$table$family != "nonparametric", ]
  expect_equal(drawn$family, best$family[which.min(best$AIC)])
  expect_error(plot(copfamily_dist("frank", 0, 2), type = "overlay"), "`np` must be a copdens")
})

test_that("values censored at 1 are exact there, and exact values on the boundary warn", {
  x <- cbind(c(0.3, 1, 0.6, 1, 0.4), c(0.5, 0.2, 1, 1, 0.45))
  st <- cbind(c(TRUE, FALSE, TRUE, FALSE, TRUE), c(TRUE, TRUE, FALSE, FALSE, TRUE))
  # Censored at 1: [1, 1] would have no mass under any copula; it is the value 1 itself.
  fit <- suppressWarnings(copfamily(x, status = st, family = c("clayton", "frank")))
  expect_equal(as.character(fit$records$kind), rep("point", 5))
  expect_true(all(is.finite(fit$table$logLik)))
  expect_warning(copfamily(x, status = st, family = "frank"),
                 "3 record\\(s\\) have an exact coordinate at 0 or 1")
  # Pseudo-observations rank / (n + 1) stay inside: no warning.
  y <- apply(cbind(c(3, 1, 4, 1.5, 5), c(9, 2, 6, 5, 3)), 2, rank) / 6
  expect_silent(copfamily(y, family = "frank"))
})
