# Whole copdens() calls of two models, and TLL on the uncensored cases, interleaved on the same
# samples (Gaussian-copula pairs of exponential times, rho 0.5 unless the case says otherwise,
# uncensored or about 30% of each coordinate censored): the median seconds of each, the fits of
# the search, and the median of the paired ratios. The large cases are where a model that grows
# with n pays; 10^6 pairs are binned (copdens()'s default there) and timed --big-runs times.
#
#   R_LIBS=/root/.cache/copula-peers/lib:build/rlib Rscript bench/accuracy_grow_speed.R \
#     [--models="default;big_n=2001,big_nb=10,big_ngrid=60"] [--runs=11] [--big-runs=1]
suppressPackageStartupMessages({
  library(copu2newton)
  library(survival)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "accuracy_models.R"))
models <- strsplit(opt("models", "default;big_n=2001,big_nb=10,big_ngrid=60"), ";")[[1]]
runs <- as.integer(opt("runs", 11))
big_runs <- as.integer(opt("big-runs", 1))
invisible(copu2newton:::blas_threads(1L))
have_tll <- requireNamespace("rvinecopulib", quietly = TRUE)
cases <- list(
  list(name = "2000, 30% censored", n = 2000L, censored = 0.3),
  list(name = "5000, uncensored", n = 5000L, censored = 0),
  list(name = "5000, uncensored, rho 0.8", n = 5000L, censored = 0, copula = "Gaussian 0.8"),
  list(name = "20000, uncensored", n = 20000L, censored = 0),
  list(name = "20000, 30% censored", n = 20000L, censored = 0.3),
  list(name = "10^6, uncensored (binned)", n = 1e6L, censored = 0),
  list(name = "10^6, 30% censored (binned)", n = 1e6L, censored = 0.3))
cat(sprintf("| case | %s, s | fits | %s, s | fits | paired ratio (median) | TLL, s |\n",
            models[1], models[2]))
cat("|---|---|---|---|---|---|---|\n")
for (cs in cases) {
  s <- acc_sample(if (is.null(cs$copula)) "Gaussian 0.5" else cs$copula, cs$n, cs$censored,
                  seed = cs$n)
  r_n <- if (cs$n >= 1e6) big_runs else runs
  tll <- cs$censored == 0 && have_tll && cs$n <= 20000L
  t <- matrix(NA_real_, r_n, 3L)
  fits <- integer(2)
  for (r in seq_len(r_n)) {
    for (k in 1:2) {
      t[r, k] <- system.time(f <- acc_copdens(models[k], s$time, s$status))[["elapsed"]]
      fits[k] <- length(f$path$lambda)
    }
    if (tll) t[r, 3] <- system.time(acc_tll(acc_pobs(s$time)))[["elapsed"]]
  }
  cat(sprintf("| %s | %.4f | %d | %.4f | %d | %.2f | %s |\n", cs$name, median(t[, 1]), fits[1],
              median(t[, 2]), fits[2], median(t[, 2] / t[, 1]),
              if (tll) sprintf("%.4f", median(t[, 3])) else ""))
}
