# Coverage of bootstrap intervals for Spearman's rho and Kendall's tau on copulas whose rho and
# tau are known, censored samples included. Per sample, three sets of B replicates:
#   fixed:    copdens_boot(fit), the replicates refitted at the fit's lambda;
#   reselect: copdens_boot(fit, reselect = TRUE), each replicate choosing its own lambda;
#   under:    the fit at lambda / --under (an undersmoothed estimate) and its bootstrap;
# and from each set the interval types of boot_interval() below (percentile, copdens_boot()'s
# own; basic, bc, normal, bca; bca's acceleration from a delete-a-group jackknife of 20 groups,
# at the fit's lambda for "fixed" and "under", with lambda chosen again for "reselect").
#
# Each sample's replicates are saved to --dir as they finish, so a run can be summarised while
# it goes (--summary-only), extended by more samples (--first=R0 starts at sample R0; the seeds
# follow the sample's number) and the interval types compared without refitting. --sets picks
# the replicate sets; --no-accel leaves out the jackknife (and so bca).
#
#   Rscript bench/accuracy_boot.R [--reps=R] [--first=1] [--cells=1,2,3,4,5] [--B=B]
#                                 [--under=10] [--cores=C] [--sets=fixed,reselect,under]
#                                 [--no-accel] [--dir=DIR] [--summary-only]
#   Rscript bench/accuracy_boot.R --origin --cells=3,7 --reps=100 [--cores=C]
suppressPackageStartupMessages({
  library(copu2newton)
  library(parallel)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "accuracy_models.R"))
reps <- as.integer(opt("reps", 60))
first <- as.integer(opt("first", 1))
set_names <- list_opt("sets", "fixed,reselect,under")
with_accel <- !("--no-accel" %in% commandArgs(TRUE))
B <- as.integer(opt("B", 200))
under <- as.numeric(opt("under", 10))
cores <- as.integer(opt("cores", 6))
dir <- opt("dir", file.path(tempdir(), "copdens-boot-coverage"))
summary_only <- "--summary-only" %in% commandArgs(TRUE)
dir.create(dir, showWarnings = FALSE, recursive = TRUE)

# rho = 12 * integral of C - 3 by the midpoint rule (C is smooth and bounded); tau closed forms.
rho_of <- function(C, m = 1000L) {
  s <- (seq_len(m) - 0.5) / m
  12 * mean(outer(s, s, C)) - 3
}
truths <- list(
  "Gaussian 0.5" = c(rho = 6 / pi * asin(0.25), tau = 2 / pi * asin(0.5)),
  "Gaussian 0.8" = c(rho = 6 / pi * asin(0.4), tau = 2 / pi * asin(0.8)),
  "Clayton 2" = c(rho = rho_of(function(u, v) (u^-2 + v^-2 - 1)^(-1 / 2)), tau = 0.5),
  "Gumbel 2" = c(rho = rho_of(function(u, v) exp(-sqrt(log(u)^2 + log(v)^2))), tau = 0.5),
  "Frank 5" = {
    D <- function(k) k / 5^k * integrate(function(t) t^k / expm1(t), 0, 5)$value
    c(rho = 1 - 12 / 5 * (D(1) - D(2)), tau = 1 - 4 / 5 * (1 - D(1)))
  })
# Cells 1-5 are the main table; 6-9 harder ones (heavier censoring at n = 1000, strong
# dependence at n = 200), run with --cells=6,7,8,9.
cells <- data.frame(copula = c("Gaussian 0.5", "Clayton 2", "Gumbel 2", "Frank 5", "Clayton 2",
                               "Clayton 2", "Gumbel 2", "Gaussian 0.8", "Frank 5"),
                    n = c(1000L, 1000L, 200L, 1000L, 200L, 1000L, 1000L, 200L, 200L),
                    censored = c(0, 0.3, 0.6, 0, 0.6, 0.6, 0.6, 0, 0.3), stringsAsFactors = FALSE)
run_cells <- as.integer(list_opt("cells", "1,2,3,4,5"))
types <- c("percentile", "basic", "bc", "normal", "bca")

# An interval for a statistic from its estimate and its replicates, at coverage `level`:
#   percentile: the replicates' (1 - level) / 2 and (1 + level) / 2 quantiles, as copdens_boot();
#   basic:      those quantiles reflected about the estimate (2 est - q);
#   bc:         the percentile interval at levels moved by the replicates' median bias
#               z0 = qnorm(share of replicates below the estimate);
#   normal:     the estimate less the replicates' mean shift, plus or minus z sd;
#   bca:        bc with the levels moved further by the acceleration `accel`.
boot_interval <- function(est, x, level, type, accel = 0) {
  a <- c((1 - level) / 2, (1 + level) / 2)
  B <- length(x)
  q <- function(p) quantile(x, p, names = FALSE)
  # Ties at the estimate count half; the share stays within one replicate of 0 and 1.
  z0 <- qnorm(min(max((sum(x < est) + 0.5 * sum(x == est)) / B, 1 / (B + 1)), B / (B + 1)))
  switch(type,
    percentile = q(a),
    basic = 2 * est - rev(q(a)),
    bc = q(pnorm(2 * z0 + qnorm(a))),
    normal = est - (mean(x) - est) + qnorm(a) * sd(x),
    bca = {
      z <- z0 + qnorm(a)
      q(pnorm(z0 + z / (1 - accel * z)))
    })
}

# The acceleration of a BCa interval for rho and tau from a delete-a-group jackknife: the pairs
# split at random into `groups` groups, each left out once and the rest fitted with `args`.
boot_accel <- function(source, args, groups = 20L) {
  g <- sample(rep_len(seq_len(groups), length(source$weights)))
  jack <- vapply(seq_len(groups), function(k) {
    f <- do.call(copdens, c(list(u = copu2newton:::cd_source_rows(source, g != k)), args))
    copu2newton:::cd_fit_dependence(f)[c("rho", "tau")]
  }, c(rho = 0, tau = 0))
  apply(jack, 1L, function(t) {
    d <- mean(t) - t
    sum(d^3) / (6 * sum(d^2)^1.5)
  })
}

# One sample: the fit, its three replicate sets and the jackknife accelerations, saved.
one <- function(i, rep) {
  file <- file.path(dir, sprintf("cell%d-rep%03d.rds", i, rep))
  if (file.exists(file)) return(invisible(NULL))
  copu2newton:::blas_threads(1L)
  cs <- cells[i, ]
  s <- acc_sample(cs$copula, cs$n, cs$censored, seed = 104729L * i + rep)
  su <- survival::Surv(s$time[, 1], s$status[, 1]); sv <- survival::Surv(s$time[, 2], s$status[, 2])
  fit <- suppressWarnings(copdens(su, sv))
  fu <- suppressWarnings(copdens(su, sv, lambda = fit$lambda / under, coef = fit$coef))
  sets <- list(fixed = list(fit = fit, reselect = FALSE),
               reselect = list(fit = fit, reselect = TRUE),
               under = list(fit = fu, reselect = FALSE))[set_names]
  out <- list(cell = i, rep = rep, estimate = copu2newton:::cd_fit_dependence(fit)[c("rho", "tau")],
              lambda = fit$lambda, edf = fit$edf)
  for (k in names(sets)) {
    st <- sets[[k]]
    t0 <- proc.time()[[3]]
    set.seed(7919L * rep + i)
    b <- suppressWarnings(copdens_boot(st$fit, B = B, reselect = st$reselect))
    secs <- proc.time()[[3]] - t0
    src <- copu2newton:::cd_source_rows(st$fit$source, st$fit$source$weights > 0)
    args <- c(st$fit$settings, list(coef = st$fit$coef,
                                    lambda = if (st$reselect) NULL else st$fit$lambda))
    accel <- if (with_accel) suppressWarnings(boot_accel(src, args)) else NULL
    out[[k]] <- list(estimate = copu2newton:::cd_fit_dependence(st$fit)[c("rho", "tau")],
                     own = list(rho = b$rho[c("lower", "upper")], tau = b$tau[c("lower", "upper")]),
                     rho = b$replicates$rho[b$used], tau = b$replicates$tau[b$used],
                     lambda = b$replicates$lambda[b$used], accel = accel, seconds = secs)
  }
  saveRDS(out, file)
  invisible(NULL)
}

# Where a cell's bias comes from (--origin): per sample of --cells, rho and tau of the default
# fit, of the default fit on the same pairs uncensored, and of the censored fits at lambda / 10,
# lambda / 100, 1e-3 and 1e-5; their means over --reps samples with standard errors. Fits only,
# no replicates.
if ("--origin" %in% commandArgs(TRUE)) {
  for (i in run_cells) {
    cs <- cells[i, ]
    est <- do.call(rbind, mclapply(first - 1L + seq_len(reps), function(rep) {
      copu2newton:::blas_threads(1L)
      s <- acc_sample(cs$copula, cs$n, cs$censored, seed = 104729L * i + rep)
      su <- survival::Surv(s$time[, 1], s$status[, 1])
      sv <- survival::Surv(s$time[, 2], s$status[, 2])
      fit <- suppressWarnings(copdens(su, sv))
      dep <- function(f) copu2newton:::cd_fit_dependence(f)[c("rho", "tau")]
      fits <- list(default = fit, uncensored = suppressWarnings(copdens(s$pairs)),
                   "lambda / 10" = suppressWarnings(copdens(su, sv, lambda = fit$lambda / 10,
                                                            coef = fit$coef)),
                   "lambda / 100" = suppressWarnings(copdens(su, sv, lambda = fit$lambda / 100,
                                                             coef = fit$coef)),
                   # Fixed lambdas for samples whose search stopped at its top, where lambda /
                   # 100 still lies on the null space's plateau: 1e-3 at its lower edge, 1e-5
                   # well below it (edf about 12 and 15 on the Gumbel cells with 60% censored).
                   "lambda 1e-3" = suppressWarnings(copdens(su, sv, lambda = 1e-3,
                                                            coef = fit$coef)),
                   "lambda 1e-5" = suppressWarnings(copdens(su, sv, lambda = 1e-5,
                                                            coef = fit$coef)))
      data.frame(fit = names(fits), t(vapply(fits, dep, c(rho = 0, tau = 0))),
                 at_top = fit$lambda >= max(fit$settings$lambda_range), row.names = NULL)
    }, mc.cores = cores))
    cat(sprintf(paste0("\n%s, n = %d, %g%% censored: %d samples, truth rho %.3f, tau %.3f;",
                       " the fit's lambda at the top of its range in %d\n"),
                cs$copula, cs$n, 100 * cs$censored, reps, truths[[cs$copula]][["rho"]],
                truths[[cs$copula]][["tau"]], sum(est$at_top[est$fit == "default"])))
    for (k in unique(est$fit)) {
      e <- est[est$fit == k, ]
      cat(sprintf("  %-13s rho %.3f (se %.3f)  tau %.3f (se %.3f)\n", k, mean(e$rho),
                  sd(e$rho) / sqrt(nrow(e)), mean(e$tau), sd(e$tau) / sqrt(nrow(e))))
    }
  }
  quit(save = "no")
}

if (!summary_only) {
  tasks <- expand.grid(cell = run_cells, rep = first - 1L + seq_len(reps))
  invisible(mclapply(seq_len(nrow(tasks)), function(k) {
    tryCatch(one(tasks$cell[k], tasks$rep[k]), error = function(e) {
      message(sprintf("cell %d rep %d: %s", tasks$cell[k], tasks$rep[k], conditionMessage(e)))
      NULL
    })
  }, mc.cores = cores, mc.preschedule = FALSE))
}

# Summary: coverage of every replicate set and interval type, with its standard error.
done <- lapply(list.files(dir, "^cell[0-9]+-rep[0-9]+\\.rds$", full.names = TRUE), readRDS)
rows <- list()
for (d in done) for (k in intersect(c("fixed", "reselect", "under"), names(d)))
  for (ty in if (is.null(d[[k]]$accel)) setdiff(types, "bca") else types)
    for (m in c("rho", "tau")) {
  iv <- boot_interval(d[[k]]$estimate[[m]], d[[k]][[m]], 0.95, ty, accel = d[[k]]$accel[[m]])
  # The percentile interval is copdens_boot()'s own; samples saved with it check that.
  if (ty == "percentile" && !is.null(d[[k]]$own))
    stopifnot(isTRUE(all.equal(unname(d[[k]]$own[[m]]), iv, tolerance = 1e-12)))
  tr <- truths[[cells$copula[d$cell]]][[m]]
  rows[[length(rows) + 1L]] <- data.frame(cell = d$cell, rep = d$rep, set = k, type = ty,
    measure = m, estimate = d[[k]]$estimate[[m]], lower = iv[1], upper = iv[2],
    cover = iv[1] <= tr && tr <= iv[2], seconds = d[[k]]$seconds)
}
res <- do.call(rbind, rows)
agg <- aggregate(cbind(cover, width = upper - lower, estimate, seconds) ~
                   cell + set + type + measure, res, mean)
agg$samples <- aggregate(cover ~ cell + set + type + measure, res, length)$cover
agg$se <- sqrt(agg$cover * (1 - agg$cover) / agg$samples)
agg$copula <- sprintf("%s n=%d %g%%", cells$copula[agg$cell], cells$n[agg$cell],
                      100 * cells$censored[agg$cell])
agg$truth <- mapply(function(c, m) truths[[cells$copula[c]]][[m]], agg$cell, agg$measure)
agg <- agg[order(agg$measure, agg$cell, agg$set, match(agg$type, types)), ]
cat(sprintf("B = %d replicates, undersmoothing lambda / %g, 95%% intervals; %s\n", B, under, dir))
print(agg[, c("copula", "measure", "truth", "estimate", "set", "type", "samples", "cover", "se",
              "width", "seconds")], digits = 3, row.names = FALSE)
# Over all cells: the mean coverage and the worst cell of each method.
overall <- do.call(rbind, lapply(split(agg, list(agg$set, agg$type, agg$measure), drop = TRUE),
  function(a) data.frame(set = a$set[1], type = a$type[1], measure = a$measure[1],
                         mean_cover = mean(a$cover), worst = min(a$cover),
                         mean_width = mean(a$width))))
print(overall[order(overall$measure, -overall$worst), ], digits = 3, row.names = FALSE)

# Markdown for bench/README.md: per measure, one row per method and one column per cell, the
# coverage (count of samples) and the mean width on the samples that have the reselect set (and
# the under set where it was run), so that the methods are compared on the same samples, in the
# cells with at least 20 such samples; then every interval type at the fit's lambda, and
# copdens_boot()'s own intervals, on every sample there is.
cell_name <- function(i) {
  cens <- if (cells$censored[i] > 0) sprintf("%g%%", 100 * cells$censored[i]) else "uncensored"
  sprintf("%s, n = %d, %s", cells$copula[i], cells$n[i], cens)
}
full <- unique(res[res$set == "reselect", c("cell", "rep")])
full <- full[full$cell %in% as.integer(names(which(table(full$cell) >= 20))), ]
key <- paste(res$cell, res$rep)
common <- res[key %in% paste(full$cell, full$rep), ]
for (m in if (nrow(full)) c("rho", "tau")) {
  cs <- sort(unique(common$cell))
  cat(sprintf("\n%s, 95%% intervals, coverage (mean width):\n\n", m))
  cat("| replicates | interval |", paste(vapply(cs, cell_name, ""), collapse = " | "), "|\n")
  cat("|---|---|", paste(rep("---", length(cs)), collapse = "|"), "|\n", sep = "")
  cat("| | samples |", paste(vapply(cs, function(i) as.character(nrow(full[full$cell == i, ])), ""),
                             collapse = " | "), "|\n")
  est <- common[common$set == "fixed" & common$type == "percentile" & common$measure == m, ]
  cat("| | truth / mean estimate |", paste(vapply(cs, function(i) sprintf("%.3f / %.3f",
    truths[[cells$copula[i]]][[m]], mean(est$estimate[est$cell == i])), ""), collapse = " | "),
    "|\n")
  for (k in c("fixed", "reselect", "under")) for (ty in types) {
    d <- common[common$set == k & common$type == ty & common$measure == m, ]
    if (!nrow(d)) next
    cat(sprintf("| %s | %s |", k, ty), paste(vapply(cs, function(i) {
      e <- d[d$cell == i, ]
      if (!nrow(e)) return("-")
      sprintf("%d/%d (%.3f)", sum(e$cover), nrow(e), mean(e$upper - e$lower))
    }, ""), collapse = " | "), "|\n")
  }
}
# Every interval type from the replicates at the fit's lambda, on every sample of every cell.
fx <- res[res$set == "fixed", ]
for (m in c("rho", "tau")) {
  cs <- sort(unique(fx$cell))
  cat(sprintf("\n%s, replicates at the fit's lambda, every sample: coverage (mean width):\n\n", m))
  cat("| interval |", paste(vapply(cs, cell_name, ""), collapse = " | "), "|\n")
  cat("|---|", paste(rep("---", length(cs)), collapse = "|"), "|\n", sep = "")
  for (ty in setdiff(types, "bca")) {
    d <- fx[fx$type == ty & fx$measure == m, ]
    cat(sprintf("| %s |", ty), paste(vapply(cs, function(i) {
      e <- d[d$cell == i, ]
      sprintf("%d/%d (%.3f)", sum(e$cover), nrow(e), mean(e$upper - e$lower))
    }, ""), collapse = " | "), "|\n")
  }
}
own <- res[res$set == "fixed" & res$type == "percentile", ]
cat("\ncopdens_boot()'s intervals (replicates at the fit's lambda, percentile), every sample:\n\n")
cat("| copula | samples | rho: truth | mean estimate | coverage (se) | mean width |",
    "tau: truth | mean estimate | coverage (se) | mean width | seconds |\n")
cat("|---|---|---|---|---|---|---|---|---|---|---|\n")
for (i in sort(unique(own$cell))) {
  row <- function(m) {
    e <- own[own$cell == i & own$measure == m, ]
    p <- mean(e$cover)
    sprintf("%.3f | %.3f | %d/%d = %.3f (%.3f) | %.3f", truths[[cells$copula[i]]][[m]],
            mean(e$estimate), sum(e$cover), nrow(e), p, sqrt(p * (1 - p) / nrow(e)),
            mean(e$upper - e$lower))
  }
  e <- own[own$cell == i & own$measure == "rho", ]
  cat(sprintf("| %s | %d | %s | %s | %.1f |\n", cell_name(i), nrow(e), row("rho"), row("tau"),
              median(e$seconds)))
}

# Why an interval misses: per cell, the estimate's bias against the truth, its spread over the
# samples against the mean bootstrap spread (sd of the replicates), and the misses on either
# side (truth below the interval, truth above it); and the replicates' mean shift from the
# estimate, the bootstrap's own guess at the bias, which a bias correction would subtract.
cat("\nBias and spread at the fit's lambda (percentile intervals), every sample:\n\n")
cat("| copula | measure | samples | bias | bootstrap shift | sd over samples | mean bootstrap sd |",
    "ratio | truth below | truth above |\n")
cat("|---|---|---|---|---|---|---|---|---|---|\n")
for (i in sort(unique(own$cell))) for (m in c("rho", "tau")) {
  e <- own[own$cell == i & own$measure == m, ]
  di <- done[vapply(done, function(d) d$cell == i && !is.null(d$fixed), NA)]
  bsd <- vapply(di, function(d) sd(d$fixed[[m]]), 0)
  shift <- vapply(di, function(d) mean(d$fixed[[m]]) - d$fixed$estimate[[m]], 0)
  tr <- truths[[cells$copula[i]]][[m]]
  cat(sprintf("| %s | %s | %d | %+.3f | %+.4f | %.4f | %.4f | %.2f | %d | %d |\n", cell_name(i),
              m, nrow(e), mean(e$estimate) - tr, mean(shift), sd(e$estimate), mean(bsd),
              mean(bsd) / sd(e$estimate), sum(tr < e$lower), sum(tr > e$upper)))
}
