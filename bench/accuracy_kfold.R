# K-fold likelihood cross-validation of lambda on fixed paths. Each sample is fitted at every
# lambda of a quarter-decade grid (each fit started from its neighbour's coefficients); at each
# lambda the pairs are split into K folds (one seeded split per sample), each fold's complement
# is fitted from the full fit's coefficients at that lambda, and the fold's held-out records are
# scored by the routine's data term at those coefficients (their negative log-likelihood, with
# the integrals of censored records, normalized on the grid; bench/accuracy_kfold_lib.R).
# K-fold CV(lambda) is the weighted mean over all held-out records; uncensored, also the same
# over the pairs inside [0.05, 0.95]^2 (the square the errors are measured on) and
# least-squares CV of the ISE there. Each criterion (CV with gamma 1.7 and 1, the K-fold ones)
# picks one lambda of the path among the full fits that pass the fine-grid check; prints per
# cell the mean ISE and KL of each criterion's picks over CV's, and the path's ISE-best and
# KL-best.
#
#   Rscript bench/accuracy_kfold.R [--reps=R] [--first=K] [--cells=CELLS] [--K=5,10]
#                                  [--splits=S] [--cores=C] [--out=FILE.rds] [--from=FILE.rds,...]
# --splits: average each K-fold score over S seeded splits (the first is the one of S = 1).
# --cells: copula:n:censored triples separated by ';' (default: the three cells the default
# loses to the peer and five guard cells, uncensored). --from: summarize saved runs.
suppressPackageStartupMessages({
  library(copu2newton)
  library(parallel)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "accuracy_models.R"))
source(file.path(here, "accuracy_kfold_lib.R"))
reps <- as.integer(opt("reps", 10))
first <- as.integer(opt("first", 1))
cores <- as.integer(opt("cores", 6))
Ks <- as.integer(list_opt("K", "5,10"))
splits <- as.integer(opt("splits", 1))
out_file <- opt("out", file.path(tempdir(), "copdens-kfold.rds"))
from <- opt("from", "")
lambdas <- 10^seq(2, -6, by = -0.25)
cell_spec <- opt("cells", paste(
  "Frank 5:1000:0;Gumbel 2:1000:0;Gumbel 2:5000:0;Gaussian 0.8:5000:0;Clayton 2:1000:0",
  "Clayton 2:5000:0;Gaussian 0.5:1000:0;Frank 5:5000:0", sep = ";"))
cells <- do.call(rbind, lapply(strsplit(strsplit(cell_spec, ";")[[1]], ":"), function(p)
  data.frame(copula = p[1], n = as.integer(p[2]), censored = as.numeric(p[3]),
             stringsAsFactors = FALSE)))
# The samples of bench/accuracy_criterion.R (its seeds follow a cell's place in its full table
# of 45 cells), so that its paths' figures can be set beside these.
full <- expand.grid(copula = names(acc_copulas), n = c(200L, 1000L, 5000L),
                    censored = c(0, 0.3, 0.6), stringsAsFactors = FALSE)
cells$index <- vapply(seq_len(nrow(cells)), function(i)
  which(full$copula == cells$copula[i] & full$n == cells$n[i] &
          abs(full$censored - cells$censored[i]) < 1e-9), 0L)
ev <- acc_eval_grid()

one <- function(i, rep) {
  copu2newton:::blas_threads(1L)
  cs <- cells[i, ]
  s <- acc_sample(cs$copula, cs$n, cs$censored, seed = 7919L * cs$index + rep + 100000L)
  truth <- acc_copulas[[cs$copula]]$d(ev$g[, 1], ev$g[, 2])
  start <- NULL; rows <- NULL; folds <- NULL
  for (l in lambdas) {
    f <- tryCatch(acc_copdens("default", s$time, s$status, lambda = l, coef = start),
                  error = function(e) NULL)
    if (is.null(f) || f$status != 0L) next
    if (is.null(folds)) folds <- lapply(seq_len(splits) - 1L, function(sp)
      kf_folds(f, Ks, 7919L * cs$index + rep + 200000L + 1000003L * sp))
    start <- f$coef
    kcv <- Reduce(`+`, lapply(folds, function(fs) kf_score(l, f$coef, fs, Ks))) / splits
    e <- acc_errors(dcopdens(ev$g, f), truth, ev$w)
    rows <- rbind(rows, data.frame(cell = i, rep = rep, lambda = l, ise = e[["ise"]],
                                   kl = e[["kl"]], data_term = f$fit$data_term,
                                   trace_term = f$fit$trace_term, edf = f$edf,
                                   t(kcv),
                                   fine_ok = abs(f$fine_check) <= 0.01))
  }
  rows
}

if (nzchar(from)) {
  saved <- lapply(strsplit(from, ",")[[1]], readRDS)
  res <- do.call(rbind, lapply(saved, `[[`, "res")); cells <- saved[[1]]$cells
} else {
  tasks <- expand.grid(cell = seq_len(nrow(cells)), rep = first - 1L + seq_len(reps))
  t0 <- Sys.time()
  res <- do.call(rbind, mclapply(seq_len(nrow(tasks)), function(k) one(tasks$cell[k], tasks$rep[k]),
                                 mc.cores = cores, mc.preschedule = FALSE))
  cat(sprintf("%d paths in %.1f minutes\n", nrow(unique(res[, c("cell", "rep")])),
              as.numeric(difftime(Sys.time(), t0, units = "mins"))))
  saveRDS(list(res = res, cells = cells), out_file)
}

res <- res[res$fine_ok, ]
pick <- function(score) { score[!is.finite(score)] <- Inf; which.min(score) }
kcols <- grep("^kcv", names(res), value = TRUE)
# The uncensored variants, where the run has them (columns prefix followed by K).
kf_criteria <- function(prefix, label) {
  cols <- sub("kcv", prefix, kcols)
  if (!all(cols %in% names(res)) || !any(is.finite(res[[cols[1]]]))) return(NULL)
  setNames(lapply(cols, function(k) function(x) pick(x[[k]])),
           sprintf(label, as.integer(sub("kcv", "", kcols))))
}
criteria <- c(list("CV, gamma 1.7" = function(x) pick(x$data_term + 1.7 * x$trace_term)),
              setNames(lapply(kcols, function(k) function(x) pick(x[[k]])),
                       sprintf("%d-fold", as.integer(sub("kcv", "", kcols)))),
              list("CV, gamma 1" = function(x) pick(x$data_term + x$trace_term)),
              kf_criteria("kin", "%d-fold inside [0.05, 0.95]^2"),
              kf_criteria("kls", "%d-fold least squares inside [0.05, 0.95]^2"),
              list("ISE-best" = function(x) which.min(x$ise),
                   "KL-best" = function(x) which.min(x$kl)))

# Per cell: each criterion's mean ISE and KL over CV's, the ratio's standard error (paired,
# the delta method on a - r b), the median distance of its choice from CV's in decades.
cat("| copula | censored | n | samples | criterion | ISE / CV's (se) | KL / CV's (se) |",
    "minus CV, decades (median) |\n|---|---|---|---|---|---|---|---|\n")
for (i in sort(unique(res$cell))) {
  paths <- split(res[res$cell == i, ], res$rep[res$cell == i])
  got <- lapply(criteria, function(cr) t(vapply(paths, function(x) {
    k <- cr(x); c(x$ise[k], x$kl[k], log10(x$lambda[k]))
  }, c(0, 0, 0))))
  base <- got[[1]]
  for (nm in names(criteria)[-1]) {
    g <- got[[nm]]
    rs <- vapply(1:2, function(j) {
      r <- mean(g[, j]) / mean(base[, j])
      c(r, sd(g[, j] - r * base[, j]) / (sqrt(nrow(g)) * mean(base[, j])))
    }, c(0, 0))
    cat(sprintf("| %s | %s | %d | %d | %s | %.2f (%.2f) | %.2f (%.2f) | %+.2f |\n",
                cells$copula[i], if (cells$censored[i] > 0)
                  sprintf("%d%%", round(100 * cells$censored[i])) else "no",
                cells$n[i], length(paths), nm, rs[1, 1], rs[2, 1], rs[1, 2], rs[2, 2],
                median(g[, 3] - base[, 3])))
  }
}

# How close each K-fold choice lies to that of CV with gamma 1 (the leave-one-out score the
# trace term approximates): the median distance in decades and the share of samples whose two
# choices are at most a quarter decade apart.
cat("\n| copula | censored | n | ",
    paste(sprintf("%d-fold from gamma 1: median distance (decades), share within 0.25", Ks),
          collapse = " | "), " |\n|---|---|---|", strrep("---|", length(Ks)), "\n", sep = "")
for (i in sort(unique(res$cell))) {
  paths <- split(res[res$cell == i, ], res$rep[res$cell == i])
  g1 <- vapply(paths, function(x) log10(x$lambda[criteria[["CV, gamma 1"]](x)]), 0)
  cols <- vapply(sprintf("%d-fold", Ks), function(nm) {
    d <- abs(vapply(paths, function(x) log10(x$lambda[criteria[[nm]](x)]), 0) - g1)
    sprintf("%.2f, %.2f", median(d), mean(d <= 0.25 + 1e-9))
  }, "")
  cat(sprintf("| %s | %s | %d | %s |\n", cells$copula[i], if (cells$censored[i] > 0)
    sprintf("%d%%", round(100 * cells$censored[i])) else "no", cells$n[i],
    paste(cols, collapse = " | ")))
}
