# Penalties that adapt by region, on fixed paths. Each sample is fitted at every lambda of a
# quarter-decade grid and, for each region form (cd_region_weights()) and weight kappa, at every
# (lambda, kappa) of the grid; every fit gives its ISE against the true density and the two terms
# of the CV score. Per cell and form it prints the mean ISE, as a ratio to TLL's on the same
# samples, of
#   - the default's search (copdens() as installed),
#   - the ISE-best lambda at kappa = 1 (the 1-D oracle) and the ISE-best (lambda, kappa) (the
#     2-D oracle): what the form could give at best,
#   - CV's pick over the 2-D grid with gamma 1.7 and 1 (fits that pass the fine-grid check).
#
#   Rscript bench/accuracy_local.R [--cells="Frank 5:1000,..."] [--reps=R] [--first=K]
#                                  [--forms=edge,rim,...] [--kappas=0.01,...] [--censored=0]
#                                  [--cores=C] [--out=FILE.rds] [--from=FILE.rds,...]
# --from: summarize saved runs (pooled) instead of fitting.
suppressPackageStartupMessages({
  library(copu2newton)
  library(parallel)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "accuracy_models.R"))
# Negative dependence, for the forms that favour one diagonal: Clayton 2 turned a quarter
# (v -> 1 - v), its ridge and peak along the other diagonal. Here only, so that the benchmark's
# cells (and seeds) stay as they are.
acc_copulas[["Clayton 2 turned"]] <- list(
  r = function(n) { x <- acc_r_clayton(n, 2); cbind(x[, 1], 1 - x[, 2]) },
  d = function(u, v) acc_d_clayton(u, 1 - v, 2))
cell_names <- list_opt("cells", paste("Frank 5:1000", "Gumbel 2:1000", "Gumbel 2:5000",
                                      "Gaussian 0.8:5000", "Clayton 2:1000", "Clayton 2:5000",
                                      "Gaussian 0.5:1000", sep = ","))
forms <- list_opt("forms", "edge,rim,smooth,diag,corners")
kappas <- as.numeric(list_opt("kappas", "0.01,0.03,0.1,0.3,3,10"))
censored <- as.numeric(opt("censored", 0))
reps <- as.integer(opt("reps", 12))
first <- as.integer(opt("first", 1))
cores <- as.integer(opt("cores", 6))
out_file <- opt("out", file.path(tempdir(), "copdens-local.rds"))
from <- opt("from", "")
lambdas <- 10^seq(2, -7, by = -0.25)

cells <- acc_path_cells(cell_names, censored)
ev <- acc_eval_grid()

path <- function(setting, s, truth) acc_fit_path(setting, s, truth, lambdas, ev)

one <- function(i, rep) {
  cs <- cells[i, ]
  p <- acc_path_sample(cs, rep, ev)
  s <- p$s; truth <- p$truth; tll <- p$tll; d <- p$fit; default <- p$default
  rows <- cbind(form = "none", kappa = 1, path("region=none", s, truth))
  for (fm in forms) for (k in kappas)
    rows <- rbind(rows, cbind(form = fm, kappa = k,
                              path(sprintf("region=%s,kappa=%g", fm, k), s, truth)))
  cbind(copula = cs$copula, n = cs$n, censored = cs$censored, rep = rep, tll = tll,
        default = default, default_lambda = d$lambda, rows, stringsAsFactors = FALSE)
}

res <- acc_fixed_paths(one, nrow(cells), reps, first, cores, out_file, from)

# Per sample and form: the ISE of each pick. Picks are among the fits that pass the fine-grid
# check; the form's grid holds kappa = 1 (the plain penalty's path) too.
res <- res[res$fine_ok, ]
pick_ise <- function(x, score) { score[!is.finite(score)] <- Inf; x$ise[which.min(score)] }
cv <- function(x, g) x$data_term + g * x$trace_term
ratio_se <- function(a, b) {
  r <- mean(a) / mean(b)
  c(r, if (length(a) > 1) sd(a - r * b) / (sqrt(length(a)) * mean(b)) else NA)
}
fmt <- function(r) sprintf("%.2f (%.2f)", r[1], r[2])
cat("\nMean ISE over TLL's on the same samples (standard error, paired); picks among fits that",
    "pass the fine-grid check\n\n")
cat("| copula | n | samples | form | default search | 1-D oracle | 2-D oracle | CV 1.7, 2-D |",
    "CV 1, 2-D | CV 1.7, 1-D | kappa of CV 1.7 (median) |\n")
cat("|---|---|---|---|---|---|---|---|---|---|---|\n")
for (key in unique(paste(res$copula, res$n, res$censored, sep = "|"))) {
  d <- res[paste(res$copula, res$n, res$censored, sep = "|") == key, ]
  per <- split(d, d$rep)
  tll <- vapply(per, function(x) x$tll[1], 0)
  default <- vapply(per, function(x) x$default[1], 0)
  plain <- lapply(per, function(x) x[x$form == "none", ])
  one_d <- vapply(plain, function(x) min(x$ise), 0)
  cv1d <- vapply(plain, function(x) pick_ise(x, cv(x, 1.7)), 0)
  for (fm in setdiff(unique(d$form), "none")) {
    grid2 <- lapply(per, function(x) x[x$form %in% c("none", fm), ])
    two_d <- vapply(grid2, function(x) min(x$ise), 0)
    cv17 <- vapply(grid2, function(x) pick_ise(x, cv(x, 1.7)), 0)
    cv10 <- vapply(grid2, function(x) pick_ise(x, cv(x, 1)), 0)
    kap <- median(vapply(grid2, function(x) {
      sc <- cv(x, 1.7); sc[!is.finite(sc)] <- Inf; x$kappa[which.min(sc)]
    }, 0))
    p <- strsplit(key, "|", fixed = TRUE)[[1]]
    cat(sprintf("| %s | %s | %d | %s | %s | %s | %s | %s | %s | %s | %g |\n", p[1], p[2],
                length(per), fm, fmt(ratio_se(default, tll)), fmt(ratio_se(one_d, tll)),
                fmt(ratio_se(two_d, tll)), fmt(ratio_se(cv17, tll)), fmt(ratio_se(cv10, tll)),
                fmt(ratio_se(cv1d, tll)), kap))
  }
}
