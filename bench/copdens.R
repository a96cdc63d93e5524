# Benchmark of whole copdens() calls, lambda search included, with one BLAS thread:
#   n = 197 (survival::diabetic), 2000 and 20000 pairs of a Gaussian copula (rho = 0.5) with
#   about 30% of coordinates censored (Kaplan-Meier margins), and 1 000 000 such pairs with
#   binning (on by default at that size).
# Beside them, on an uncensored n = 2000 Gaussian-copula sample, the kernel copula density
# estimator ks::kcopula.de (Debian package r-cran-ks, installed here when missing, never a
# dependency of the package): its time, and the integrated squared error on [0.05, 0.95]^2 of
# both estimates against the true density; copdens with normalize = TRUE and FALSE.
#
#   OPENBLAS_NUM_THREADS=1 R_LIBS=<library with copu2newton> Rscript bench/copdens.R [--no-large]
suppressPackageStartupMessages({
  library(copu2newton)
  library(survival)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
for (helper in c("helper-copulas.R", "helper-copdens.R"))
  source(file.path(here, "..", "r", "tests", "testthat", helper))
large <- !("--no-large" %in% commandArgs(TRUE))

targets <- c("197" = 0.3, "2000" = 1, "20000" = 5, "1e+06" = 30)

# Where the time of one call goes, from R's sampling profiler: the compiled routine, the rest
# of copu2newton() (its argument checks), building the records, the margins and
# binning, and the density's final state.
profile_call <- function(f) {
  out <- tempfile()
  Rprof(out, interval = 0.01)
  f()
  Rprof(NULL)
  tot <- summaryRprof(out)$by.total
  on.exit(unlink(out))
  get <- function(name) {
    key <- sprintf("\"%s\"", name)
    if (key %in% rownames(tot)) tot[key, "total.time"] else 0
  }
  all <- summaryRprof(out)$sampling.time
  # copu2newton() is reached through do.call(), which the profile shows as anonymous; its
  # caller cd_fit_at() does nothing else but the fine-grid check and the edf.
  c(routine = get("call_routine"),
    copu2newton_R = get("cd_fit_at") - get("call_routine") - get("cd_fine_check") - get("cd_edf"),
    records = get("cd_records"), input = get("cd_input") + get("cd_bin"),
    fine_check = get("cd_fine_check"), density = get("cd_density_state"), total = all)
}

best_of <- function(f, reps) min(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))

diabetic_pair <- function() {
  d <- survival::diabetic
  d <- d[order(d$id), ]
  a <- d[d$trt == 1, ]; b <- d[d$trt == 0, ]
  list(Surv(a$time, a$status), Surv(b$time, b$status))
}

cases <- list(list(n = 197, data = diabetic_pair, reps = 5L),
              list(n = 2000, data = function() truth_sample("gauss", 2000, TRUE, seed = 31), reps = 3L),
              list(n = 20000, data = function() truth_sample("gauss", 20000, TRUE, seed = 32), reps = 1L))
if (large)
  cases[[4]] <- list(n = 1e6, data = function() truth_sample("gauss", 1e6, TRUE, seed = 33), reps = 1L)

cat("copdens benchmark: whole calls with the lambda search, OPENBLAS_NUM_THREADS =",
    Sys.getenv("OPENBLAS_NUM_THREADS", "(unset)"), "\n\n")
cat(sprintf("%8s %8s %7s %6s %5s %9s %8s %8s  %s\n", "n", "seconds", "target", "bin", "fits",
            "lambda", "records", "routine", "rest of copu2newton() / records / margins+bin / other"))
for (cs in cases) {
  s <- cs$data()
  f <- function() copdens(s[[1]], s[[2]])
  fit <- f()
  t <- best_of(f, cs$reps)
  p <- profile_call(f)
  other <- p[["total"]] - p[["routine"]] - p[["copu2newton_R"]] - p[["records"]] - p[["input"]]
  cat(sprintf("%8s %8.2f %7.1f %6s %5d %9.3g %8d %7.0f%%  %3.0f%% / %3.0f%% / %3.0f%% / %3.0f%%\n",
              format(cs$n, big.mark = ""), t, targets[[format(cs$n)]], fit$settings$bin,
              nrow(fit$path), fit$lambda, sum(fit$nrecords),
              100 * p[["routine"]] / p[["total"]], 100 * p[["copu2newton_R"]] / p[["total"]],
              100 * p[["records"]] / p[["total"]], 100 * p[["input"]] / p[["total"]],
              100 * other / p[["total"]]))
  rm(s, fit); invisible(gc())
}

# ---- the kernel estimator beside copdens on an uncensored sample -----------------------------
if (!requireNamespace("ks", quietly = TRUE)) {
  cat("\ninstalling r-cran-ks (Debian) for the comparison\n")
  cmd <- "apt-get install -y --no-install-recommends r-cran-ks"
  if (Sys.info()[["user"]] != "root") cmd <- paste("sudo", cmd)
  system(paste(cmd, "> /dev/null"))
}
s <- truth_sample("gauss", 2000, censor = FALSE, seed = 34)
x <- s$pairs
t_cd <- best_of(function() copdens(x), 3L)
fit <- copdens(x)
raw <- copdens(x, normalize = FALSE)
cat(sprintf("\nuncensored n = 2000, Gaussian copula (rho = 0.5): ISE on [0.05, 0.95]^2\n"))
cat(sprintf("  copdens, normalize = TRUE   %.5f  (%.2f s, lambda %.3g, edf %.1f)\n",
            truth_ise(fit, "gauss"), t_cd, fit$lambda, fit$edf))
cat(sprintf("  copdens, normalize = FALSE  %.5f\n", truth_ise(raw, "gauss")))
if (requireNamespace("ks", quietly = TRUE)) {
  t_ks <- system.time(kd <- ks::kcopula.de(x = x))[["elapsed"]]
  cat(sprintf("  ks::kcopula.de              %.5f  (%.2f s)\n",
              truth_ise(NULL, "gauss", dens = function(g) predict(kd, x = g)), t_ks))
} else cat("  ks::kcopula.de: r-cran-ks could not be installed; comparison skipped\n")
