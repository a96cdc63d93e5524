# Binning for large samples: each end of a record's interval goes to the centre of its bin of
# width h (a value of 1 to the last bin), so no exact value lands on 0 or 1; an interval's end at
# 0 or 1 stays there, and an interval whose two ends share a bin covers that bin. Records of the
# same kind and region with the same binned ends become one record whose multiplicity is their
# total weight, and whose truncation bounds are their weighted mean (the region's bounds are the
# weighted mean of its records' bounds, which merging keeps).
cd_bin <- function(rec, h) {
  nbin <- ceiling(1 / h - 1e-9)
  index <- function(x) pmin(floor(x / h), nbin - 1)
  centre <- function(i) (i + 0.5) * h
  axis <- function(lo, hi, exact) {
    ilo <- index(lo); ihi <- index(hi)
    open <- which(!exact & lo == 0)
    ex <- which(exact)
    top <- which(hi == 1)
    blo <- centre(ilo)
    blo[open] <- 0
    bhi <- centre(ihi)
    bhi[top] <- 1
    bhi[ex] <- blo[ex]
    same <- which(!exact & blo == bhi)
    blo[same] <- ilo[same] * h
    bhi[same] <- pmin((ilo[same] + 1) * h, 1)
    # Codes 0..nbin - 1 for bins, nbin for an end at 0 or 1, -1 for the upper end of an exact value.
    clo <- ilo
    clo[open] <- nbin
    chi <- ihi
    chi[top] <- nbin
    chi[ex] <- -1
    list(lo = blo, hi = bhi, code = clo * (nbin + 2) + chi + 1, exact = exact)
  }
  a <- axis(rec$u_lo, rec$u_hi, cd_exact(rec, "u"))
  b <- axis(rec$v_lo, rec$v_hi, cd_exact(rec, "v"))
  span <- (nbin + 1) * (nbin + 2)
  key <- if (span^2 * (max(rec$region) + 1) < 2^52)
    (as.double(rec$region) * span + a$code) * span + b$code
  else paste(rec$region, a$code, b$code)
  first <- !duplicated(key)
  group <- match(key, key[first])
  w <- rowsum(as.double(rec$weights), group, reorder = FALSE)[, 1L]
  mean_w <- function(x) if (all(x == 0)) rep(0, length(w))
    else rowsum(rec$weights * x, group, reorder = FALSE)[, 1L] / pmax(w, .Machine$double.xmin)
  out <- cd_record_table(a$lo[first], a$hi[first], b$lo[first], b$hi[first], w,
                         mean_w(rec$trunc_u), mean_w(rec$trunc_v), rec$region[first],
                         exact_u = a$exact[first], exact_v = b$exact[first])
  # Merged truncation bounds stay below the merged record's lower ends.
  out$trunc_u <- pmin(out$trunc_u, out$u_lo)
  out$trunc_v <- pmin(out$trunc_v, out$v_lo)
  out
}
