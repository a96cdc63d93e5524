# Bad input to copdens() and its functions is an R error naming the argument; hostile but legal
# data end in a fit with a status and finite densities, or in a clear error. Each case runs in
# a child R process, which must survive it.

# The child evaluates each line of the file it is given and reports, per line, how the call
# ended. The survival package is loaded only by the cases that use it.
copdens_child <- c(
  "suppressPackageStartupMessages(library(copu2newton))",
  "Surv <- function(...) survival::Surv(...)",
  "exprs <- readLines(commandArgs(TRUE)[1])",
  "for (k in seq_along(exprs)) {",
  "  set.seed(1); n <- 60",
  "  u <- runif(n); v <- runif(n); st <- cbind(rbinom(n, 1, 0.8), 1)",
  "  fit <- function() copdens(u, v, lambda = 1, nbasis = 5L)",
  "  r <- tryCatch(suppressWarnings(eval(parse(text = exprs[k]))), error = function(e) e)",
  "  what <- if (inherits(r, 'error')) paste('error:', conditionMessage(r)) else if (inherits(r, 'copdens')) {",
  "    g <- cbind(rep(r$grid$mid, 40), rep(r$grid$mid, each = 40))",
  "    paste('status', r$status, 'finite', all(is.finite(dcopdens(g, r))),",
  "          all(is.finite(pcopdens(g[1:50, ], r))))",
  "  } else paste('value', format(r)[1])",
  "  cat(sprintf('case %d: %s\\n', k, gsub('\\n', ' ', what)))",
  "}"
)

run_copdens_child <- function(exprs) {
  r <- run_child(copdens_child, input = exprs)
  lines <- grep("^case [0-9]+: ", r$lines, value = TRUE)
  c(r, list(result = sub("^case [0-9]+: ", "", lines)))
}

# Each row: the call, and the whole message of its error, which names the argument at fault.
# copdens_pairs() keeps a pair's error in its table, so that row's call reads the column and
# the child reports the message as the call's value.
copdens_bad_input <- list(
  c("copdens(u, v[-1])",
    "`u` and `v` must have the same length; given 60 and 59"),
  c("copdens(replace(u, 3, NA), v)",
    "`u` has 1 missing or non-finite value(s) (NA, NaN or Inf), the first at position 3; leave out the incomplete pairs (complete.cases()) before the fit"),
  c("copdens(u, replace(v, 2, NaN))",
    "`v` has 1 missing or non-finite value(s) (NA, NaN or Inf), the first at position 2; leave out the incomplete pairs (complete.cases()) before the fit"),
  c("copdens(replace(u, 1, Inf), v)",
    "`u` has 1 missing or non-finite value(s) (NA, NaN or Inf), the first at position 1; leave out the incomplete pairs (complete.cases()) before the fit"),
  c("copdens(replace(u, 5, 1.2), v)",
    "`u` must lie in [0, 1] (the copula scale); given 1.2 at position 5. Values on their own scale go in as Surv(x, status) (status all 1 when every value is observed), or as pseudo-observations rank(x) / (length(x) + 1)"),
  c("copdens(u, replace(v, 5, -0.1))",
    "`v` must lie in [0, 1] (the copula scale); given -0.1 at position 5. Values on their own scale go in as Surv(x, status) (status all 1 when every value is observed), or as pseudo-observations rank(x) / (length(x) + 1)"),
  c("copdens(as.character(u), v)",
    "`u` must be numeric values in [0, 1]; given an object of class character"),
  c("copdens(cbind(u, v, v))",
    "`u` must be a two-column matrix or data frame when `v` is not given; given 60 x 3"),
  c("copdens(u)",
    "`u` must be a two-column matrix or data frame when `v` is not given; given a vector of length 60"),
  c("copdens(u, v, status = replace(st, 1, 2))",
    "`status` must hold 1/TRUE (observed) or 0/FALSE (right-censored) only; given 2 at row 1"),
  c("copdens(u, v, status = st[-1, ])",
    "`status` must have one row per pair, 60; given 59"),
  c("copdens(u, v, status = replace(st, 4, NA))",
    "`status` must hold 1/TRUE (observed) or 0/FALSE (right-censored) only; given NA at row 4"),
  c("copdens(u, v, status = st[, 1])",
    "`status` must be a 2-column matrix (or a list of two vectors); given a vector of length 60"),
  c("copdens(u, v, weights = replace(rep(1, n), 2, -1))",
    "`weights` must be nonnegative (first negative at position 2)"),
  c("copdens(u, v, weights = replace(rep(1, n), 2, 1.5))",
    "`weights` must be whole numbers, counts of each pair (first non-integer at position 2)"),
  c("copdens(u, v, weights = rep(1, n - 1))",
    "`weights` must have one weight per pair, length 60; given length 59"),
  c("copdens(u, v, weights = replace(rep(1, n), 7, NA))",
    "`weights` has missing or non-finite values (first at position 7)"),
  c("copdens(Surv(u + 1, u, st[, 1]), Surv(v, st[, 2]))",
    "`u` has missing or non-finite times or statuses (first at position 1): Surv() writes NA where an entry is not before its exit or an interval's lower end exceeds its upper end; leave out the incomplete pairs before the fit"),
  c("copdens(Surv(u, st[, 1]), Surv(v, factor(st[, 2] + 1)))",
    "`v` must be a Surv object of type right, left, interval, interval2 or counting; given type \"mright\""),
  c("copdens(Surv(u, st[, 1]), Surv(v, st[, 2]), status = st)",
    "`status` must be NULL with Surv input: the Surv objects carry the statuses"),
  c("copdens(Surv(u, st[, 1]), as.character(v))",
    "`v` must be a Surv object or a numeric vector of exactly observed values beside the other Surv object; given character"),
  c("copdens(Surv(u, st[, 1]), Surv(v[-1], st[-1, 2]))",
    "`u` and `v` must have the same length; given 60 and 59"),
  c("copdens(u, v, nbasis = 3)",
    "`nbasis` must be one whole number in [4, 30]; given 3"),
  c("copdens(u, v, nbasis = 8.5)",
    "`nbasis` must be one whole number in [4, 30]; given 8.5"),
  c("copdens(u, v, nbasis = '8')",
    "`nbasis` must be one whole number in [4, 30]; given \"8\", a character string rather than a number"),
  c("copdens(u, v, ngrid = 2)",
    "`ngrid` must be one whole number in [4, 400]; given 2"),
  c("copdens(u, v, ngrid = NA)",
    "`ngrid` must be one whole number in [4, 400]; given NA"),
  c("copdens(u, v, lambda = 0)",
    "`lambda` must be one finite number in (0, Inf); given 0"),
  c("copdens(u, v, lambda = -1)",
    "`lambda` must be one finite number in (0, Inf); given -1"),
  c("copdens(u, v, lambda = c(1, 2))",
    "`lambda` must be one finite number in (0, Inf); given a vector of length 2"),
  c("copdens(u, v, lambda = Inf)",
    "`lambda` must be one finite number in (0, Inf); given Inf, which is not finite"),
  c("copdens(u, v, bin = 'yes')",
    "`bin` must be TRUE or FALSE (or NULL)"),
  c("copdens(u, v, bin = NA)",
    "`bin` must be TRUE or FALSE (or NULL)"),
  c("copdens(u, v, bin = TRUE, bin_width = 0)",
    "`bin_width` must be one finite number in (0, 0.025]; given 0"),
  c("copdens(u, v, bin = TRUE, bin_width = 0.5)",
    "`bin_width` must be one finite number in (0, 0.025]; given 0.5"),
  c("copdens(u, v, gamma = -1)",
    "`gamma` must be one finite number in [0, Inf); given -1"),
  c("copdens(u, v, normalize = NA)",
    "`normalize` must be TRUE or FALSE"),
  c("copdens(u, v, coef = rep(0, 5))",
    "`coef` must be 63 finite numbers (nbasis^2 - 1 with constant = \"drop\", nbasis^2 with \"rank\"); given length 5"),
  c("copdens(u, v, lambda_range = c(1, 0.1))",
    "`lambda_range` must be two increasing positive numbers"),
  c("copdens(u[1], v[1])",
    "too few records to fit: the pairs' total weight is 1, at least 2 are needed"),
  c("copdens(u, v, weights = c(1, rep(0, n - 1)))",
    "too few records to fit: the pairs' total weight is 1, at least 2 are needed"),
  c("predict(copdens(u, v, lambda = 1), cbind(1.5, 0.5))",
    "`newdata` must lie in [0, 1]"),
  c("predict(copdens(u, v, lambda = 1), cbind(NA, 0.5))",
    "`newdata` has missing or non-finite values (NA, NaN or Inf)"),
  c("dcopdens(cbind(0.5, -1), copdens(u, v, lambda = 1))",
    "`u` must lie in [0, 1]"),
  c("pcopdens(c(0.5, 0.5, 0.5), copdens(u, v, lambda = 1))",
    "`u` must be a two-column matrix or data frame, or give two vectors; given a vector of length 3"),
  c("dcopdens(c(0.5, 0.5), list())",
    "`obj` must be a fit returned by copdens()"),
  c("rcopdens(-1, copdens(u, v, lambda = 1))",
    "`n` must be one whole number in [0, 1e+08]; given -1"),
  c("rcopdens(2.5, fit())",
    "`n` must be one whole number in [0, 1e+08]; given 2.5"),
  c("rcopdens(NA, fit())",
    "`n` must be one whole number in [0, 1e+08]; given NA"),
  c("rcopdens(5, list())",
    "`obj` must be a fit returned by copdens()"),
  c("hcopdens(cbind(0.5, 0.5), fit(), cond = 3)",
    "`cond` must be 1 (condition on the first coordinate) or 2 (on the second)"),
  c("hcopdens(cbind(0.5, 2), fit())",
    "`u` must lie in [0, 1]"),
  c("hinvcopdens(cbind(0.5, 0.5), fit(), cond = 'first')",
    "`cond` must be 1 (condition on the first coordinate) or 2 (on the second)"),
  c("hinvcopdens(cbind(NaN, 0.5), fit())",
    "`u` has missing or non-finite values (NA, NaN or Inf)"),
  c("pcopdens(matrix(0.5, 2, 3), fit())",
    "`u` must be a two-column matrix or data frame, or give two vectors; given 2 x 3"),
  c("dcopdens('a', fit())",
    "`u` must be a two-column matrix or data frame, or give two vectors; given a vector of length 1"),
  c("simulate(fit(), nsim = -1)",
    "`nsim` must be one whole number in [1, 1e+06]; given -1"),
  c("plot(fit(), cap = 0)",
    "`cap` must be one finite number in (0, 1]; given 0"),
  c("copdens(u, v, status = cbind(rep(0, n), rep(0, n)))",
    "cannot fit: all 60 pairs are censored on both axes, so each says only that both values lie above its censoring points, which shows no dependence; at least 5 pairs with an observed value are needed"),
  c("copdens(u, v, status = st, weights = replace(rep(1, n), 3, 1e6))",
    "cannot fit: pair 3 carries 100.0% of the total weight (weight 1e+06 of 1000059), and a smooth density cannot put that much mass at one point; `weights` are counts of each pair: check them, or fit without them"),
  c("copdens(rep(0.5, n), rep(0.2, n))",
    "cannot fit: all 60 pairs are the same pair (0.5, 0.2), and a density cannot be fitted to one point; give pairs that differ, or check how the data were read"),
  c("copdens(~ u, data = data.frame(u, v))",
    "`u`: a one-sided formula names two variables, ~ x + y; given ~u"),
  c("copdens_pairs(u)",
    "`x` must be a matrix or data frame with one column per variable (copula scale), or a list of variables on their own scale (Surv objects or numbers); given a vector of length 60"),
  c("copdens_pairs(cbind(u, v), status = st[-1, ])",
    "`status` must have the shape of `x`, 60 x 2; given 59 x 2"),
  c("copdens_pairs(cbind(u, v + 1))",
    "`x` must lie in [0, 1] (the copula scale); given 1.912876 at row 1, column 2. Variables on their own scale go in as a list, as.list(x), of numbers (observed values) or Surv objects"),
  c("copdens_pairs(cbind(u, v), weights = -u)",
    "`weights` must be nonnegative (first negative at position 1)"),
  c("copdens_pairs(list(Surv(u + 1, st[, 1]), letters[seq_along(u)]))",
    "`x[[2]]` must be a Surv object or a numeric vector; given character"),
  c("copdens_pairs(cbind(u, v), nbasis = 2)$table$error",
    "`nbasis` must be one whole number in [4, 30]; given 2"),
  c("copdens_boot(list())",
    "`fit` must be a fit returned by copdens()"),
  c("copdens_boot(fit(), B = 1)",
    "`B` must be one whole number in [2, 1e+06]; given 1"),
  c("copdens_boot(fit(), B = 2.5)",
    "`B` must be one whole number in [2, 1e+06]; given 2.5"),
  c("copdens_boot(fit(), B = 4, level = 0)",
    "`level` must be a probability in (0, 1); given 0"),
  c("copdens_boot(fit(), B = 4, level = 1)",
    "`level` must be a probability in (0, 1); given 1"),
  c("copdens_boot(fit(), B = 4, level = NA)",
    "`level` must be a probability in (0, 1); given NA"),
  c("copdens_boot(fit(), B = 4, reselect = NA)",
    "`reselect` must be TRUE or FALSE"),
  c("spearman_rho(list())",
    "`fit` must be a fit returned by copdens() or copdens_pairs(); given an object of class list"),
  c("kendall_tau(1:3)",
    "`fit` must be a fit returned by copdens() or copdens_pairs(); given an object of class integer")

)

test_that("each bad input is an R error naming the argument, and the child survives it", {
  r <- run_copdens_child(vapply(copdens_bad_input, `[`, "", 1))
  expect_identical(r$status, 0L, info = r$output)
  expect_length(r$result, length(copdens_bad_input))
  for (k in seq_along(copdens_bad_input)) {
    case <- copdens_bad_input[[k]]
    ends <- if (grepl("\\$table\\$error$", case[1])) "value" else "error:"
    expect_identical(r$result[k], paste(ends, case[2]), info = case[1])
  }
})

copdens_hostile <- list(
  "comonotone" = "x <- runif(200); copdens(x, x)",
  "countermonotone" = "x <- runif(200); copdens(x, 1 - x)",
  "five distinct values" = "copdens(sample(1:5 / 6, 300, TRUE), sample(1:5 / 6, 300, TRUE))",
  "all first coordinates censored" = "copdens(u, v, status = cbind(rep(0, n), 1))",
  "n = 10" = "copdens(u[1:10], v[1:10])",
  "one weight of a fifth" = "copdens(u, v, status = st, weights = replace(rep(1, n), 3, 15))",
  "all but five pairs censored on both axes" = "copdens(u, v, status = cbind(rep(0:1, c(55, 5)), rep(0:1, c(55, 5))))",
  "ties in Kaplan-Meier margins" = "copdens(Surv(round(u, 1), st[, 1]), Surv(round(v, 1), rbinom(n, 1, 0.5)))"
)

test_that("hostile but legal data end in a fit with a status and finite densities", {
  # One child per case: a fault in the compiled routine would end only that child.
  for (name in names(copdens_hostile)) {
    r <- run_copdens_child(copdens_hostile[[name]])
    expect_identical(r$status, 0L, info = paste(name, r$output))
    expect_match(r$result, "^status [012] finite TRUE TRUE$", info = paste(name, r$output))
  }
})
