# Whole copdens() calls of two models interleaved on the same samples (Gaussian 0.5 pairs of
# exponential times, uncensored or about 30% of each coordinate censored; n = 197 is
# survival::diabetic): the median seconds of each and the median of the paired ratios.
#
#   Rscript bench/accuracy_local_speed.R [--models="plain;default"] [--runs=21]
suppressPackageStartupMessages({
  library(copu2newton)
  library(survival)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "accuracy_models.R"))
models <- strsplit(opt("models", "plain;default"), ";")[[1]]
runs <- as.integer(opt("runs", 21))
cases <- list(
  list(name = "diabetic (197, censored)", n = 197L),
  list(name = "200, uncensored", n = 200L, censored = 0),
  list(name = "2000, uncensored", n = 2000L, censored = 0),
  list(name = "2000, 30% censored", n = 2000L, censored = 0.3),
  list(name = "20000, uncensored", n = 20000L, censored = 0))
sample_of <- function(cs) {
  if (cs$n == 197L) {
    d <- survival::diabetic
    a <- d[d$trt == 1, ]; b <- d[d$trt == 0, ]
    a <- a[order(a$id), ]; b <- b[order(b$id), ]
    return(list(time = cbind(a$time, b$time), status = cbind(a$status == 1, b$status == 1)))
  }
  acc_sample("Gaussian 0.5", cs$n, cs$censored, seed = cs$n)
}
cat(sprintf("| case | %s, s | fits | %s, s | fits | paired ratio (median) |\n", models[1], models[2]))
cat("|---|---|---|---|---|---|\n")
for (cs in cases) {
  s <- sample_of(cs)
  t <- matrix(NA_real_, runs, 2L)
  fits <- integer(2)
  for (r in seq_len(runs)) for (k in 1:2) {
    t[r, k] <- system.time(f <- acc_copdens(models[k], s$time, s$status))[["elapsed"]]
    fits[k] <- length(f$path$lambda)
  }
  cat(sprintf("| %s | %.4f | %d | %.4f | %d | %.2f |\n", cs$name, median(t[, 1]), fits[1],
              median(t[, 2]), fits[2], median(t[, 2] / t[, 1])))
}
