# How well does the smoothing criterion track the error? For each sample, copdens() is fitted at
# every lambda of a fixed grid (a quarter decade apart, each fit started from its neighbour's
# coefficients); every fit gives its ISE against the true density and the two terms of the CV
# score, so the lambda that CV with any gamma picks on the grid can be compared with the grid's
# ISE-best lambda. Prints, per cell and gamma, the mean ISE of the CV choice over the mean of the
# grid's best ISE, and the median distance (decades) of the choice from the best lambda.
#
#   Rscript bench/accuracy_smoothing.R [--models=...] [--reps=R] [--n=...] [--censored=...]
#                                      [--copulas=...] [--cores=C] [--out=FILE.rds]
suppressPackageStartupMessages({
  library(copu2newton)
  library(parallel)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "accuracy_models.R"))
models <- strsplit(opt("models", "baseline"), ";")[[1]]
copulas <- list_opt("copulas", paste(names(acc_copulas), collapse = ","))
ns <- as.integer(list_opt("n", "200,1000,5000"))
cens <- as.numeric(list_opt("censored", "0,0.6"))
reps <- as.integer(opt("reps", 6))
cores <- as.integer(opt("cores", 8))
out_file <- opt("out", file.path(tempdir(), "copdens-smoothing.rds"))
gammas <- c(0.7, 0.85, 1, 1.2, 1.4, 1.7, 2, 2.5, 3)
lambdas <- 10^seq(1, -8, by = -0.25)

cells <- expand.grid(copula = copulas, n = ns, censored = cens, model = models,
                     stringsAsFactors = FALSE)
ev <- acc_eval_grid()

# Every model sees the same samples: the seed depends on the copula, n and censoring only.
sample_key <- match(do.call(paste, cells[c("copula", "n", "censored")]),
                    unique(do.call(paste, cells[c("copula", "n", "censored")])))
one <- function(i, rep) {
  copu2newton:::blas_threads(1L)
  cs <- cells[i, ]
  s <- acc_sample(cs$copula, cs$n, cs$censored, seed = 7919L * sample_key[i] + rep)
  truth <- acc_copulas[[cs$copula]]$d(ev$g[, 1], ev$g[, 2])
  start <- NULL
  rows <- NULL
  for (l in lambdas) {
    f <- tryCatch(acc_copdens(cs$model, s$time, s$status, lambda = l, coef = start),
                  error = function(e) NULL)
    if (is.null(f) || f$status != 0L) next
    start <- f$coef
    e <- acc_errors(dcopdens(ev$g, f), truth, ev$w)
    rows <- rbind(rows, data.frame(cell = i, rep = rep, lambda = l, ise = e[["ise"]],
                                   kl = e[["kl"]], data_term = f$fit$data_term,
                                   trace_term = f$fit$trace_term, edf = f$edf,
                                   fine_ok = abs(f$fine_check) <= 0.01))
  }
  rows
}
tasks <- expand.grid(cell = seq_len(nrow(cells)), rep = seq_len(reps))
res <- do.call(rbind, mclapply(seq_len(nrow(tasks)), function(k) one(tasks$cell[k], tasks$rep[k]),
                               mc.cores = cores, mc.preschedule = FALSE))
saveRDS(list(res = res, cells = cells), out_file)

out <- NULL
for (i in unique(res$cell)) for (g in gammas) {
  d <- res[res$cell == i, ]
  per <- lapply(split(d, d$rep), function(x) {
    x <- x[x$fine_ok, ]
    cv <- x$data_term + g * x$trace_term
    k <- which.min(cv); b <- which.min(x$ise)
    c(chosen = x$ise[k], best = x$ise[b], dist = log10(x$lambda[k] / x$lambda[b]))
  })
  per <- do.call(rbind, per)
  out <- rbind(out, data.frame(cells[i, ], gamma = g, ise_chosen = mean(per[, "chosen"]),
                               ise_best = mean(per[, "best"]),
                               excess = mean(per[, "chosen"]) / mean(per[, "best"]),
                               decades = median(per[, "dist"])))
}
print(out, digits = 3, row.names = FALSE)
cat("\nmean excess over all cells by gamma and model:\n")
print(aggregate(excess ~ gamma + model, data = out, FUN = mean), digits = 3)
