# copdens_pairs(): every pair fitted as copdens() would fit it alone; failures kept apart.

pairs_data <- function(n = 300L, seed = 11L) {
  set.seed(seed)
  z <- r_clayton(n, 2)
  x <- cbind(A = z[, 1], B = z[, 2], C = runif(n))
  censor(x)
}

test_that("warnings of single pair fits are kept in the table and summed up in one", {
  z <- pairs_data()
  # One iteration per fit: no fit on any path converges, and copdens() warns for each pair.
  expect_warning(p <- copdens_pairs(z$x[, 1:2], status = z$status[, 1:2], nbasis = 6L,
                                    maxit = 1L),
                 "1 of 1 pair fits gave warnings")
  expect_match(p$table$warning[1], "no fit on the lambda path could be trusted")
  expect_identical(p$table$status[1], 2L)
})

test_that("each pair's fit is the one copdens() makes of the same two columns", {
  z <- pairs_data()
  # B and C are independent: the smoothest fit is chosen, which copdens() takes without a
  # warning (the limit of the lambda range is the fully smooth fit).
  expect_no_warning(p <- copdens_pairs(z$x, status = z$status, nbasis = 6L))
  expect_true(all(is.na(p$table$warning)))
  expect_s3_class(p, "copdens_pairs")
  expect_identical(p$table$pair, c("A:B", "A:C", "B:C"))
  for (k in seq_len(nrow(p$table))) {
    i <- match(p$table$var1[k], colnames(z$x)); j <- match(p$table$var2[k], colnames(z$x))
    alone <- suppressWarnings(copdens(z$x[, i], z$x[, j], status = z$status[, c(i, j)],
                                      nbasis = 6L))
    f <- p$fits[[k]]
    expect_identical(f$coef, alone$coef)
    expect_identical(f$lambda, alone$lambda)
    expect_identical(unname(unlist(p$table[k, c("point", "segment_a", "segment_b", "rectangle")])),
                     unname(alone$nrecords))
    expect_equal(p$table$rho[k], spearman_rho(alone), tolerance = 1e-14)
    expect_equal(p$tau[p$table$var2[k], p$table$var1[k]], kendall_tau(alone), tolerance = 1e-14)
  }
  expect_identical(p$rho, t(p$rho))
  expect_identical(spearman_rho(p), p$rho)
  expect_gt(p$rho["A", "B"], 0.5)            # the Clayton pair
  expect_lt(abs(p$tau["A", "C"]), 0.1)       # independent columns
  # Each fit drops the routine's call, which holds every record array (megabytes per fit).
  expect_lt(as.numeric(object.size(p)), 2e6)
})

test_that("a pair uses the rows where both of its columns are present", {
  z <- pairs_data()
  x <- z$x
  x[1:40, "C"] <- NA
  st <- z$status
  st[41:50, "B"] <- NA
  p <- suppressWarnings(copdens_pairs(as.data.frame(x), status = st, nbasis = 6L))
  expect_identical(p$table$n, c(290L, 260L, 250L))
  keep <- -(1:40)
  alone <- copdens(x[keep, "A"], x[keep, "C"], status = z$status[keep, c(1, 3)], nbasis = 6L)
  expect_identical(p$fits[["A:C"]]$coef, alone$coef)
})

test_that("a failing pair keeps its error and the other pairs their fits", {
  z <- pairs_data(n = 120L)
  x <- z$x
  x[-1, "C"] <- NA                           # one complete row for the pairs with C
  expect_warning(expect_warning(p <- copdens_pairs(x, status = z$status, nbasis = 5L),
                                "119 of 120 rows have a missing value"),
                 "2 of 3 pair fits failed")
  expect_identical(is.na(p$table$error), c(TRUE, FALSE, FALSE))
  expect_match(p$table$error[2], "1 complete observation")
  expect_null(p$fits[["A:C"]])
  expect_s3_class(p$fits[["A:B"]], "copdens")
  expect_true(is.na(p$rho["A", "C"]) && is.finite(p$rho["A", "B"]))
  expect_output(print(summary(p)), "A:C: the pair has 1 complete observation")
  expect_identical(as.data.frame(p), p$table)
  d <- drawn(plot(p))
  expect_true("failed" %in% d$text)
  expect_true(any(grepl("^below: Spearman's rho", d$text)))
  expect_true(formatC(p$rho["B", "A"], format = "f", digits = 2) %in% d$text)
})

test_that("each pair is one step of progress, shown only when asked for", {
  skip_if_not_installed("progressr")
  z <- pairs_data(n = 120L)
  # progressr signals nothing outside interactive sessions unless enabled.
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  steps <- 0
  withCallingHandlers(
    copdens_pairs(z$x, nbasis = 5L),
    progression = function(p) if (identical(p$type, "update")) steps <<- steps + p$amount)
  expect_identical(steps, 3)
  expect_silent(copdens_pairs(z$x[, 1:2], nbasis = 5L))
})

test_that("Surv columns are mapped by their Kaplan-Meier estimates as copdens() maps two", {
  skip_if_not_installed("survival")
  set.seed(5)
  n <- 150L
  z <- r_gauss(n, 0.6)
  tt <- qexp(cbind(z, runif(n)))
  cens <- matrix(rexp(3 * n, 0.4), n)
  s <- lapply(1:3, function(k) survival::Surv(pmin(tt[, k], cens[, k]), tt[, k] <= cens[, k]))
  names(s) <- c("x", "y", "w")
  p <- suppressWarnings(copdens_pairs(s, nbasis = 5L))
  expect_identical(p$margins, "Kaplan-Meier")
  alone <- suppressWarnings(copdens(s[[2]], s[[3]], nbasis = 5L))
  expect_identical(p$fits[["y:w"]]$data, alone$data)
  expect_identical(p$fits[["y:w"]]$coef, alone$coef)
  expect_gt(p$tau["x", "y"], 0.2)
  expect_output(print(p), "3 pairs \\(3 fitted, 0 failed")
})

test_that("copdens_pairs() names the argument at fault", {
  z <- pairs_data(n = 20L)
  bad <- list(
    list(list(x = z$x[, 1]), "`x` must be a matrix or data frame"),
    list(list(x = z$x[, 1, drop = FALSE]), "`x` must have at least two variables"),
    list(list(x = z$x + 1), "`x` must lie in \\[0, 1\\].*row 1, column 1"),
    list(list(x = matrix(letters[1:4], 2)), "`x` must hold numbers"),
    list(list(x = list(1:3, letters[1:3])), "`x\\[\\[2\\]\\]` must be a Surv object or a numeric vector"),
    list(list(x = z$x, status = z$status[, 1:2]), "`status` must have the shape of `x`, 20 x 3"),
    list(list(x = z$x, status = z$status * 2), "`status` must hold 1/TRUE"),
    list(list(x = z$x, weights = 1:3), "`weights` must have one weight per pair"))
  for (b in bad) expect_error(do.call(copdens_pairs, b[[1]]), b[[2]])
})
