# The sample both query benchmarks fit: pseudo-observations rank / (n + 1) of 2000 pairs of a
# Gaussian copula (rho 0.5), and the 10^4 uniform points they query.
query_sample <- function() {
  s <- truth_sample("gauss", 2000, FALSE, seed = 31)
  apply(s$pairs, 2L, rank) / (nrow(s$pairs) + 1)
}
query_points <- function() {
  set.seed(2)
  matrix(runif(2e4), 1e4)
}

# The five queries on the same points, ours on `fit` and rvinecopulib's on its TLL fit `tl`:
# the calls both query benchmarks time (bench/copdens.R, bench/queries.R).
query_calls <- function(pts, fit, tl) {
  n <- nrow(pts)
  list(ours = list(d = function() dcopdens(pts, fit), p = function() pcopdens(pts, fit),
                   h = function() hcopdens(pts, fit), hinv = function() hinvcopdens(pts, fit),
                   r = function() rcopdens(n, fit)),
       theirs = list(d = function() rvinecopulib::dbicop(pts, tl),
                     p = function() rvinecopulib::pbicop(pts, tl),
                     h = function() rvinecopulib::hbicop(pts, 1, tl),
                     hinv = function() rvinecopulib::hbicop(pts, 1, tl, inverse = TRUE),
                     r = function() rvinecopulib::rbicop(n, tl)))
}
