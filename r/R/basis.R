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
#
# Penalty on the normal-score scale (off by default; bench/README.md has what the settings gave).
# With scores = 1 (2) the splines' fits of z(u) z(v) and z(u)^2, z(v)^2 (of z(u) z(v) alone) are
# made free of the penalty, the null space growing by what it did not already hold. With
# divided = w > 0 the differences are divided by the splines' spacing on a scale between their
# index (w = 0) and their normal-score position (w = 1), whose null space at w = 1 holds the
# Gaussian copula's log-density in place of its truncated-score likeness. The splines, and so
# every evaluation of the model, stay the same.
#
# Penalty by region (bench/README.md has what the forms gave). With region other than "none" and
# kappa != 1, each difference of the interaction part is weighted by kappa^s, s in [0, 1] saying
# how far the difference lies in the region (cd_region_weights()): the corners of a
# tail-dependent copula can be rough while the middle stays smooth, or the ridge along a diagonal
# rough while the square off it stays smooth. The weights are positive, so the null space stays
# the same for every kappa.
cd_basis <- function(nbasis, constant = "drop", tail = .basis_tail, order = .basis_order,
                     margin = .basis_margin, map = .basis_map, fixed = .basis_fixed,
                     scores = .basis_scores, eps = .basis_eps, divided = .basis_divided,
                     local = .basis_local, region = .basis_region, kappa = .basis_kappa) {
  map <- map && tail < 0.5
  if (region == "band") region <- "diag"  # oriented by cd_band() where the data are at hand
  knots <- c(0, 0, 0, if (map) seq(0, 1, length.out = nbasis - 2L) else cd_knots(nbasis - 2L, tail),
             1, 1, 1)
  keep <- if (constant == "drop") seq_len(nbasis^2 - 1L) else seq_len(nbasis^2)
  D <- if (divided > 0) cd_divided(cd_score_coef(knots, nbasis, eps)$z, order, divided, local)
       else diff(diag(nbasis), differences = order)
  P1 <- crossprod(D)
  # Differences along u act within each column of the coefficient matrix, along v within rows.
  # They split into the main effects' part (the row and column means of the coefficients, a
  # function of u alone plus one of v alone) and the interaction's (the doubly centred
  # coefficients); the main effects carry weight `margin`. With margin = 0 the penalty's null
  # space holds every product density: lambda -> Inf gives independence after normalization, and
  # no lambda has to bend the fit's margins into shape, a job the normalization does anyway.
  J <- matrix(1 / nbasis, nbasis, nbasis)
  H <- diag(nbasis) - J
  main <- cd_kron_sum(J, P1, P1, J, keep)
  # At full weight the split sums back to the plain penalty, which is formed directly so that
  # fits stay the same to the bit.
  pen <- if (region == "rotated") cd_rotated_penalty(nbasis, order, H, keep, kappa) + margin * main
         else if (region != "none" && kappa != 1)
           cd_region_penalty(D, H, keep, region, kappa, margin, main)
         else if (margin == 1) cd_kron_sum(diag(nbasis), P1, P1, diag(nbasis), keep)
         else cd_kron_sum(H, P1, P1, H, keep, margin, main)
  if (scores > 0) {
    G <- cd_score_directions(knots, nbasis, keep, constant, eps, squares = scores == 1)
    pen <- cd_free(pen, G); main <- cd_free(main, G)
  }
  # The ridge on the interaction, kronecker(H, H) over the kept functions: the projector onto
  # the doubly centred coefficients, whose null space is the main effects (cd_shrink()).
  list(nbasis = nbasis, knots = knots, keep = keep, ncoef = length(keep), pen = pen,
       pen_main = main, pen_fixed = if (fixed > 0) fixed * main,
       pen_interaction = cd_kron_sum(H, H, 0 * H, H, keep),
       constant = constant, tail = tail, order = order, margin = margin, map = map,
       scores = scores, eps = eps, divided = divided, local = local, region = region,
       kappa = kappa)
}

# The interaction's penalty with each difference weighted: the differences along u of the
# interaction are D C H (a row r of D, a column j), those along v are H C D^T, so that
#   sum w_u[r, j] (D C H)[r, j]^2 + sum w_v[i, r] (H C D^T)[i, r]^2
# is vec(C)^T ((H x D)^T W_u (H x D) + (D x H)^T W_v (D x H)) vec(C); with all weights one it is
# the plain interaction penalty, kronecker(H, D^T D) + kronecker(D^T D, H). With M, s * M is
# added (M over the kept functions). The same numbers as R's
#   Mu <- kronecker(H, D) * sqrt(c(w)); Mv <- kronecker(D, H) * sqrt(c(t(w)))
#   P <- (crossprod(Mu) + crossprod(Mv))[keep, keep]; (P + t(P)) / 2 + s * M
# formed in compiled code (band_penalty.c): R's Kronecker products and their copies were most
# of the basis's cost at 8 x 8 splines.
cd_region_penalty <- function(D, H, keep, region, kappa, s = NULL, M = NULL) {
  w <- cd_region_weights(ncol(D), nrow(D), region, kappa)
  .Call(C_band_penalty, D, H, w, as.integer(keep), if (!is.null(M)) as.double(s), M)
}

# The interaction's penalty on differences along the diagonal and across it in place of the
# axes': with G = H C H the interaction's coefficients, the differences of order k of G along
# (i + m, j + m) and, weighted kappa, along (i + m, j + k - m), m = 0..k. Positive dependence
# lies along the diagonal, so kappa > 1 smooths across the ridge harder than along it.
cd_rotated_penalty <- function(nbasis, k, H, keep, kappa) {
  w <- (-1)^(k - seq(0, k)) * choose(k, seq(0, k))
  starts <- expand.grid(i = seq_len(nbasis - k), j = seq_len(nbasis - k))
  rows <- function(across) {
    M <- matrix(0, nrow(starts), nbasis^2)
    for (m in 0:k) {
      col <- starts$i + m + nbasis * (starts$j + (if (across) k - m else m) - 1L)
      M[cbind(seq_len(nrow(starts)), col)] <- w[m + 1L]
    }
    M %*% kronecker(H, H)
  }
  P <- crossprod(rows(FALSE)) + kappa * crossprod(rows(TRUE))
  P <- P[keep, keep, drop = FALSE]
  (P + t(P)) / 2
}

# (nbasis - order) x nbasis weights kappa^s of the differences along one axis, row r the
# difference of splines r to r + order on that axis, column j the spline on the other; those
# along the other axis take the transpose, so that the penalty treats u and v alike. With the
# difference's own position x (its splines' centre) and the other axis's y, both on [0, 1], s is
#   "edge":    1 where the difference takes in an outermost spline of its own axis, else 0;
#   "rim":     1 where it takes in an outermost spline of either axis, else 0;
#   "smooth":  max(|2x' - 1|, |2y - 1|)^2, rising smoothly towards the edges, x' the
#              difference's rank on its axis scaled to [0, 1] (so the outermost reach one);
#   "diag":    |x - y|, the distance from the diagonal, along which positive dependence lies;
#   "corners": |x + y - 1|, the distance from the other diagonal (along which negative
#              dependence lies), largest in the corners (0, 0) and (1, 1);
#   "cross":   the distance from the nearer of the two diagonals, for dependence along both;
# the last four scaled so that the largest s is one.
cd_region_weights <- function(nbasis, nrow, region, kappa) {
  order <- nbasis - nrow
  r <- seq_len(nrow)
  x <- (r - 1 + order / 2) / (nbasis - 1)
  y <- (seq_len(nbasis) - 1) / (nbasis - 1)
  own_edge <- r == 1L | r == nrow
  other_edge <- y == 0 | y == 1
  s <- switch(region,
    edge = outer(own_edge, rep(TRUE, nbasis)) + 0,
    rim = outer(own_edge, other_edge, `|`) + 0,
    smooth = outer(abs(2 * (r - 1) / max(nrow - 1, 1) - 1), abs(2 * y - 1), pmax)^2,
    diag = abs(outer(x, y, `-`)),
    corners = abs(outer(x, y, `+`) - 1),
    cross = pmin(abs(outer(x, y, `-`)), abs(outer(x, y, `+`) - 1)),
    stop(sprintf("unknown penalty region '%s'", region), call. = FALSE))
  if (region %in% c("smooth", "diag", "corners", "cross")) s <- s / max(s)
  kappa^s
}

# The splines' least-squares coefficients of z(u) = qnorm(eps + (1 - 2 eps) u) and of z(u)^2
# (on a fine uniform grid of [0, 1]): a spline's coefficient is about the function's value at
# the spline's centre, so z holds each spline's position on the normal-score scale.
cd_score_coef <- function(knots, nbasis, eps) {
  x <- (seq_len(20L * nbasis) - 0.5) / (20L * nbasis)
  B <- splineDesign(knots, x, ord = 4L, outer.ok = TRUE)
  z <- stats::qnorm(eps + (1 - 2 * eps) * x)
  q <- qr(B)
  list(z = qr.coef(q, z), z2 = qr.coef(q, z^2))
}

# Divided differences of order k on abscissae between the splines' index (w = 0) and their
# normal-score positions z (w = 1), rescaled to spacing one on average and times k!, so that at
# w = 0 they are plain differences and lambda keeps its scale: the null space is the
# polynomials of degree below k in the abscissae.
# With `local`, each difference is scaled back by its span's mean spacing to the k-th power: the
# null space stays, but the charge of a difference is that of a plain one on its own stretch,
# rather than heavier where the positions lie close (the middle) and lighter at the ends.
cd_divided <- function(z, k, w = 1, local = FALSE) {
  m <- length(z)
  t <- (1 - w) * seq(0, m - 1) + w * (z - z[1]) * (m - 1) / (z[m] - z[1])
  D <- diag(m)
  for (j in seq_len(k)) {
    r <- nrow(D) - 1L
    D <- (D[-1L, , drop = FALSE] - D[-(r + 1L), , drop = FALSE]) / (t[(j + 1):(j + r)] - t[1:r])
  }
  D <- D * factorial(k)
  if (local) D <- D * ((t[(k + 1):m] - t[1:(m - k)]) / k)^k
  D
}

# Normal scores on the splines. A third-order difference penalty leaves quadratics in the knot
# index free, which on knots crowded by `tail` are close to quadratics in the truncated score
# qnorm(tail + (1 - 2 tail) u), not in the normal score itself; the Gaussian copula's
# log-density, a combination of z(u) z(v), z(u)^2 and z(v)^2, then pays a penalty that grows
# with the dependence. These are the coefficient vectors (columns, of the kept entries) of the
# splines' least-squares fits of z(u) z(v) and, with `squares`, z(u)^2 and z(v)^2, with
# z(u) = qnorm(eps + (1 - 2 eps) u), kept finite at the ends by eps. They stay in the splines'
# span, so every evaluation of the model is unchanged: only the penalty learns of them.
cd_score_directions <- function(knots, nbasis, keep, constant, eps, squares) {
  cf <- cd_score_coef(knots, nbasis, eps)
  one <- rep(1, nbasis)  # the splines sum to one
  G <- cbind(c(outer(cf$z, cf$z)))
  if (squares) G <- cbind(G, c(outer(cf$z2, one)), c(outer(one, cf$z2)))
  # Without the corner function, its coefficient is moved into the constant, which the
  # likelihood of a normalized density cannot see.
  if (constant == "drop") G <- G - rep(G[nbasis^2, ], each = nbasis^2)
  G[keep, , drop = FALSE]
}

# The penalty P with the directions G made free: the penalty of x after the part of it along G
# that P charges most is taken out, min over a of (x - G a)^T P (x - G a), that is
#   P - P G (G^T P G)^+ G^T P.
# Its null space is P's and G's span together; directions of G that P already leaves free
# change nothing.
cd_free <- function(P, G) {
  PG <- P %*% G
  e <- eigen(crossprod(G, PG), symmetric = TRUE)
  pos <- e$values > 1e-10 * max(abs(e$values), 1e-300)
  if (!any(pos)) return(P)
  V <- e$vectors[, pos, drop = FALSE]
  W <- PG %*% V
  out <- P - W %*% (t(W) / e$values[pos])
  (out + t(out)) / 2
}

# kronecker(A, B)[keep, keep] + kronecker(C, D)[keep, keep] (+ s * M) of square matrices of one
# order, by indexing: each entry the same products and sums as R's, without kronecker()'s outer
# arrays and their permutation, only the rows and columns kept formed, in one allocation
# (compiled, penalty.c).
cd_kron_sum <- function(A, B, C, D, keep, s = NULL, M = NULL)
  .Call(C_kron_sum, A, B, C, D, as.integer(keep), if (!is.null(M)) as.double(s), M)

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
# Normal-score directions free of the penalty (cd_score_directions()): 0 none, 1 z(u) z(v) and
# the squares, 2 z(u) z(v) alone; eps keeps the scores finite at the ends. Off: z(u) z(v) alone,
# the best of them, met the rate of fall with n on the Gaussians but lost accuracy at n = 200
# (a censored cell among them) and left a coarse-grid fit of truncated pairs short of
# convergence (bench/README.md).
.basis_scores <- 0
.basis_eps <- 1e-3
# Differences divided by the splines' spacing on a scale between their index (0) and the
# normal-score scale (1) (cd_divided()); 0 for plain differences.
.basis_divided <- 0
.basis_local <- FALSE
# Penalty by region (cd_region_weights()): "none", or a region whose differences are weighted by
# kappa^s. The default "band" weights the interaction's differences by kappa^(distance from the
# diagonal the dependence follows, cd_band()), from 1.5-3 next to it to 1e5 in the far corners:
# the fit may be rough along the ridge and the peaks at its ends, nearly rigid off it. With CV at gamma = 2 it
# won every uncensored cell of the accuracy benchmark (Frank 5 at n = 1000 0.84x the peer where
# the plain penalty gave 1.17x, Gumbel 2 at n = 1000 and 5000 0.91x and 0.88x against 1.13x and
# 1.11x) and kept every censored one; its cost, dependence along both diagonals (an equal
# mixture of the Gaussian copulas with rho = 0.8 and -0.8 at n = 5000, 1.00x against 0.66x), is
# what the cross form takes back where the pairs show it (cd_band(); bench/README.md,
# "Penalties that adapt by region" and "The pairs' shape").
.basis_region <- "band"
.basis_kappa <- 1e5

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
