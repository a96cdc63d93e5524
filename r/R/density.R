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

# The fitted density's state: the node masses of exp(eta), the margin factors, and the cell
# masses with their cumulative sums.
cd_density_state <- function(coef, basis, ngrid, normalize) {
  C <- cd_coef_matrix(coef, basis)
  nodes <- cd_nodes(ngrid)
  Bf <- cd_bs(nodes$x, basis)
  eta <- Bf %*% C %*% t(Bf)
  top <- max(eta)
  E <- exp(eta - top) * outer(nodes$w, nodes$w)
  total <- sum(E)
  E <- E / total
  M <- cd_cell_sums(E, nodes$cell)
  raw_dev <- max(abs(ngrid * c(rowSums(M), colSums(M)) - 1))
  ab <- cd_margin_factors(E, nodes, ngrid, normalize)
  a_f <- cd_factor(ab$a, nodes$x, ngrid)
  b_f <- cd_factor(ab$b, nodes$x, ngrid)
  Mab <- cd_cell_sums(E * outer(a_f, b_f), nodes$cell)
  cum <- matrix(0, ngrid + 1L, ngrid + 1L)
  cum[-1L, -1L] <- t(apply(apply(Mab, 2L, cumsum), 1L, cumsum))
  list(basis = basis, ngrid = ngrid, C = C, logK = top + log(total), a = ab$a, b = ab$b,
       a_f = a_f, b_f = b_f, mass = Mab, cum = cum, fine_x = nodes$x, fine_w = nodes$w,
       fine_cell = nodes$cell, Bf = Bf, raw_margin_deviation = raw_dev,
       ipf_sweeps = ab$sweeps, normalize = ab$normalize)
}

# The margin factors at the cell midpoints: ones for the raw fit, else by proportional fitting;
# where that fails, ones with a warning (normalize is then FALSE).
cd_margin_factors <- function(E, nodes, ngrid, normalize) {
  ones <- rep(1, ngrid)
  if (!normalize) return(list(a = ones, b = ones, sweeps = 0L, normalize = FALSE))
  ab <- cd_ipf(E, nodes$x, nodes$cell, ngrid)
  if (is.null(ab)) {
    warning("copdens: proportional fitting of the margins failed; the raw fit is kept",
            call. = FALSE)
    return(list(a = ones, b = ones, sweeps = NA_integer_, normalize = FALSE))
  }
  c(ab, normalize = TRUE)
}

# Midpoint values of the factors a, b making every cell-row and cell-column mass 1/ngrid, given
# the node masses E (total 1) at the nodes x of the cells `cell`. Each half sweep solves one
# tridiagonal, diagonally dominant system (a cell meets only its own and its neighbours' hats),
# in compiled code. NULL when a factor would not stay positive.
cd_ipf <- function(E, x, cell, ngrid) {
  h <- cd_hat_pos(x, ngrid)
  .Call(C_ipf, E, as.integer(h$k), as.double(h$t), as.integer(cell), as.integer(ngrid),
        .ipf_tol, .ipf_maxit)
}

# The state with the axes exchanged, so that one code path serves both conditionings.
cd_swap <- function(d) {
  d$C <- t(d$C)
  ab <- d$a; d$a <- d$b; d$b <- ab
  ab <- d$a_f; d$a_f <- d$b_f; d$b_f <- ab
  d$mass <- t(d$mass)
  d$cum <- t(d$cum)
  d
}

cd_cell <- function(x, ngrid) pmin(floor(x * ngrid), ngrid - 1) + 1

# Log-density at the pairs (x, y).
cd_logd <- function(d, x, y) {
  eta <- rowSums((cd_bs(x, d$basis) %*% d$C) * cd_bs(y, d$basis))
  eta - d$logK + log(cd_factor(d$a, x, d$ngrid)) + log(cd_factor(d$b, y, d$ngrid))
}

# Gauss-Legendre nodes on [lo, x] inside the cell of each x, split at the cell's midpoint:
# .gl_nodes on [lo, min(x, mid)], then .gl_nodes on [mid, max(x, mid)] (zero weights when x is
# below the midpoint). Node g of query k is in row (k - 1) * .cell_nodes + g.
cd_partial_nodes <- function(x, ngrid) {
  q <- .gl_nodes
  n <- length(x)
  lo <- (cd_cell(x, ngrid) - 1) / ngrid
  mid <- lo + 0.5 / ngrid
  l1 <- pmin(x, mid) - lo
  l2 <- pmax(x - mid, 0)
  gx <- rep(.gl$x, n); gw <- rep(.gl$w, n)
  x1 <- rep(lo, each = q) + rep(l1, each = q) * gx
  x2 <- rep(mid, each = q) + rep(l2, each = q) * gx
  w1 <- rep(l1, each = q) * gw
  w2 <- rep(l2, each = q) * gw
  idx <- as.vector(rbind(matrix(seq_len(n * q), q), matrix(n * q + seq_len(n * q), q)))
  list(x = c(x1, x2)[idx], w = c(w1, w2)[idx])
}

# n x ngrid: for each query row of Bx (basis rows of the first coordinate), the integral of
# b(v) exp(eta - logK - shift) over each cell of the second axis at that first coordinate. A shift
# per row keeps a conditional quantity finite where the density is far below 1.
cd_cell_lines <- function(d, Bx, shift = 0) {
  E <- exp(Bx %*% d$C %*% t(d$Bf) - d$logK - shift) *
    rep(d$fine_w * d$b_f, each = nrow(Bx))
  t(rowsum(t(E), d$fine_cell, reorder = FALSE))
}

# Per row of Bx, the largest of eta - logK over the fine nodes of the second axis.
cd_line_shift <- function(d, Bx) {
  eta <- Bx %*% d$C %*% t(d$Bf) - d$logK
  eta[cbind(seq_len(nrow(eta)), max.col(eta, ties.method = "first"))]
}

# Integral of f(x, t) over t in [0, y] per query (value), and over [0, 1] (total), both
# without the factor a_i of the query's cell and divided by exp(shift).
cd_line <- function(d, x, y) {
  n <- length(x)
  q <- .cell_nodes
  Bx <- cd_bs(x, d$basis)
  shift <- cd_line_shift(d, Bx)
  lines <- cd_cell_lines(d, Bx, shift)
  jy <- cd_cell(y, d$ngrid)
  below <- rowSums(lines * (col(lines) < jy))
  p <- cd_partial_nodes(y, d$ngrid)
  X <- (Bx %*% d$C)[rep(seq_len(n), each = q), , drop = FALSE]
  part <- exp(rowSums(X * cd_bs(p$x, d$basis)) - d$logK - rep(shift, each = q)) * p$w *
    cd_factor(d$b, p$x, d$ngrid)
  part <- colSums(matrix(part, q))
  list(value = below + part, total = rowSums(lines), a = cd_factor(d$a, x, d$ngrid),
       shift = shift)
}

# Distribution function at (x, y): whole cells from the cumulative masses, then the partial
# strip along each axis and the partial corner cell.
cd_cdf <- function(d, x, y) {
  n <- length(x)
  q <- .cell_nodes
  ng <- d$ngrid
  ix <- cd_cell(x, ng); jy <- cd_cell(y, ng)
  whole <- d$cum[cbind(ix, jy)]
  strip <- function(d, x, jy) {
    p <- cd_partial_nodes(x, ng)
    L <- cd_cell_lines(d, cd_bs(p$x, d$basis)) * (p$w * cd_factor(d$a, p$x, ng))
    L <- colSums(array(L, c(q, n, ng)))
    dim(L) <- c(n, ng)
    rowSums(L * (col(L) < jy))
  }
  sx <- strip(d, x, jy)
  sy <- strip(cd_swap(d), y, ix)
  px <- cd_partial_nodes(x, ng); py <- cd_partial_nodes(y, ng)
  X <- cd_bs(px$x, d$basis) %*% d$C
  By <- cd_bs(py$x, d$basis)
  wx <- px$w * cd_factor(d$a, px$x, ng)
  wy <- py$w * cd_factor(d$b, py$x, ng)
  corner <- numeric(n)
  for (g in seq_len(q)) {
    rows <- rep((seq_len(n) - 1L) * q + g, each = q)
    e <- exp(rowSums(X * By[rows, , drop = FALSE]) - d$logK) * wx * wy[rows]
    corner <- corner + colSums(matrix(e, q))
  }
  pmin(pmax(whole + sx + sy + corner, 0), 1)
}
