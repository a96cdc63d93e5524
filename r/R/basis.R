# The model's basis: tensor products of cubic B-splines on [0, 1] with equally spaced knots,
# tensor function i + nbasis * (j - 1) being B_i(u) * B_j(v) (first axis fastest), and a
# second-order difference penalty along each axis.
#
# The B-splines sum to one, so the full tensor span contains the constant, which the likelihood
# of a normalized density cannot see. With constant = "drop" the last function (the corner
# B_n(u) B_n(v)) is left out: every density of the full span is still reached, since that
# function is one minus the others, and the difference penalty, blind to constants, loses
# nothing. With constant = "rank" the full basis is kept and the free direction is left to the
# rank truncation of the routine's factor.
cd_basis <- function(nbasis, constant = "drop") {
  knots <- c(0, 0, 0, seq(0, 1, length.out = nbasis - 2L), 1, 1, 1)
  keep <- if (constant == "drop") seq_len(nbasis^2 - 1L) else seq_len(nbasis^2)
  D <- diff(diag(nbasis), differences = 2L)
  P1 <- crossprod(D)
  I <- diag(nbasis)
  # Differences along u act within each column of the coefficient matrix, along v within rows.
  pen <- (kronecker(I, P1) + kronecker(P1, I))[keep, keep, drop = FALSE]
  list(nbasis = nbasis, knots = knots, keep = keep, ncoef = length(keep), pen = pen,
       constant = constant)
}

# length(x) x nbasis values of the cubic B-splines at x in [0, 1].
cd_bs <- function(x, basis) splineDesign(basis$knots, x, ord = 4L, outer.ok = TRUE)

# Coefficient vector -> nbasis x nbasis matrix C, so that eta(u, v) = B(u)^T C B(v).
cd_coef_matrix <- function(coef, basis) {
  C <- numeric(basis$nbasis^2)
  C[basis$keep] <- coef
  matrix(C, basis$nbasis, basis$nbasis)
}

# n x ncoef tensor basis at the pairs (x[k], y[k]), given their B-spline rows Bx and By.
cd_tensor <- function(Bx, By, basis) {
  nb <- basis$nbasis
  (Bx[, rep(seq_len(nb), nb), drop = FALSE] * By[, rep(seq_len(nb), each = nb), drop = FALSE])[
    , basis$keep, drop = FALSE]
}
