# Records from pairs on the copula scale. A pair with both coordinates observed is a point
# record; one coordinate censored at c, a segment record along that axis over [c, 1] at the
# other coordinate (set A: the first coordinate censored; set B: the second); both censored, a
# rectangle record [c1, 1] x [c2, 1]. Every record is integrated on the normalizer's own nodes,
# the grid's cell midpoints, each weighted by the length of its cell inside [c, 1]: a record
# and the normalizing integral then see exactly the same nodes, so no fit can hide mass where
# the normalizer has none.

# Censored values this close to 1 are taken to be at 1.
.one_tol <- sqrt(.Machine$double.eps)

# ngrid x length(lo) matrix: the length of each grid cell inside [lo, 1].
#
# A value censored at 1 says that the coordinate lies at the top of its range: the segment
# shrinks to the upper end. On the grid's nodes every segment that starts inside the last cell
# has weights proportional to that cell's node alone, so the limit is that node, given here the
# whole cell's length 1/ngrid (never an empty segment with a zero integral). Its record then
# is the density at the last node along that axis; the factor only shifts the data term.
cd_cell_weights <- function(lo, ngrid) {
  lo <- ifelse(lo > 1 - .one_tol, 1 - 1 / ngrid, lo)
  left <- (seq_len(ngrid) - 1) / ngrid
  right <- seq_len(ngrid) / ngrid
  w <- right - pmax(matrix(left, ngrid, length(lo)), rep(lo, each = ngrid))
  w[w < 0] <- 0
  w
}

cd_midpoints <- function(ngrid) (seq_len(ngrid) - 0.5) / ngrid

# Arguments for copu2newton() from records: u, v, status_u, status_v (logical), counts.
cd_records <- function(rec, basis, ngrid) {
  mid <- cd_midpoints(ngrid)
  nb <- basis$nbasis
  Bmid <- cd_bs(mid, basis)
  kind <- cd_kind(rec$status_u, rec$status_v)
  pt <- kind == "point"; sa <- kind == "segment_a"; sb <- kind == "segment_b"
  re <- kind == "rectangle"
  out <- list(
    phig = t(cd_tensor(Bmid[rep(seq_len(ngrid), ngrid), , drop = FALSE],
                       Bmid[rep(seq_len(ngrid), each = ngrid), , drop = FALSE], basis)),
    wreg = matrix(1 / ngrid, ngrid, 2L))
  if (any(pt)) {
    out$phix <- t(cd_tensor(cd_bs(rec$u[pt], basis), cd_bs(rec$v[pt], basis), basis))
    out$cntx <- rec$weights[pt]
  }
  # Node l of segment record k, tensor function c = i + nbasis * (j - 1): along u it is
  # B_i(mid_l) B_j(v_k), along v B_i(u_k) B_j(mid_l); laid out [l, c, k] as the routine reads.
  fi <- (basis$keep - 1L) %% nb + 1L
  fj <- (basis$keep - 1L) %/% nb + 1L
  segments <- function(Bnodes, Bfixed) {
    phi <- rep(as.vector(Bnodes), nrow(Bfixed)) * rep(as.vector(t(Bfixed)), each = ngrid)
    dim(phi) <- c(ngrid, basis$ncoef, nrow(Bfixed))
    phi
  }
  if (any(sa)) {
    out$phia <- segments(Bmid[, fi, drop = FALSE], cd_bs(rec$v[sa], basis)[, fj, drop = FALSE])
    out$wa <- cd_cell_weights(rec$u[sa], ngrid)
    out$cnta <- rec$weights[sa]
  }
  if (any(sb)) {
    out$phib <- segments(Bmid[, fj, drop = FALSE], cd_bs(rec$u[sb], basis)[, fi, drop = FALSE])
    out$wb <- cd_cell_weights(rec$v[sb], ngrid)
    out$cntb <- rec$weights[sb]
  }
  if (any(re)) {
    wr <- array(0, c(ngrid, 2L, sum(re)))
    wr[, 1L, ] <- cd_cell_weights(rec$u[re], ngrid)
    wr[, 2L, ] <- cd_cell_weights(rec$v[re], ngrid)
    out$wr <- wr
    out$cntr <- rec$weights[re]
  }
  out
}

cd_kind <- function(status_u, status_v) {
  k <- ifelse(status_u, ifelse(status_v, "point", "segment_b"),
              ifelse(status_v, "segment_a", "rectangle"))
  factor(k, levels = c("point", "segment_a", "segment_b", "rectangle"))
}
