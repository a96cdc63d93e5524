cd_basis <- copu2newton:::cd_basis
cd_divided <- copu2newton:::cd_divided
cd_free <- copu2newton:::cd_free

null_dim <- function(P) {
  e <- eigen(P, symmetric = TRUE, only.values = TRUE)$values
  sum(e < 1e-9 * max(e))
}

test_that("divided differences are plain ones at w = 0 and annihilate polynomials in the abscissae", {
  z <- qnorm(c(0.01, 0.05, 0.15, 0.35, 0.65, 0.85, 0.95, 0.99))
  for (k in 2:3) {
    expect_equal(cd_divided(z, k, 0), diff(diag(8), differences = k), tolerance = 1e-12)
    for (w in c(0.5, 1)) {
      D <- cd_divided(z, k, w)
      t <- (1 - w) * (0:7) + w * (z - z[1]) * 7 / (z[8] - z[1])
      info <- sprintf("k = %d, w = %g", k, w)
      expect_equal(dim(D), c(8 - k, 8), info = info)
      # Degree k - 1 is annihilated, degree k is not.
      expect_lt(max(abs(D %*% outer(t, 0:(k - 1), `^`))), 1e-10, label = info)
      expect_gt(min(abs(D %*% t^k)), 1e-3, label = info)
    }
  }
})

test_that("freeing directions removes their best-charged part: the penalty of the residual", {
  set.seed(3)
  A <- matrix(rnorm(36), 6); P <- crossprod(A[1:4, ])  # rank 4: two free directions already
  G <- cbind(rnorm(6), rnorm(6))
  F <- cd_free(P, G)
  # Oracle: min over a of (x - G a)^T P (x - G a), by weighted least squares through P's root.
  for (trial in 1:5) {
    x <- rnorm(6)
    a <- qr.coef(qr(A[1:4, ] %*% G), A[1:4, ] %*% x)
    r <- x - G %*% a
    expect_equal(c(crossprod(x, F %*% x)), c(crossprod(r, P %*% r)), tolerance = 1e-9)
  }
  expect_equal(null_dim(F), 4L)
  expect_lt(max(abs(F %*% G)), 1e-10)
  # Directions the penalty already leaves free change nothing.
  N <- eigen(P, symmetric = TRUE)$vectors[, 5:6]
  expect_equal(cd_free(P, N), P)
})

test_that("normal-score settings put the Gaussian copula's log-density into the null space", {
  b0 <- cd_basis(8L, scores = 0)
  # Spline coefficients of z(u) z(v), z(u)^2 and z(v)^2 (the corner moved into the constant).
  G <- copu2newton:::cd_score_directions(b0$knots, 8L, b0$keep, "drop", 1e-3, TRUE)
  cases <- list(
    list(name = "plain differences", args = list(scores = 0), free = FALSE,
         nullity = null_dim(b0$pen)),
    list(name = "z(u) z(v) freed", args = list(scores = 2), free = TRUE,
         nullity = null_dim(b0$pen) + 1L),
    list(name = "z(u) z(v) and squares freed", args = list(scores = 1), free = TRUE,
         nullity = null_dim(b0$pen) + 1L),
    list(name = "differences on normal scores", args = list(scores = 0, divided = 1),
         free = TRUE, nullity = null_dim(b0$pen)))
  for (cs in cases) {
    b <- do.call(cd_basis, c(list(8L), cs$args))
    charge <- sqrt(colSums((b$pen %*% G)^2)) / norm(b$pen, "2")
    if (cs$free) expect_lt(max(charge), 1e-10, label = cs$name)
    else expect_gt(charge[1], 1e-4, label = cs$name)
    # The squares are main effects: outside the lambda-scaled penalty in every case.
    expect_lt(max(charge[2:3]), 1e-10, label = cs$name)
    expect_equal(null_dim(b$pen), cs$nullity, info = cs$name)
  }
})

test_that("a fit with the normal-score penalty stays a normalized density on the fast queries", {
  set.seed(11)
  z <- rnorm(400); u <- pnorm(z); v <- pnorm(0.7 * z + sqrt(1 - 0.7^2) * rnorm(400))
  ns <- asNamespace("copu2newton")
  old <- get(".basis_divided", ns)
  assignInNamespace(".basis_divided", 1, "copu2newton")
  on.exit(assignInNamespace(".basis_divided", old, "copu2newton"))
  fit <- copdens(u, v)
  expect_equal(fit$status, 0L)
  m <- 200; x <- (seq_len(m) - 0.5) / m
  g <- cbind(rep(x, m), rep(x, each = m))
  expect_equal(sum(dcopdens(g, fit)) / m^2, 1, tolerance = 2e-3)
  expect_equal(pcopdens(cbind(1, 0.3), fit), 0.3, tolerance = 1e-6)
})

test_that("a penalty by region weights each difference of the interaction where it lies", {
  nb <- 8L
  b0 <- cd_basis(nb, region = "none")
  D <- diff(diag(nb), differences = 3)
  H <- diag(nb) - 1 / nb
  set.seed(5)
  # Oracle: the weighted sums of squares of the interaction's differences, formed directly from
  # the coefficient matrix (the dropped corner's coefficient zero).
  direct <- function(C, w) sum(w * (D %*% C %*% H)^2) + sum(t(w) * (H %*% C %*% t(D))^2)
  for (region in c("edge", "rim", "smooth", "diag", "corners", "cross")) for (kappa in c(0.05, 20)) {
    info <- sprintf("%s, kappa = %g", region, kappa)
    b <- cd_basis(nb, region = region, kappa = kappa)
    w <- copu2newton:::cd_region_weights(nb, nb - 3L, region, kappa)
    for (trial in 1:3) {
      x <- rnorm(b$ncoef)
      C <- matrix(0, nb, nb); C[b$keep] <- x
      expect_equal(c(crossprod(x, b$pen %*% x)), direct(C, w), tolerance = 1e-10, info = info)
      # Every form treats u and v alike.
      xt <- t(C)[b$keep]
      expect_equal(c(crossprod(xt, b$pen %*% xt)), c(crossprod(x, b$pen %*% x)),
                   tolerance = 1e-10, info = info)
    }
    # Positive weights keep the null space: product densities stay free.
    expect_equal(null_dim(b$pen), null_dim(b0$pen), info = info)
    N <- eigen(b0$pen, symmetric = TRUE)$vectors[, b0$ncoef + 1L - seq_len(null_dim(b0$pen))]
    expect_lt(max(abs(b$pen %*% N)), 1e-9 * norm(b$pen, "2"), label = info)
  }
  # A pattern whose only difference is the first along u (the spline B_1(u) times a linear
  # function of v) lies wholly in the edge, and on the rim: charged kappa times the plain charge.
  C <- outer(c(1, rep(0, nb - 1L)), seq_len(nb)); x <- C[b0$keep]
  for (region in c("edge", "rim")) {
    b <- cd_basis(nb, region = region, kappa = 0.1)
    expect_equal(c(crossprod(x, b$pen %*% x)), 0.1 * c(crossprod(x, b0$pen %*% x)),
                 tolerance = 1e-12, info = region)
  }
  # At kappa = 1 the plain penalty is formed as before, bit for bit.
  expect_identical(cd_basis(nb, region = "edge", kappa = 1)$pen, b0$pen)
  expect_error(cd_basis(nb, region = "middle", kappa = 2), "unknown penalty region")
})

test_that("the weighted penalty from compiled code is R's Kronecker form to the bit", {
  ns <- asNamespace("copu2newton")
  # R's own expression of the weighted interaction penalty, plus s * M as cd_basis() adds it.
  by_r <- function(D, H, keep, region, kappa, s = 0, M = 0) {
    w <- ns$cd_region_weights(ncol(D), nrow(D), region, kappa)
    Mu <- kronecker(H, D) * sqrt(c(w))
    Mv <- kronecker(D, H) * sqrt(c(t(w)))
    P <- crossprod(Mu) + crossprod(Mv)
    P <- P[keep, keep, drop = FALSE]
    (P + t(P)) / 2 + s * M
  }
  set.seed(2)
  for (nb in c(5L, 8L)) for (order in 2:3) for (region in c("diag", "corners", "edge", "smooth")) {
    D <- diff(diag(nb), differences = order)
    H <- diag(nb) - 1 / nb
    for (keep in list(seq_len(nb^2), seq_len(nb^2 - 1L))) {
      info <- sprintf("nbasis %d, order %d, %s, %d kept", nb, order, region, length(keep))
      expect_identical(ns$cd_region_penalty(D, H, keep, region, 1e5),
                       by_r(D, H, keep, region, 1e5), info = info)
      # Signed entries, so that the scaled sum rounds; s = 0 adds signed zeros.
      M <- matrix(rnorm(length(keep)^2), length(keep))
      for (s in c(0, 1e-4))
        expect_identical(ns$cd_region_penalty(D, H, keep, region, 0.3, s, M),
                         by_r(D, H, keep, region, 0.3, s, M), info = paste(info, s))
    }
  }
  D <- diff(diag(6L), differences = 3)
  w <- ns$cd_region_weights(6L, 3L, "diag", 10)
  expect_error(.Call(ns$C_band_penalty, D, diag(5), w, 1:36, NULL, NULL), "do not fit one basis")
  expect_error(.Call(ns$C_band_penalty, D, diag(6), w, 37L, NULL, NULL), "indexes no entry")
  expect_error(.Call(ns$C_band_penalty, D, diag(6), w, 1:36, 1, diag(2)), "over the kept indices")
})

test_that("the band follows the diagonal of the pairs observed on both axes", {
  band <- function(d, region) copu2newton:::cd_band(copu2newton:::cd_shape(d), region)
  table <- copu2newton:::cd_record_table
  set.seed(11)
  u <- runif(40); v <- pmin(pmax(u + rnorm(40, sd = 0.1), 0.001), 0.999)
  cases <- list(
    list(name = "positive", d = table(u_lo = u, v_lo = v), want = "diag"),
    list(name = "negative", d = table(u_lo = u, v_lo = 1 - v), want = "corners"),
    # Weights count: the ten negatively placed pairs outweigh the thirty others.
    list(name = "weighted", d = table(u_lo = u, v_lo = c(v[1:30], 1 - v[31:40]),
                                      weights = rep(c(1, 50), c(30, 10))), want = "corners"),
    # Censored records do not count: the points alone are positive.
    list(name = "censored ignored", d = table(u_lo = c(u, u), u_hi = c(u, rep(1, 40)),
                                              v_lo = c(v, 1 - v)), want = "diag"),
    list(name = "too few points", d = table(u_lo = c(0.1, 0.9), v_lo = c(0.9, 0.1)),
         want = "diag"))
  for (cs in cases) expect_identical(band(cs$d, "band"), cs$want, info = cs$name)
  expect_identical(band(cases[[2]]$d, "none"), "none")
  # A fit to negatively dependent pairs takes the other diagonal.
  fit <- copdens(u, 1 - v, lambda = 0.1)
  expect_identical(fit$dens$basis$region, "corners")
})

test_that("the band turns into the cross only where uncensored points lie along both diagonals", {
  shape <- copu2newton:::cd_shape
  band <- function(d) copu2newton:::cd_band(shape(d), "band")
  table <- copu2newton:::cd_record_table
  set.seed(12)
  x <- r_cross(400, 0.8, 0.5)
  y <- r_gauss(400, 0.8)
  # Which pairs lie along the other diagonal: their sign of (u - 1/2)(v - 1/2) is negative.
  other <- (x[, 1] - 0.5) * (x[, 2] - 0.5) < 0
  cases <- list(
    list(name = "both diagonals", d = table(u_lo = x[, 1], v_lo = x[, 2]), want = "cross"),
    list(name = "one diagonal", d = table(u_lo = y[, 1], v_lo = y[, 2]), want = "diag"),
    list(name = "the other diagonal", d = table(u_lo = y[, 1], v_lo = 1 - y[, 2]),
         want = "corners"),
    # Weights count: with the pairs along the other diagonal weightless, one diagonal is left.
    list(name = "weighted", d = table(u_lo = x[, 1], v_lo = x[, 2], weights = ifelse(other, 0, 1)),
         want = "diag"),
    # Under censoring the points are not a fair sample of the square: with a fifth of the
    # records censored the shape is not read, and the correlation's sign orients the band.
    list(name = "censored", d = table(u_lo = x[, 1], u_hi = c(x[1:320, 1], rep(1, 80)),
                                      v_lo = x[, 2]), want = c("diag", "corners")),
    list(name = "too few points", d = table(u_lo = x[1:80, 1], v_lo = x[1:80, 2]),
         want = c("diag", "corners")),
    # Both diagonals are read from 100 points, but the cross needs 400: fewer keep the band.
    list(name = "both diagonals, few points", d = table(u_lo = x[1:399, 1], v_lo = x[1:399, 2]),
         want = c("diag", "corners")))
  for (cs in cases) expect_true(band(cs$d) %in% cs$want, info = cs$name)
  few <- cases[[match("both diagonals, few points", vapply(cases, `[[`, "", "name"))]]
  expect_true(copu2newton:::cd_two_diagonals(shape(few$d)))
  # The mixture at 1000 pairs: fitted with the cross and CV's gamma lowered by half.
  set.seed(13)
  z <- r_cross(1000, 0.8, 0.5)
  fit <- copdens(z[, 1], z[, 2])
  expect_identical(fit$dens$basis$region, "cross")
  expect_identical(fit$settings$gamma, 1.5)
  expect_identical(copdens(z[, 1], z[, 2], gamma = 2, lambda = 0.1)$settings$gamma, 2)
  expect_identical(fit$settings$penalty, "both")
  # A penalty given is kept whatever the pairs' shape, and the settings carry the one used, so
  # that a refit from them (as the bootstrap makes) keeps the fit's form.
  forms <- c(diagonal = "diag", antidiagonal = "corners", both = "cross", none = "none")
  for (p in names(forms)) {
    f <- copdens(z[, 1], z[, 2], penalty = p, lambda = 0.1)
    expect_identical(f$dens$basis$region, forms[[p]], info = p)
    expect_identical(f$settings$penalty, p, info = p)
  }
  one <- copdens(y[, 1], y[, 2])
  expect_identical(one$settings$penalty, "diagonal")
  again <- do.call(copdens, c(list(u = z[, 1], v = z[, 2]), one$settings, lambda = one$lambda))
  expect_identical(again$dens$basis$region, "diag")
  for (bad in list("diag", c("both", "none"), NA_character_, 1))
    expect_error(copdens(z[, 1], z[, 2], penalty = bad), "`penalty` must be NULL")
})

test_that("sharp tails in any corner take the larger basis, by the size class's threshold", {
  shape <- copu2newton:::cd_shape
  size <- copu2newton:::cd_model_size
  table <- copu2newton:::cd_record_table
  set.seed(14)
  x <- r_clayton(1000, 8)
  g <- r_gauss(1000, 0.5)
  pts <- function(u, v) table(u_lo = u, v_lo = v)
  # Clayton's copula of theta 8 puts its tail in the corner (0, 0); turned and mirrored it
  # moves to each other corner. Its tail statistic is about 0.92, the Gaussian's of rho 0.5
  # about 0.34 (side 0.1).
  cases <- list(
    list(name = "lower tail", d = pts(x[, 1], x[, 2]), n = 1000, want = 12L),
    list(name = "upper tail", d = pts(1 - x[, 1], 1 - x[, 2]), n = 1000, want = 12L),
    list(name = "turned", d = pts(x[, 1], 1 - x[, 2]), n = 1000, want = 12L),
    list(name = "mirrored", d = pts(1 - x[, 1], x[, 2]), n = 1000, want = 12L),
    list(name = "mild tails", d = pts(g[, 1], g[, 2]), n = 1000, want = 8L),
    list(name = "mild tails, larger class", d = pts(g[, 1], g[, 2]), n = 5000, want = 10L),
    list(name = "sharp tails, larger class", d = pts(x[, 1], x[, 2]), n = 5000, want = 12L))
  for (cs in cases) {
    got <- size(cs$n, NULL, NULL, NULL, shape(cs$d))
    expect_identical(got$nbasis, cs$want, info = cs$name)
    expect_identical(got$ngrid, if (cs$want == 12L) 80L else if (cs$n > 2000) 60L else 40L,
                     info = cs$name)
  }
  # A tail statistic between the two classes' thresholds (0.75 and 0.82).
  mid <- list(n = 1000, cov = 1, cor = 0.8, fold = 0.5, tail = 0.8, tail_shrunk = 0.78)
  expect_identical(size(1000, NULL, NULL, NULL, mid)$nbasis, 12L)
  expect_identical(size(5000, NULL, NULL, NULL, mid)$nbasis, 10L)
  # The shrunk statistic must clear the threshold: a corner holding all of a few records does
  # not.
  expect_identical(size(1000, NULL, NULL, NULL, modifyList(mid, list(tail_shrunk = 0.7)))$nbasis,
                   8L)
  few <- pts(c(runif(995, 0.2, 0.8), runif(5, 0, 0.05)), c(runif(995, 0.2, 0.8), runif(5, 0, 0.05)))
  expect_identical(shape(few)$tail, 1)
  expect_true(is.na(shape(few)$tail_shrunk))
  expect_identical(size(1000, NULL, NULL, NULL, shape(few))$nbasis, 8L)
  # Given settings are kept; the cross lowers only a gamma left to the size rule.
  given <- size(1000, 8L, 40L, NULL, shape(cases[[1]]$d))
  expect_identical(unname(given[c("nbasis", "ngrid", "gamma")]), list(8L, 40L, 2))
  expect_identical(size(1000, NULL, NULL, NULL, mid, "cross")$gamma, 1.5)
  expect_identical(size(20000, NULL, NULL, NULL, mid, "cross")$gamma, 2.5)
  expect_identical(size(1000, NULL, NULL, 1, mid, "cross")$gamma, 1)
  # Points along both diagonals take the larger basis below 700 pairs, whatever their tails
  # and the penalty's form; a given nbasis is kept (the grid still follows the rule, as for
  # sharp tails).
  x_shape <- modifyList(mid, list(cor = 0, fold = 0.5, tail_shrunk = 0.5))
  cross_cases <- list(
    # total weight, shape, given nbasis, expected (nbasis, ngrid, sharp)
    list(699, "both diagonals", NULL, list(12L, 80L, FALSE)),
    list(700, "both diagonals", NULL, list(8L, 40L, FALSE)),
    list(699, "one diagonal", NULL, list(8L, 40L, FALSE)),
    list(300, "both diagonals", 8L, list(8L, 80L, FALSE)))
  for (cs in cross_cases) {
    sh <- if (cs[[2]] == "both diagonals") x_shape else modifyList(x_shape, list(cor = 0.8))
    for (region in c("diag", "cross")) {
      got <- size(cs[[1]], cs[[3]], NULL, NULL, sh, region)
      expect_identical(unname(got[c("nbasis", "ngrid", "sharp")]), cs[[4]],
                       info = sprintf("%s, total weight %g, %s", cs[[2]], cs[[1]], region))
    }
  }
  # A censored record counts in a strip only when its interval lies wholly inside: censoring
  # the upper half of u leaves the lower tail in view, censoring u in the lower strip hides it.
  up <- x[, 1] > 0.5
  low <- x[, 1] < 0.1
  seen <- table(u_lo = x[, 1], u_hi = ifelse(up, 1, x[, 1]), v_lo = x[, 2])
  hidden <- table(u_lo = x[, 1], u_hi = ifelse(low, 1, x[, 1]), v_lo = x[, 2])
  expect_identical(shape(seen)$tail, shape(cases[[1]]$d)$tail)
  expect_identical(size(1000, NULL, NULL, NULL, shape(seen))$nbasis, 12L)
  expect_identical(size(1000, NULL, NULL, NULL, shape(hidden))$nbasis, 8L)
  # Too few points to read the tails.
  expect_true(is.na(shape(pts(x[1:35, 1], x[1:35, 2]))$tail))
  # 200 pairs with 60% of each coordinate censored leave about 50 points, enough: theta 8
  # (46 points) reads 0.86 and takes the larger basis, theta 2 (48 points) 0.61 and does not.
  set.seed(14)
  cens <- function(x) {
    c <- censor(x, 0.8)
    table(u_lo = c$x[, 1], u_hi = ifelse(c$status[, 1], c$x[, 1], 1),
          v_lo = c$x[, 2], v_hi = ifelse(c$status[, 2], c$x[, 2], 1))
  }
  sharp <- shape(cens(r_clayton(200, 8)))
  mild <- shape(cens(r_clayton(200, 2)))
  expect_identical(c(sharp$n, mild$n), c(46, 48))
  expect_identical(c(size(200, NULL, NULL, NULL, sharp)$nbasis,
                     size(200, NULL, NULL, NULL, mild)$nbasis), c(12L, 8L))
  # Large samples: the strips' counts multiply beyond the integers' range.
  big <- pts(rep(x[, 1], 500), rep(x[, 2], 500))
  expect_equal(shape(big)$tail, shape(cases[[1]]$d)$tail)
})
