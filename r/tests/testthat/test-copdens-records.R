# Records built from the pairs, checked against a straightforward per-record construction, and
# the fitted records against the final density: each record's term of the routine's data term
# is its likelihood under the fit.

# Per record, the obvious way: the tensor basis at each node, and the cell overlaps with [c, 1].
oracle_overlap <- function(c, ngrid) {
  vapply(seq_len(ngrid), function(i) max(0, i / ngrid - max((i - 1) / ngrid, c)), 0)
}

test_that("segment and rectangle records use the grid's midpoints and their cell overlaps", {
  d <- small_censored(60, seed = 3)
  rec <- data.frame(u = d$u, v = d$v, status_u = d$su, status_v = d$sv, weights = 1)
  basis <- copu2newton:::cd_basis(6L)
  ngrid <- 12L
  pb <- copu2newton:::cd_records(rec, basis, ngrid)
  mid <- (seq_len(ngrid) - 0.5) / ngrid
  tensor <- function(x, y) {
    B1 <- splines::splineDesign(basis$knots, x, ord = 4, outer.ok = TRUE)
    B2 <- splines::splineDesign(basis$knots, y, ord = 4, outer.ok = TRUE)
    t(sapply(seq_along(x), function(k) as.vector(outer(B1[k, ], B2[k, ]))[-36]))
  }
  a <- which(!d$su & d$sv); b <- which(d$su & !d$sv); r <- which(!d$su & !d$sv)
  expect_gt(length(a) * length(b) * length(r), 0)
  for (k in seq_along(a)) {
    expect_equal(pb$phia[, , k], tensor(mid, rep(d$v[a[k]], ngrid)), tolerance = 1e-14)
    expect_equal(pb$wa[, k], oracle_overlap(d$u[a[k]], ngrid), tolerance = 1e-14)
  }
  for (k in seq_along(b)) {
    expect_equal(pb$phib[, , k], tensor(rep(d$u[b[k]], ngrid), mid), tolerance = 1e-14)
    expect_equal(pb$wb[, k], oracle_overlap(d$v[b[k]], ngrid), tolerance = 1e-14)
  }
  for (k in seq_along(r)) {
    expect_equal(pb$wr[, 1, k], oracle_overlap(d$u[r[k]], ngrid), tolerance = 1e-14)
    expect_equal(pb$wr[, 2, k], oracle_overlap(d$v[r[k]], ngrid), tolerance = 1e-14)
  }
  expect_equal(pb$phix, t(tensor(d$u[d$su & d$sv], d$v[d$su & d$sv])), tolerance = 1e-14)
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
    x <- d$u[k]; y <- d$v[k]
    if (d$status_u[k] && d$status_v[k]) return(eta(x, y) - logG)
    if (!d$status_u[k] && d$status_v[k])
      return(log(sum(oracle_overlap(x, g) * exp(eta(mid, rep(y, g))))) - logG)
    if (d$status_u[k] && !d$status_v[k])
      return(log(sum(oracle_overlap(y, g) * exp(eta(rep(x, g), mid)))) - logG)
    E <- matrix(exp(eta(rep(mid, g), rep(mid, each = g))), g)
    log(sum(outer(oracle_overlap(x, g), oracle_overlap(y, g)) * E)) - logG
  }
  terms <- vapply(seq_len(nrow(d)), grid_term, 0)
  expect_equal(fit$fit$data_term, -mean(terms), tolerance = 1e-10)

  # The same records under the final density: integrate() along a segment, pcopdens by
  # inclusion-exclusion for a rectangle. The grid's midpoint rule integrates a partial cell by
  # its midpoint alone, so terms agree to the quadrature's accuracy (measured: at most 9e-4
  # apart on the log scale).
  one <- function(k) {
    x <- d$u[k]; y <- d$v[k]
    if (!d$status_u[k] && d$status_v[k])
      return(log(integrate(function(s) dcopdens(cbind(s, y), fit), x, 1, rel.tol = 1e-10)$value))
    if (d$status_u[k] && !d$status_v[k])
      return(log(integrate(function(t) dcopdens(cbind(x, t), fit), y, 1, rel.tol = 1e-10)$value))
    log(1 - pcopdens(c(x, 1), fit) - pcopdens(c(1, y), fit) + pcopdens(c(x, y), fit))
  }
  for (kind in c("segment_a", "segment_b", "rectangle")) {
    k <- which(copu2newton:::cd_kind(d$status_u, d$status_v) == kind)[1:5]
    exact <- vapply(k, one, 0)
    expect_equal(terms[k], exact, tolerance = 2e-3, label = kind)
    # logLik's per-pair contributions are these exact likelihoods.
    expect_equal(copu2newton:::cd_contributions(fit)[k], exact, tolerance = 1e-7,
                 label = paste(kind, "contribution"))
  }
})
