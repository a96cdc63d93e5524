# Whole copdens() calls under the current defaults and under the old model (equally spaced knots,
# second-order differences, gamma = 1), interleaved on the same samples: Gaussian-copula pairs
# (rho = 0.5) of exponential times, each censored by an independent exponential time (about 30%
# of each coordinate), Kaplan-Meier margins; n = 197 is survival::diabetic. Best of --runs.
#
#   Rscript bench/accuracy_speed.R [--runs=3] [--no-large] [--models="default;baseline"]
#                                  [--n=197,2000] [--censored=0.3]
# --models compares other settings of bench/accuracy_models.R; --n = 197 is the diabetic data,
# any other n a Gaussian sample censored as --censored says.
suppressPackageStartupMessages({
  library(copu2newton)
  library(survival)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "accuracy_models.R"))
runs <- as.integer(opt("runs", 3))
ns <- as.integer(list_opt("n", paste(c(197L, 2000L, 20000L,
                                       if (!"--no-large" %in% commandArgs(TRUE)) 1000000L),
                                     collapse = ",")))
models <- strsplit(opt("models", "default;baseline"), ";")[[1]]
censored <- as.numeric(opt("censored", 0.3))

sample_of <- function(n) {
  if (n == 197L) {
    d <- survival::diabetic
    a <- d[d$trt == 1, ]; b <- d[d$trt == 0, ]
    a <- a[order(a$id), ]; b <- b[order(b$id), ]
    return(list(time = cbind(a$time, b$time), status = cbind(a$status == 1, b$status == 1)))
  }
  acc_sample("Gaussian 0.5", n, censored, seed = n)
}
cat(sprintf("%9s %-12s %8s %6s %6s %8s\n", "n", "model", "seconds", "fits", "edf", "lambda"))
for (n in ns) {
  s <- sample_of(n)
  best <- setNames(rep(Inf, length(models)), models)
  last <- list()
  for (r in seq_len(if (n >= 1e6) 1L else runs)) for (m in names(best)) {
    t <- system.time(f <- acc_copdens(m, s$time, s$status))[["elapsed"]]
    best[[m]] <- min(best[[m]], t)
    last[[m]] <- f
  }
  for (m in names(best))
    cat(sprintf("%9d %-12s %8.4f %6d %6.2f %8.3g\n", n, m, best[[m]], nrow(last[[m]]$path),
                last[[m]]$edf, last[[m]]$lambda))
}
