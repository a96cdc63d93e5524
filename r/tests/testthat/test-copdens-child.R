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

# Each row: the call, and the argument its error message must name.
copdens_bad_input <- list(
  c("copdens(u, v[-1])", "`u` and `v`"),
  c("copdens(replace(u, 3, NA), v)", "`u`"),
  c("copdens(u, replace(v, 2, NaN))", "`v`"),
  c("copdens(replace(u, 1, Inf), v)", "`u`"),
  c("copdens(replace(u, 5, 1.2), v)", "`u`"),
  c("copdens(u, replace(v, 5, -0.1))", "`v`"),
  c("copdens(as.character(u), v)", "`u`"),
  c("copdens(cbind(u, v, v))", "`u`"),
  c("copdens(u)", "`u`"),
  c("copdens(u, v, status = replace(st, 1, 2))", "`status`"),
  c("copdens(u, v, status = st[-1, ])", "`status`"),
  c("copdens(u, v, status = replace(st, 4, NA))", "`status`"),
  c("copdens(u, v, status = st[, 1])", "`status`"),
  c("copdens(u, v, weights = replace(rep(1, n), 2, -1))", "`weights`"),
  c("copdens(u, v, weights = replace(rep(1, n), 2, 1.5))", "`weights`"),
  c("copdens(u, v, weights = rep(1, n - 1))", "`weights`"),
  c("copdens(u, v, weights = replace(rep(1, n), 7, NA))", "`weights`"),
  c("copdens(Surv(u + 1, u, st[, 1]), Surv(v, st[, 2]))", "`u`"),
  c("copdens(Surv(u, st[, 1]), Surv(v, factor(st[, 2] + 1)))", "`v`"),
  c("copdens(Surv(u, st[, 1]), Surv(v, st[, 2]), status = st)", "`status`"),
  c("copdens(Surv(u, st[, 1]), as.character(v))", "`v`"),
  c("copdens(Surv(u, st[, 1]), Surv(v[-1], st[-1, 2]))", "`u` and `v`"),
  c("copdens(u, v, nbasis = 3)", "`nbasis`"),
  c("copdens(u, v, nbasis = 8.5)", "`nbasis`"),
  c("copdens(u, v, nbasis = '8')", "`nbasis`"),
  c("copdens(u, v, ngrid = 2)", "`ngrid`"),
  c("copdens(u, v, ngrid = NA)", "`ngrid`"),
  c("copdens(u, v, lambda = 0)", "`lambda`"),
  c("copdens(u, v, lambda = -1)", "`lambda`"),
  c("copdens(u, v, lambda = c(1, 2))", "`lambda`"),
  c("copdens(u, v, lambda = Inf)", "`lambda`"),
  c("copdens(u, v, bin = 'yes')", "`bin`"),
  c("copdens(u, v, bin = NA)", "`bin`"),
  c("copdens(u, v, bin = TRUE, bin_width = 0)", "`bin_width`"),
  c("copdens(u, v, bin = TRUE, bin_width = 0.5)", "`bin_width`"),
  c("copdens(u, v, gamma = -1)", "`gamma`"),
  c("copdens(u, v, normalize = NA)", "`normalize`"),
  c("copdens(u, v, coef = rep(0, 5))", "`coef`"),
  c("copdens(u, v, lambda_range = c(1, 0.1))", "`lambda_range`"),
  c("copdens(u[1], v[1])", "too few records"),
  c("copdens(u, v, weights = c(1, rep(0, n - 1)))", "too few records"),
  c("predict(copdens(u, v, lambda = 1), cbind(1.5, 0.5))", "`newdata`"),
  c("predict(copdens(u, v, lambda = 1), cbind(NA, 0.5))", "`newdata`"),
  c("dcopdens(cbind(0.5, -1), copdens(u, v, lambda = 1))", "`u`"),
  c("pcopdens(c(0.5, 0.5, 0.5), copdens(u, v, lambda = 1))", "`u`"),
  c("dcopdens(c(0.5, 0.5), list())", "`obj`"),
  c("rcopdens(-1, copdens(u, v, lambda = 1))", "`n`"),
  c("rcopdens(2.5, fit())", "`n`"),
  c("rcopdens(NA, fit())", "`n`"),
  c("rcopdens(5, list())", "`obj`"),
  c("hcopdens(cbind(0.5, 0.5), fit(), cond = 3)", "`cond`"),
  c("hcopdens(cbind(0.5, 2), fit())", "`u`"),
  c("hinvcopdens(cbind(0.5, 0.5), fit(), cond = 'first')", "`cond`"),
  c("hinvcopdens(cbind(NaN, 0.5), fit())", "`u`"),
  c("pcopdens(matrix(0.5, 2, 3), fit())", "`u`"),
  c("dcopdens('a', fit())", "`u`"),
  c("simulate(fit(), nsim = -1)", "`nsim`"),
  c("plot(fit(), cap = 0)", "`cap`"),
  c("copdens(u, v, status = cbind(rep(0, n), rep(0, n)))", "censored on both axes"),
  c("copdens(u, v, status = st, weights = replace(rep(1, n), 3, 1e6))", "pair 3 carries"),
  c("copdens(rep(0.5, n), rep(0.2, n))", "the same pair"),
  c("copdens(~ u, data = data.frame(u, v))", "`u`"),
  c("copdens_pairs(u)", "`x`"),
  c("copdens_pairs(cbind(u, v), status = st[-1, ])", "`status`"),
  c("copdens_pairs(cbind(u, v + 1))", "`x`"),
  c("copdens_pairs(cbind(u, v), weights = -u)", "`weights`"),
  c("copdens_pairs(list(Surv(u + 1, st[, 1]), letters[seq_along(u)]))", "`x[[2]]` must be a Surv object or a numeric vector"),
  c("copdens_pairs(cbind(u, v), nbasis = 2)$table$error", "`nbasis`"),
  c("copdens_boot(list())", "`fit`"),
  c("copdens_boot(fit(), B = 1)", "`B`"),
  c("copdens_boot(fit(), B = 2.5)", "`B`"),
  c("copdens_boot(fit(), B = 4, level = 0)", "`level` must be a probability in (0, 1)"),
  c("copdens_boot(fit(), B = 4, level = 1)", "`level` must be a probability in (0, 1)"),
  c("copdens_boot(fit(), B = 4, level = NA)", "`level`"),
  c("copdens_boot(fit(), B = 4, reselect = NA)", "`reselect`"),
  c("spearman_rho(list())", "`fit`"),
  c("kendall_tau(1:3)", "`fit`")
)

test_that("each bad input is an R error naming the argument, and the child survives it", {
  r <- run_copdens_child(vapply(copdens_bad_input, `[`, "", 1))
  expect_identical(r$status, 0L, info = r$output)
  expect_length(r$result, length(copdens_bad_input))
  for (k in seq_along(copdens_bad_input)) {
    case <- copdens_bad_input[[k]]
    # copdens_pairs() keeps a pair's error in its table: that row reads the column.
    expect_match(r$result[k], if (grepl("\\$table\\$error$", case[1])) "^value" else "^error:",
                 info = paste(case[1], r$result[k]))
    expect_match(r$result[k], case[2], fixed = TRUE, info = paste(case[1], r$result[k]))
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
