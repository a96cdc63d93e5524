# Incomplete pairs: for each kind (truncation on the copula scale, delayed entry, interval
# censoring, detection limits, one margin interval-censored and the other right-censored), the
# integrated squared error on [0.05, 0.95]^2 of the CV-chosen fit and of its workaround, on the
# Gaussian copula (rho = 0.5) samples of r/tests/testthat/helper-incomplete.R, and the time of
# each kind's call at n = 2000 (median of `reps` calls, the kinds interleaved). Then the margins
# and the record building at large n against the implementations they replaced.
#
#   Rscript bench/incomplete.R [n] [seeds] [reps]
suppressPackageStartupMessages({
  library(copu2newton)
  library(survival)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
for (helper in c("helper-copulas.R", "helper-copdens.R", "helper-incomplete.R"))
  source(file.path(here, "..", "r", "tests", "testthat", helper))
args <- commandArgs(TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 2000L
seeds <- if (length(args) >= 2) as.integer(strsplit(args[2], ",")[[1]]) else 1:3
reps <- if (length(args) >= 3) as.integer(args[3]) else 3L

cat(sprintf("Accuracy at n = %d, seeds %s (ISE on [0.05, 0.95]^2)\n", n, paste(seeds, collapse = ",")))
acc <- NULL
for (kind in names(incomplete_cases)) for (seed in seeds) {
  cs <- incomplete_cases[[kind]](n, seed)
  f <- suppressWarnings(cs$fit()); w <- suppressWarnings(cs$workaround())
  acc <- rbind(acc, data.frame(kind = kind, seed = seed, ise = truth_ise(f, "gauss"),
                               workaround = cs$workaround_name,
                               ise_workaround = truth_ise(w, "gauss"), status = f$status,
                               lambda = f$lambda, edf = f$edf))
}
print(acc, digits = 3, row.names = FALSE)
agg <- aggregate(cbind(ise, ise_workaround) ~ kind + workaround, acc, mean)
agg$ratio <- agg$ise_workaround / agg$ise
cat("\nMean over seeds\n")
print(agg, digits = 3, row.names = FALSE)

cat(sprintf("\nTime of one call at n = %d (seconds; median of %d, kinds interleaved)\n", n, reps))
calls <- lapply(incomplete_cases, function(mk) mk(n, 1L)$fit)
plain <- truth_sample("gauss", n, censor = TRUE, seed = 1)
calls$right_censored <- function() copdens(plain[[1]], plain[[2]])
times <- matrix(NA_real_, reps, length(calls), dimnames = list(NULL, names(calls)))
for (r in seq_len(reps)) for (k in names(calls))
  times[r, k] <- system.time(suppressWarnings(calls[[k]]()))[["elapsed"]]
print(round(apply(times, 2L, median), 3))

# Margins and records at large n against what they replaced: the Kaplan-Meier margin that
# sorted, matched and tabulated, and record building through an n x ncoef tensor and its
# transpose.
km_before <- function(time, status, weights) {
  ut <- sort(unique(time))
  at <- match(time, ut)
  tab <- function(index, w, n) {
    out <- numeric(n)
    if (length(index)) out[sort(unique(index))] <- rowsum(as.double(w), index)[, 1L]
    out
  }
  deaths <- tab(at[status == 1], weights[status == 1], length(ut))
  leaving <- tab(at, weights, length(ut))
  at_risk <- rev(cumsum(rev(leaving)))
  surv <- cumprod(ifelse(at_risk > 0, 1 - deaths / at_risk, 1))
  F_at <- 1 - surv
  F_before <- c(0, F_at[-length(F_at)])
  pmin(pmax(ifelse(status == 1, (F_before[at] + F_at[at]) / 2, F_at[at]), 0), 1)
}
best <- function(f, k = 3L) min(replicate(k, system.time(f())[["elapsed"]]))
set.seed(2)
N <- 1e6
time <- rexp(N); status <- rbinom(N, 1, 0.7); w <- rep(1, N)
stopifnot(identical(km_before(time, status, w), copu2newton:::cd_km_margin(time, status, w)))
basis <- copu2newton:::cd_basis(8L)
m <- 2e4
x <- r_gauss(m, 0.5)
Bu <- copu2newton:::cd_bs(x[, 1], basis); Bv <- copu2newton:::cd_bs(x[, 2], basis)
stopifnot(identical(t(copu2newton:::cd_tensor(Bu, Bv, basis)),
                    copu2newton:::cd_tensor_cols(Bu, Bv, basis)))
cat("\nMargins and point records (seconds, best of 3)\n")
print(data.frame(
  step = c("Kaplan-Meier margin, 10^6 times", "point records, 20 000 pairs"),
  before = c(best(function() km_before(time, status, w)),
             best(function() t(copu2newton:::cd_tensor(Bu, Bv, basis)))),
  after = c(best(function() copu2newton:::cd_km_margin(time, status, w)),
            best(function() copu2newton:::cd_tensor_cols(Bu, Bv, basis)))), row.names = FALSE)
