# What K-fold CV would cost in a search: for uncensored and 30%-censored samples, the median
# time of copdens() (the default search) against that of scoring one lambda by K-fold CV (K fits
# of the fold complements from the full fit's coefficients, each scored on its held-out
# records), interleaved and repeated. A K-fold search evaluates about as many lambdas as the
# default's (its `path` rows) and needs the full fits too (their coefficients start the folds),
# so its time is about copdens()'s plus that many K-fold scorings.
#
#   Rscript bench/accuracy_kfold_time.R [--n=200,2000] [--censored=0,0.3] [--K=5,10] [--times=15]
suppressPackageStartupMessages(library(copu2newton))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "accuracy_models.R"))
source(file.path(here, "accuracy_kfold_lib.R"))
ns <- as.integer(list_opt("n", "200,2000"))
cens <- as.numeric(list_opt("censored", "0,0.3"))
Ks <- as.integer(list_opt("K", "5,10"))
times <- as.integer(opt("times", 15))
el <- function(expr) { t0 <- proc.time()[["elapsed"]]; force(expr); proc.time()[["elapsed"]] - t0 }
cat("| n | censored | lambdas in the default's search | s, copdens() |",
    paste(sprintf("s, one %d-fold scoring", Ks), collapse = " | "), "|",
    paste(sprintf("%d-fold search / copdens()", Ks), collapse = " | "), "|\n")
cat("|---|---|---|---|", strrep("---|", 2 * length(Ks)), "\n", sep = "")
for (n in ns) for (p in cens) {
  s <- acc_sample("Frank 5", n, p, seed = 11L)
  args <- list(survival::Surv(s$time[, 1], s$status[, 1]),
               survival::Surv(s$time[, 2], s$status[, 2]))
  f <- do.call(copdens, args)
  folds <- kf_folds(f, Ks, 12L)
  tm <- matrix(NA_real_, times, 1 + length(Ks))
  for (r in seq_len(times)) {
    tm[r, 1] <- el(do.call(copdens, args))
    for (j in seq_along(Ks)) tm[r, 1 + j] <- el(kf_score(f$lambda, f$coef, folds[j], Ks[j]))
  }
  med <- apply(tm, 2, median)
  nl <- nrow(f$path)
  cat(sprintf("| %d | %s | %d | %.4f | %s | %s |\n", n,
              if (p > 0) sprintf("%d%%", round(100 * p)) else "no", nl, med[1],
              paste(sprintf("%.4f", med[-1]), collapse = " | "),
              paste(sprintf("%.1f", 1 + nl * med[-1] / med[1]), collapse = " | ")))
}
