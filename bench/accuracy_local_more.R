# Penalties that favour one diagonal, on copulas outside bench/accuracy.R's cells: negative
# dependence (Clayton 2 turned a quarter, v -> 1 - v), dependence along both diagonals (an equal
# mixture of the Gaussian copulas with rho 0.8 and -0.8) and tail dependence in all four corners
# (the t copula, rho 0.5, 4 degrees of freedom). Uncensored samples; copdens() under each model
# and TLL on the same samples (paired); mean ISE on [0.05, 0.95]^2 and its ratio to TLL's.
#
#   Rscript bench/accuracy_local_more.R [--models="default;SETTING;..."] [--n=200,1000,5000]
#                                       [--copulas="NAME;..."] [--censored=SHARE]
#                                       [--reps=R] [--cores=C] [--out=FILE.rds]
#
# With --censored, each coordinate is censored as in bench/accuracy.R (about that share), and
# TLL is fitted to the complete pairs and with the censored values taken as observed: the
# ratio is to the better of the two over the cell.
suppressPackageStartupMessages({
  library(copu2newton)
  library(parallel)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "accuracy_models.R"))
models <- strsplit(opt("models", "plain;default;region=diag,kappa=1e5,gamma=2"), ";")[[1]]
ns <- as.integer(list_opt("n", "200,1000,5000"))
reps <- as.integer(opt("reps", 30))
cores <- as.integer(opt("cores", 6))
censored <- as.numeric(opt("censored", 0))
out_file <- opt("out", file.path(tempdir(), "copdens-local-more.rds"))

acc_d_t <- function(u, v, r, df) {
  x <- qt(u, df); y <- qt(v, df)
  q <- (x^2 - 2 * r * x * y + y^2) / (df * (1 - r^2))
  f2 <- gamma((df + 2) / 2) / (gamma(df / 2) * df * pi * sqrt(1 - r^2)) * (1 + q)^(-(df + 2) / 2)
  f2 / (dt(x, df) * dt(y, df))
}
acc_r_t <- function(n, r, df) {
  z <- acc_r_gauss(n, r)
  s <- sqrt(rchisq(n, df) / df)
  cbind(pt(qnorm(z[, 1]) / s, df), pt(qnorm(z[, 2]) / s, df))
}
# The Gaussian copula of rho r with a share `turned` of the pairs turned (v -> 1 - v): a mixture
# whose dependence lies along both diagonals.
acc_r_cross <- function(n, r, turned) {
  x <- acc_r_gauss(n, r); flip <- runif(n) < turned
  x[flip, 2] <- 1 - x[flip, 2]; x
}
more <- list(
  "Clayton 2 turned" = list(
    r = function(n) { x <- acc_r_clayton(n, 2); cbind(x[, 1], 1 - x[, 2]) },
    d = function(u, v) acc_d_clayton(u, 1 - v, 2)),
  "Gaussian +-0.8" = list(
    r = function(n) acc_r_cross(n, 0.8, 0.5),
    d = function(u, v) (acc_d_gauss(u, v, 0.8) + acc_d_gauss(u, 1 - v, 0.8)) / 2),
  "t 0.5, 4 df" = list(r = function(n) acc_r_t(n, 0.5, 4), d = function(u, v) acc_d_t(u, v, 0.5, 4)),
  "Gaussian +-0.6" = list(r = function(n) acc_r_cross(n, 0.6, 0.5),
                          d = function(u, v) (acc_d_gauss(u, v, 0.6) + acc_d_gauss(u, 1 - v, 0.6)) / 2),
  "Gaussian +-0.8, 70:30" = list(r = function(n) acc_r_cross(n, 0.8, 0.3),
                                 d = function(u, v) 0.7 * acc_d_gauss(u, v, 0.8) +
                                   0.3 * acc_d_gauss(u, 1 - v, 0.8)),
  "t 0, 2 df" = list(r = function(n) acc_r_t(n, 0, 2), d = function(u, v) acc_d_t(u, v, 0, 2)),
  "Frank -5" = list(r = function(n) acc_r_frank(n, -5), d = function(u, v) acc_d_frank(u, v, -5)),
  "Gaussian -0.5" = list(r = function(n) acc_r_gauss(n, -0.5),
                         d = function(u, v) acc_d_gauss(u, v, -0.5)),
  "Gumbel 2 survival" = list(r = function(n) 1 - acc_r_gumbel(n, 2),
                             d = function(u, v) acc_d_gumbel(1 - u, 1 - v, 2)),
  "Clayton 2 survival" = list(r = function(n) 1 - acc_r_clayton(n, 2),
                              d = function(u, v) acc_d_clayton(1 - u, 1 - v, 2)),
  "Clayton 5" = list(r = function(n) acc_r_clayton(n, 5), d = function(u, v) acc_d_clayton(u, v, 5)),
  "Gaussian 0.9" = list(r = function(n) acc_r_gauss(n, 0.9), d = function(u, v) acc_d_gauss(u, v, 0.9)),
  "t 0, 4 df" = list(r = function(n) acc_r_t(n, 0, 4), d = function(u, v) acc_d_t(u, v, 0, 4)),
  "Clayton 3" = list(r = function(n) acc_r_clayton(n, 3), d = function(u, v) acc_d_clayton(u, v, 3)),
  "Clayton 4" = list(r = function(n) acc_r_clayton(n, 4), d = function(u, v) acc_d_clayton(u, v, 4)),
  "Clayton 8" = list(r = function(n) acc_r_clayton(n, 8), d = function(u, v) acc_d_clayton(u, v, 8)),
  "Gumbel 3" = list(r = function(n) acc_r_gumbel(n, 3), d = function(u, v) acc_d_gumbel(u, v, 3)),
  "Gumbel 4" = list(r = function(n) acc_r_gumbel(n, 4), d = function(u, v) acc_d_gumbel(u, v, 4)),
  "Frank 12" = list(r = function(n) acc_r_frank(n, 12), d = function(u, v) acc_d_frank(u, v, 12)),
  "Gaussian 0.95" = list(r = function(n) acc_r_gauss(n, 0.95),
                         d = function(u, v) acc_d_gauss(u, v, 0.95)),
  "Independence" = list(r = function(n) matrix(runif(2 * n), n), d = function(u, v) 1 + 0 * u),
  # Weak dependence, where the search ends at the penalty's null space.
  "Gaussian 0.1" = list(r = function(n) acc_r_gauss(n, 0.1), d = function(u, v) acc_d_gauss(u, v, 0.1)),
  "Gaussian 0.2" = list(r = function(n) acc_r_gauss(n, 0.2), d = function(u, v) acc_d_gauss(u, v, 0.2)),
  "Gaussian 0.3" = list(r = function(n) acc_r_gauss(n, 0.3), d = function(u, v) acc_d_gauss(u, v, 0.3)),
  "Frank 1" = list(r = function(n) acc_r_frank(n, 1), d = function(u, v) acc_d_frank(u, v, 1)),
  "Clayton 0.3" = list(r = function(n) acc_r_clayton(n, 0.3),
                       d = function(u, v) acc_d_clayton(u, v, 0.3)))
# --copulas may name the benchmark's own copulas too.
acc_copulas <- c(acc_copulas, more)
more <- acc_copulas[strsplit(opt("copulas", paste(names(more), collapse = ";")), ";")[[1]]]
stopifnot(!anyNA(names(more)))

cells <- expand.grid(copula = names(more), n = ns, stringsAsFactors = FALSE)
ev <- acc_eval_grid()
one <- function(i, rep) {
  copu2newton:::blas_threads(1L)
  cs <- cells[i, ]
  s <- acc_sample(cs$copula, cs$n, censored,
                  seed = sum(utf8ToInt(cs$copula)) * 31L + cs$n + rep + round(100 * censored))
  truth <- acc_copulas[[cs$copula]]$d(ev$g[, 1], ev$g[, 2])
  ise <- vapply(models, function(m)
    acc_errors(dcopdens(ev$g, acc_copdens(m, s$time, s$status)), truth, ev$w)[["ise"]], 0)
  tll_ise <- function(x) acc_errors(predict(acc_tll(acc_pobs(x)), ev$g, what = "pdf"), truth,
                                    ev$w)[["ise"]]
  if (censored > 0) {
    complete <- s$status[, 1] & s$status[, 2]
    tll <- c(tll_complete = tll_ise(s$time[complete, , drop = FALSE]), tll_naive = tll_ise(s$time))
  } else tll <- c(tll = tll_ise(s$time))
  data.frame(cell = i, rep = rep, model = c(models, names(tll)), ise = c(ise, tll))
}
tasks <- expand.grid(cell = seq_len(nrow(cells)), rep = seq_len(reps))
res <- do.call(rbind, mclapply(seq_len(nrow(tasks)), function(k) one(tasks$cell[k], tasks$rep[k]),
                               mc.cores = cores, mc.preschedule = FALSE))
saveRDS(res, out_file)

ratio_se <- function(a, b) {
  r <- mean(a) / mean(b)
  sprintf("%.2f (%.2f)", r, sd(a - r * b) / (sqrt(length(a)) * mean(b)))
}
cat("Mean ISE over TLL's (standard error, paired)\n\n")
cat("| copula | n | samples |", paste(models, collapse = " | "), "|\n")
cat("|---|---|---|", strrep("---|", length(models)), "\n", sep = "")
for (i in seq_len(nrow(cells))) {
  d <- res[res$cell == i, ]
  d <- d[order(d$rep), ]
  tlls <- split(d$ise, d$model)[intersect(c("tll", "tll_complete", "tll_naive"), d$model)]
  b <- tlls[[which.min(vapply(tlls, mean, 0))]]
  cat(sprintf("| %s | %d | %d | %s |\n", cells$copula[i], cells$n[i], length(b),
              paste(vapply(models, function(m) ratio_se(d$ise[d$model == m], b), ""),
                    collapse = " | ")))
}
