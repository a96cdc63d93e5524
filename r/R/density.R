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

# ngrid-vector of values at the cell midpoints -> the piecewise-linear factor at x.
cd_factor <- function(values, x, ngrid) {
  pos <- x * ngrid - 0.5
  k <- pmin(pmax(floor(pos), 0), ngrid - 2) + 1
  t <- pmin(pmax(pos - (k - 1), 0), 1)
  (1 - t) * values[k] + t * values[k + 1L]
}

# length(x) x ngrid matrix of the hat functions behind cd_factor() at x.
cd_hats <- function(x, ngrid) {
  pos <- x * ngrid - 0.5
  k <- pmin(pmax(floor(pos), 0), ngrid - 2) + 1
  t <- pmin(pmax(pos - (k - 1), 0), 1)
  H <- matrix(0, length(x), ngrid)
  H[cbind(seq_along(x), k)] <- 1 - t
  H[cbind(seq_along(x), k + 1L)] <- H[cbind(seq_along(x), k + 1L)] + t
  H
}

cd_density_state <- function(coef, basis, ngrid, normalize) {
  C <- cd_coef_matrix(coef, basis)
  half <- c(.gl$x / 2, 0.5 + .gl$x / 2)
  fine_x <- rep((seq_len(ngrid) - 1) / ngrid, each = .cell_nodes) + rep(half, ngrid) / ngrid
  fine_w <- rep(c(.gl$w, .gl$w) / 2, ngrid) / ngrid
  fine_cell <- rep(seq_len(ngrid), each = .cell_nodes)
  Bf <- cd_bs(fine_x, basis)
  eta <- Bf %*% C %*% t(Bf)
  top <- max(eta)
  E <- exp(eta - top) * outer(fine_w, fine_w)
  total <- sum(E)
  E <- E / total
  cells <- function(X) t(rowsum(t(rowsum(X, fine_cell, reorder = FALSE)), fine_cell,
                                reorder = FALSE))
  M <- cells(E)
  raw_dev <- max(abs(ngrid * c(rowSums(M), colSums(M)) - 1))
  ab <- list(a = rep(1, ngrid), b = rep(1, ngrid), sweeps = 0L)
  if (normalize) {
    ab <- cd_ipf(E, cd_hats(fine_x, ngrid), fine_cell, ngrid)
    if (is.null(ab)) {
      cd_warn_margins()
      ab <- list(a = rep(1, ngrid), b = rep(1, ngrid), sweeps = NA_integer_)
      normalize <- FALSE
    }
  }
  a_f <- cd_factor(ab$a, fine_x, ngrid)
  b_f <- cd_factor(ab$b, fine_x, ngrid)
  Mab <- cells(E * outer(a_f, b_f))
  cum <- matrix(0, ngrid + 1L, ngrid + 1L)
  cum[-1L, -1L] <- t(apply(apply(Mab, 2L, cumsum), 1L, cumsum))
  list(basis = basis, ngrid = ngrid, C = C, logK = top + log(total), a = ab$a, b = ab$b,
       a_f = a_f, b_f = b_f, mass = Mab, cum = cum, fine_x = fine_x, fine_w = fine_w,
       fine_cell = fine_cell, Bf = Bf, raw_margin_deviation = raw_dev, ipf_sweeps = ab$sweeps,
       normalize = normalize)
}

# Midpoint values of the factors a, b making every cell-row and cell-column mass 1/ngrid, given
# the node masses E (total 1) and the hat functions H at the nodes. Each half sweep solves one
# tridiagonal, diagonally dominant system (a cell meets only its own and its neighbours' hats).
# NULL when a factor would not stay positive.
cd_ipf <- function(E, H, cell, ngrid) {
  a <- rep(1, ngrid); b <- rep(1, ngrid)
  target <- rep(1 / ngrid, ngrid)
  solve_side <- function(g) {
    A <- rowsum(H * g, cell, reorder = FALSE)
    x <- tryCatch(solve(A, target), error = function(e) NULL)
    if (is.null(x) || any(!is.finite(x)) || any(x <= 0)) NULL else x
  }
  for (s in seq_len(.ipf_maxit)) {
    a <- solve_side(drop(E %*% (H %*% b)))
    if (is.null(a)) return(NULL)
    b <- solve_side(drop(crossprod(E, H %*% a)))
    if (is.null(b)) return(NULL)
    rows <- ngrid * drop(rowsum(drop(H %*% a) * drop(E %*% (H %*% b)), cell, reorder = FALSE))
    if (max(abs(rows - 1)) < .ipf_tol) break
  }
  list(a = a, b = b, sweeps = s)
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
