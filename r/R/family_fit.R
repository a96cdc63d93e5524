# Rotations and the censored likelihood of a parametric family, and its maximization.
#
# A rotation by 90 degrees reflects the first coordinate (the copula of 1 - U and V), 270 the
# second, 180 both. Every computation maps its points and intervals into the unrotated frame
# and works there, so a rotated family's masses come without the cancellation of 1 - C.

cf_flips <- function(rotation) list(u = rotation %in% c(90, 180), v = rotation %in% c(180, 270))

cf_flip <- function(x, f) if (f) 1 - x else x

# An interval [lo, hi] under a reflection: [1 - hi, 1 - lo].
cf_flip_lo <- function(lo, hi, f) if (f) 1 - hi else lo
cf_flip_hi <- function(lo, hi, f) if (f) 1 - lo else hi

cf_rot_logpdf <- function(fam, rotation, u, v, p) {
  f <- cf_flips(rotation)
  fam$logpdf(cf_flip(u, f$u), cf_flip(v, f$v), p)
}

cf_rot_cdf <- function(fam, rotation, u, v, p) {
  f <- cf_flips(rotation)
  z <- 0 * u
  cf_volume0(fam, cf_flip_lo(z, u, f$u), cf_flip_hi(z, u, f$u), cf_flip_lo(z, v, f$v),
             cf_flip_hi(z, v, f$v), p)
}

# P(V <= y | U = x) under reflections fu, fv of the exchangeable unrotated family; with the
# coordinates and reflections swapped, P(U <= x | V = y).
cf_rot_h1 <- function(fam, fu, fv, x, y, p) {
  x0 <- cf_flip(x, fu)
  out <- if (fv) cf_sh1(fam, x0, 1 - y, p) else fam$h1(x0, y, p)
  pmin(pmax(out, 0), 1)
}

cf_rot_h <- function(fam, rotation, u, v, cond, p) {
  f <- cf_flips(rotation)
  if (cond == 1L) cf_rot_h1(fam, f$u, f$v, u, v, p) else cf_rot_h1(fam, f$v, f$u, v, u, p)
}

# cond = 1: the v with P(V <= v | U = x) = q; cond = 2: the u with P(U <= u | V = x) = q.
cf_rot_hinv <- function(fam, rotation, x, q, cond, p) {
  f <- cf_flips(rotation)
  fx <- if (cond == 1L) f$u else f$v
  fy <- if (cond == 1L) f$v else f$u
  x0 <- cf_flip(x, fx)
  out <- if (fy) 1 - fam$hinv1(x0, 1 - q, p) else fam$hinv1(x0, q, p)
  pmin(pmax(out, 0), 1)
}

# The records a likelihood reads: the rows of the records table (cd_record_table()) with their
# intervals on each axis (lo == hi: observed there), weights, lower truncation bounds and kinds.
cf_records <- function(data) {
  rec <- data
  if (is.null(rec$trunc_u)) rec$trunc_u <- 0
  if (is.null(rec$trunc_v)) rec$trunc_v <- 0
  rec <- rec[rec$weights > 0, c("u_lo", "u_hi", "v_lo", "v_hi", "weights", "trunc_u",
                                "trunc_v", "kind"), drop = FALSE]
  # An interval of no width is an exact value: a coordinate censored at 1 lies at the top of
  # its range, where an interval [1, 1] would have no mass under any copula.
  exact_u <- rec$u_hi - rec$u_lo <= .cf_width_tol
  exact_v <- rec$v_hi - rec$v_lo <= .cf_width_tol
  rec$u_hi[exact_u] <- rec$u_lo[exact_u]
  rec$v_hi[exact_v] <- rec$v_lo[exact_v]
  rec$kind <- factor(.record_kinds[1L + (!exact_u) + 2L * (!exact_v)], levels = .record_kinds)
  rownames(rec) <- NULL
  rec
}

.cf_width_tol <- sqrt(.Machine$double.eps)

# Exact coordinates on the boundary of the square, where the densities of most families are 0
# or unbounded: the likelihood then rests on the edge clipping, and a fit on pseudo-observations
# rank / n (with its 1 for the largest value) leans towards families with tails there.
cf_warn_boundary <- function(rec) {
  on_edge <- function(lo, hi) lo == hi & (lo <= 0 | lo >= 1)
  k <- sum(on_edge(rec$u_lo, rec$u_hi) | on_edge(rec$v_lo, rec$v_hi))
  if (k)
    warning(sprintf("copfamily: %d record(s) have an exact coordinate at 0 or 1, where the families' densities are 0 or unbounded; they are evaluated %g inside the square (pseudo-observations rank / (n + 1) stay inside)",
                    k, .cf_edge), call. = FALSE)
  invisible(k)
}

# Smallest likelihood contribution: a record the model calls impossible costs log(1e-300), so
# the criterion stays finite and the search moves away from it.
.cf_tiny <- 1e-300

# Each record's log contribution: the density at a point; along a segment, the conditional
# mass of its interval given the exact coordinate (the exact coordinate's margin is uniform);
# a rectangle's mass; each divided by the mass of its truncation region.
cf_terms <- function(fam, rotation, p, rec) {
  f <- cf_flips(rotation)
  out <- numeric(nrow(rec))
  kind <- as.character(rec$kind)
  k <- kind == "point"
  if (any(k)) out[k] <- fam$logpdf(cf_flip(rec$u_lo[k], f$u), cf_flip(rec$v_lo[k], f$v), p)
  k <- kind == "segment_a"
  if (any(k))
    out[k] <- log(pmax(cf_segment0(fam, cf_flip(rec$v_lo[k], f$v),
                                   cf_flip_lo(rec$u_lo[k], rec$u_hi[k], f$u),
                                   cf_flip_hi(rec$u_lo[k], rec$u_hi[k], f$u), p), .cf_tiny))
  k <- kind == "segment_b"
  if (any(k))
    out[k] <- log(pmax(cf_segment0(fam, cf_flip(rec$u_lo[k], f$u),
                                   cf_flip_lo(rec$v_lo[k], rec$v_hi[k], f$v),
                                   cf_flip_hi(rec$v_lo[k], rec$v_hi[k], f$v), p), .cf_tiny))
  k <- kind == "rectangle"
  if (any(k))
    out[k] <- log(pmax(cf_volume0(fam, cf_flip_lo(rec$u_lo[k], rec$u_hi[k], f$u),
                                  cf_flip_hi(rec$u_lo[k], rec$u_hi[k], f$u),
                                  cf_flip_lo(rec$v_lo[k], rec$v_hi[k], f$v),
                                  cf_flip_hi(rec$v_lo[k], rec$v_hi[k], f$v), p), .cf_tiny))
  tr <- rec$trunc_u > 0 | rec$trunc_v > 0
  if (any(tr)) {
    # Records share few truncation regions: each distinct one is integrated once.
    key <- paste(rec$trunc_u[tr], rec$trunc_v[tr])
    first <- !duplicated(key)
    tu <- rec$trunc_u[tr][first]; tv <- rec$trunc_v[tr][first]
    one <- rep(1, length(tu))
    mass <- cf_volume0(fam, cf_flip_lo(tu, one, f$u), cf_flip_hi(tu, one, f$u),
                       cf_flip_lo(tv, one, f$v), cf_flip_hi(tv, one, f$v), p)
    out[tr] <- out[tr] - log(pmax(mass, .cf_tiny))[match(key, key[first])]
  }
  out
}

cf_loglik <- function(fam, rotation, p, rec) sum(rec$weights * cf_terms(fam, rotation, p, rec))

# The interval a search may use: closed bounds as they are, open ones pulled inside.
.cf_open_gap <- c(rho = 1e-4, nu = 0)

cf_search_bounds <- function(fam) {
  lo <- fam$lower; hi <- fam$upper
  gap <- ifelse(fam$parnames == "rho", .cf_open_gap[["rho"]], 0)
  list(lower = lo + gap, upper = hi - gap)
}

# Maximum likelihood for one family and rotation. One-parameter families by Brent's method over
# their whole range (the censored log-likelihoods here are unimodal in the parameter); the t
# copula by bounded quasi-Newton from the Gaussian estimate and the best of a few nu.
cf_fit_one <- function(fam, rotation, rec, start = NULL, se = TRUE) {
  nll <- function(p) -cf_loglik(fam, rotation, p, rec)
  b <- cf_search_bounds(fam)
  if (fam$npar == 0L) {
    return(list(par = numeric(), se = numeric(), vcov = matrix(numeric(), 0L, 0L),
                loglik = -nll(numeric()), convergence = 0L))
  }
  if (fam$npar == 1L) {
    o <- optimize(nll, c(b$lower, b$upper), tol = 1e-9)
    par <- o$minimum
    # Brent stops inside the interval; a likelihood rising towards a bound ends on it.
    ends <- c(b$lower, b$upper)
    fe <- vapply(ends, nll, 0)
    if (min(fe) <= o$objective) par <- ends[which.min(fe)]
    conv <- 0L
  } else {
    r0 <- if (is.null(start)) 0 else start[1]
    nus <- c(3, 6, 12, 25)
    f0 <- vapply(nus, function(nu) nll(c(r0, nu)), 0)
    p0 <- c(r0, nus[which.min(f0)])
    # Forward differences from the value optim() has just asked for (remembered), stepping
    # away from a bound it sits on: two evaluations per gradient instead of four, where each
    # evaluation integrates every rectangle record.
    last <- list(p = NULL, f = NULL)
    fn <- function(p) {
      f <- nll(p)
      last <<- list(p = p, f = f)
      f
    }
    grad <- function(p) {
      f0 <- if (identical(p, last$p)) last$f else nll(p)
      h <- c(1e-7, 1e-6 * p[2])
      vapply(1:2, function(i) {
        step <- if (p[i] + h[i] > b$upper[i]) -h[i] else h[i]
        (nll(replace(p, i, p[i] + step)) - f0) / step
      }, 0)
    }
    o <- optim(p0, fn, grad, method = "L-BFGS-B", lower = b$lower, upper = b$upper,
               control = list(parscale = c(0.1, 2), factr = 1e4, maxit = 200L))
    par <- o$par
    conv <- as.integer(o$convergence)
  }
  names(par) <- fam$parnames
  v <- if (se) cf_vcov(nll, par, b) else matrix(NA_real_, length(par), length(par))
  dimnames(v) <- list(fam$parnames, fam$parnames)
  list(par = par, se = sqrt(pmax(diag(v), 0)), vcov = v, loglik = -nll(par),
       convergence = conv)
}

# Inverse observed information by central differences. An estimate on (or within one step
# of) a bound has no such curvature: its variances are NA.
cf_vcov <- function(nll, par, b) {
  k <- length(par)
  h <- 1e-4 * pmax(abs(par), 0.1)
  if (any(par - 2 * h < b$lower | par + 2 * h > b$upper)) return(matrix(NA_real_, k, k))
  H <- matrix(0, k, k)
  f0 <- nll(par)
  for (i in seq_len(k)) for (j in i:k) {
    ei <- replace(numeric(k), i, h[i]); ej <- replace(numeric(k), j, h[j])
    H[i, j] <- H[j, i] <- if (i == j)
      (nll(par + ei) - 2 * f0 + nll(par - ei)) / h[i]^2
    else
      (nll(par + ei + ej) - nll(par + ei - ej) - nll(par - ei + ej) + nll(par - ei - ej)) /
        (4 * h[i] * h[j])
  }
  out <- tryCatch(solve(H), error = function(e) matrix(NA_real_, k, k))
  if (any(!is.finite(out)) || any(diag(out) <= 0)) out <- matrix(NA_real_, k, k)
  out
}
