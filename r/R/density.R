# The fitted density as a function on the unit square. With eta(u, v) = B(u)^T C B(v), the
# estimate is
#   f(u, v) = a(u) b(v) exp(eta(u, v)) / K,
# where K is the integral of exp(eta) over the square and a, b are margin factors found by
# iterative proportional fitting (both 1 for the raw fit). Each factor is continuous and
# piecewise linear between the grid's cell midpoints (constant beyond the first and last), so
# the density has no steps; its values at the midpoints are chosen so that every cell-row and
# every cell-column of the square carries mass 1/ngrid exactly. Integrals over cells and parts
# of cells use Gauss-Legendre rules with .gl_nodes nodes on each half cell, the halves meeting
# at the factors' kinks: they make the density integrate to 1 and, after proportional fitting,
# the margins uniform at the cell boundaries, both to about 1e-10.

.gl <- local({
  x <- c(-0.861136311594052575, -0.339981043584856265, 0.339981043584856265,
         0.861136311594052575)
  w <- c(0.347854845137453857, 0.652145154862546143, 0.652145154862546143,
         0.347854845137453857)
  list(x = (x + 1) / 2, w = w / 2)
})
.gl_nodes <- 4L
# Nodes of a rule over (part of) one cell: .gl_nodes on each half.
.cell_nodes <- 2L * .gl_nodes

# Proportional fitting stops when every cell-row and cell-column mass is 1/ngrid to this
# relative accuracy, or after .ipf_maxit sweeps.
.ipf_tol <- 1e-12
.ipf_maxit <- 200L

# Where x sits among the hat functions of the cell midpoints: the left hat k (1..ngrid - 1)
# and the weight t of hat k + 1, so that a factor is (1 - t) values[k] + t values[k + 1].
cd_hat_pos <- function(x, ngrid) {
  pos <- x * ngrid - 0.5
  k <- pmin(pmax(floor(pos), 0), ngrid - 2) + 1
  list(k = k, t = pmin(pmax(pos - (k - 1), 0), 1))
}

# ngrid-vector of values at the cell midpoints -> the piecewise-linear factor at x.
cd_factor <- function(values, x, ngrid) {
  h <- cd_hat_pos(x, ngrid)
  (1 - h$t) * values[h$k] + h$t * values[h$k + 1L]
}

# The quadrature nodes of a density state, along either axis: .gl_nodes Gauss-Legendre nodes on
# each half of every cell (the pieces on which a fitted density is smooth), their weights and
# their cells.
cd_nodes <- function(ngrid) {
  half <- c(.gl$x / 2, 0.5 + .gl$x / 2)
  list(x = rep((seq_len(ngrid) - 1) / ngrid, each = .cell_nodes) + rep(half, ngrid) / ngrid,
       w = rep(c(.gl$w, .gl$w) / 2, ngrid) / ngrid,
       cell = rep(seq_len(ngrid), each = .cell_nodes))
}

# Cell-by-cell sums of a matrix over the node pairs.
cd_cell_sums <- function(X, cell)
  t(rowsum(t(rowsum(X, cell, reorder = FALSE)), cell, reorder = FALSE))

# The fitted density's state: the margin factors, and the cell masses with their cumulative sums.
# The node masses of exp(eta) (one per pair of the nodes of the two axes) are summed in compiled
# code straight into what proportional fitting and the cell masses need of them, so no array of
# node pairs is formed.
cd_density_state <- function(coef, basis, ngrid, normalize) {
  C <- cd_coef_matrix(coef, basis)
  nodes <- cd_nodes(ngrid)
  Bf <- cd_bs(nodes$x, basis)
  s <- .Call(C_density_state, C, Bf, nodes$w, nodes$x, as.integer(ngrid), isTRUE(normalize),
             .ipf_tol, .ipf_maxit)
  ab <- cd_margin_factors(s, normalize)
  # The compiled state's factors at the nodes are those of s$a and s$b, which ab keeps.
  list(basis = basis, ngrid = ngrid, C = C, logK = s$logK, a = ab$a, b = ab$b,
       a_f = s$a_f, b_f = s$b_f, mass = s$mass, cum = s$cum, fine_x = nodes$x, fine_w = nodes$w,
       fine_cell = nodes$cell, Bf = Bf, raw_margin_deviation = s$raw_deviation,
       ipf_sweeps = ab$sweeps, normalize = ab$normalize)
}

# The margin factors at the cell midpoints from the compiled state's sums: ones for the raw fit,
# else those of proportional fitting; where that failed (no sweeps), ones with a warning
# (normalize is then FALSE).
cd_margin_factors <- function(s, normalize) {
  if (!normalize) return(list(a = s$a, b = s$b, sweeps = 0L, normalize = FALSE))
  if (s$sweeps == 0L) {
    cd_warn_margins()
    return(list(a = s$a, b = s$b, sweeps = NA_integer_, normalize = FALSE))
  }
  list(a = s$a, b = s$b, sweeps = s$sweeps, normalize = TRUE)
}

# Midpoint values of the factors a, b making every cell-row and cell-column mass 1/ngrid, given
# node masses E (total 1) at the nodes x on both axes: the same proportional fitting as the
# density state's, from the matrix of node masses. NULL when a factor would not stay positive.
cd_ipf <- function(E, x, cell, ngrid)
  .Call(C_ipf_masses, E, as.double(x), as.integer(ngrid), .ipf_tol, .ipf_maxit)

# The state with the axes exchanged, so that one code path serves both conditionings.
cd_swap <- function(d) {
  d$C <- t(d$C)
  ab <- d$a; d$a <- d$b; d$b <- ab
  ab <- d$a_f; d$a_f <- d$b_f; d$b_f <- ab
  d$mass <- t(d$mass)
  d$cum <- t(d$cum)
  d
}
