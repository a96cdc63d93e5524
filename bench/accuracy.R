# Accuracy of copdens() against the transformation local-likelihood estimator (TLL) of
# rvinecopulib, on samples from copulas with known densities.
#
# Cells: Clayton 2, Frank 5, Gaussian 0.5 and 0.8, Gumbel 2; n = 200, 1000, 5000; uncensored,
# 30% and 60% of each coordinate censored (exponential times, independent exponential
# censoring). copdens() takes the times as Surv objects (Kaplan-Meier margins). TLL takes
# pseudo-observations rank / (n + 1); on censored samples it is fitted twice, to the complete
# pairs and with the censored values taken as observed, and compared with the better of the
# two (by mean ISE in the cell). Paired design: every estimator sees the same samples. Errors on
# [0.05, 0.95]^2: ISE, and KL of the truth from the estimate, both renormalized there.
#
# Replicates: a first round of --reps samples per cell, then rounds of more samples for each
# cell whose ratio's standard error is still at or above --se, up to --max-reps. --resume=FILE
# starts from an earlier run's results (its --out file) instead of the first round.
# --refit=FILE fits the models again on exactly the samples of an earlier run, keeping its TLL
# fits (the samples are seeded by cell and replicate): a changed model against the same peer.
#
#   Rscript bench/accuracy.R [--quick] [--reps=R] [--max-reps=M] [--se=0.05] [--cores=C]
#                            [--models="default;baseline;SETTING;..."] [--out=FILE.rds] [--resume=FILE.rds]
#                            [--refit=FILE.rds]
#                            [--copulas=...] [--n=200,1000] [--censored=0,0.3,0.6]
# --quick: n = 200 and 1000, 4 samples per cell, no second round.
suppressPackageStartupMessages({
  library(copu2newton)
  library(rvinecopulib)
  library(parallel)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "accuracy_models.R"))

quick <- "--quick" %in% commandArgs(TRUE)
models <- strsplit(opt("models", "default;crowded"), ";")[[1]]
copulas <- list_opt("copulas", paste(names(acc_copulas), collapse = ","))
ns <- as.integer(list_opt("n", if (quick) "200,1000" else "200,1000,5000"))
cens <- as.numeric(list_opt("censored", "0,0.3,0.6"))
reps0 <- as.integer(opt("reps", if (quick) 4 else 12))
max_reps <- as.integer(opt("max-reps", if (quick) reps0 else 60))
se_goal <- as.numeric(opt("se", 0.05))
cores <- as.integer(opt("cores", max(1L, min(12L, detectCores() - 2L))))
out_file <- opt("out", file.path(tempdir(), "copdens-accuracy.rds"))
resume_file <- opt("resume", "")
refit_file <- opt("refit", "")

cells <- expand.grid(copula = copulas, n = ns, censored = cens, stringsAsFactors = FALSE)
cells$cell <- seq_len(nrow(cells))
ev <- acc_eval_grid()

# One sample: every model's copdens() fit and the TLL fits, errors and seconds.
one <- function(cell, rep, peer = TRUE) {
  copu2newton:::blas_threads(1L)
  cs <- cells[cell, ]
  s <- acc_sample(cs$copula, cs$n, cs$censored, seed = 7919L * cell + rep)
  truth <- acc_copulas[[cs$copula]]$d(ev$g[, 1], ev$g[, 2])
  rows <- list()
  add <- function(estimator, est, seconds, extra = list()) {
    e <- acc_errors(est, truth, ev$w)
    rows[[length(rows) + 1L]] <<- data.frame(
      cell = cell, rep = rep, estimator = estimator, ise = e[["ise"]], kl = e[["kl"]],
      seconds = seconds, lambda = if (is.null(extra$lambda)) NA_real_ else extra$lambda,
      edf = if (is.null(extra$edf)) NA_real_ else extra$edf,
      cv = if (is.null(extra$cv)) NA_real_ else extra$cv,
      nbasis = if (is.null(extra$nbasis)) NA_integer_ else extra$nbasis,
      status = if (is.null(extra$status)) NA_integer_ else extra$status,
      stringsAsFactors = FALSE)
  }
  for (m in models) {
    t <- system.time(f <- acc_copdens(m, s$time, s$status))[["elapsed"]]
    add(m, dcopdens(ev$g, f), t, list(lambda = f$lambda, edf = f$edf, cv = f$cv,
                                      nbasis = f$settings$nbasis, status = f$status))
  }
  tll <- function(name, x) {
    t <- system.time(f <- acc_tll(acc_pobs(x)))[["elapsed"]]
    add(name, predict(f, ev$g, what = "pdf"), t, list(edf = f$npars))
  }
  if (peer && cs$censored > 0) {
    complete <- s$status[, 1] & s$status[, 2]
    tll("tll_complete", s$time[complete, , drop = FALSE])
    tll("tll_naive", s$time)
  } else if (peer) tll("tll", s$time)
  do.call(rbind, rows)
}

run <- function(tasks, peer = TRUE) {
  res <- mclapply(seq_len(nrow(tasks)), function(i) {
    r <- tryCatch(one(tasks$cell[i], tasks$rep[i], peer), error = function(e) e)
    if (inherits(r, "error")) {
      message(sprintf("cell %d rep %d: %s", tasks$cell[i], tasks$rep[i], conditionMessage(r)))
      NULL
    } else r
  }, mc.cores = cores, mc.preschedule = FALSE)
  do.call(rbind, res)
}

# Ratio of mean errors with its standard error (paired samples: the delta method on the
# differences a - r b).
ratio_se <- function(a, b) {
  r <- mean(a) / mean(b)
  c(ratio = r, se = if (length(a) > 1) sd(a - r * b) / (sqrt(length(a)) * mean(b)) else NA)
}

summarize <- function(res) {
  out <- NULL
  for (cl in unique(res$cell)) {
    d <- res[res$cell == cl, ]
    tll_names <- intersect(c("tll", "tll_complete", "tll_naive"), unique(d$estimator))
    # Only the samples every estimator finished.
    reps <- Reduce(intersect, lapply(split(d$rep, d$estimator), unique))
    d <- d[d$rep %in% reps, ]
    d <- d[order(d$rep), ]
    tll_mean <- vapply(tll_names, function(k) mean(d$ise[d$estimator == k]), 0)
    peer <- tll_names[which.min(tll_mean)]
    b <- d[d$estimator == peer, ]
    for (m in models) {
      a <- d[d$estimator == m, ]
      ri <- ratio_se(a$ise, b$ise); rk <- ratio_se(a$kl, b$kl)
      out <- rbind(out, data.frame(
        cells[cl, c("copula", "n", "censored")], model = m, reps = nrow(a), peer = peer,
        ise = mean(a$ise), ise_peer = mean(b$ise), ratio = ri[["ratio"]], se = ri[["se"]],
        kl = mean(a$kl), kl_peer = mean(b$kl), kl_ratio = rk[["ratio"]], kl_se = rk[["se"]],
        seconds = median(a$seconds), seconds_peer = median(b$seconds),
        nbasis = median(a$nbasis), edf = median(a$edf), edf_peer = median(b$edf),
        bad_status = sum(a$status != 0L), stringsAsFactors = FALSE))
    }
  }
  out
}

# Warm up in the parent so that the forked workers' timings leave out lazy loading.
invisible(one(1L, 0L))
started <- Sys.time()
if (nzchar(refit_file)) {
  old <- readRDS(refit_file)
  stopifnot(identical(old$cells[, c("copula", "n", "censored")], cells[, c("copula", "n", "censored")]))
  peers <- old$res[old$res$estimator %in% c("tll", "tll_complete", "tll_naive"), ]
  res <- rbind(peers, run(unique(peers[, c("cell", "rep")]), peer = FALSE))
  max_reps <- 0L  # the earlier run's samples, no more
} else if (nzchar(resume_file)) {
  # The samples are seeded by cell and replicate, so a run's results extend another's.
  res <- readRDS(resume_file)$res
  res <- res[res$estimator %in% c(models, "tll", "tll_complete", "tll_naive"), ]
} else res <- run(expand.grid(cell = cells$cell, rep = seq_len(reps0)))
sm <- summarize(res)
# More rounds for the cells whose ratio is not yet precise enough: each round asks for the
# samples the last estimate of the standard error says are needed, until the goal or the cap.
for (round in seq_len(if (max_reps > reps0) 6L else 0L)) {
  need <- aggregate(cbind(se, reps) ~ copula + n + censored, data = sm, FUN = max)
  need <- merge(need, cells)
  need$want <- pmin(max_reps, ceiling(need$reps * (need$se / (0.9 * se_goal))^2))
  need <- need[need$se >= se_goal & need$want > need$reps, ]
  if (!nrow(need)) break
  tasks <- do.call(rbind, lapply(seq_len(nrow(need)), function(i)
    data.frame(cell = need$cell[i], rep = seq(need$reps[i] + 1L, need$want[i]))))
  res <- rbind(res, run(tasks))
  sm <- summarize(res)
}
elapsed <- as.numeric(difftime(Sys.time(), started, units = "mins"))
saveRDS(list(res = res, summary = sm, cells = cells, models = models), out_file)

fmt <- function(x, d = 2) formatC(x, format = "f", digits = d)
sig <- function(x) formatC(x, format = "g", digits = 3)
cat(sprintf("\n%d samples, %.1f min on %d workers; results in %s\n", length(unique(paste(res$cell, res$rep))),
            elapsed, cores, out_file))
for (m in models) {
  cat(sprintf("\n### %s%s\n\n", m, if (m == "baseline") paste0(" (", acc_model_baseline, ")") else ""))
  cat("| copula | censored | n | samples | nbasis | ISE | ISE of TLL | ratio (se) | KL ratio (se) | TLL used | s, copdens | s, TLL |\n")
  cat("|---|---|---|---|---|---|---|---|---|---|---|---|\n")
  d <- sm[sm$model == m, ]
  d <- d[order(d$copula, d$censored, d$n), ]
  for (i in seq_len(nrow(d))) with(d[i, ], cat(sprintf(
    "| %s | %s | %d | %d | %s | %s | %s | %s (%s)%s | %s (%s) | %s | %s | %s |\n",
    copula, if (censored > 0) sprintf("%d%%", round(100 * censored)) else "no", n, reps,
    nbasis, sig(ise), sig(ise_peer), fmt(ratio), fmt(se), if (bad_status > 0) "*" else "",
    fmt(kl_ratio), fmt(kl_se), sub("tll_?", "", peer), fmt(seconds), fmt(seconds_peer))))
  # Rate of fall with n: ISE(5000) / ISE(1000) against the peer's, per copula and censoring.
  if (all(c(1000, 5000) %in% d$n)) {
    cat("\nISE(5000) / ISE(1000), copdens against TLL (target: at most TLL's + 0.1):\n")
    for (k in unique(paste(d$copula, d$censored))) {
      e <- d[paste(d$copula, d$censored) == k, ]
      a <- e$ise[e$n == 5000] / e$ise[e$n == 1000]
      b <- e$ise_peer[e$n == 5000] / e$ise_peer[e$n == 1000]
      cat(sprintf("  %-24s %.2f vs %.2f %s\n", k, a, b, if (a <= b + 0.1) "met" else "NOT met"))
    }
  }
  unc <- d$censored == 0
  cat(sprintf("\nuncensored cells with ratio <= 1: %d of %d; censored cells with ratio <= 0.8: %d of %d\n",
              sum(d$ratio[unc] <= 1), sum(unc), sum(d$ratio[!unc] <= 0.8), sum(!unc)))
}
