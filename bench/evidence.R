# The marginal likelihood of lambda (the evidence), read with the penalty as a Gaussian prior on
# the coefficients, in Laplace's approximation: a smoothing criterion measured against CV by
# bench/accuracy_criterion.R and bench/accuracy.R (setting "evidence=1"). Sourced by the
# benchmark scripts only.
#
# The routine minimizes
#   A(c) = data term(c) + c' S c / 2,  S = lambda * P + F,
# whose data term is minus the log-likelihood over the total weight W, so the log-posterior is
# -W A(c) and the prior's precision W S. With H the Hessian of A at the fit (data part plus S),
#   log evidence = -W A(c) + log|W S|_+ / 2 - log|W H| / 2 + const,
# over the directions the likelihood identifies (the basis leaves out the constant direction,
# so all of them). Directions S leaves free (its null space, the same for every lambda > 0) get a
# flat prior; their share of the constant does not move with lambda, so they are left out of
# |S|_+ on a fixed basis of S's range.

# What does not change with lambda: an orthonormal basis U of the range of lambda * P + F (the
# complement of null(P) intersected with null(F), the same for every lambda > 0).
acc_evidence_setup <- function(basis) {
  P <- basis$pen
  F <- basis$pen_fixed
  e <- eigen(P, symmetric = TRUE)
  N <- e$vectors[, e$values < 1e-9 * max(e$values), drop = FALSE]
  if (!is.null(F) && ncol(N)) {
    # Within P's null space, F pins down what it can.
    g <- eigen(crossprod(N, F %*% N), symmetric = TRUE)
    N <- N %*% g$vectors[, g$values < 1e-9 * max(e$values, g$values), drop = FALSE]
  }
  U <- if (ncol(N)) qr.Q(qr(N), complete = TRUE)[, -seq_len(ncol(N)), drop = FALSE]
       else diag(nrow(P))
  list(U = U, rank = ncol(U))
}

# log evidence(lambda) / W of one fit, from the routine's result (data term, coefficients,
# status, rank, total weight and the pivoted factor R, R^T R = H[piv, piv] over the kept pivots,
# whose diagonal gives log|H|) and the fit's whole penalty S. The factor belongs to the Hessian
# one step before the final coefficients, the same at convergence to the tolerance. NA without
# a usable factor.
acc_log_evidence <- function(fit, pen, setup) {
  r <- fit$rank
  if (fit$status == 1L || is.na(r) || r < 1L || !is.finite(fit$data_term)) return(NA_real_)
  d <- abs(diag(fit$factor)[seq_len(r)])
  if (any(!is.finite(d)) || any(d <= 0)) return(NA_real_)
  W <- fit$total_weight
  c <- fit$coef
  ch <- tryCatch(chol(crossprod(setup$U, pen %*% setup$U)), error = function(e) NULL)
  if (is.null(ch)) return(NA_real_)
  A <- fit$data_term + 0.5 * sum(c * (pen %*% c))
  (-W * A + 0.5 * (setup$rank * log(W) + 2 * sum(log(diag(ch)))) -
     0.5 * (r * log(W) + 2 * sum(log(d)))) / W
}

# The same from scratch for an uncensored fit, whose records are all point records normalized on
# the grid: the data term from the pairs and the grid, H from the grid's covariance of the basis,
# |S|_+ from the eigenvalues of S above the null space's dimension. A check of the two functions
# above (bench/accuracy_criterion.R runs it before measuring).
acc_log_evidence_direct <- function(f) {
  ns <- asNamespace("copu2newton")
  basis <- ns$cd_basis(f$settings$nbasis, f$settings$constant)
  nb <- basis$nbasis; ng <- f$settings$ngrid
  tens <- function(Bu, Bv)
    (Bv[, rep(seq_len(nb), each = nb)] * Bu[, rep(seq_len(nb), nb)])[, basis$keep]
  Phi <- tens(ns$cd_bs(f$data$u_lo, basis), ns$cd_bs(f$data$v_lo, basis))
  Bg <- ns$cd_bs(f$grid$mid, basis)
  Phig <- tens(Bg[rep(seq_len(ng), ng), ], Bg[rep(seq_len(ng), each = ng), ])
  c <- f$coef
  eg <- exp(drop(Phig %*% c)) / ng^2
  G <- sum(eg); p <- eg / G
  W <- nrow(Phi)
  data_term <- -mean(Phi %*% c) + log(G)
  m <- colSums(p * Phig)
  Hd <- crossprod(Phig * sqrt(p)) - tcrossprod(m)
  S <- f$lambda * basis$pen + basis$pen_fixed
  ev <- eigen(S, symmetric = TRUE, only.values = TRUE)$values
  k <- acc_evidence_setup(basis)$rank
  A <- data_term + 0.5 * sum(c * (S %*% c))
  (-W * A + 0.5 * sum(log(W * ev[seq_len(k)])) -
     0.5 * determinant(W * (Hd + S), logarithm = TRUE)$modulus[[1]]) / W
}

# cd_fit_at() scoring its fits by minus the log evidence in place of CV (bench only: swapped into
# the namespace for the duration of one copdens() call by acc_copdens()).
acc_evidence_fit_at <- function(orig) {
  setup <- NULL
  function(lambda, start, model) {
    f <- orig(lambda, start, model)
    if (is.null(setup)) setup <<- acc_evidence_setup(model$basis)
    pen <- lambda * model$pen + if (is.null(model$basis$pen_fixed)) 0 else model$basis$pen_fixed
    lev <- acc_log_evidence(f$fit, pen, setup)
    f$cv <- if (is.finite(lev)) -lev else NA_real_
    f$eligible <- f$eligible && is.finite(lev)
    f
  }
}
