# Which smoothing criterion's choice of lambda comes closest to the least ISE? For each sample,
# copdens() is fitted at every lambda of a fixed grid (a quarter decade apart, each fit started
# from its neighbour's coefficients); every fit gives its ISE against the true density, the two
# terms of the CV score and the Laplace approximation of the marginal likelihood (the evidence,
# bench/evidence.R) and, uncensored, least-squares CV. Each criterion picks one lambda of the
# grid per sample (among the fits that pass the fine-grid check). Prints, per criterion, the
# mean ISE of its picks over that of CV with gamma 1.7 (the default's criterion): the geometric
# mean over cells, the largest cell and the cells the default loses to the peer; then per cell the
# evidence's ratio with its standard error and the path's ISE-best lambda's.
#
#   Rscript bench/accuracy_criterion.R [--reps=R] [--n=...] [--censored=...] [--copulas=...]
#                                      [--first=K] [--cores=C] [--out=FILE.rds]
#                                      [--from=FILE.rds,...] [--kfold=K]
# --kfold=K: also K-fold likelihood cross-validation (bench/accuracy_kfold_lib.R), each fold
# fitted at every lambda from the full fit's coefficients; off (0) by default.
# --from: summarize saved runs instead of fitting.
suppressPackageStartupMessages({
  library(copu2newton)
  library(parallel)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "accuracy_models.R"))
source(file.path(here, "accuracy_kfold_lib.R"))
copulas <- list_opt("copulas", paste(names(acc_copulas), collapse = ","))
ns <- as.integer(list_opt("n", "200,1000,5000"))
cens <- as.numeric(list_opt("censored", "0,0.3,0.6"))
reps <- as.integer(opt("reps", 8))
# --first: the first sample number (a later run adds samples to an earlier one).
first <- as.integer(opt("first", 1))
cores <- as.integer(opt("cores", 6))
out_file <- opt("out", file.path(tempdir(), "copdens-criterion.rds"))
from <- opt("from", "")
lambdas <- 10^seq(2, -7, by = -0.25)
kfold <- as.integer(opt("kfold", 0))

cells <- expand.grid(copula = copulas, n = ns, censored = cens, stringsAsFactors = FALSE)
ev <- acc_eval_grid()
ns_pkg <- asNamespace("copu2newton")

# Samples apart from bench/accuracy.R's (its seeds plus 100000), so that a criterion is not
# chosen on the benchmark's own samples. As there, the seed follows the cell's place in the
# table, so runs over the same cells see the same samples.
# Least-squares cross-validation of an uncensored fit: ISE less the integral of the true f^2
# estimated by  int fhat^2 - 2 mean fhat_-i(x_i),  the leave-one-out density at each pair from
# its influence on the coefficients, log fhat_-i(x_i) = log fhat(x_i) - s_i' H^-1 s_i / W, s_i
# the pair's basis vector less its mean under the fit. On the whole square and on
# [0.05, 0.95]^2 (grid cells 3 to ngrid - 2 of the 40-cell grid, pairs inside only).
lscv <- function(f, basis) {
  ng <- f$settings$ngrid
  mid <- f$grid$mid
  tens <- function(Bu, Bv) (Bv[, rep(seq_len(basis$nbasis), each = basis$nbasis)] *
                              Bu[, rep(seq_len(basis$nbasis), basis$nbasis)])[, basis$keep]
  u <- f$data$u_lo; v <- f$data$v_lo
  Phi <- tens(ns_pkg$cd_bs(u, basis), ns_pkg$cd_bs(v, basis))
  Bg <- ns_pkg$cd_bs(mid, basis)
  Phig <- tens(Bg[rep(seq_len(ng), ng), ], Bg[rep(seq_len(ng), each = ng), ])
  eg <- exp(drop(Phig %*% f$coef)); eg <- eg / sum(eg)
  S <- sweep(Phi, 2L, colSums(eg * Phig))
  k <- ncol(Phi)
  H <- matrix(0, k, k); H[f$fit$pivot, f$fit$pivot] <- crossprod(f$fit$factor)
  lev <- rowSums((S %*% solve(H)) * S)
  W <- f$fit$total_weight
  fx <- dcopdens(cbind(u, v), f) * exp(-lev / W)
  dg <- f$grid$density
  inner <- 3:(ng - 2)
  sq <- u >= 0.05 & u <= 0.95 & v >= 0.05 & v <= 0.95
  c(sum(dg^2) / ng^2 - 2 * mean(fx), sum(dg[inner, inner]^2) / ng^2 - 2 * sum(fx[sq]) / length(u))
}
one <- function(i, rep) {
  copu2newton:::blas_threads(1L)
  cs <- cells[i, ]
  s <- acc_sample(cs$copula, cs$n, cs$censored, seed = 7919L * i + rep + 100000L)
  truth <- acc_copulas[[cs$copula]]$d(ev$g[, 1], ev$g[, 2])
  start <- NULL
  rows <- NULL
  basis <- NULL
  folds <- NULL
  for (l in lambdas) {
    f <- tryCatch(acc_copdens("default", s$time, s$status, lambda = l, coef = start),
                  error = function(e) NULL)
    if (is.null(f) || f$status != 0L) next
    if (is.null(basis)) {
      basis <- ns_pkg$cd_basis(f$settings$nbasis, f$settings$constant)
      setup <- acc_evidence_setup(basis)
    }
    if (kfold > 0 && is.null(folds)) folds <- kf_folds(f, kfold, 7919L * i + rep + 200000L)
    kcv <- if (kfold > 0) kf_score(l, f$coef, folds, kfold)[[1]] else NA_real_
    start <- f$coef
    pen <- l * basis$pen + if (is.null(basis$pen_fixed)) 0 else basis$pen_fixed
    lev <- acc_log_evidence(c(f$fit, list(coef = f$coef, status = f$status, rank = f$rank)),
                                  pen, setup)
    e <- acc_errors(dcopdens(ev$g, f), truth, ev$w)
    ls <- if (cs$censored == 0) lscv(f, basis) else c(NA_real_, NA_real_)
    rows <- rbind(rows, data.frame(cell = i, rep = rep, lambda = l, ise = e[["ise"]],
                                   kl = e[["kl"]], data_term = f$fit$data_term,
                                   trace_term = f$fit$trace_term, edf = f$edf,
                                   evidence = lev, pen_term = 0.5 * sum(f$coef * (pen %*% f$coef)),
                                   lscv = ls[1], lscv_sq = ls[2], kcv = kcv,
                                   fine_ok = abs(f$fine_check) <= 0.01))
  }
  rows
}
# The evidence from the routine's factor against a direct computation, on 300 Frank pairs at a
# rough and a smooth lambda. The factor is one Newton step old, so the fits converge tightly
# here: at the default tolerance the two differ by up to 3e-5 (relative; 0.002 in the log
# evidence at W = 300), at tol = 1e-12 by less than 1e-9.
check <- acc_sample("Frank 5", 300, 0, seed = 1L)
for (l in c(1e-3, 1)) {
  f <- acc_copdens("default", check$time, check$status, lambda = l, tol = 1e-12, maxit = 100L)
  basis <- ns_pkg$cd_basis(f$settings$nbasis, f$settings$constant)
  got <- acc_log_evidence(c(f$fit, list(coef = f$coef, status = f$status, rank = f$rank)),
                          l * basis$pen + basis$pen_fixed, acc_evidence_setup(basis))
  want <- acc_log_evidence_direct(f)
  if (abs(got - want) > 1e-8 * abs(want))
    stop(sprintf("the evidence at lambda %g: %.10g from the factor, %.10g directly", l, got, want))
}
if (nzchar(from)) {
  # Several saved runs of the same cells, comma-separated, are pooled.
  saved <- lapply(strsplit(from, ",")[[1]], readRDS)
  common <- Reduce(intersect, lapply(saved, function(r) names(r$res)))
  res <- do.call(rbind, lapply(saved, function(r) r$res[, common])); cells <- saved[[1]]$cells
} else {
  tasks <- expand.grid(cell = seq_len(nrow(cells)), rep = first - 1L + seq_len(reps))
  res <- do.call(rbind, mclapply(seq_len(nrow(tasks)), function(k) one(tasks$cell[k], tasks$rep[k]),
                                 mc.cores = cores, mc.preschedule = FALSE))
  saveRDS(list(res = res, cells = cells), out_file)
}

# Criteria: each picks one fit of a sample's path (those that pass the fine-grid check).
res <- res[res$fine_ok, ]
pick <- function(score) { score[!is.finite(score)] <- Inf; which.min(score) }
cv <- function(x, g = 1.7) x$data_term + g * x$trace_term
cv_pick <- function(x) pick(cv(x))
ev_pick <- function(x) pick(-x$evidence)
criteria <- list(
  "evidence" = ev_pick,
  "CV + evidence (sum of the two scores)" = function(x) pick(cv(x) - x$evidence),
  "midway between the two choices (log lambda)" = function(x)
    which.min(abs(log10(x$lambda) -
                    (log10(x$lambda[cv_pick(x)]) + log10(x$lambda[ev_pick(x)])) / 2)),
  "the smoother of the two choices" = function(x) {
    a <- cv_pick(x); b <- ev_pick(x)
    if (x$lambda[a] > x$lambda[b]) a else b
  },
  "gamma by n, 1.7 (n / 1000)^0.15" = function(x)
    pick(cv(x, 1.7 * (cells$n[x$cell[1]] / 1000)^0.15)))
for (g in c(0.7, 1, 1.4, 2, 2.5, 3)) local({
  gg <- g
  criteria[[sprintf("gamma %g", gg)]] <<- function(x) pick(cv(x, gg))
})
# The smoothest lambda whose CV with gamma g lies within k log-likelihood units (k / W on the
# score's scale) of CV's minimum: smoother where CV is flat.
for (gk in list(c(1, 2), c(1.4, 1))) local({
  g <- gk[1]; k <- gk[2]
  criteria[[sprintf("smoothest within %g of CV's minimum, gamma %g", k, g)]] <<- function(x) {
    sc <- cv(x, g); sc[!is.finite(sc)] <- Inf
    ok <- which(sc <= min(sc) + k / cells$n[x$cell[1]])
    ok[which.max(x$lambda[ok])]
  }
})
# The evidence with its log-determinants weighted by tau (tau = 1: the evidence itself).
if ("pen_term" %in% names(res)) for (tau in c(0.7, 1.5)) local({
  t <- tau
  criteria[[sprintf("evidence, log-determinants weighted %g", t)]] <<- function(x) {
    A <- x$data_term + x$pen_term
    pick(A - t * (x$evidence + A))
  }
})
# Least-squares CV where the run has it (uncensored cells); CV elsewhere.
if ("lscv" %in% names(res))
  criteria[["least-squares CV (uncensored cells)"]] <- function(x)
    if (all(is.na(x$lscv))) cv_pick(x) else pick(x$lscv)
if ("kcv" %in% names(res) && any(is.finite(res$kcv)))
  criteria[["K-fold likelihood CV"]] <- function(x) pick(x$kcv)
criteria[["the path's ISE-best lambda"]] <- function(x) which.min(x$ise)

# Per cell: the mean ISE of each criterion's picks over that of CV with gamma 1.7.
by_cell <- lapply(sort(unique(res$cell)), function(i) {
  paths <- split(res[res$cell == i, ], res$rep[res$cell == i])
  ise <- function(cr) vapply(paths, function(x) x$ise[cr(x)], 0)
  base <- ise(cv_pick)
  list(cell = i, samples = length(paths), base = base,
       ratio = vapply(criteria, function(cr) mean(ise(cr)) / mean(base), 0),
       evidence = ise(ev_pick),
       decades = median(vapply(paths, function(x)
         log10(x$lambda[ev_pick(x)] / x$lambda[cv_pick(x)]), 0)))
})
ratio <- do.call(rbind, lapply(by_cell, `[[`, "ratio"))
cl <- cells[vapply(by_cell, `[[`, 0L, "cell"), ]
cens <- function(p) if (p > 0) sprintf("%d%%", round(100 * p)) else "uncensored"
lost <- which(cl$censored == 0 & ((cl$copula == "Frank 5" & cl$n == 1000) |
                                    (cl$copula == "Gumbel 2" & cl$n >= 1000)))

cat(sprintf("%d paths; mean ISE of each criterion's picks over CV's (gamma 1.7)\n\n",
            sum(vapply(by_cell, `[[`, 0L, "samples"))))
cat("| criterion | geometric mean over cells | largest (cell) |",
    paste(sprintf("%s %d", cl$copula[lost], cl$n[lost]), collapse = " | "), "|\n")
cat("|---|---|---|", strrep("---|", length(lost)), "\n", sep = "")
for (k in names(criteria)) {
  j <- which.max(ratio[, k])
  cat(sprintf("| %s | %.3f | %.2f (%s, n = %d, %s) | %s |\n", k, exp(mean(log(ratio[, k]))),
              ratio[j, k], cl$copula[j], cl$n[j], cens(cl$censored[j]),
              paste(sprintf("%.2f", ratio[lost, k]), collapse = " | ")))
}

# The evidence per cell, its ratio's standard error (paired: the delta method on a - r b).
cat("\n| copula | censored | n | samples | path's best | evidence (se) |",
    "evidence minus CV, decades (median) |\n")
cat("|---|---|---|---|---|---|---|\n")
for (k in order(cl$censored, cl$copula, cl$n)) {
  b <- by_cell[[k]]
  r <- mean(b$evidence) / mean(b$base)
  se <- sd(b$evidence - r * b$base) / (sqrt(b$samples) * mean(b$base))
  cat(sprintf("| %s | %s | %d | %d | %.2f | %.2f (%.2f) | %+.2f |\n", cl$copula[k],
              cens(cl$censored[k]), cl$n[k], b$samples, ratio[k, "the path's ISE-best lambda"],
              r, se, b$decades))
}
