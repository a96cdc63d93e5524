# Coverage of copdens_boot()'s intervals for Spearman's rho and Kendall's tau on copulas whose
# rho and tau are known, censored samples included. Per sample:
#   percentile:   copdens_boot(fit) as it is (replicates at the fit's lambda);
#   reselect:     copdens_boot(fit, reselect = TRUE), each replicate choosing its own lambda;
#   under:        the fit at lambda / --under and its bootstrap (an undersmoothed estimate);
#   shifted:      the percentile interval moved by the undersmoothed fit's estimate minus the
#                 fit's own (a bias correction costing one fit).
#
#   Rscript bench/accuracy_boot.R [--reps=R] [--B=B] [--under=10] [--cores=C] [--out=FILE.rds]
#                                 [--reselect]
suppressPackageStartupMessages({
  library(copu2newton)
  library(parallel)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "accuracy_models.R"))
reps <- as.integer(opt("reps", 40))
B <- as.integer(opt("B", 100))
under <- as.numeric(opt("under", 10))
cores <- as.integer(opt("cores", 10))
with_reselect <- "--reselect" %in% commandArgs(TRUE)
out_file <- opt("out", file.path(tempdir(), "copdens-boot-coverage.rds"))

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

one <- function(i, rep) {
  copu2newton:::blas_threads(1L)
  cs <- cells[i, ]
  s <- acc_sample(cs$copula, cs$n, cs$censored, seed = 104729L * i + rep)
  su <- survival::Surv(s$time[, 1], s$status[, 1]); sv <- survival::Surv(s$time[, 2], s$status[, 2])
  fit <- suppressWarnings(copdens(su, sv))
  fu <- suppressWarnings(copdens(su, sv, lambda = fit$lambda / under, coef = fit$coef))
  bt <- suppressWarnings(copdens_boot(fit, B = B))
  bu <- suppressWarnings(copdens_boot(fu, B = B))
  rows <- list()
  add <- function(method, r, t) rows[[length(rows) + 1L]] <<- data.frame(
    cell = i, rep = rep, method = method,
    rho = r[["estimate"]], rho_lo = r[["lower"]], rho_hi = r[["upper"]],
    tau = t[["estimate"]], tau_lo = t[["lower"]], tau_hi = t[["upper"]])
  add("percentile", bt$rho, bt$tau)
  add("under", bu$rho, bu$tau)
  sh <- function(b, u) { b[c("estimate", "lower", "upper")] <- b[c("estimate", "lower", "upper")] +
    (u[["estimate"]] - b[["estimate"]]); b }
  add("shifted", sh(bt$rho, bu$rho), sh(bt$tau, bu$tau))
  if (with_reselect) {
    br <- suppressWarnings(copdens_boot(fit, B = B, reselect = TRUE))
    add("reselect", br$rho, br$tau)
  }
  do.call(rbind, rows)
}
tasks <- expand.grid(cell = seq_len(nrow(cells)), rep = seq_len(reps))
res <- do.call(rbind, mclapply(seq_len(nrow(tasks)), function(k) {
  tryCatch(one(tasks$cell[k], tasks$rep[k]), error = function(e) {
    message(conditionMessage(e)); NULL })
}, mc.cores = cores, mc.preschedule = FALSE))
saveRDS(list(res = res, cells = cells, truths = truths), out_file)

out <- NULL
for (i in seq_len(nrow(cells))) for (m in unique(res$method)) {
  d <- res[res$cell == i & res$method == m, ]
  tr <- truths[[cells$copula[i]]]
  out <- rbind(out, data.frame(cells[i, ], method = m, samples = nrow(d),
    rho_true = tr[["rho"]], rho_mean = mean(d$rho),
    rho_cover = mean(d$rho_lo <= tr[["rho"]] & tr[["rho"]] <= d$rho_hi),
    rho_width = mean(d$rho_hi - d$rho_lo),
    tau_true = tr[["tau"]], tau_mean = mean(d$tau),
    tau_cover = mean(d$tau_lo <= tr[["tau"]] & tr[["tau"]] <= d$tau_hi),
    tau_width = mean(d$tau_hi - d$tau_lo)))
}
cat(sprintf("B = %d replicates, %d samples per cell, undersmoothing lambda / %g\n", B, reps, under))
print(out, digits = 3, row.names = FALSE)
