# Samples of incomplete pairs from the Gaussian copula (rho = 0.5, helper-copdens.R's "gauss"),
# each with the fit that uses what the data say and the usual workaround, for the accuracy
# tests and bench/incomplete.R. Times are exponential (the copula's values through qexp).

# Pairs seen only when both values exceed uniform bounds on [0, amax]: independent ones, or with
# shared = TRUE one bound for both values of a pair.
sample_truncated <- function(n, seed, amax = 0.5, shared = FALSE) {
  set.seed(seed)
  out <- NULL
  while (is.null(out) || nrow(out) < n) {
    x <- truth_pairs("gauss", 4 * n)
    a <- cbind(runif(4 * n, 0, amax), runif(4 * n, 0, amax))
    if (shared) a[, 2] <- a[, 1]
    keep <- x[, 1] > a[, 1] & x[, 2] > a[, 2]
    out <- rbind(out, cbind(x[keep, , drop = FALSE], a[keep, , drop = FALSE]))
  }
  out <- out[seq_len(n), ]
  list(u = out[, 1], v = out[, 2], truncation = out[, 3:4])
}

# Delayed entry: each time is seen only beyond its entry time (uniform on [0, 0.7]), both in
# the same pair, then right-censored by an exponential time after entry.
sample_entry <- function(n, seed) {
  set.seed(seed)
  out <- NULL
  while (is.null(out) || nrow(out) < n) {
    x <- truth_pairs("gauss", 3 * n)
    t <- qexp(x); e <- matrix(runif(6 * n, 0, 0.7), ncol = 2)
    keep <- t[, 1] > e[, 1] & t[, 2] > e[, 2]
    out <- rbind(out, cbind(t, e)[keep, , drop = FALSE])
  }
  out <- out[seq_len(n), ]
  c1 <- out[, 3] + rexp(n, 0.4); c2 <- out[, 4] + rexp(n, 0.4)
  list(u = survival::Surv(out[, 3], pmin(out[, 1], c1), as.numeric(out[, 1] <= c1)),
       v = survival::Surv(out[, 4], pmin(out[, 2], c2), as.numeric(out[, 2] <= c2)),
       ignored = list(survival::Surv(pmin(out[, 1], c1), as.numeric(out[, 1] <= c1)),
                      survival::Surv(pmin(out[, 2], c2), as.numeric(out[, 2] <= c2))))
}

# Inspection times: 12 visits at gaps uniform on `gap` (by default [0.3, 1], as long as a
# third to all of the times' mean 1); a time is known to lie between the visits around it,
# right-censored after the last.
inspect <- function(t, visits = 12L, gap = c(0.3, 1)) {
  g <- t(apply(matrix(runif(length(t) * visits, gap[1], gap[2]), ncol = visits), 1L, cumsum))
  k <- rowSums(g < t)
  cbind(L = ifelse(k == 0, 0, g[cbind(seq_along(t), pmax(k, 1))]),
        R = ifelse(k == visits, NA, g[cbind(seq_along(t), pmin(k + 1, visits))]))
}
as_interval <- function(i) survival::Surv(i[, 1], i[, 2], type = "interval2")
# The workaround: the interval's midpoint taken as observed, right censoring kept.
as_midpoint <- function(i) {
  r <- is.na(i[, 2])
  survival::Surv(ifelse(r, i[, 1], (i[, 1] + i[, 2]) / 2), as.numeric(!r))
}

sample_interval <- function(n, seed, gap = c(0.3, 1)) {
  set.seed(seed)
  t <- qexp(truth_pairs("gauss", n))
  list(a = inspect(t[, 1], gap = gap), b = inspect(t[, 2], gap = gap))
}

# Detection limits: normal values below the 30% quantile are reported as "below the limit".
sample_detection <- function(n, seed) {
  set.seed(seed)
  z <- qnorm(truth_pairs("gauss", n)) + 5
  d <- qnorm(0.3) + 5
  list(z = z, d = d)
}

# One margin interval-censored, the other right-censored (about 30%).
sample_mixed <- function(n, seed, gap = c(0.3, 1)) {
  set.seed(seed)
  t <- qexp(truth_pairs("gauss", n))
  c2 <- rexp(n, 3 / 7)
  list(a = inspect(t[, 1], gap = gap),
       b = survival::Surv(pmin(t[, 2], c2), as.numeric(t[, 2] <= c2)))
}

# Each kind: the fit using what the data say, and its workaround.
incomplete_cases <- list(
  # Independent bounds on the copula scale truncate to a density c(u, v) g(u) h(v), whose
  # product factors the normalization to uniform margins takes out again: ignoring them costs
  # little once the main effects are nearly unpenalized. One bound for both values does not
  # factor.
  truncation = function(n, seed) {
    s <- sample_truncated(n, seed, shared = TRUE)
    list(fit = function() copdens(s$u, s$v, truncation = s$truncation),
         workaround = function() copdens(s$u, s$v), workaround_name = "truncation ignored")
  },
  delayed_entry = function(n, seed) {
    s <- sample_entry(n, seed)
    list(fit = function() copdens(s$u, s$v),
         workaround = function() copdens(s$ignored[[1]], s$ignored[[2]]),
         workaround_name = "entry times ignored")
  },
  interval = function(n, seed, gap = c(0.3, 1)) {
    s <- sample_interval(n, seed, gap)
    list(fit = function() copdens(as_interval(s$a), as_interval(s$b)),
         workaround = function() copdens(as_midpoint(s$a), as_midpoint(s$b)),
         workaround_name = "midpoints as observed")
  },
  detection_limit = function(n, seed) {
    s <- sample_detection(n, seed)
    obs <- s$z > s$d
    left <- function(k) survival::Surv(pmax(s$z[, k], s$d), as.numeric(obs[, k]), type = "left")
    both <- obs[, 1] & obs[, 2]
    list(fit = function() copdens(left(1), left(2)),
         workaround = function() copdens(survival::Surv(s$z[both, 1], rep(1, sum(both))),
                                         s$z[both, 2]),
         workaround_name = "complete pairs only")
  },
  mixed = function(n, seed, gap = c(0.3, 1)) {
    s <- sample_mixed(n, seed, gap)
    list(fit = function() copdens(as_interval(s$a), s$b),
         workaround = function() copdens(as_midpoint(s$a), s$b),
         workaround_name = "midpoints as observed")
  })
