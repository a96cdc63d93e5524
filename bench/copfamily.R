# Benchmark of copfamily() beside rvinecopulib's bicop(), a peer used as a user would (never a
# dependency of the package, never in make test):
#   1. maximum likelihood on uncensored pseudo-observations: for each family (and rotation) the
#      estimate and log-likelihood of copfamily() against bicop(..., par_method = "mle") on
#      the same pairs, and the family each chooses by AIC;
#   2. the time of copfamily(family = "all") at n = 2000, censored (about 40% of each
#      coordinate) and uncensored, beside bicop() over the same family set by the same
#      criterion on the uncensored pairs; the runs interleave the two programs and repeat.
#
#   R_LIBS=<library with copu2newton>:/root/.cache/copula-peers/lib Rscript bench/copfamily.R
suppressPackageStartupMessages({
  library(copu2newton)
  library(rvinecopulib)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "..", "r", "tests", "testthat", "helper-copulas.R"))

families <- c("gaussian", "t", "clayton", "gumbel", "frank", "joe")
pseudo <- function(x) apply(x, 2, rank) / (nrow(x) + 1)

# Samples of n = 1000 from a few copulas, as pseudo-observations.
samples <- list(
  "clayton 2" = function(n) r_clayton(n, 2),
  "gaussian -0.5" = function(n) r_gauss(n, -0.5),
  "gumbel 180 1.8" = function(n) rcopdens(n, copfamily_dist("gumbel", 180, 1.8)),
  "t 0.6 / 5" = function(n) rcopdens(n, copfamily_dist("t", 0, c(0.6, 5))),
  "frank 4" = function(n) rcopdens(n, copfamily_dist("frank", 0, 4)))

cat("1. ML on uncensored pseudo-observations, n = 1000\n\n")
rows <- list()
for (s in names(samples)) {
  set.seed(42)
  x <- pseudo(samples[[s]](1000))
  ours <- copfamily(x, family = c("independence", families), se = FALSE)
  for (fam in families) {
    # The peer fits the rotations its preselection keeps for the sample's sign of tau.
    peer <- bicop(x, family_set = fam, par_method = "mle", selcrit = "aic")
    mine <- ours$table[ours$table$family == fam & ours$table$rotation == peer$rotation, ]
    pp <- as.numeric(peer$parameters)
    rows[[length(rows) + 1L]] <- data.frame(
      sample = s, family = fam, peer_family = peer$family, rotation = peer$rotation,
      par1_ours = mine$par1, par1_peer = pp[1], d_par1 = mine$par1 - pp[1],
      d_par2 = if (length(pp) > 1) mine$par2 - pp[2] else NA_real_,
      d_logLik = mine$logLik - as.numeric(logLik(peer)))
  }
  peer_all <- bicop(x, family_set = c("indep", families), par_method = "mle", selcrit = "aic")
  cat(sprintf("  %-15s chosen by AIC: ours %s %g, peer %s %g\n", s, ours$family,
              ours$rotation, peer_all$family, peer_all$rotation))
}
tab <- do.call(rbind, rows)
cat("\n")
print(tab, digits = 4, row.names = FALSE)
same <- tab$peer_family == tab$family
cat(sprintf("\n  where both fit the family (%d of %d): largest |d_par1| %.3g, |d_par2| %.3g, |d_logLik| %.3g\n",
            sum(same), nrow(tab), max(abs(tab$d_par1[same])),
            max(abs(tab$d_par2[same]), na.rm = TRUE), max(abs(tab$d_logLik[same]))))
cat(sprintf("  rows with |d_logLik| > 1e-6: %d, of which ours is the higher likelihood: %d\n",
            sum(same & abs(tab$d_logLik) > 1e-6), sum(same & tab$d_logLik > 1e-6)))

cat("\n2. Time of one full selection at n = 2000 (seconds; 3 interleaved repeats)\n\n")
set.seed(7)
x <- r_clayton(2000, 2)
cz <- censor(x, 1.25)
cat(sprintf("  censored share: u %.3f, v %.3f\n", mean(!cz$status[, 1]), mean(!cz$status[, 2])))
u_obs <- pseudo(x)
timed <- function(f) system.time(f())[["elapsed"]]
runs <- list(
  "copfamily all, censored" = function() copfamily(cz$x, status = cz$status),
  "copfamily all, uncensored" = function() copfamily(u_obs),
  "copfamily parametric only, censored" = function()
    copfamily(cz$x, status = cz$status, family = c("independence", families)),
  "copfamily parametric only, uncensored" = function()
    copfamily(u_obs, family = c("independence", families)),
  "bicop parametric, uncensored" = function()
    bicop(u_obs, family_set = c("indep", families), par_method = "mle", selcrit = "aic"),
  "bicop parametric + tll, uncensored" = function()
    bicop(u_obs, family_set = c("indep", families, "tll"), par_method = "mle",
          selcrit = "aic"),
  "copfamily t only, censored" = function() copfamily(cz$x, status = cz$status, family = "t"),
  "copfamily gaussian only, censored" = function()
    copfamily(cz$x, status = cz$status, family = "gaussian"),
  "copdens, censored" = function() copdens(cz$x, status = cz$status))
times <- matrix(NA_real_, 3L, length(runs), dimnames = list(NULL, names(runs)))
for (r in 1:3) for (k in names(runs)) times[r, k] <- timed(runs[[k]])
out <- data.frame(run = names(runs), median = apply(times, 2, median),
                  min = apply(times, 2, min), max = apply(times, 2, max))
print(out, digits = 3, row.names = FALSE)
