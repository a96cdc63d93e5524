# A larger model at large n, on fixed paths. Each sample is fitted at every lambda of a
# quarter-decade grid, once per model setting (bench/accuracy_models.R's strings: nb, ngrid,
# kappa, ...), each fit started from its neighbour's coefficients; every fit gives its ISE against
# the true density and the two terms of the CV score. Per cell and setting it prints the mean ISE,
# as a ratio to TLL's on the same samples, of
#   - the default's search (copdens() as installed),
#   - the ISE-best lambda on the setting's path (the oracle): what the setting could give at best,
#   - CV's pick on the path for each gamma of --gammas (fits that pass the fine-grid check),
# and the share of the path's fits that pass the fine-grid check.
#
#   Rscript bench/accuracy_grow.R [--cells="Gaussian 0.8:5000,..."] [--reps=R] [--first=K]
#                                 [--models="nb=8;nb=10;nb=12"] [--gammas=1.5,2,2.5,3]
#                                 [--censored=0] [--cores=C] [--out=FILE.rds] [--from=FILE.rds,...]
# --from: summarize saved runs (pooled) instead of fitting.
suppressPackageStartupMessages({
  library(copu2newton)
  library(parallel)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "accuracy_models.R"))
cell_names <- list_opt("cells", paste("Gaussian 0.8:5000", "Gaussian 0.8:1000", "Clayton 2:5000",
                                      "Gumbel 2:5000", "Frank 5:5000", "Gaussian 0.5:5000",
                                      sep = ","))
models <- strsplit(opt("models", "nb=8;nb=10;nb=12"), ";")[[1]]
gammas <- as.numeric(list_opt("gammas", "1.5,2,2.5,3"))
censored <- as.numeric(opt("censored", 0))
reps <- as.integer(opt("reps", 12))
first <- as.integer(opt("first", 1))
cores <- as.integer(opt("cores", 5))
out_file <- opt("out", file.path(tempdir(), "copdens-grow.rds"))
from <- opt("from", "")
lambdas <- 10^seq(1, -8, by = -0.25)

cells <- acc_path_cells(cell_names, censored)
ev <- acc_eval_grid()

path <- function(setting, s, truth) acc_fit_path(setting, s, truth, lambdas, ev)

one <- function(i, rep) {
  cs <- cells[i, ]
  p <- acc_path_sample(cs, rep, ev)
  s <- p$s; truth <- p$truth; tll <- p$tll; d <- p$fit; default <- p$default
  rows <- do.call(rbind, lapply(models, function(m) cbind(model = m, path(m, s, truth))))
  cbind(copula = cs$copula, n = cs$n, censored = cs$censored, rep = rep, tll = tll,
        default = default, default_lambda = d$lambda, rows, stringsAsFactors = FALSE)
}

res <- acc_fixed_paths(one, nrow(cells), reps, first, cores, out_file, from)

ratio_se <- function(a, b) {
  r <- mean(a) / mean(b)
  c(r, if (length(a) > 1) sd(a - r * b) / (sqrt(length(a)) * mean(b)) else NA)
}
fmt <- function(r) sprintf("%.2f (%.2f)", r[1], r[2])
pick <- function(x, g) {
  x <- x[x$fine_ok, ]
  sc <- x$data_term + g * x$trace_term
  sc[!is.finite(sc)] <- Inf
  x[which.min(sc), ]
}
cat("\nMean ISE over TLL's on the same samples (standard error, paired); CV picks among the",
    "path's fits that pass the fine-grid check\n\n")
cat(sprintf("| copula | n | samples | setting | default search | oracle | %s | fine-grid ok | s per fit |\n",
            paste(sprintf("CV %g", gammas), collapse = " | ")))
cat(sprintf("|%s\n", strrep("---|", 7 + length(gammas))))
for (key in unique(paste(res$copula, res$n, res$censored, sep = "|"))) {
  d <- res[paste(res$copula, res$n, res$censored, sep = "|") == key, ]
  p <- strsplit(key, "|", fixed = TRUE)[[1]]
  for (m in unique(d$model)) {
    per <- split(d[d$model == m, ], d$rep[d$model == m])
    tll <- vapply(per, function(x) x$tll[1], 0)
    default <- vapply(per, function(x) x$default[1], 0)
    oracle <- vapply(per, function(x) min(x$ise[x$fine_ok]), 0)
    cvs <- vapply(gammas, function(g) {
      ise <- vapply(per, function(x) pick(x, g)$ise, 0)
      lam <- median(log10(vapply(per, function(x) pick(x, g)$lambda, 0)))
      sprintf("%s [%.1f]", fmt(ratio_se(ise, tll)), lam)
    }, "")
    all <- d[d$model == m, ]
    cat(sprintf("| %s | %s | %d | %s | %s | %s | %s | %.2f | %.3f |\n", p[1], p[2], length(per),
                m, fmt(ratio_se(default, tll)), fmt(ratio_se(oracle, tll)),
                paste(cvs, collapse = " | "), mean(all$fine_ok), median(all$seconds)))
  }
}
cat("\n[x]: median log10 lambda of the pick\n")
