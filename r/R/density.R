# The fitted density as a function on the unit square. With eta(u, v) = B(u)^T C B(v) and the
# grid's cells as the pieces, the estimate is
#   f(u, v) = a_i b_j exp(eta(u, v)) / K   for (u, v) in cell (i, j),
# where K is the integral of exp(eta) over the square and a, b are the margin factors of
# iterative proportional fitting (all 1 for the raw fit). Integrals over cells and parts of
# cells use Gauss-Legendre rules with .gl_nodes nodes per cell and axis, accurate far beyond
# the grid's midpoint rule: they make the density integrate to 1 and, after proportional
# fitting, the margins uniform at the cell boundaries, both to about 1e-10.

.gl <- local({
  x <- c(-0.861136311594052575, -0.339981043584856265, 0.339981043584856265,
         0.861136311594052575)
  w <- c(0.347854845137453857, 0.652145154862546143, 0.652145154862546143,
         0.347854845137453857)
  list(x = (x + 1) / 2, w = w / 2)
})
.gl_nodes <- 4L

# Proportional fitting stops when every cell-row and cell-column mass is 1/ngrid to this
# relative accuracy, or after .ipf_maxit sweeps.
.ipf_tol <- 1e-12
.ipf_maxit <- 1000L

cd_density_state <- function(coef, basis, ngrid, normalize) {
  C <- cd_coef_matrix(coef, basis)
  q <- .gl_nodes
  fine_x <- rep((seq_len(ngrid) - 1) / ngrid, each = q) + rep(.gl$x, ngrid) / ngrid
  fine_w <- rep(.gl$w, ngrid) / ngrid
  fine_cell <- rep(seq_len(ngrid), each = q)
  Bf <- cd_bs(fine_x, basis)
  eta <- Bf %*% C %*% t(Bf)
  top <- max(eta)
  E <- exp(eta - top) * outer(fine_w, fine_w)
  M <- rowsum(t(rowsum(E, fine_cell, reorder = FALSE)), fine_cell, reorder = FALSE)
  M <- t(M)
  total <- sum(M)
  M <- M / total
  raw_dev <- max(abs(ngrid * c(rowSums(M), colSums(M)) - 1))
  ab <- if (normalize) cd_ipf(M) else list(a = rep(1, ngrid), b = rep(1, ngrid), sweeps = 0L)
  Mab <- ab$a * M * rep(ab$b, each = ngrid)
  cum <- matrix(0, ngrid + 1L, ngrid + 1L)
  cum[-1L, -1L] <- t(apply(apply(Mab, 2L, cumsum), 1L, cumsum))
  list(basis = basis, ngrid = ngrid, C = C, logK = top + log(total), a = ab$a, b = ab$b,
       mass = Mab, cum = cum, fine_x = fine_x, fine_w = fine_w, fine_cell = fine_cell,
       Bf = Bf, raw_margin_deviation = raw_dev, ipf_sweeps = ab$sweeps, normalize = normalize)
}

# Row and column factors making the cell masses M (total 1) sum to 1/ngrid along every row and
# every column.
cd_ipf <- function(M) {
  n <- nrow(M)
  a <- rep(1, n); b <- rep(1, n)
  for (s in seq_len(.ipf_maxit)) {
    a <- (1 / n) / drop(M %*% b)
    b <- (1 / n) / drop(crossprod(M, a))
    rows <- n * a * drop(M %*% b)
    if (max(abs(rows - 1)) < .ipf_tol) break
  }
  list(a = a, b = b, sweeps = s)
}

# The state with the axes exchanged, so that one code path serves both conditionings.
cd_swap <- function(d) {
  d$C <- t(d$C)
  ab <- d$a; d$a <- d$b; d$b <- ab
  d$mass <- t(d$mass)
  d$cum <- t(d$cum)
  d
}

cd_cell <- function(x, ngrid) pmin(floor(x * ngrid), ngrid - 1) + 1

# Log-density at the pairs (x, y).
cd_logd <- function(d, x, y) {
  eta <- rowSums((cd_bs(x, d$basis) %*% d$C) * cd_bs(y, d$basis))
  eta - d$logK + log(d$a[cd_cell(x, d$ngrid)]) + log(d$b[cd_cell(y, d$ngrid)])
}

# Gauss-Legendre nodes on [lo, x] inside the cell of each x: node g of query k in row
# (k - 1) * q + g.
cd_partial_nodes <- function(x, ngrid) {
  q <- .gl_nodes
  lo <- (cd_cell(x, ngrid) - 1) / ngrid
  len <- x - lo
  list(x = rep(lo, each = q) + rep(len, each = q) * rep(.gl$x, length(x)),
       w = rep(len, each = q) * rep(.gl$w, length(x)))
}

# n x ngrid: for each query row of Bx (basis rows of the first coordinate), the integral of
# exp(eta - logK - shift) over each cell of the second axis at that first coordinate. A shift
# per row keeps a conditional quantity finite where the density is far below 1.
cd_cell_lines <- function(d, Bx, shift = 0) {
  E <- exp(Bx %*% d$C %*% t(d$Bf) - d$logK - shift) * rep(d$fine_w, each = nrow(Bx))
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
  q <- .gl_nodes
  Bx <- cd_bs(x, d$basis)
  shift <- cd_line_shift(d, Bx)
  lines <- cd_cell_lines(d, Bx, shift) * rep(d$b, each = n)
  jy <- cd_cell(y, d$ngrid)
  below <- rowSums(lines * (col(lines) < jy))
  p <- cd_partial_nodes(y, d$ngrid)
  X <- (Bx %*% d$C)[rep(seq_len(n), each = q), , drop = FALSE]
  part <- exp(rowSums(X * cd_bs(p$x, d$basis)) - d$logK - rep(shift, each = q)) * p$w
  part <- colSums(matrix(part, q)) * d$b[jy]
  list(value = below + part, total = rowSums(lines), a = d$a[cd_cell(x, d$ngrid)],
       shift = shift)
}

# Distribution function at (x, y): whole cells from the cumulative masses, then the partial
# strip along each axis and the partial corner cell.
cd_cdf <- function(d, x, y) {
  n <- length(x)
  q <- .gl_nodes
  ng <- d$ngrid
  ix <- cd_cell(x, ng); jy <- cd_cell(y, ng)
  whole <- d$cum[cbind(ix, jy)]
  strip <- function(d, x, y, ix, jy) {
    p <- cd_partial_nodes(x, ng)
    L <- cd_cell_lines(d, cd_bs(p$x, d$basis)) * p$w
    L <- colSums(array(L, c(q, n, ng)))
    dim(L) <- c(n, ng)
    L <- L * rep(d$b, each = n)
    rowSums(L * (col(L) < jy)) * d$a[ix]
  }
  sx <- strip(d, x, y, ix, jy)
  sy <- strip(cd_swap(d), y, x, jy, ix)
  px <- cd_partial_nodes(x, ng); py <- cd_partial_nodes(y, ng)
  X <- cd_bs(px$x, d$basis) %*% d$C
  By <- cd_bs(py$x, d$basis)
  corner <- numeric(n)
  for (g in seq_len(q)) {
    rows <- rep((seq_len(n) - 1L) * q + g, each = q)
    e <- exp(rowSums(X * By[rows, , drop = FALSE]) - d$logK) * px$w * py$w[rows]
    corner <- corner + colSums(matrix(e, q))
  }
  corner <- corner * d$a[ix] * d$b[jy]
  pmin(pmax(whole + sx + sy + corner, 0), 1)
}
