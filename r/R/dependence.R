# Spearman's rho and Kendall's tau of a density on the unit square, by quadrature on the nodes
# of the density state: .gl_nodes Gauss-Legendre nodes on each half of every grid cell, the
# pieces on which a fitted density is smooth (its margin factors bend at the cell midpoints).
# Both are those of the density's copula, whatever its margins:
#
#   rho = 12 * E[F1(U) F2(V)] - 3,  F1, F2 the margins' distribution functions: the rank
#         correlation, equal to 12 * integral of C - 3 when the margins are uniform;
#   tau = 4 * E[H(U, V)] - 1 = 1 - 4 * integral of h1 * h2,  H the joint distribution function,
#         h1 = dH/du, h2 = dH/dv.
#
# A fit's margins are uniform at every cell boundary, not inside the cells, where 12 * integral
# of C - 3 can move by a few 1e-4; the rank form does not see the margins. The partial integrals
# behind F1, F2, h1 and h2 come from one matrix Q: row k integrates, up to node k, a function's
# values at the nodes (whole half cells below by their weights, the node's own half cell by
# integrating the interpolating polynomial through its nodes). With this Q the two forms of tau
# agree to rounding (a discrete integration by parts); the h-form needs one product less. On a
# fitted density, a smooth function times the factors on each half cell, these rules are
# accurate to rounding; an exact density with an unbounded corner loses what its first cells
# hide.

# Nodes, weights and the cumulative integration matrix for ngrid cells per axis: the nodes and
# weights of cd_density_state(), in the same order.
cd_dependence_nodes <- function(ngrid) {
  q <- .gl_nodes
  nodes <- cd_nodes(ngrid)
  x <- nodes$x; w <- nodes$w
  piece <- rep(seq_len(2L * ngrid), each = q)
  # S[g, h]: integral over [0, x_g] of the Lagrange polynomial of node h, on the unit interval.
  p <- seq_len(q) - 1
  S <- (outer(.gl$x, p + 1, `^`) / rep(p + 1, each = q)) %*% solve(outer(.gl$x, p, `^`))
  Q <- outer(piece, piece, ">") * rep(w, each = length(x))
  for (i in seq_len(2L * ngrid)) Q[piece == i, piece == i] <- S / (2 * ngrid)
  list(x = x, w = w, Q = Q)
}

# rho and tau from the density's values D[k, l] at the node pairs (x[k], x[l]); D is scaled to
# integrate to one on the nodes.
cd_dependence <- function(D, nodes) {
  ww <- outer(nodes$w, nodes$w)
  D <- D / sum(D * ww)
  mu <- D * ww
  F1 <- drop(nodes$Q %*% (rowSums(mu) / nodes$w))
  F2 <- drop(nodes$Q %*% (colSums(mu) / nodes$w))
  rho <- 12 * sum(outer(F1, F2) * mu) - 3
  h1 <- D %*% t(nodes$Q)
  h2 <- nodes$Q %*% D
  tau <- 1 - 4 * sum(h1 * h2 * ww)
  c(rho = rho, tau = tau)
}

# The fitted density at the nodes of its own state: a(x) b(y) exp(eta - logK).
cd_state_dependence <- function(d) {
  nodes <- cd_dependence_nodes(d$ngrid)
  eta <- d$Bf %*% d$C %*% t(d$Bf)
  D <- exp(eta - d$logK) * outer(d$a_f, d$b_f)
  cd_dependence(D, nodes)
}

cd_fit_dependence <- function(fit) {
  cd_local_threads()
  cd_state_dependence(cd_need_fit(fit))
}

spearman_rho <- function(fit, ...) UseMethod("spearman_rho")
kendall_tau <- function(fit, ...) UseMethod("kendall_tau")

spearman_rho.copdens <- function(fit, ...) {
  cd_warn_extrapolation(fit, "spearman_rho")
  cd_fit_dependence(fit)[["rho"]]
}
kendall_tau.copdens <- function(fit, ...) {
  cd_warn_extrapolation(fit, "kendall_tau")
  cd_fit_dependence(fit)[["tau"]]
}

spearman_rho.default <- function(fit, ...)
  fail("`fit` must be a fit returned by copdens() or copdens_pairs(); given an object of class %s",
          paste(class(fit), collapse = "/"))
kendall_tau.default <- spearman_rho.default

# The d x d matrices of a copdens_pairs result.
spearman_rho.copdens_pairs <- function(fit, ...) fit$rho
kendall_tau.copdens_pairs <- function(fit, ...) fit$tau
