# Which smoothing criterion's choice of lambda comes closest to the least ISE? For each sample,
# copdens() is fitted at every lambda of a fixed grid (a quarter decade apart, each fit started
# from its neighbour's coefficients); every fit gives its ISE against the true density, the two
# terms of the CV score and the Laplace approximation of the marginal likelihood (the evidence,
# bench/evidence.R). Each criterion picks one lambda of the grid per sample (among the fits that
# pass the fine-grid check); the table gives, per cell, the mean ISE of each criterion's choice
# over the mean ISE of CV with gamma 1.7 (today's choice), and over the grid's best.
#
#   Rscript bench/accuracy_criterion.R [--reps=R] [--n=...] [--censored=...] [--copulas=...]
#                                      [--first=K] [--cores=C] [--out=FILE.rds]
#                                      [--from=FILE.rds,...]
# --from: summarize saved runs instead of fitting.
suppressPackageStartupMessages({
  library(copu2newton)
  library(parallel)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "accuracy_models.R"))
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

cells <- expand.grid(copula = copulas, n = ns, censored = cens, stringsAsFactors = FALSE)
ev <- acc_eval_grid()
ns_pkg <- asNamespace("copu2newton")

# Samples apart from bench/accuracy.R's (its seeds plus 100000), so that a criterion is not
# chosen on the benchmark's own samples.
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
  for (l in lambdas) {
    f <- tryCatch(acc_copdens("default", s$time, s$status, lambda = l, coef = start),
                  error = function(e) NULL)
    if (is.null(f) || f$status != 0L) next
    if (is.null(basis)) {
      basis <- ns_pkg$cd_basis(f$settings$nbasis, f$settings$constant)
      setup <- acc_evidence_setup(basis)
    }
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
                                   lscv = ls[1], lscv_sq = ls[2],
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
  res <- do.call(rbind, lapply(saved, `[[`, "res")); cells <- saved[[1]]$cells
} else {
  tasks <- expand.grid(cell = seq_len(nrow(cells)), rep = first - 1L + seq_len(reps))
  res <- do.call(rbind, mclapply(seq_len(nrow(tasks)), function(k) one(tasks$cell[k], tasks$rep[k]),
                                 mc.cores = cores, mc.preschedule = FALSE))
  saveRDS(list(res = res, cells = cells), out_file)
}

# Criteria: a score per fit, the least one chosen.
criteria <- list(
  "cv1.7" = function(x) x$data_term + 1.7 * x$trace_term,
  "cv1" = function(x) x$data_term + x$trace_term,
  "evidence" = function(x) -x$evidence,
  "lscv" = function(x) if (all(is.na(x$lscv))) x$data_term + 1.7 * x$trace_term else x$lscv,
  "lscv_sq" = function(x) if (all(is.na(x$lscv_sq))) x$data_term + 1.7 * x$trace_term else x$lscv_sq)
choose <- function(x, crit) {
  sc <- crit(x); sc[!is.finite(sc)] <- Inf
  which.min(sc)
}
out <- NULL
for (i in sort(unique(res$cell))) {
  d <- res[res$cell == i & res$fine_ok, ]
  per <- do.call(rbind, lapply(split(d, d$rep), function(x) {
    ch <- vapply(criteria, function(cr) x$ise[choose(x, cr)], 0)
    dl <- vapply(criteria, function(cr) log10(x$lambda[choose(x, cr)]), 0)
    c(ch, best = min(x$ise), setNames(dl - log10(x$lambda[which.min(x$ise)]), paste0("dec_", names(criteria))))
  }))
  m <- colMeans(per)
  row <- data.frame(cells[i, ], reps = nrow(per), best_over_cv1.7 = m[["best"]] / m[["cv1.7"]])
  for (k in names(criteria)) {
    row[[paste0(k, "/cv1.7")]] <- m[[k]] / m[["cv1.7"]]
    row[[paste0("dec_", k)]] <- median(per[, paste0("dec_", k)])
  }
  out <- rbind(out, row)
}
print(out, digits = 3, row.names = FALSE)
cat("\ngeometric mean over cells of each criterion's ISE over cv1.7's:\n")
for (k in names(criteria)) cat(sprintf("  %-12s %.3f\n", k, exp(mean(log(out[[paste0(k, "/cv1.7")]])))))
