# Benchmark of the queries of a fit: dcopdens, pcopdens, hcopdens, hinvcopdens and rcopdens on
# 10^4 uniform points of the fit of n = 2000 pseudo-observations of a Gaussian copula (rho 0.5),
# beside rvinecopulib's dbicop, pbicop, hbicop, hbicop(inverse = TRUE) and rbicop on its TLL fit
# of the same data (a peer for benchmarks only). Run in a default session:
#
#   R_LIBS=<copu2newton library>:/root/.cache/copula-peers/lib Rscript --vanilla bench/queries.R [rounds] [--rough]
#
# With --rough the fit is instead the roughest eligible fit of the lambda search on 2000 pairs of
# a Clayton copula (theta 8), the hardest case for the query tables, and TLL fits the same pairs.
#
# Each timing is one call, repeated enough times for the clock (at least 0.2 s in all); the two
# estimators' queries alternate, query by query, in every round, and each figure is the best
# round. The package holds the BLAS at one thread for its own work; the peer's functions are
# single-threaded on 10^4 points.
args <- commandArgs(TRUE)
rough <- "--rough" %in% args
args <- setdiff(args, "--rough")
rounds <- if (length(args)) as.integer(args[1]) else 7L
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "query_calls.R"))
suppressPackageStartupMessages(library(copu2newton))
for (helper in c("helper-copulas.R", "helper-copdens.R"))
  source(file.path(here, "..", "r", "tests", "testthat", helper))
has_tll <- requireNamespace("rvinecopulib", quietly = TRUE)

if (rough) {
  set.seed(6)
  z <- r_clayton(2000, 8)
  x <- apply(z, 2, rank) / (nrow(z) + 1)
  path <- copdens(x)$path
  fit <- copdens(x, lambda = min(path$lambda[path$eligible]))
} else {
  x <- query_sample()
  fit <- copdens(x)
}
tl <- if (has_tll) rvinecopulib::bicop(x, family_set = "tll")
pts <- query_points()

calls <- query_calls(pts, fit, tl)
ours <- calls$ours; theirs <- calls$theirs

# Seconds per call: as many calls as fill 0.2 s, counted from one trial call.
per_call <- function(f) {
  t1 <- system.time(f())[["elapsed"]]
  k <- max(1L, min(2000L, ceiling(0.2 / max(t1, 1e-4))))
  system.time(for (i in seq_len(k)) f())[["elapsed"]] / k
}

best <- matrix(Inf, length(ours), 2L, dimnames = list(names(ours), c("copdens", "tll")))
for (r in seq_len(rounds)) for (q in names(ours)) {
  best[q, "copdens"] <- min(best[q, "copdens"], per_call(ours[[q]]))
  if (has_tll) best[q, "tll"] <- min(best[q, "tll"], per_call(theirs[[q]]))
}
cat(sprintf("queries on 10^4 points of the n = 2000 %s fit (nbasis %d, ngrid %d, lambda %.2g), best of %d rounds\n",
            if (rough) "roughest eligible Clayton" else "Gaussian", fit$dens$basis$nbasis,
            fit$dens$ngrid, fit$lambda, rounds))
cat(sprintf("| %-11s | %9s | %9s | %6s |\n", "query", "copdens", "TLL", "ratio"))
for (q in names(ours))
  cat(sprintf("| %-11s | %7.2f ms | %7.2f ms | %5.2fx |\n",
              c(d = "dcopdens", p = "pcopdens", h = "hcopdens", hinv = "hinvcopdens",
                r = "rcopdens")[[q]],
              1e3 * best[q, "copdens"], 1e3 * best[q, "tll"], best[q, "copdens"] / best[q, "tll"]))
