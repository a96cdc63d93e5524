# Coverage of bootstrap intervals for Spearman's rho and Kendall's tau on copulas whose rho and
# tau are known, censored samples included. Per sample, three sets of B replicates:
#   fixed:    copdens_boot(fit), the replicates refitted at the fit's lambda;
#   reselect: copdens_boot(fit, reselect = TRUE), each replicate choosing its own lambda;
#   under:    the fit at lambda / --under (an undersmoothed estimate) and its bootstrap;
# and from each set the interval types of copu2newton:::cd_boot_interval() (percentile, basic,
# bc, normal, bca; bca's acceleration from a delete-a-group jackknife of 20 groups, at the
# fit's lambda for "fixed" and "under", with lambda chosen again for "reselect").
#
# Each sample's replicates are saved to --dir as they finish, so a run can be summarised while
# it goes (--summary-only) and the interval types compared without refitting.
#
#   Rscript bench/accuracy_boot.R [--reps=R] [--B=B] [--under=10] [--cores=C] [--dir=DIR]
#                                 [--summary-only]
suppressPackageStartupMessages({
  library(copu2newton)
  library(parallel)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "accuracy_models.R"))
reps <- as.integer(opt("reps", 60))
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
  "Clayton 2" = c(rho = rho_of(function(u, v) (u^-2 + v^-2 - 1)^(-1 / 2)), tau = 0.5),
  "Gumbel 2" = c(rho = rho_of(function(u, v) exp(-sqrt(log(u)^2 + log(v)^2))), tau = 0.5),
  "Frank 5" = {
    D <- function(k) k / 5^k * integrate(function(t) t^k / expm1(t), 0, 5)$value
    c(rho = 1 - 12 / 5 * (D(1) - D(2)), tau = 1 - 4 / 5 * (1 - D(1)))
  })
cells <- data.frame(copula = c("Gaussian 0.5", "Clayton 2", "Gumbel 2", "Frank 5", "Clayton 2"),
                    n = c(1000L, 1000L, 200L, 1000L, 200L),
                    censored = c(0, 0.3, 0.6, 0, 0.6), stringsAsFactors = FALSE)
types <- c("percentile", "basic", "bc", "normal", "bca")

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
               under = list(fit = fu, reselect = FALSE))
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
    accel <- suppressWarnings(copu2newton:::cd_boot_accel(src, args))
    out[[k]] <- list(estimate = copu2newton:::cd_fit_dependence(st$fit)[c("rho", "tau")],
                     rho = b$replicates$rho[b$used], tau = b$replicates$tau[b$used],
                     lambda = b$replicates$lambda[b$used], accel = accel, seconds = secs)
  }
  saveRDS(out, file)
  invisible(NULL)
}

if (!summary_only) {
  tasks <- expand.grid(cell = seq_len(nrow(cells)), rep = seq_len(reps))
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
for (d in done) for (k in c("fixed", "reselect", "under")) for (ty in types) for (m in c("rho", "tau")) {
  iv <- copu2newton:::cd_boot_interval(d[[k]]$estimate[[m]], d[[k]][[m]], 0.95, ty,
                                       accel = d[[k]]$accel[[m]])
  tr <- truths[[cells$copula[d$cell]]][[m]]
  rows[[length(rows) + 1L]] <- data.frame(cell = d$cell, rep = d$rep, set = k, type = ty,
    measure = m, estimate = d[[k]]$estimate[[m]], lower = iv[1], upper = iv[2],
    cover = iv[1] <= tr && tr <= iv[2], seconds = d[[k]]$seconds)
}
res <- do.call(rbind, rows)
agg <- aggregate(cbind(cover, width = upper - lower, estimate, seconds) ~ cell + set + type + measure,
                 res, mean)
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
