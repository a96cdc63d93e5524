# Binning for large samples: each coordinate goes to the centre of its bin of width h (a value
# of 1 to the last bin), so no value lands on 0 or 1, and records of the same kind at the same
# binned coordinates become one record whose multiplicity is their total weight.
cd_bin <- function(rec, h) {
  nbin <- ceiling(1 / h - 1e-9)
  centre <- function(x) (pmin(floor(x / h), nbin - 1) + 0.5) * h
  iu <- pmin(floor(rec$u / h), nbin - 1)
  iv <- pmin(floor(rec$v / h), nbin - 1)
  kind <- 2 * rec$status_u + rec$status_v
  key <- (kind * nbin + iu) * nbin + iv
  first <- !duplicated(key)
  group <- match(key, key[first])
  w <- rowsum(as.double(rec$weights), group, reorder = FALSE)[, 1]
  data.frame(u = centre(rec$u[first]), v = centre(rec$v[first]),
             status_u = rec$status_u[first], status_v = rec$status_v[first], weights = w)
}
