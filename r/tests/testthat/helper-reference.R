# The penalized objective of a copula density fit, written out in plain R from its definition:
# each record's log-likelihood term (a point's log-density, the log of a weighted sum of
# exp(eta) over a segment's nodes or a rectangle's grid nodes), divided by the total weight,
# plus each region's share times the log of its integral, plus half the quadratic penalty.
# It shares no code with the package's compiled routine, and serves as what R's own optimizer
# minimizes in the validation tests.

ref_parts <- function(pb) {
  ncoef <- nrow(pb[["phig"]])
  ngrid <- dim(pb[["wreg"]])[1]
  mult <- function(cnt, n) if (is.null(cnt)) rep(1, n) else cnt
  nx <- if (is.null(pb[["phix"]])) 0L else ncol(pb[["phix"]])
  na <- if (is.null(pb[["phia"]])) 0L else dim(pb[["phia"]])[3]
  nb <- if (is.null(pb[["phib"]])) 0L else dim(pb[["phib"]])[3]
  nr <- if (is.null(pb[["wr"]])) 0L else dim(pb[["wr"]])[3]
  m <- list(x = mult(pb[["cntx"]], nx), a = mult(pb[["cnta"]], na), b = mult(pb[["cntb"]], nb),
            r = mult(pb[["cntr"]], nr))
  list(ncoef = ncoef, ngrid = ngrid, nx = nx, na = na, nb = nb, nr = nr, m = m,
       W = sum(unlist(m)), nreg = dim(pb[["wreg"]])[3],
       pen = if (is.null(pb[["pen"]])) matrix(0, ncoef, ncoef) else {
         P <- matrix(0, ncoef, ncoef); k <- nrow(pb[["pen"]]); P[1:k, 1:k] <- pb[["pen"]]; P
       })
}

# Every record as a node set: basis vectors (columns) and nonnegative node masses at zero
# coefficients, i.e. the node weights; the record's integral is sum(w * exp(eta)).
ref_records <- function(pb, q = ref_parts(pb)) {
  grid_weights <- function(w1, w2) as.vector(outer(w1, w2))  # first index fastest
  recs <- list()
  for (i in seq_len(q$nx)) recs[[length(recs) + 1]] <- list(kind = "point", phi = pb[["phix"]][, i, drop = FALSE], w = 1, m = q$m$x[i])
  for (k in seq_len(q$na)) recs[[length(recs) + 1]] <- list(kind = "segment", phi = t(pb[["phia"]][, , k]), w = pb[["wa"]][, k], m = q$m$a[k])
  for (k in seq_len(q$nb)) recs[[length(recs) + 1]] <- list(kind = "segment", phi = t(pb[["phib"]][, , k]), w = pb[["wb"]][, k], m = q$m$b[k])
  for (k in seq_len(q$nr)) recs[[length(recs) + 1]] <- list(kind = "rect", phi = pb[["phig"]], w = grid_weights(pb[["wr"]][, 1, k], pb[["wr"]][, 2, k]), m = q$m$r[k])
  regs <- lapply(seq_len(q$nreg), function(r) list(phi = pb[["phig"]], w = grid_weights(pb[["wreg"]][, 1, r], pb[["wreg"]][, 2, r])))
  list(records = recs, regions = regs)
}

ref_share <- function(pb, q = ref_parts(pb)) {
  if (!is.null(pb[["share"]])) return(pb[["share"]])
  regof <- if (is.null(pb[["regof"]])) rep(1L, q$nx + q$na + q$nb + q$nr) else pb[["regof"]]
  m <- unlist(q$m)
  vapply(seq_len(q$nreg), function(r) sum(m[regof == r]) / q$W, 0)
}

ref_objective <- function(coef, pb, q = ref_parts(pb), rr = ref_records(pb, q)) {
  data <- 0
  for (rec in rr$records) {
    eta <- drop(crossprod(rec$phi, coef))
    data <- data - rec$m * if (rec$kind == "point") eta else log(sum(rec$w * exp(eta)))
  }
  share <- ref_share(pb, q)
  regions <- sum(vapply(seq_along(rr$regions), function(r) {
    g <- rr$regions[[r]]
    share[r] * log(sum(g$w * exp(drop(crossprod(g$phi, coef)))))
  }, 0))
  data / q$W + regions + 0.5 * sum(coef * (q$pen %*% coef))
}

# Mean basis vector of a node set under masses w * exp(eta): the derivative of its log-integral.
ref_mean <- function(set, coef) {
  p <- set$w * exp(drop(crossprod(set$phi, coef)))
  drop(set$phi %*% p) / sum(p)
}

ref_gradient <- function(coef, pb, q = ref_parts(pb), rr = ref_records(pb, q)) {
  g <- numeric(q$ncoef)
  for (rec in rr$records) g <- g - rec$m * ref_mean(rec, coef)
  share <- ref_share(pb, q)
  g <- g / q$W
  for (r in seq_along(rr$regions)) g <- g + share[r] * ref_mean(rr$regions[[r]], coef)
  g + drop(q$pen %*% coef)
}

# Hessian by central differences of the analytic gradient (independent of any Hessian formula).
ref_hessian <- function(coef, pb, h = 1e-5) {
  q <- ref_parts(pb); rr <- ref_records(pb, q)
  H <- sapply(seq_along(coef), function(j) {
    e <- replace(numeric(length(coef)), j, h)
    (ref_gradient(coef + e, pb, q, rr) - ref_gradient(coef - e, pb, q, rr)) / (2 * h)
  })
  (H + t(H)) / 2
}

# The trace term from its definition: each record's score (point basis vector or node-set mean)
# centred by its region's mean and by the likelihood gradient, summed as m * v' H^-1 v, then
# divided by W and W - 1.
ref_trace_term <- function(coef, pb) {
  q <- ref_parts(pb); rr <- ref_records(pb, q)
  H <- ref_hessian(coef, pb)
  lgrad <- -(ref_gradient(coef, pb, q, rr) - drop(q$pen %*% coef))
  regof <- if (is.null(pb[["regof"]])) rep(1L, length(rr$records)) else pb[["regof"]]
  rmean <- lapply(rr$regions, ref_mean, coef = coef)
  acc <- 0
  for (i in seq_along(rr$records)) {
    rec <- rr$records[[i]]
    v <- (if (rec$kind == "point") drop(rec$phi) else ref_mean(rec, coef)) - rmean[[regof[i]]] - lgrad
    acc <- acc + rec$m * sum(v * solve(H, v))
  }
  acc / q$W / (q$W - 1)
}

# R's own optimizer on the reference objective: nlminb from zero coefficients with the analytic
# gradient, and a Hessian by central differences of that gradient (with the gradient alone
# nlminb stops early on these poorly scaled problems, reporting singular convergence).
ref_minimum <- function(pb) {
  q <- ref_parts(pb); rr <- ref_records(pb, q)
  opt <- nlminb(numeric(q$ncoef), ref_objective, ref_gradient,
                hessian = function(coef, ...) ref_hessian(coef, pb),
                pb = pb, q = q, rr = rr,
                control = list(eval.max = 1000, iter.max = 500, rel.tol = 1e-15))
  list(coef = opt$par, objective = opt$objective, convergence = opt$convergence,
       message = opt$message)
}

# ---- small test problems ---------------------------------------------------------------------

# A basis without the constant function (so the coefficients are identified): centred
# polynomials in the two coordinates, evaluated at (u, v); one column per point.
test_basis <- function(u, v, degree = 2) {
  a <- u - 0.5; b <- v - 0.5
  rows <- list(a, b)
  if (degree >= 2) rows <- c(rows, list(a^2 - 1 / 12, b^2 - 1 / 12, a * b))
  if (degree >= 3) rows <- c(rows, list(a^2 * b, a * b^2))
  do.call(rbind, rows)
}

# Midpoint grid on [0, 1]: node i at (i - 1/2)/ngrid; nodes of the grid with the first index
# fastest.
test_grid <- function(ngrid) {
  mid <- (seq_len(ngrid) - 0.5) / ngrid
  list(mid = mid, u = rep(mid, ngrid), v = rep(mid, each = ngrid))
}

# Weights of the grid cells for the interval [lo, hi]: the length of each cell inside it.
cell_weights <- function(ngrid, lo, hi) {
  left <- (seq_len(ngrid) - 1) / ngrid
  pmax(0, pmin(left + 1 / ngrid, hi) - pmax(left, lo))
}

gauss_legendre <- function(n, lo = 0, hi = 1) {
  k <- seq_len(n - 1)
  J <- matrix(0, n, n)
  J[cbind(k, k + 1)] <- J[cbind(k + 1, k)] <- k / sqrt(4 * k^2 - 1)
  e <- eigen(J, symmetric = TRUE)
  o <- order(e$values)
  list(x = lo + (hi - lo) * (e$values[o] + 1) / 2, w = (hi - lo) * e$vectors[1, o]^2)
}

# Dependent pairs on the unit square (a Gaussian dependence with correlation rho).
test_pairs <- function(n, rho = 0.6) {
  z1 <- rnorm(n); z2 <- rho * z1 + sqrt(1 - rho^2) * rnorm(n)
  cbind(u = pnorm(z1), v = pnorm(z2))
}

# Point records only, one region over the whole square: a convex objective.
problem_points <- function(n = 150, ngrid = 12, ridge = 1e-3) {
  g <- test_grid(ngrid)
  xy <- test_pairs(n)
  list(phig = test_basis(g$u, g$v), wreg = array(1 / ngrid, c(ngrid, 2, 1)),
       phix = test_basis(xy[, 1], xy[, 2]), pen = diag(ridge, 5))
}

# All four record kinds with multiplicities, and two regions: the whole square and its lower
# left part [0, 0.75]^2, whose records lie inside it.
problem_all_kinds <- function(ngrid = 10, ridge = 0.02) {
  g <- test_grid(ngrid)
  phig <- test_basis(g$u, g$v)
  ncoef <- nrow(phig)
  seg_records <- function(fixed, lower, upper, along_first) {
    n <- length(fixed)
    phi <- array(0, c(ngrid, ncoef, n)); w <- matrix(0, ngrid, n)
    for (k in seq_len(n)) {
      gl <- gauss_legendre(ngrid, lower[k], upper[k])
      phi[, , k] <- t(if (along_first) test_basis(gl$x, fixed[k]) else test_basis(fixed[k], gl$x))
      w[, k] <- gl$w
    }
    list(phi = phi, w = w)
  }
  xy1 <- test_pairs(40); xy2 <- 0.75 * test_pairs(15)
  sa <- seg_records(c(runif(12), 0.75 * runif(4)), c(runif(12, 0.2, 0.8), runif(4, 0, 0.5)),
                    c(rep(1, 12), rep(0.75, 4)), along_first = TRUE)
  sb <- seg_records(runif(10), runif(10, 0.3, 0.9), rep(1, 10), along_first = FALSE)
  lo <- cbind(runif(6, 0.3, 0.8), runif(6, 0.3, 0.8))
  wr <- array(0, c(ngrid, 2, 6))
  for (k in 1:6) { wr[, 1, k] <- cell_weights(ngrid, lo[k, 1], 1); wr[, 2, k] <- cell_weights(ngrid, lo[k, 2], 1) }
  wreg <- array(0, c(ngrid, 2, 2))
  wreg[, , 1] <- 1 / ngrid
  wreg[, 1, 2] <- wreg[, 2, 2] <- cell_weights(ngrid, 0, 0.75)
  list(phig = phig, wreg = wreg,
       phix = test_basis(c(xy1[, 1], xy2[, 1]), c(xy1[, 2], xy2[, 2])),
       phia = sa$phi, wa = sa$w, phib = sb$phi, wb = sb$w, wr = wr,
       cntx = c(sample(1:3, 39, TRUE), 0L, sample(1:3, 15, TRUE)),
       cnta = sample(1:4, 16, TRUE), cntb = sample(1:2, 10, TRUE), cntr = c(1L, 3L, 2L, 1L, 1L, 2L),
       regof = c(rep(1L, 40), rep(2L, 15), rep(1L, 12), rep(2L, 4), rep(1L, 10), rep(1L, 6)),
       pen = diag(ridge, ncoef))
}

fit_problem <- function(pb, ...) {
  args <- c(pb, list(...))
  do.call(copu2newton, args)
}
