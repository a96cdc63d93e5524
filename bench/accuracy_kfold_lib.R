# K-fold likelihood cross-validation of lambda for a copdens() fit, from the package's
# internals: the fit's records split into K folds, each fold's complement fitted at lambda from
# given coefficients, the fold's held-out records scored by the routine's data term at those
# coefficients. Sourced by bench/accuracy_kfold.R and bench/accuracy_criterion.R.

# The routine's data term of records `prob` (copu2newton() arguments from cd_records(), one
# normalizing region) at coefficients `coef`, as the records' negative log-likelihood sum and
# their total weight. `inner`: for records that are all points, which lie in [0.05, 0.95]^2;
# then the sum is theirs under the density renormalized there (grid cells 3 to ngrid - 2).
kf_heldout <- function(coef, prob, ngrid, inner = NULL) {
  eg <- exp(drop(crossprod(prob[["phig"]], coef)))
  logG <- log(sum(eg) / ngrid^2)
  if (!is.null(inner)) {
    ex <- drop(crossprod(prob[["phix"]], coef))[inner]
    cells <- 3:(ngrid - 2L)
    logGi <- log(sum(matrix(eg, ngrid)[cells, cells]) / ngrid^2)
    return(c(nll = -sum(ex) + length(ex) * logGi, weight = length(ex)))
  }
  m <- function(cnt, k) if (is.null(cnt)) rep(1, k) else as.numeric(cnt)
  s <- 0; w <- 0
  if (!is.null(prob[["phix"]])) {
    mx <- m(prob[["cntx"]], ncol(prob[["phix"]]))
    s <- s - sum(mx * drop(crossprod(prob[["phix"]], coef))); w <- w + sum(mx)
  }
  seg <- function(phi, wt, cnt) {
    d <- dim(phi)
    a <- aperm(phi, c(1L, 3L, 2L)); dim(a) <- c(d[1] * d[3], d[2])
    e <- matrix(exp(drop(a %*% coef)), d[1]) * wt
    mk <- m(cnt, d[3])
    c(-sum(mk * log(colSums(abs(e)))), sum(mk))
  }
  if (!is.null(prob[["phia"]])) {
    r <- seg(prob[["phia"]], prob[["wa"]], prob[["cnta"]]); s <- s + r[1]; w <- w + r[2]
  }
  if (!is.null(prob[["phib"]])) {
    r <- seg(prob[["phib"]], prob[["wb"]], prob[["cntb"]]); s <- s + r[1]; w <- w + r[2]
  }
  if (!is.null(prob[["wr"]])) {
    EG <- matrix(eg, ngrid)
    T <- colSums(prob[["wr"]][, 2L, ] * crossprod(EG, prob[["wr"]][, 1L, ]))
    mr <- m(prob[["cntr"]], length(T))
    s <- s - sum(mr * log(T)); w <- w + sum(mr)
  }
  c(nll = s + w * logG, weight = w)
}

# Least-squares terms of uncensored held-out pairs on [0.05, 0.95]^2 under the density
# exp(eta) / G at `coef` (normalized on the whole grid): the integral of its square there
# (midpoint rule on grid cells 3 to ngrid - 2), the sum of its values at the pairs inside, and
# the number of pairs.
kf_lsq <- function(coef, prob, ngrid, inner) {
  eta <- drop(crossprod(prob[["phig"]], coef))
  G <- sum(exp(eta)) / ngrid^2
  cells <- 3:(ngrid - 2L)
  sq <- sum(exp(2 * matrix(eta, ngrid)[cells, cells])) / (G^2 * ngrid^2)
  fx <- exp(drop(crossprod(prob[["phix"]], coef))[inner]) / G
  c(sq = sq, sum = sum(fx), n = ncol(prob[["phix"]]))
}

# The folds of fit `f` (a copdens object), for each K of `Ks`: one seeded permutation of the
# pairs dealt out in turn, so that the K = 5 and K = 10 splits are nested alike across samples.
# Each fold holds the model of its complement and its own records. Checks first that
# kf_heldout() gives the routine's data term on all records at the fit's coefficients.
kf_folds <- function(f, Ks, seed) {
  ns <- asNamespace("copu2newton")
  ngrid <- f$settings$ngrid
  basis <- ns$cd_basis(f$settings$nbasis, f$settings$constant)
  used <- f$data[f$data$weights > 0, , drop = FALSE]
  stopifnot(all(used$trunc_u == 0), all(used$trunc_v == 0))
  chk <- kf_heldout(f$coef, ns$cd_records(used, basis, ngrid), ngrid)
  if (abs(chk[["nll"]] / chk[["weight"]] - f$fit$data_term) > 1e-8 * (1 + abs(f$fit$data_term)))
    stop(sprintf("held-out data term %.12g, the routine's %.12g",
                 chk[["nll"]] / chk[["weight"]], f$fit$data_term))
  set.seed(seed)
  perm <- sample.int(nrow(used))
  points <- all(used$kind == "point")
  lapply(Ks, function(K) {
    id <- integer(nrow(used)); id[perm] <- rep_len(seq_len(K), nrow(used))
    lapply(seq_len(K), function(k) {
      test <- used[id == k, , drop = FALSE]
      list(model = ns$cd_fit_model(ns$cd_records(used[id != k, , drop = FALSE], basis, ngrid),
                                   basis, ngrid, f$settings$gamma, f$settings$tol,
                                   f$settings$maxit),
           test = ns$cd_records(test, basis, ngrid), ngrid = ngrid,
           inner = if (points) with(test, u_lo >= 0.05 & u_lo <= 0.95 &
                                      v_lo >= 0.05 & v_lo <= 0.95))
    })
  })
}

# K-fold CV at lambda for each K, every fold fitted from `coef`: the held-out negative
# log-likelihood per unit weight over all records ("kcvK"); uncensored, the same over the pairs
# inside [0.05, 0.95]^2 ("kinK") and least-squares CV of the ISE there ("klsK": the integral
# of each fold's fitted square weighted by the fold's share of the pairs, less twice the mean
# held-out density), NA otherwise. Inf where a fold's fit overflowed.
kf_score <- function(lambda, coef, folds, Ks) {
  ns <- asNamespace("copu2newton")
  sc <- vapply(folds, function(fk) {
    tot <- c(0, 0); ins <- c(0, 0); ls <- c(0, 0, 0)
    for (fo in fk) {
      g <- tryCatch(ns$cd_fit_at(lambda, coef, fo$model), error = function(e) NULL)
      if (is.null(g) || g$fit$status == 1L || !all(is.finite(g$fit$coef))) return(c(Inf, Inf, Inf))
      tot <- tot + kf_heldout(g$fit$coef, fo$test, fo$ngrid)
      if (!is.null(fo$inner)) {
        ins <- ins + kf_heldout(g$fit$coef, fo$test, fo$ngrid, fo$inner)
        q <- kf_lsq(g$fit$coef, fo$test, fo$ngrid, fo$inner)
        ls <- ls + c(q[["sq"]] * q[["n"]], q[["sum"]], q[["n"]])
      }
    }
    c(tot[1] / tot[2], if (ins[2] > 0) ins[1] / ins[2] else NA_real_,
      if (ls[3] > 0) (ls[1] - 2 * ls[2]) / ls[3] else NA_real_)
  }, c(0, 0, 0))
  c(setNames(sc[1, ], paste0("kcv", Ks)), setNames(sc[2, ], paste0("kin", Ks)),
    setNames(sc[3, ], paste0("kls", Ks)))
}
