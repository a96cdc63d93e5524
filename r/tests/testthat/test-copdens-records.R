# Records built from the records table, checked against a straightforward per-record
# construction and against direct integrals of a known density over each record; the grouping
# of truncation bounds into regions against one region per pair; and the fitted records against
# the final density: each record's term of the routine's data term is its likelihood under the
# fit.

# Per record, the obvious way: the length of each cell of the grid inside [lo, hi].
oracle_overlap <- function(lo, ngrid, hi = 1) {
  vapply(seq_len(ngrid), function(i) max(0, min(i / ngrid, hi) - max((i - 1) / ngrid, lo)), 0)
}

# A table with every kind: exact values, right censoring [c, 1], left censoring [0, c] and
# intervals strictly inside, on either axis.
mixed_records <- function(n, seed) {
  set.seed(seed)
  x <- truth_pairs("gauss", n)
  ends <- function(x) {
    k <- sample(4, n, TRUE, prob = c(0.4, 0.2, 0.2, 0.2))
    lo <- ifelse(k == 1, x, ifelse(k == 2, x * runif(n), ifelse(k == 3, 0, x * runif(n))))
    hi <- ifelse(k == 1, x, ifelse(k == 2, 1, ifelse(k == 3, x + (1 - x) * runif(n),
                                                     x + (1 - x) * runif(n) / 3)))
    cbind(lo, hi)
  }
  a <- ends(x[, 1]); b <- ends(x[, 2])
  copu2newton:::cd_record_table(a[, 1], a[, 2], b[, 1], b[, 2], 1)
}

test_that("segment and rectangle records use the grid's midpoints and their cell overlaps with [lo, hi]", {
  rec <- mixed_records(80, seed = 3)
  basis <- copu2newton:::cd_basis(6L)
  ngrid <- 12L
  pb <- copu2newton:::cd_records(rec, basis, ngrid)
  mid <- (seq_len(ngrid) - 0.5) / ngrid
  tensor <- function(x, y) {
    B1 <- splines::splineDesign(basis$knots, x, ord = 4, outer.ok = TRUE)
    B2 <- splines::splineDesign(basis$knots, y, ord = 4, outer.ok = TRUE)
    t(sapply(seq_along(x), function(k) as.vector(outer(B1[k, ], B2[k, ]))[-36]))
  }
  a <- which(rec$kind == "segment_a"); b <- which(rec$kind == "segment_b")
  r <- which(rec$kind == "rectangle"); p <- which(rec$kind == "point")
  expect_gt(length(a) * length(b) * length(r) * length(p), 0)
  for (k in seq_along(a)) {
    expect_equal(pb$phia[, , k], tensor(mid, rep(rec$v_lo[a[k]], ngrid)), tolerance = 1e-14)
    expect_equal(pb$wa[, k], oracle_overlap(rec$u_lo[a[k]], ngrid, rec$u_hi[a[k]]), tolerance = 1e-14)
  }
  for (k in seq_along(b)) {
    expect_equal(pb$phib[, , k], tensor(rep(rec$u_lo[b[k]], ngrid), mid), tolerance = 1e-14)
    expect_equal(pb$wb[, k], oracle_overlap(rec$v_lo[b[k]], ngrid, rec$v_hi[b[k]]), tolerance = 1e-14)
  }
  for (k in seq_along(r)) {
    expect_equal(pb$wr[, 1, k], oracle_overlap(rec$u_lo[r[k]], ngrid, rec$u_hi[r[k]]), tolerance = 1e-14)
    expect_equal(pb$wr[, 2, k], oracle_overlap(rec$v_lo[r[k]], ngrid, rec$v_hi[r[k]]), tolerance = 1e-14)
  }
  expect_equal(pb$phix, t(tensor(rec$u_lo[p], rec$v_lo[p])), tolerance = 1e-14)
  expect_null(pb$regof)
})

test_that("each kind of record integrates a known density over the record, and a region over its square", {
  # The Gaussian copula (rho = 0.5) on the grid's nodes with the records' node weights, against
  # nested adaptive quadrature over the record. The grid's midpoint rule integrates a partial
  # cell by the cell's midpoint, so they agree to the rule's accuracy on 40 cells: measured
  # 1.9e-3 relative for the rectangle reaching the top corner (where this density is unbounded),
  # at most 7.4e-4 for the other records and regions; the bound is 3e-3.
  dens <- function(x, y) d_gauss(x, y, 0.5)
  ngrid <- 40L
  mid <- (seq_len(ngrid) - 0.5) / ngrid
  basis <- copu2newton:::cd_basis(6L)
  rec <- copu2newton:::cd_record_table(
    u_lo = c(0.20, 0.30, 0.15, 0.05, 0.10), u_hi = c(0.65, 0.30, 0.80, 1, 0.30),
    v_lo = c(0.40, 0.10, 0.35, 0.55, 0), v_hi = c(0.40, 0.55, 0.90, 1, 0.45),
    trunc_u = c(0, 0.12, 0, 0.05, 0.02), trunc_v = c(0, 0.08, 0.3, 0.5, 0))
  rec <- copu2newton:::cd_assign_regions(rec, ngrid)
  pb <- copu2newton:::cd_records(rec, basis, ngrid)
  line <- function(lo, hi, f) integrate(f, lo, hi, rel.tol = 1e-10)$value
  box <- function(ul, uh, vl, vh) {
    ru <- cell_rule(200L, 6L, ul, uh); rv <- cell_rule(200L, 6L, vl, vh)
    sum(outer(ru$w, rv$w) * outer(ru$x, rv$x, dens))
  }
  grid <- outer(mid, mid, dens)
  rel <- function(a, b) abs(a / b - 1)
  # Segment along u at v = 0.4 over [0.2, 0.65].
  expect_lt(rel(sum(pb$wa[, 1] * dens(mid, 0.4)), line(0.2, 0.65, function(x) dens(x, 0.4))), 3e-3)
  # Segment along v at u = 0.3 over [0.1, 0.55].
  expect_lt(rel(sum(pb$wb[, 1] * dens(0.3, mid)), line(0.1, 0.55, function(y) dens(0.3, y))), 3e-3)
  # Rectangles, one reaching the top corner, one left-censored on v.
  for (k in 1:3) {
    i <- which(rec$kind == "rectangle")[k]
    got <- sum(outer(pb$wr[, 1, k], pb$wr[, 2, k]) * grid)
    expect_lt(rel(got, box(rec$u_lo[i], rec$u_hi[i], rec$v_lo[i], rec$v_hi[i])), 3e-3,
              label = paste("rectangle", k))
  }
  # Regions: one per bound pair here (different cells), each over [a_u, 1] x [a_v, 1].
  expect_identical(dim(pb$wreg), c(ngrid, 2L, 5L))
  for (r in 1:5) {
    b <- unique(cbind(rec$trunc_u, rec$trunc_v)[rec$region == sort(unique(rec$region))[r], , drop = FALSE])
    got <- sum(outer(pb$wreg[, 1, r], pb$wreg[, 2, r]) * grid)
    expect_lt(rel(got, box(b[1], 1, b[2], 1)), 3e-3, label = paste("region", r))
  }
  # The records' regions in the routine's order: points, segments along u, along v, rectangles.
  ord <- c(which(rec$kind == "point"), which(rec$kind == "segment_a"),
           which(rec$kind == "segment_b"), which(rec$kind == "rectangle"))
  expect_identical(pb$regof, match(rec$region, sort(unique(rec$region)))[ord])
})

test_that("truncation bounds group by grid cell into a bounded number of regions, at a measured cost", {
  set.seed(5)
  n <- 400
  x <- NULL
  while (is.null(x) || nrow(x) < n) {
    y <- r_gauss(4 * n, 0.5)
    a <- cbind(runif(4 * n, 0, 0.5), runif(4 * n, 0, 0.5))
    k <- y[, 1] > a[, 1] & y[, 2] > a[, 2]
    x <- rbind(x, cbind(y[k, ], a[k, ]))
  }
  x <- x[1:n, ]
  rec <- copu2newton:::cd_record_table(x[, 1], x[, 1], x[, 2], x[, 2], 1, x[, 3], x[, 4])
  basis <- copu2newton:::cd_basis(8L)
  for (ngrid in c(40L, 10L)) {
    grouped <- copu2newton:::cd_assign_regions(rec, ngrid)
    cell <- function(a) floor(a * ngrid)
    same <- outer(seq_len(n), seq_len(n), function(i, j)
      cell(x[i, 3]) == cell(x[j, 3]) & cell(x[i, 4]) == cell(x[j, 4]))
    expect_identical(same, outer(grouped$region, grouped$region, `==`))
    expect_lte(length(unique(grouped$region)), (ngrid + 1)^2)
    # Against one region per pair at the same lambda (and the model's fixed main-effects
    # weight): the normalized log-density on a 39 x 39 lattice moved by at most 0.0051 with 40
    # cells and 0.069 with 10 (measured), both at the lattice's corner (0.025, 0.025), where the
    # truncation leaves no pairs and the fit extrapolates; inside [0.125, 0.875]^2 by 0.0007
    # and 0.021. Bounds 0.015 and 0.16, 2.9 and 2.3 times the measured values.
    exact <- grouped
    exact$region <- seq_len(n)
    fit <- function(r) {
      p <- copu2newton:::cd_records(r, basis, ngrid)
      p$pen <- 0.01 * basis$pen + basis$pen_fixed
      do.call(copu2newton, p)
    }
    fg <- fit(grouped); fe <- fit(exact)
    expect_identical(c(fg$status, fe$status), c(0L, 0L))
    B <- copu2newton:::cd_bs((1:39) / 40, basis)
    logd <- function(f) {
      e <- B %*% copu2newton:::cd_coef_matrix(f$coef, basis) %*% t(B)
      e - log(mean(exp(e)))
    }
    expect_lt(max(abs(logd(fg) - logd(fe))), if (ngrid == 40L) 0.015 else 0.16,
              label = paste("ngrid", ngrid))
  }
})

test_that("a value censored at 1 is the limit of segments starting in the last cell", {
  d <- small_censored(200, seed = 5)
  st <- cbind(d$su, d$sv)
  u1 <- d$u; u1[which(!d$su)[1:3]] <- 1; u1[which(!d$su)[4]] <- 1 - 1e-12
  u2 <- d$u; u2[which(!d$su)[1:4]] <- 1 - 0.3 / 40   # inside the last of the 40 cells
  f1 <- copdens(u1, d$v, status = st, lambda = 0.05)
  f2 <- copdens(u2, d$v, status = st, lambda = 0.05)
  expect_identical(f1$status, 0L)
  expect_true(is.finite(f1$cv))
  expect_equal(f1$coef, f2$coef, tolerance = 1e-8)
  # Both coordinates censored at 1: a rectangle on the top corner cell, still a finite fit.
  v1 <- d$v; v1[which(!d$su)[1]] <- 1; st1 <- st; st1[which(!d$su)[1], 2] <- FALSE
  f3 <- copdens(u1, v1, status = st1, lambda = 0.05)
  expect_identical(f3$status, 0L)
  expect_true(all(is.finite(dcopdens(f3$grid$mid[c(1, 40)] %o% c(1, 1), f3))))
  # Left-censored at 0 mirrors it: the first cell.
  w <- copu2newton:::cd_cell_weights(c(0, 0), 10L, hi = c(0, 1e-12))
  expect_equal(w[, 1], c(0.1, rep(0, 9)))
  expect_equal(w[, 2], w[, 1])
})

test_that("each record's term is its likelihood under the fitted density", {
  fit <- shared_fit("censored_fixed_raw")
  d <- fit$data
  # The routine's data term from the fit's own grid model, record by record.
  g <- fit$settings$ngrid
  mid <- fit$grid$mid
  C <- copu2newton:::cd_coef_matrix(fit$coef, copu2newton:::cd_basis(fit$settings$nbasis))
  B <- function(x) splines::splineDesign(copu2newton:::cd_basis(fit$settings$nbasis)$knots, x,
                                         ord = 4, outer.ok = TRUE)
  eta <- function(x, y) rowSums((B(x) %*% C) * B(y))
  logG <- log(mean(exp(eta(rep(mid, g), rep(mid, each = g)))))
  grid_term <- function(k) {
    x <- d$u_lo[k]; y <- d$v_lo[k]
    switch(as.character(d$kind[k]),
      point = eta(x, y) - logG,
      segment_a = log(sum(oracle_overlap(x, g, d$u_hi[k]) * exp(eta(mid, rep(y, g))))) - logG,
      segment_b = log(sum(oracle_overlap(y, g, d$v_hi[k]) * exp(eta(rep(x, g), mid)))) - logG,
      rectangle = {
        E <- matrix(exp(eta(rep(mid, g), rep(mid, each = g))), g)
        log(sum(outer(oracle_overlap(x, g, d$u_hi[k]), oracle_overlap(y, g, d$v_hi[k])) * E)) - logG
      })
  }
  terms <- vapply(seq_len(nrow(d)), grid_term, 0)
  expect_equal(fit$fit$data_term, -mean(terms), tolerance = 1e-10)

  # The same records under the final density: integrate() along a segment, pcopdens by
  # inclusion-exclusion for a rectangle. The grid's midpoint rule integrates a partial cell by
  # its midpoint alone, so terms agree to the quadrature's accuracy (measured: at most 9e-4
  # apart on the log scale).
  one <- function(k) {
    x <- d$u_lo[k]; y <- d$v_lo[k]
    switch(as.character(d$kind[k]),
      segment_a = log(integrate(function(s) dcopdens(cbind(s, y), fit), x, 1, rel.tol = 1e-10)$value),
      segment_b = log(integrate(function(t) dcopdens(cbind(x, t), fit), y, 1, rel.tol = 1e-10)$value),
      rectangle = log(1 - pcopdens(c(x, 1), fit) - pcopdens(c(1, y), fit) + pcopdens(c(x, y), fit)))
  }
  for (kind in c("segment_a", "segment_b", "rectangle")) {
    k <- which(d$kind == kind)[1:5]
    exact <- vapply(k, one, 0)
    expect_equal(terms[k], exact, tolerance = 2e-3, label = kind)
    # logLik's per-pair contributions are these exact likelihoods.
    expect_equal(copu2newton:::cd_contributions(fit)[k], exact, tolerance = 1e-7,
                 label = paste(kind, "contribution"))
  }
})

test_that("a truncated or interval record's likelihood under a fit divides by its region's probability", {
  set.seed(8)
  x <- r_gauss(300, 0.5)
  lo <- x[, 1] * 0.7; hi <- pmin(x[, 1] + 0.1, 1)
  tr <- cbind(x[, 1] * runif(300) * 0.5, 0)
  fit <- copdens(cbind(lo, hi), x[, 2], truncation = tr, lambda = 0.05)
  d <- fit$data
  k <- which(d$trunc_u > 0)[1:4]
  direct <- vapply(k, function(i) {
    r <- piece_rule(d$u_lo[i], d$u_hi[i])
    seg <- sum(r$w * dcopdens(cbind(r$x, d$v_lo[i]), fit))
    log(seg) - log(1 - pcopdens(c(d$trunc_u[i], 1), fit))
  }, 0)
  expect_equal(copu2newton:::cd_contributions(fit)[k], direct, tolerance = 1e-7)
})

test_that("a fit's records table reads as an ordinary data frame, its one-value columns included", {
  set.seed(31)
  n <- 300
  x <- truth_pairs("gauss", n)
  fit <- copdens(x, lambda = 0.05)
  plain <- data.frame(u_lo = x[, 1], u_hi = x[, 1], v_lo = x[, 2], v_hi = x[, 2],
                      weights = rep(1, n), trunc_u = rep(0, n), trunc_v = rep(0, n),
                      region = rep(1L, n),
                      kind = factor(rep("point", n),
                                    levels = c("point", "segment_a", "segment_b", "rectangle")))
  class(plain) <- c("cd_records", "data.frame")
  d <- fit$data
  expect_identical(d, plain)
  expect_identical(unserialize(serialize(d, NULL)), plain)
  expect_identical(d[d$weights > 0, ], plain)
  expect_identical(c(sum(d$weights), max(d$trunc_u), mean(d$region)), c(n, 0, 1))
  # Changes to a copy or to an extracted column stay there.
  e <- d
  e$weights[3] <- 2
  e$kind[5] <- "rectangle"
  w <- d$trunc_v
  w[1] <- 0.5
  w[2] <- 0.25
  w2 <- w
  w2[3] <- 0.125
  expect_identical(w2[1:4], c(0.5, 0.25, 0.125, 0))
  expect_identical(w[1:4], c(0.5, 0.25, 0, 0))
  expect_identical(e$weights[2:4], c(1, 2, 1))
  expect_identical(as.character(e$kind[4:5]), c("point", "rectangle"))
  # The pairs' own matrix changed after the fit, or a value column of a copy of the table,
  # leave the fit's table as it was.
  x[1, 1] <- 0.999
  e$u_lo[2] <- 0.5
  u <- e$v_hi
  u[3] <- 0.25
  expect_identical(c(e$u_lo[1:3], u[2:4]), c(plain$u_lo[1], 0.5, plain$u_lo[3],
                                             plain$v_hi[2], 0.25, plain$v_hi[4]))
  expect_identical(fit$data, plain)
  # The table as input gives the fit of the pairs it came from.
  expect_identical(copdens(d, lambda = 0.05)$coef, fit$coef)
  expect_identical(copdens(plain, lambda = 0.05)$coef, fit$coef)
  expect_identical(copdens(cbind(plain$u_lo, plain$v_lo), lambda = 0.05)$coef, fit$coef)
})

test_that("the compiled B-splines are splineDesign()'s values to the bit, knots and ends included", {
  # Bit-identity keeps every fit the same fit whichever builds the rows. The points that test
  # the interval search and the recursion's order: every knot, the values one ulp either side
  # of it, 0, 1, the smallest positive doubles, and uniform points.
  ns <- asNamespace("copu2newton")
  set.seed(17)
  cases <- expand.grid(nbasis = c(5L, 8L, 13L), tail = c(0.5, 0.05, 0.01))
  for (i in seq_len(nrow(cases))) {
    basis <- ns$cd_basis(cases$nbasis[i], tail = cases$tail[i])
    knots <- unique(basis$knots)
    eps <- .Machine$double.eps
    x <- c(0, 1, knots, knots * (1 + eps), knots * (1 - eps / 2), 1 - eps / 2, 5e-324,
           .Machine$double.xmin, runif(2000), (seq_len(40) - 0.5) / 40)
    x <- pmin(pmax(x, 0), 1)
    expect_identical(ns$cd_spline_values(x, basis$knots),
                     splines::splineDesign(basis$knots, x, ord = 4L, outer.ok = TRUE),
                     info = paste(cases$nbasis[i], cases$tail[i]))
    y <- sample(x)
    expect_identical(
      ns$cd_point_records(x, y, basis),
      ns$cd_tensor_cols(splines::splineDesign(basis$knots, x, ord = 4L, outer.ok = TRUE),
                        splines::splineDesign(basis$knots, y, ord = 4L, outer.ok = TRUE), basis),
      info = paste(cases$nbasis[i], cases$tail[i]))
  }
})

test_that("points the compiled splines do not take go to splineDesign(), and a mapped basis to its rows", {
  ns <- asNamespace("copu2newton")
  basis <- ns$cd_basis(8L)
  for (x in list(c(-0.25, 0.5, 1.5), c(0.2, Inf), 1 + 1e-12))
    expect_identical(ns$cd_spline_values(x, basis$knots),
                     splines::splineDesign(basis$knots, x, ord = 4L, outer.ok = TRUE))
  # Unsorted knots: splineDesign() sorts them; so must the values given for them.
  shuffled <- rev(basis$knots)
  expect_identical(ns$cd_spline_values(c(0.1, 0.7), shuffled),
                   splines::splineDesign(basis$knots, c(0.1, 0.7), ord = 4L))
  # With the normal-score map cd_bs() is not the plain B-splines of the points: the point
  # records must come from its rows.
  mapped <- ns$cd_basis(8L, map = TRUE, tail = 0.05)
  x <- c(0.01, 0.3, 0.999); y <- c(0.5, 0.02, 0.97)
  expect_identical(ns$cd_point_records(x, y, mapped),
                   ns$cd_tensor_cols(ns$cd_bs(x, mapped), ns$cd_bs(y, mapped), mapped))
  expect_false(identical(ns$cd_point_records(x, y, mapped), ns$cd_point_records(x, y, basis)))
})

test_that("penalties formed in compiled code are R's kronecker products and scaled sums to the bit", {
  ns <- asNamespace("copu2newton")
  set.seed(5)
  for (n in c(3L, 8L)) {
    A <- crossprod(matrix(rnorm(n * n), n)); B <- matrix(runif(n * n), n)
    for (keep in list(seq_len(n^2), seq_len(n^2 - 1L), sort(sample(n^2, n + 2L)))) {
      expect_identical(ns$cd_kron_sum(A, B, 0 * A, B, keep),
                       kronecker(A, B)[keep, keep, drop = FALSE], info = paste(n, length(keep)))
      # Signed entries, so that products round and sums cancel; s = 0 adds signed zeros.
      C <- matrix(rnorm(n * n), n); D <- matrix(rnorm(n * n), n)
      M <- matrix(rnorm(length(keep)^2), length(keep))
      two <- kronecker(A, B)[keep, keep, drop = FALSE] + kronecker(C, D)[keep, keep, drop = FALSE]
      expect_identical(ns$cd_kron_sum(A, B, C, D, keep), two, info = paste(n, length(keep)))
      for (s in c(0, 1e-4, -3.7))
        expect_identical(ns$cd_kron_sum(A, B, C, D, keep, s, M), two + s * M,
                         info = paste(n, length(keep), s))
    }
  }
  expect_error(ns$cd_kron_sum(diag(3), diag(4), diag(3), diag(3), 1:9), "square matrices of one order")
  expect_error(ns$cd_kron_sum(diag(3), diag(3), diag(3), diag(3), 10L), "indexes no entry")
  expect_error(ns$cd_kron_sum(diag(3), diag(3), diag(4), diag(3), 1:9), "square matrices of one order")
  expect_error(ns$cd_kron_sum(diag(3), diag(3), diag(3), diag(3), 1:9, 1, diag(2)),
               "over the kept indices")
  P <- ns$cd_basis(8L)$pen
  Q <- ns$cd_basis(8L)$pen_fixed
  for (lambda in c(1e-9, 0.37, 10, 1e4)) {
    expect_identical(.Call(ns$C_scale_penalty, P + 0, P, lambda, Q), lambda * P + Q)
    expect_identical(.Call(ns$C_scale_penalty, P + 0, P, lambda, NULL), lambda * P)
  }
  # The symmetry check's two sums, as sum() forms them, on a symmetric penalty and on ones
  # nudged off symmetry at and around the check's threshold.
  for (M in list(P, P + 1e-14 * upper.tri(P), P + 1e-9 * (row(P) == 1L & col(P) == 3L)))
    expect_identical(.Call(ns$C_asymmetry, M), c(sum(abs(M - t(M))), sum(abs(M))))
})
