# copdens_boot(): replicates of resampled records, bands and percentile intervals.

boot_fit <- function(n = 300L, seed = 21L) {
  set.seed(seed)
  z <- censor(r_clayton(n, 2))
  copdens(z$x, status = z$status, nbasis = 6L)
}

test_that("the bootstrap gives bands around the fit and intervals holding the known tau", {
  f <- boot_fit()
  set.seed(1)
  b <- copdens_boot(f, B = 20L)
  expect_s3_class(b, "copdens_boot")
  expect_identical(b$used, 1:20)
  expect_true(all(b$replicates$lambda == f$lambda))
  expect_true(all(b$lower <= b$upper))
  expect_identical(b$estimate, f$grid$density)
  # A band this wide or narrower holds the estimate at most cells.
  inside <- mean(b$lower <= b$estimate & b$estimate <= b$upper)
  expect_gt(inside, 0.8)
  # The percentile interval from 20 replicates is crude, yet holds the truth here and the
  # bootstrap se is of the size the sampling spread of tau has at n = 300 (measured 0.03).
  expect_true(b$tau[["lower"]] < 0.5 && 0.5 < b$tau[["upper"]])
  expect_gt(b$tau[["se"]], 0.01)
  expect_lt(b$tau[["se"]], 0.08)
  expect_output(print(b), "20 replicates \\(20 used\\)")
  # The bands as a data frame: one row per grid midpoint, the estimate inside its band.
  bands <- as.data.frame(b)
  expect_equal(nrow(bands), length(b$mid)^2)
  expect_identical(bands$estimate, as.vector(f$grid$density))
  expect_identical(bands$u[1:2], b$mid[1:2])
  expect_equal(dcopdens(cbind(bands$u[17], bands$v[17]), f), bands$estimate[17])
  dep <- as.data.frame(b, what = "dependence")
  expect_identical(dep$measure, c("rho", "tau"))
  expect_identical(dep$upper[2], b$tau[["upper"]])
  expect_identical(as.data.frame(b, what = "replicates"), b$replicates)

  # The band plots: filled contours on one capped scale, with a key.
  d <- drawn(plot(b), width = 15, height = 5)
  r <- d$value
  # Filled contours, not a raster of cells: polygons that reach the square's edges.
  expect_false("C_image" %in% d$ops)
  expect_identical(sum(d$ops == "C_filledcontour"), 3L)
  expect_identical(range(r$x), c(0, 1))
  expect_true(all(c("lower 95% band", "estimate", "upper 95% band") %in% d$text))
  expect_identical(sum(d$text == "copula\ndensity"), 3L)
  # The Clayton density's corner peak sets the top of the upper band; the scale stops at its
  # 99% quantile over the grid and says so.
  expect_true(r$capped)
  expect_equal(r$cap, quantile(b$upper, 0.99, names = FALSE))
  expect_true(any(grepl("colours capped at", d$text)))
  diag <- drawn(plot(b, type = "diagonal"))
  expect_true("C_polygon" %in% diag$ops)
  dep <- drawn(plot(b, type = "dependence"))
  expect_true(all(c("Spearman's rho", "Kendall's tau") %in% dep$text))
})

test_that("each replicate is one step of progress, shown only when asked for", {
  skip_if_not_installed("progressr")
  set.seed(3)
  f <- copdens(runif(100), runif(100), nbasis = 5L, lambda = 1)
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  steps <- 0
  set.seed(2)
  withCallingHandlers(
    copdens_boot(f, B = 5L),
    progression = function(p) if (identical(p$type, "update")) steps <<- steps + p$amount)
  expect_identical(steps, 5)
  set.seed(2)
  expect_silent(copdens_boot(f, B = 3L))
})

test_that("replicates follow the seed, and reselection moves lambda", {
  f <- boot_fit(n = 200L)
  set.seed(7); b1 <- copdens_boot(f, B = 6L)
  set.seed(7); b2 <- copdens_boot(f, B = 6L)
  set.seed(8); b3 <- copdens_boot(f, B = 6L)
  expect_identical(b1$density, b2$density)
  expect_false(identical(b1$replicates$tau, b3$replicates$tau))
  set.seed(7)
  r <- copdens_boot(f, B = 6L, reselect = TRUE)
  expect_gt(length(unique(r$replicates$lambda)), 1L)
  expect_output(print(r), "chosen again in each replicate")
})

test_that("Kaplan-Meier images of resampled times follow from the images alone", {
  # Resampled Surv data must be mapped again; the mapping sees only the order of the times,
  # which the images keep, ties included (deaths before censorings at a tied time).
  set.seed(3)
  n <- 60L
  time <- sample(1:25, n, replace = TRUE)
  status <- runif(n) > 0.35
  w <- sample(1:3, n, replace = TRUE)
  img <- copu2newton:::cd_km_margin(time, status, w)
  for (k in 1:5) {
    counts <- drop(rmultinom(1, sum(w), w))
    keep <- counts > 0
    expect_identical(copu2newton:::cd_km_margin(img[keep], status[keep], counts[keep]),
                     copu2newton:::cd_km_margin(time[keep], status[keep], counts[keep]))
  }
})

test_that("a weight of w counts as w pairs in the resampling", {
  # W = 10 units drawn with replacement: counts are multinomial(10, w / 10), so they sum to 10,
  # have mean w and variance 10 p (1 - p), and a record of weight 6 is drawn any number of
  # times, not in steps of 6 as if the record were the unit.
  w <- c(1, 3, 6)
  set.seed(9)
  counts <- replicate(4000L, copu2newton:::cd_boot_counts(w))
  expect_true(all(colSums(counts) == 10))
  p <- w / 10
  se <- sqrt(10 * p * (1 - p) / 4000)
  expect_true(all(abs(rowMeans(counts) - w) < 4 * se))
  expect_equal(apply(counts, 1L, var), 10 * p * (1 - p), tolerance = 0.1)
  expect_true(any(counts[3, ] %% 6 != 0))
})

test_that("copdens_boot() names the argument at fault", {
  f <- boot_fit(n = 60L)
  bad <- list(
    list(list(fit = list()), "`fit` must be a fit returned by copdens"),
    list(list(fit = f, B = 1), "`B` must be one whole number in \\[2, "),
    list(list(fit = f, B = 2.5), "`B` must be one whole number"),
    list(list(fit = f, reselect = NA), "`reselect` must be TRUE or FALSE"),
    list(list(fit = f, level = 1), "`level` must be a probability in \\(0, 1\\); given 1"),
    list(list(fit = f, level = 0), "`level` must be a probability in \\(0, 1\\); given 0"))
  for (b in bad) expect_error(do.call(copdens_boot, b[[1]]), b[[2]])
})

test_that("intervals and bands are the converged replicates' quantiles at the level asked", {
  # An iteration limit of 4 leaves some of these 20 replicates unconverged (7 when measured):
  # their values must not enter the intervals, which take the replicates' 10% and 90%
  # quantiles at level 0.8.
  set.seed(21)
  z <- censor(r_clayton(300, 2))
  f <- suppressWarnings(copdens(z$x, status = z$status, nbasis = 6L, lambda = 1e-3, maxit = 4L))
  set.seed(1)
  expect_warning(b <- copdens_boot(f, B = 20L, level = 0.8),
                 "of 20 replicates left out of the bands (0 failed, ", fixed = TRUE)
  r <- b$replicates
  expect_identical(b$used, which(r$status == 0L))
  expect_true(length(b$used) >= 5L && length(b$used) <= 17L)
  for (m in c("rho", "tau")) {
    q <- quantile(r[[m]][b$used], c(0.1, 0.9), names = FALSE)
    expect_equal(unname(b[[m]][c("lower", "upper")]), q)
    expect_equal(b[[m]][["se"]], sd(r[[m]][b$used]))
    # All 20 would give another interval: the left-out fits are not near the others.
    expect_gt(max(abs(quantile(r[[m]], c(0.1, 0.9), names = FALSE) - q)), 1e-4)
  }
  expect_equal(b$upper[5, 7], quantile(b$density[5, 7, b$used], 0.9, names = FALSE))
  expect_true(all(is.na(b$density[, , -b$used])))
  # The same replicates at level 0.5 give intervals inside these.
  set.seed(1)
  h <- suppressWarnings(copdens_boot(f, B = 20L, level = 0.5))
  expect_identical(h$replicates, b$replicates)
  expect_true(h$rho[["lower"]] > b$rho[["lower"]] && h$rho[["upper"]] < b$rho[["upper"]])
  expect_true(all(h$lower >= b$lower & h$upper <= b$upper))
})
