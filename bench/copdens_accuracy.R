# Accuracy of copdens() against known copula densities: integrated squared error on
# [0.05, 0.95]^2 of the CV-chosen fit, mean over replicate samples, for Clayton (theta = 2) and
# Gaussian (rho = 0.5) copulas at n = 1000, uncensored and with about 30% of coordinates
# censored independently (Kaplan-Meier margins), and the same censored samples fitted as if
# the censored values were observed. Rows for several nbasis, both treatments of the constant,
# and the raw and the normalized density of each fit.
#
#   Rscript bench/copdens_accuracy.R [reps] [cores] [nbasis,...]
suppressPackageStartupMessages({
  library(copu2newton)
  library(survival)
  library(parallel)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
for (helper in c("helper-copulas.R", "helper-copdens.R"))
  source(file.path(here, "..", "r", "tests", "testthat", helper))
args <- commandArgs(TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 10L
cores <- if (length(args) >= 2) as.integer(args[2]) else 4L
nbases <- if (length(args) >= 3) as.integer(strsplit(args[3], ",")[[1]]) else c(6L, 8L, 10L, 12L)
constants <- if (length(args) >= 4) strsplit(args[4], ",")[[1]] else c("drop", "rank")

cases <- expand.grid(rep = seq_len(reps), family = c("clayton", "gauss"),
                     censoring = c("none", "km", "naive"), stringsAsFactors = FALSE)
one <- function(i) {
  cs <- cases[i, ]
  s <- truth_sample(cs$family, 1000, censor = cs$censoring != "none", seed = 1000 + cs$rep)
  if (cs$censoring == "naive") {
    s[[1]] <- Surv(s[[1]][, 1], rep(1, length(s[[1]])))
    s[[2]] <- Surv(s[[2]][, 1], rep(1, length(s[[2]])))
  }
  out <- NULL
  for (nb in nbases) for (k in constants) {
    t <- system.time(f <- suppressWarnings(copdens(s[[1]], s[[2]], nbasis = nb, constant = k,
                                                   normalize = TRUE)))[["elapsed"]]
    g <- f; g$dens <- copu2newton:::cd_density_state(f$coef, copu2newton:::cd_basis(nb, k),
                                                     f$settings$ngrid, FALSE)
    out <- rbind(out, data.frame(cs, nbasis = nb, constant = k, ise_norm = truth_ise(f, cs$family),
                                 ise_raw = truth_ise(g, cs$family), lambda = f$lambda,
                                 edf = f$edf, rank = f$rank, status = f$status, seconds = t,
                                 fine_ok = all(f$path$fine_check[f$path$status != 1] <= 0.01)))
  }
  out
}
res <- do.call(rbind, mclapply(seq_len(nrow(cases)), one, mc.cores = cores))
agg <- aggregate(cbind(ise_norm, ise_raw, edf, seconds) ~ family + censoring + nbasis + constant,
                 data = res, FUN = mean)
agg <- agg[order(agg$family, agg$censoring, agg$constant, agg$nbasis), ]
print(agg, digits = 3, row.names = FALSE)
res$full_rank <- res$rank == res$nbasis^2 - (res$constant == "drop")
cat("fits with a status other than 0:", sum(res$status != 0), "\n")
cat("paths with a fit whose fine-grid check exceeds 0.01 (marked, never chosen):\n")
print(table(nbasis = res$nbasis, exceeds = !res$fine_ok))
cat("fits whose factor kept every pivot, by treatment of the constant:\n")
print(table(constant = res$constant, full_rank = res$full_rank))
saveRDS(res, file.path(tempdir(), "copdens-accuracy.rds"))
