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
