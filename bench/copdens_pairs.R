# Many fits through the future framework: wall time of copdens_pairs() on d = 20 variables
# (190 pairs) of n = 1000 rows with about 30% censoring, sequentially and with 2, 4 and 8
# multisession workers; then copdens_boot() with B = 200 on the diabetic retinopathy data.
# Workers start with one BLAS thread (copdens_rscript()); their start-up is timed apart.
# Run by `make bench-pairs`, which installs the package into a library of its own.

suppressPackageStartupMessages({
  library(copu2newton)
  library(future)
  library(survival)
})

workers_list <- as.integer(strsplit(Sys.getenv("BENCH_WORKERS", "2,4,8"), ",")[[1]])
load_avg <- function() {
  l <- tryCatch(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), error = function(e) NA)
  paste(l, collapse = " ")
}
elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

# ---- data: a one-factor Gaussian copula, loadings from 0 to 0.9, censored on the copula scale
set.seed(2024)
d <- 20L; n <- 1000L
load <- seq(0, 0.9, length.out = d)
f <- rnorm(n)
z <- sapply(load, function(l) l * f + sqrt(1 - l^2) * rnorm(n))
u <- pnorm(z)
cens <- matrix(runif(n * d, 0, 1 / 0.6), n)
x <- pmin(u, cens)
status <- u <= cens
colnames(x) <- colnames(status) <- sprintf("X%02d", seq_len(d))
cat(sprintf("copdens_pairs: d = %d (%d pairs), n = %d, censored %.1f%% of values\n", d,
            d * (d - 1) / 2, n, 100 * mean(!status)))
cat(sprintf("machine: nproc %s, load average at start %s, BLAS %s\n",
            parallel::detectCores(), load_avg(), extSoftVersion()[["BLAS"]]))

run_pairs <- function() suppressWarnings(copdens_pairs(x, status = status))

plan(sequential)
t_seq <- elapsed(p_seq <- run_pairs())
rows <- data.frame(workers = 1L, startup = 0, wall = t_seq)
same <- TRUE
for (w in workers_list) {
  t_start <- elapsed({
    plan(multisession, workers = w, rscript = copdens_rscript())
    # Every worker loads the package before the timed run.
    invisible(future.apply::future_lapply(seq_len(w), function(i) {
      loadNamespace("copu2newton"); Sys.sleep(0.2); Sys.getpid()
    }))
  })
  t_w <- elapsed(p_w <- run_pairs())
  same <- same && identical(p_w$table, p_seq$table) && identical(p_w$fits, p_seq$fits)
  rows <- rbind(rows, data.frame(workers = w, startup = t_start, wall = t_w))
  plan(sequential)
}
rows$speedup <- t_seq / rows$wall
rows$efficiency <- rows$speedup / rows$workers
rows$per_fit <- rows$wall / nrow(p_seq$table)
rows$per_fit_worker <- rows$wall * rows$workers / nrow(p_seq$table)
print(format(rows, digits = 3), row.names = FALSE)
cat("results identical on every worker count:", same, "\n")
tab <- p_seq$table
cat(sprintf("pairs: %d fitted, %d failed, %d with warnings; edf %.1f-%.1f; rho %.2f-%.2f\n",
            sum(is.na(tab$error)), sum(!is.na(tab$error)), sum(!is.na(tab$warning)),
            min(tab$edf, na.rm = TRUE), max(tab$edf, na.rm = TRUE),
            min(tab$rho, na.rm = TRUE), max(tab$rho, na.rm = TRUE)))
cat("load average after pairs:", load_avg(), "\n\n")

# ---- bootstrap: the diabetic data as r/demo/diabetic.R pairs them, treated eye first --------
dia <- survival::diabetic
tr <- dia[dia$trt == 1, ]; un <- dia[dia$trt == 0, ]
tr <- tr[order(tr$id), ]; un <- un[order(un$id), ]
stopifnot(identical(tr$id, un$id))
fit <- copdens(Surv(tr$time, tr$status), Surv(un$time, un$status))
cat(sprintf("copdens_boot: diabetic, %d pairs, lambda %.3g, edf %.1f, rho %.3f, tau %.3f\n",
            fit$n, fit$lambda, fit$edf, spearman_rho(fit), kendall_tau(fit)))
boot_rows <- NULL
for (cfg in list(list(w = 1L, reselect = FALSE), list(w = 4L, reselect = FALSE),
                 list(w = 8L, reselect = FALSE), list(w = 1L, reselect = TRUE),
                 list(w = 8L, reselect = TRUE))) {
  if (cfg$w == 1L) plan(sequential) else {
    plan(multisession, workers = cfg$w, rscript = copdens_rscript())
    invisible(future.apply::future_lapply(seq_len(cfg$w), function(i) {
      loadNamespace("copu2newton"); Sys.sleep(0.2); 0 }))
  }
  set.seed(1)
  t_b <- elapsed(b <- copdens_boot(fit, B = 200L, reselect = cfg$reselect))
  boot_rows <- rbind(boot_rows, data.frame(
    workers = cfg$w, reselect = cfg$reselect, wall = t_b, per_replicate = t_b / 200,
    used = length(b$used), rho_lo = b$rho[["lower"]], rho_hi = b$rho[["upper"]],
    tau_lo = b$tau[["lower"]], tau_hi = b$tau[["upper"]]))
  plan(sequential)
}
print(format(boot_rows, digits = 3), row.names = FALSE)
cat("load average at end:", load_avg(), "\n")
