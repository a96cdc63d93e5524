# The model's basis: tensor products of cubic B-splines on [0, 1], tensor function
# i + nbasis * (j - 1) being B_i(u) * B_j(v) (first axis fastest), and a difference penalty of
# order `order` along each axis.
#
# Knots. With tail = 0.5 they are equally spaced (the model's first form). With a smaller tail
# they are equally spaced on a normal-score scale and mapped back, so that they crowd into the
# edges, where peaks and ridges of dependent copulas sit: the interior knots are
#   u_k = (pnorm(z_lo + t_k (z_hi - z_lo)) - tail) / (1 - 2 tail),  z_lo = qnorm(tail) = -z_hi,
# for t_k equally spaced on [0, 1]. The smaller the tail, the stronger the crowding; the splines
# stay piecewise cubic in u, so the grid's quadrature treats them as before.
#
# The B-splines sum to one, so the full tensor span contains the constant, which the likelihood
# of a normalized density cannot see. With constant = "drop" the last function (the corner
# B_n(u) B_n(v)) is left out: every density of the full span is still reached, since that
# function is one minus the others, and the difference penalty, blind to constants, loses
# nothing. With constant = "rank" the full basis is kept and the free direction is left to the
# rank truncation of the routine's factor.
cd_basis <- function(nbasis, constant = "drop", tail = .basis_tail, order = .basis_order,
                     margin = .basis_margin, map = .basis_map, fixed = .basis_fixed) {
  map <- map && tail < 0.5
  knots <- c(0, 0, 0, if (map) seq(0, 1, length.out = nbasis - 2L) else cd_knots(nbasis - 2L, tail),
             1, 1, 1)
  keep <- if (constant == "drop") seq_len(nbasis^2 - 1L) else seq_len(nbasis^2)
  D <- diff(diag(nbasis), differences = order)
  P1 <- crossprod(D)
  # Differences along u act within each column of the coefficient matrix, along v within rows.
  # They split into the main effects' part (the row and column means of the coefficients, a
  # function of u alone plus one of v alone) and the interaction's (the doubly centred
  # coefficients); the main effects carry weight `margin`. With margin = 0 the penalty's null
  # space holds every product density: lambda -> Inf gives independence after normalization, and
  # no lambda has to bend the fit's margins into shape, a job the normalization does anyway.
  J <- matrix(1 / nbasis, nbasis, nbasis)
  H <- diag(nbasis) - J
  main <- cd_kron(J, P1, keep) + cd_kron(P1, J, keep)
  # At full weight the split sums back to the plain penalty, which is formed directly so that
  # fits stay the same to the bit.
  pen <- if (margin == 1) cd_kron(diag(nbasis), P1, keep) + cd_kron(P1, diag(nbasis), keep)
         else cd_kron(H, P1, keep) + cd_kron(P1, H, keep) + margin * main
  list(nbasis = nbasis, knots = knots, keep = keep, ncoef = length(keep), pen = pen,
       pen_main = main, pen_fixed = if (fixed > 0) fixed * main,
       constant = constant, tail = tail, order = order, margin = margin, map = map)
}

# kronecker(A, B)[keep, keep] of two square matrices of one order, by indexing: each entry is
# the same one product, without kronecker()'s outer array and its permutation, and only the
# rows and columns kept are formed.
cd_kron <- function(A, B, keep = seq_len(nrow(A)^2))
  .Call(C_kron, A, B, as.integer(keep))  # the products alone, compiled (penalty.c)

# Defaults, from the accuracy benchmark (bench/accuracy.R, bench/README.md): knots crowded by
# tail 0.05 (better than 0.1 at n = 5000 and under censoring, no slower) and third-order
# differences, whose null space holds quadratic-by-quadratic log-densities (the Gaussian
# copula's shape nearly). lambda scales only the interaction part;
# the main effects carry a small fixed weight that lambda does not scale. Any lambda-scaled
# weight below full split the CV score into two valleys over lambda, and none at all let the
# margins of heavily censored small samples run away where the Kaplan-Meier margins leave them
# undetermined; 1e-4 was the best of 1e-4, 1e-3, 1e-2 and 0.1.
.basis_tail <- 0.05
.basis_order <- 3L
.basis_margin <- 0
.basis_map <- FALSE
.basis_fixed <- 1e-4

# m knots on [0, 1], 0 and 1 included, equally spaced on the scale set by `tail`.
cd_knots <- function(m, tail) {
  t <- seq(0, 1, length.out = m)
  if (tail >= 0.5) return(t)
  z <- stats::qnorm(tail)
  k <- (stats::pnorm(z - 2 * z * t) - tail) / (1 - 2 * tail)
  k[1] <- 0; k[m] <- 1
  k
}

# The normal-score map of [0, 1] onto itself behind `tail`: equally spaced points on its image
# are the knots of cd_knots().
cd_map <- function(x, tail) {
  z <- stats::qnorm(tail)
  (stats::qnorm(tail + (1 - 2 * tail) * x) - z) / (-2 * z)
}

# length(x) x nbasis values of the cubic B-splines at x in [0, 1]: of x itself, or with
# map = TRUE of its image under cd_map() (splines on equally spaced knots there). The map stays
# off: on the uniform grid its stretched edges fall between the grid's nodes, and the fine-grid
# check rejected 40% (tail 0.05) to all (tail 0.02) of the fits of a search.
cd_bs <- function(x, basis) {
  if (isTRUE(basis$map)) x <- pmin(pmax(cd_map(x, basis$tail), 0), 1)
  cd_spline_values(x, basis$knots)  # splineDesign()'s values, compiled (records.R)
}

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
