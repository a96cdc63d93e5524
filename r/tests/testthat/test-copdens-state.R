# The density state and the fine-grid check are summed in compiled code without forming the
# node-pair arrays; the oracle here forms them in R, the plain way: eta = Bf C Bf^T on every pair
# of nodes, its masses, their cell sums.

node_masses <- function(C, Bf, w) {
  eta <- Bf %*% C %*% t(Bf)
  top <- max(eta)
  E <- exp(eta - top) * outer(w, w)
  list(E = E / sum(E), logK = top + log(sum(E)))
}

test_that("the density state's cell masses, normalizer and margins are those of the node masses", {
  ns <- asNamespace("copu2newton")
  set.seed(7)
  cases <- list(
    list(nbasis = 8L, ngrid = 40L, normalize = TRUE, rough = 0.3),
    list(nbasis = 8L, ngrid = 40L, normalize = FALSE, rough = 0.3),
    list(nbasis = 5L, ngrid = 6L, normalize = TRUE, rough = 1),     # few cells: every edge slot
    list(nbasis = 10L, ngrid = 7L, normalize = TRUE, rough = 2),    # strong, lopsided dependence
    # Coefficients spread over more than 600: the shift is the largest eta itself, not the
    # largest coefficient, and nodes far below it carry no mass.
    list(nbasis = 5L, ngrid = 6L, normalize = FALSE, rough = 1, spike = 400))
  for (cs in cases) {
    basis <- ns$cd_basis(cs$nbasis)
    coef <- rnorm(basis$ncoef, sd = cs$rough)
    if (!is.null(cs$spike)) coef[c(7L, 13L)] <- c(cs$spike, -cs$spike)
    d <- ns$cd_density_state(coef, basis, cs$ngrid, cs$normalize)
    nodes <- ns$cd_nodes(cs$ngrid)
    o <- node_masses(d$C, d$Bf, nodes$w)
    M <- ns$cd_cell_sums(o$E, nodes$cell)
    expect_equal(d$logK, o$logK, tolerance = 1e-13)
    expect_equal(d$raw_margin_deviation,
                 max(abs(cs$ngrid * c(rowSums(M), colSums(M)) - 1)), tolerance = 1e-10)
    # The factors at the nodes, formed in the compiled state, are R's piecewise-linear factors
    # to the bit (the queries read them; every fit field must stay what R's arithmetic gives).
    expect_identical(d$a_f, ns$cd_factor(d$a, nodes$x, cs$ngrid))
    expect_identical(d$b_f, ns$cd_factor(d$b, nodes$x, cs$ngrid))
    oracle <- ns$cd_cell_sums(o$E * outer(d$a_f, d$b_f), nodes$cell)
    expect_equal(d$mass, unname(oracle), tolerance = 1e-13)
    if (cs$normalize) {
      expect_true(d$normalize)
      expect_equal(c(rowSums(d$mass), colSums(d$mass)), rep(1 / cs$ngrid, 2 * cs$ngrid),
                   tolerance = 1e-11)
      # The same fitting on the node-mass matrix gives the same factors.
      ab <- ns$cd_ipf(o$E, nodes$x, nodes$cell, cs$ngrid)
      expect_equal(ab$a, d$a, tolerance = 1e-12)
      expect_equal(ab$b, d$b, tolerance = 1e-12)
    } else {
      expect_identical(c(d$a, d$b), rep(1, 2 * cs$ngrid))
    }
    expect_equal(d$cum[cs$ngrid + 1L, cs$ngrid + 1L], sum(d$mass))
  }
})

test_that("the fine-grid check is the log ratio of the dense midpoint means", {
  ns <- asNamespace("copu2newton")
  set.seed(3)
  for (ngrid in c(12L, 40L)) for (sd in c(0.1, 3, 300)) {
    basis <- ns$cd_basis(8L)
    model <- list(basis = basis, B_grid = ns$cd_bs(ns$cd_midpoints(ngrid), basis),
                  B_fine = ns$cd_bs(ns$cd_midpoints(4L * ngrid), basis))
    coef <- rnorm(basis$ncoef, sd = sd)
    C <- ns$cd_coef_matrix(coef, basis)
    lmean <- function(B) {
      eta <- B %*% C %*% t(B)
      max(eta) + log(mean(exp(eta - max(eta))))
    }
    # A difference of two logs of order one: compared absolutely.
    expect_lt(abs(ns$cd_fine_check(coef, model) - (lmean(model$B_fine) - lmean(model$B_grid))),
              1e-12)
  }
})

# The effective degrees of freedom, computed in compiled code from the factor, against the plain
# R computation of the same trace, r - trace(R1^-1 R1^-T P[piv, piv]), on factors of small
# Hessians: full rank, pivoted, and rank-deficient (the dropped pivots count for nothing).
test_that("the compiled effective df agree with the trace formula on pivoted, truncated factors", {
  ns <- asNamespace("copu2newton")
  edf_r <- function(R, piv, r, pen) {
    k <- piv[seq_len(r)]
    R1 <- R[seq_len(r), seq_len(r), drop = FALSE]
    r - sum(backsolve(R1, diag(r)) * t(backsolve(R1, pen[k, k, drop = FALSE], transpose = TRUE)))
  }
  set.seed(5)
  cases <- list(list(n = 6L, rank = 6L), list(n = 9L, rank = 9L), list(n = 9L, rank = 5L),
                list(n = 1L, rank = 1L), list(n = 17L, rank = 14L))
  for (cs in cases) {
    X <- matrix(rnorm(cs$n * cs$rank), cs$n)
    H <- tcrossprod(X) + if (cs$rank == cs$n) diag(0.1, cs$n) else 0
    ch <- suppressWarnings(chol(H, pivot = TRUE))
    r <- min(attr(ch, "rank"), cs$rank)
    piv <- attr(ch, "pivot")
    R <- ch
    R[-seq_len(r), ] <- 0
    R[, -seq_len(r)][-seq_len(r), ] <- diag(R[1, 1], cs$n - r)
    D <- if (cs$n > 2L) diff(diag(cs$n), differences = 2L) else diag(cs$n)
    pens <- list(crossprod(D) + 0.01 * diag(cs$n), 3 * diag(cs$n))
    fit <- list(status = 0L, rank = r, factor = R, pivot = as.integer(piv))
    got <- ns$cd_edf(fit, pens)
    want <- vapply(pens, function(P) edf_r(R, piv, r, P), 0)
    expect_equal(got, want, tolerance = 1e-12, label = sprintf("n = %d, rank %d", cs$n, r))
    # A scale counts the penalty at that multiple without forming it.
    expect_equal(ns$cd_edf(fit, pens[1], 2.5), edf_r(R, piv, r, 2.5 * pens[[1]]),
                 tolerance = 1e-12)
  }
  # No trace without a factor: an overflowed fit, and a kept block that is not finite.
  R <- diag(2); R[1, 2] <- NaN
  expect_identical(ns$cd_edf(list(status = 1L, rank = 2L, factor = diag(2), pivot = 1:2),
                             list(diag(2))), NA_real_)
  expect_identical(ns$cd_edf(list(status = 0L, rank = 2L, factor = R, pivot = 1:2),
                             list(diag(2), diag(2))), c(NA_real_, NA_real_))
})
