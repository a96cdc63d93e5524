# Closed forms of the parametric copula families, in their unrotated frame.
#
# Each family is a list: the parameter names and bounds, and vectorized functions of points in
# (0, 1)^2 and a parameter vector p:
#   logpdf(u, v, p)   log density;
#   cdf(u, v, p)      C(u, v);
#   h1(u, v, p)       P(V <= v | U = u) = dC/du;
#   sh1(u, v, p)      P(V > v | U = u), computed without the cancellation of 1 - h1 where a
#                     form exists;
#   hinv1(u, q, p)    the v with h1(u, v) = q;
#   tau(p), rho(p)    Kendall's tau and Spearman's rho (rho NULL: by quadrature).
# All six families are exchangeable, C(u, v) = C(v, u), so P(U <= u | V = v) = h1(v, u, p).
# `radial` marks the families with C equal to its survival copula, whose upper-corner masses
# then come without inclusion-exclusion.
#
# Parameter bounds are the usual ones of the literature's software (gaussian rho and t rho in
# (-1, 1), t nu in [2, 50], clayton in [1e-10, 28], gumbel in [1, 50], frank in [-35, 35], joe
# in [1, 30]), so that estimates compare across programs.

# Points are moved this far inside the square before quantile transforms: the density and the
# h-functions of every family are finite there, and the closed boundary adds no mass.
.cf_edge <- 1e-15

cf_clip <- function(x) pmin(pmax(x, .cf_edge), 1 - .cf_edge)

# log(exp(a) + exp(b)), elementwise, without overflow.
cf_logsum <- function(a, b) {
  m <- pmax(a, b)
  m + log1p(exp(pmin(a, b) - m))
}

# Inversion of an increasing conditional distribution g(v) in v on (0, 1), g(v) = q: Newton
# steps with the density as slope, kept inside a shrinking bracket, bisection where a step
# leaves it. For the families whose h-function has no closed-form inverse.
cf_hinv_numeric <- function(u, q, p, fam) {
  n <- length(u)
  lo <- rep(0, n); hi <- rep(1, n)
  v <- rep(0.5, n)
  for (it in seq_len(200L)) {
    r <- fam$h1(u, v, p) - q
    lo <- ifelse(r < 0, v, lo); hi <- ifelse(r < 0, hi, v)
    step <- v - r / exp(fam$logpdf(u, v, p))
    v_new <- ifelse(is.finite(step) & step > lo & step < hi, step, (lo + hi) / 2)
    done <- abs(r) <= 1e-14 | hi - lo <= 1e-15
    v <- ifelse(done, v, v_new)
    if (all(done)) break
  }
  v
}

cf_independence <- list(
  name = "independence", npar = 0L, parnames = character(), lower = numeric(),
  upper = numeric(), rotations = 0, radial = TRUE,
  logpdf = function(u, v, p) rep(0, length(u)),
  cdf = function(u, v, p) u * v,
  h1 = function(u, v, p) v + 0 * u,
  sh1 = function(u, v, p) 1 - v + 0 * u,
  hinv1 = function(u, q, p) q + 0 * u,
  tau = function(p) 0,
  rho = function(p) 0)

# Bivariate normal distribution function at the quantiles of u and v: the one computation for
# which no closed form exists. Points on the boundary of the square take their exact values.
cf_pnorm2 <- function(u, v, r) {
  out <- numeric(length(u))
  out[u >= 1] <- v[u >= 1]; out[v >= 1] <- u[v >= 1]
  out[u <= 0 | v <= 0] <- 0
  inner <- which(u > 0 & v > 0 & u < 1 & v < 1)
  if (length(inner)) {
    S <- matrix(c(1, r, r, 1), 2L)
    x <- qnorm(u[inner]); y <- qnorm(v[inner])
    out[inner] <- vapply(seq_along(inner), function(k)
      as.numeric(mvtnorm::pmvnorm(upper = c(x[k], y[k]), corr = S)), 0)
  }
  pmin(pmax(out, 0), pmin(u, v))
}

cf_gaussian <- list(
  name = "gaussian", npar = 1L, parnames = "rho", lower = -1, upper = 1,
  open = c(TRUE, TRUE), rotations = 0, radial = TRUE,
  logpdf = function(u, v, p) {
    r <- p[1]; x <- qnorm(cf_clip(u)); y <- qnorm(cf_clip(v))
    -0.5 * log1p(-r^2) - (r^2 * (x^2 + y^2) - 2 * r * x * y) / (2 * (1 - r^2))
  },
  cdf = function(u, v, p) cf_pnorm2(u, v, p[1]),
  h1 = function(u, v, p) {
    r <- p[1]
    pnorm((qnorm(v) - r * qnorm(cf_clip(u))) / sqrt(1 - r^2))
  },
  sh1 = function(u, v, p) {
    r <- p[1]
    pnorm((qnorm(v) - r * qnorm(cf_clip(u))) / sqrt(1 - r^2), lower.tail = FALSE)
  },
  hinv1 = function(u, q, p) {
    r <- p[1]
    pnorm(r * qnorm(cf_clip(u)) + sqrt(1 - r^2) * qnorm(q))
  },
  tau = function(p) 2 / pi * asin(p[1]),
  rho = function(p) 6 / pi * asin(p[1] / 2))

# Scale of the t copula's conditional distribution: given X = x, (Y - rho x) / s is t with
# nu + 1 degrees of freedom.
cf_t_scale <- function(x, r, nu) sqrt((nu + x^2) * (1 - r^2) / (nu + 1))

# The t copula's distribution function. mvtnorm's bivariate t distribution takes whole degrees
# of freedom only, and the likelihood must be smooth in nu, so C(u, v) is an integral of the
# closed-form h-function: over [0, u] or [u, 1] (C = v minus the latter), or, the copula being
# exchangeable, over [0, v] or [v, 1], whichever is shortest, so that a C near a Frechet bound
# is a short integral subtracted. On the t scale x = q_nu(s) the integrand is the t density
# times P(Y <= y | X = x), with no quantile function inside the quadrature. At strong
# dependence that probability is nearly a step where rho x crosses y; the range is split
# there, so that no piece can step over it.
cf_pt2 <- function(u, v, r, nu) {
  out <- numeric(length(u))
  edge <- u <= 0 | v <= 0 | u >= 1 | v >= 1
  out[edge] <- (pmin(u, v) * (u > 0 & v > 0))[edge]
  k <- which(!edge)
  if (!length(k)) return(out)
  uk <- u[k]; vk <- v[k]
  form <- max.col(-cbind(uk, 1 - uk, vk, 1 - vk), ties.method = "first")
  # The integral runs along the first argument's axis from a to b; `other` is the fixed one.
  along <- ifelse(form <= 2L, uk, vk); other <- ifelse(form <= 2L, vk, uk)
  low <- form %% 2L == 1L
  a <- ifelse(low, 0, along); b <- ifelse(low, along, 1)
  I <- cf_t_integral(a, b, other, r, nu)
  out[k] <- ifelse(low, I, other - I)
  pmin(pmax(out, pmax(u + v - 1, 0)), pmin(u, v))
}

# Gauss-Kronrod 7/15 nodes and weights on [-1, 1] (the nonnegative half).
.cf_gk <- list(
  x = c(0.991455371120812639, 0.949107912342758525, 0.864864423359769073,
        0.741531185599394440, 0.586087235467691130, 0.405845151377397167,
        0.207784955007898468, 0),
  wk = c(0.022935322010529225, 0.063092092629978553, 0.104790010322250184,
         0.140653259715525919, 0.169004726639267903, 0.190350578064785410,
         0.204432940075298892, 0.209482141084727828),
  wg = c(0, 0.129484966168869693, 0, 0.279705391489276668, 0, 0.381830050505118945, 0,
         0.417959183673469388))

# For each k, the integral over s in [a_k, b_k] of P(Y <= q(other_k) | X = q(s)) under the t
# copula, by globally adaptive Gauss-Kronrod quadrature run on all k at once: every piece
# starts as one interval of t in [0, 1] (x = lo + (hi - lo) t, or lo + t / (1 - t) towards an
# infinite end), and intervals whose Kronrod and Gauss values differ by more than the
# tolerance are halved until none does.
cf_t_integral <- function(a, b, other, r, nu) {
  y <- qt(other, nu)
  xa <- qt(a, nu); xb <- qt(b, nu)
  x0 <- if (r != 0) y / r else xa
  split <- x0 > xa & x0 < xb
  id <- c(seq_along(a), which(split))
  lo <- c(xa, x0[split]); hi <- c(ifelse(split, x0, xb), xb[split])
  # Pieces: record id, x range; intervals in t: piece, tl, th.
  piece <- seq_along(id); tl <- rep(0, length(id)); th <- rep(1, length(id))
  total <- numeric(length(a)); done_val <- numeric(length(a))
  g <- .cf_gk
  nodes <- c(-g$x[-8L], rev(g$x))
  wk <- c(g$wk[-8L], rev(g$wk)); wg <- c(g$wg[-8L], rev(g$wg))
  for (round in seq_len(40L)) {
    if (!length(piece)) break
    half <- (th - tl) / 2; mid <- (th + tl) / 2
    t <- outer(half, nodes) + mid
    m <- ncol(t)
    l <- rep(lo[piece], m); h <- rep(hi[piece], m)
    fin <- is.finite(l) & is.finite(h)
    up <- !fin & is.finite(l)
    x <- ifelse(fin, l + (h - l) * t, ifelse(up, l + t / (1 - t), h - t / (1 - t)))
    jac <- ifelse(fin, h - l, 1 / (1 - t)^2)
    yy <- rep(y[id[piece]], m)
    f <- dt(x, nu) * pt((yy - r * x) / cf_t_scale(x, r, nu), nu + 1) * jac
    f[!is.finite(f)] <- 0
    dim(f) <- dim(t)
    # Row sums rather than a matrix product: these are many tiny products, where a threaded
    # BLAS costs more than it gains.
    K <- rowSums(f * rep(wk, each = nrow(f))) * half
    G <- rowSums(f * rep(wg, each = nrow(f))) * half
    rec <- id[piece]
    est <- done_val + rowsum_fill(K, rec, length(a))
    err <- abs(K - G)
    ok <- err <= pmax(1e-11 * abs(est[rec]), 1e-300) | half < 1e-12
    done_val <- done_val + rowsum_fill(K[ok], rec[ok], length(a))
    keep <- which(!ok)
    piece <- rep(piece[keep], each = 2L)
    tl <- as.vector(rbind(tl[keep], mid[keep])); th <- as.vector(rbind(mid[keep], th[keep]))
  }
  done_val
}

rowsum_fill <- function(x, g, n) {
  out <- numeric(n)
  if (length(x)) {
    s <- rowsum(x, g)
    out[as.integer(rownames(s))] <- s[, 1L]
  }
  out
}

cf_t <- list(
  name = "t", npar = 2L, parnames = c("rho", "nu"), lower = c(-1, 2), upper = c(1, 50),
  open = c(TRUE, FALSE), rotations = 0, radial = TRUE,
  logpdf = function(u, v, p) {
    r <- p[1]; nu <- p[2]
    x <- qt(cf_clip(u), nu); y <- qt(cf_clip(v), nu)
    lgamma((nu + 2) / 2) + lgamma(nu / 2) - 2 * lgamma((nu + 1) / 2) - 0.5 * log1p(-r^2) -
      (nu + 2) / 2 * log1p((x^2 + y^2 - 2 * r * x * y) / (nu * (1 - r^2))) +
      (nu + 1) / 2 * (log1p(x^2 / nu) + log1p(y^2 / nu))
  },
  cdf = function(u, v, p) cf_pt2(u, v, p[1], p[2]),
  h1 = function(u, v, p) {
    r <- p[1]; nu <- p[2]; x <- qt(cf_clip(u), nu)
    pt((qt(v, nu) - r * x) / cf_t_scale(x, r, nu), nu + 1)
  },
  sh1 = function(u, v, p) {
    r <- p[1]; nu <- p[2]; x <- qt(cf_clip(u), nu)
    pt((qt(v, nu) - r * x) / cf_t_scale(x, r, nu), nu + 1, lower.tail = FALSE)
  },
  hinv1 = function(u, q, p) {
    r <- p[1]; nu <- p[2]; x <- qt(cf_clip(u), nu)
    pt(r * x + cf_t_scale(x, r, nu) * qt(q, nu + 1), nu)
  },
  tau = function(p) 2 / pi * asin(p[1]),
  rho = NULL)

# h1 and the conditional survival 1 - h1 from log h1, exact at v = 0 and v = 1.
cf_h_pair <- function(logh) list(
  h1 = function(u, v, p) {
    out <- exp(logh(u, v, p[1]))
    out[v <= 0] <- 0; out[v >= 1] <- 1
    pmin(out, 1)
  },
  sh1 = function(u, v, p) {
    out <- -expm1(logh(u, v, p[1]))
    out[v <= 0] <- 1; out[v >= 1] <- 0
    pmax(out, 0)
  })

# Clayton, theta > 0: C = (u^-theta + v^-theta - 1)^(-1/theta). With a = -theta log u and
# b = -theta log v, log(u^-theta + v^-theta - 1) = max + log1p(expm1(min) exp(-max)): no
# overflow at theta = 28 near the edges, no cancellation as theta goes to 0.
cf_clayton_logs <- function(u, v, th) {
  a <- -th * log(u); b <- -th * log(v)
  m <- pmax(a, b)
  m + log1p(cf_expm1_scaled(pmin(a, b), m))
}

# expm1(x) exp(-m) for 0 <= x <= m, without the overflow of expm1(x) at large x.
cf_expm1_scaled <- function(x, m) ifelse(x > 1, exp(x - m) - exp(-m), expm1(x) * exp(-m))

# log h1 = -(1 + 1/theta) (log(u^-theta + v^-theta - 1) - a): the difference taken inside the
# logarithm, so that h1 near 1 keeps the digits of 1 - h1.
cf_clayton_logh <- function(u, v, th) {
  u <- cf_clip(u)
  a <- -th * log(u); b <- -th * log(v)
  d <- ifelse(a >= b, log1p(cf_expm1_scaled(b, a)), (b - a) + log1p(cf_expm1_scaled(a, b)))
  -(1 + 1 / th) * d
}

cf_clayton <- c(cf_h_pair(cf_clayton_logh), list(
  name = "clayton", npar = 1L, parnames = "theta", lower = 1e-10, upper = 28,
  open = c(FALSE, FALSE), rotations = c(0, 90, 180, 270), radial = FALSE,
  logpdf = function(u, v, p) {
    th <- p[1]; u <- cf_clip(u); v <- cf_clip(v)
    log1p(th) - (th + 1) * (log(u) + log(v)) - (2 + 1 / th) * cf_clayton_logs(u, v, th)
  },
  cdf = function(u, v, p) {
    out <- exp(-cf_clayton_logs(u, v, p[1]) / p[1])
    out[u <= 0 | v <= 0] <- 0
    out
  },
  hinv1 = function(u, q, p) {
    th <- p[1]; u <- cf_clip(u)
    # v^-theta = (q^(-theta/(1+theta)) - 1) u^-theta + 1, on the log scale.
    a <- log(expm1(-th / (1 + th) * log(q))) - th * log(u)
    out <- exp(-cf_logsum(a, 0) / th)
    out[q <= 0] <- 0; out[q >= 1] <- 1
    out
  },
  tau = function(p) p[1] / (p[1] + 2),
  rho = NULL))

# Gumbel, theta >= 1: C = exp(-A), A = (x^theta + y^theta)^(1/theta), x = -log u, y = -log v.
cf_gumbel_logA <- function(x, y, th) {
  m <- pmax(x, y)
  log(m) + log1p((pmin(x, y) / m)^th) / th
}

# log h1 = -(A - x) - (theta - 1) (log A - log x); with x >= y both differences come from
# log1p((y / x)^theta) without cancellation.
cf_gumbel_logh <- function(u, v, th) {
  x <- -log(cf_clip(u)); y <- -log(pmin(pmax(v, 0), 1))
  big <- x >= y
  l <- log1p((pmin(x, y) / pmax(x, y))^th) / th
  dA <- ifelse(big, x * expm1(l), y * exp(l) - x)
  dlA <- ifelse(big, l, log(y) + l - log(x))
  -dA - (th - 1) * dlA
}

cf_gumbel <- c(cf_h_pair(cf_gumbel_logh), list(
  name = "gumbel", npar = 1L, parnames = "theta", lower = 1, upper = 50,
  open = c(FALSE, FALSE), rotations = c(0, 90, 180, 270), radial = FALSE,
  logpdf = function(u, v, p) {
    th <- p[1]; u <- cf_clip(u); v <- cf_clip(v)
    x <- -log(u); y <- -log(v)
    lA <- cf_gumbel_logA(x, y, th)
    A <- exp(lA)
    -A - log(u) - log(v) + (th - 1) * (log(x) + log(y)) + (1 - 2 * th) * lA + log(A + th - 1)
  },
  cdf = function(u, v, p) {
    out <- exp(-exp(cf_gumbel_logA(-log(u), -log(v), p[1])))
    out[u <= 0 | v <= 0] <- 0
    out
  },
  hinv1 = function(u, q, p) cf_hinv_numeric(u, q, p, cf_gumbel),
  tau = function(p) 1 - 1 / p[1],
  rho = NULL))

# Frank: with D = e^(-theta u) (1 - e^(-theta (1 - u))) + e^(-theta v) (1 - e^(-theta u)), both
# terms of one sign, density theta (1 - e^-theta) e^(-theta (u + v)) / D^2 and
# h1 = e^(-theta u) (1 - e^(-theta v)) / D: no cancellation at either end of the parameter range.
cf_frank_D <- function(u, v, th)
  -exp(-th * u) * expm1(-th * (1 - u)) - exp(-th * v) * expm1(-th * u)

cf_debye <- function(x, k) {
  if (abs(x) < 1e-8) return(1 - k * x / (2 * (k + 1)))
  ax <- abs(x)
  d <- k / ax^k * integrate(function(t) t^k / expm1(t), 0, ax, rel.tol = 1e-13)$value
  if (x < 0) d + k * ax / (k + 1) else d
}

.cf_frank_zero <- 1e-10

cf_frank <- list(
  name = "frank", npar = 1L, parnames = "theta", lower = -35, upper = 35,
  open = c(FALSE, FALSE), rotations = 0, radial = TRUE,
  logpdf = function(u, v, p) {
    th <- p[1]
    if (abs(th) < .cf_frank_zero) return(rep(0, length(u)))
    log(-th * expm1(-th)) - th * (u + v) - 2 * log(abs(cf_frank_D(u, v, th)))
  },
  cdf = function(u, v, p) {
    th <- p[1]
    if (abs(th) < .cf_frank_zero) return(u * v)
    z <- expm1(-th * u) * expm1(-th * v) / expm1(-th)
    # Near C = 1 the argument of log1p nears -1: there D / (1 - e^-theta) keeps the digits.
    far <- z < -0.5
    out <- -log1p(z) / th
    out[far] <- (-(log(abs(cf_frank_D(u[far], v[far], th))) - log(abs(expm1(-th)))) / th)
    pmin(pmax(out, 0), pmin(u, v))
  },
  h1 = function(u, v, p) {
    th <- p[1]
    if (abs(th) < .cf_frank_zero) return(v + 0 * u)
    pmin(pmax(-exp(-th * u) * expm1(-th * v) / cf_frank_D(u, v, th), 0), 1)
  },
  # Radial symmetry: P(V > v | U = u) = h1(1 - u, 1 - v).
  sh1 = function(u, v, p) {
    th <- p[1]
    if (abs(th) < .cf_frank_zero) return(1 - v + 0 * u)
    pmin(pmax(-exp(-th * (1 - u)) * expm1(-th * (1 - v)) / cf_frank_D(1 - u, 1 - v, th), 0), 1)
  },
  hinv1 = function(u, q, p) {
    th <- p[1]
    if (abs(th) < .cf_frank_zero) return(q + 0 * u)
    pmin(pmax(-log1p(q * expm1(-th) / (q + (1 - q) * exp(-th * u))) / th, 0), 1)
  },
  tau = function(p) {
    th <- p[1]
    if (abs(th) < 1e-8) return(th / 9)
    1 - 4 / th * (1 - cf_debye(th, 1))
  },
  rho = function(p) {
    th <- p[1]
    if (abs(th) < 1e-8) return(th / 6)
    1 - 12 / th * (cf_debye(th, 1) - cf_debye(th, 2))
  })

# Joe, theta >= 1: C = 1 - S^(1/theta), S = a + b - a b with a = (1 - u)^theta,
# b = (1 - v)^theta; log S = log(a + b (1 - a)) on the log scale, exact near both corners.
cf_joe_parts <- function(u, v, th) {
  la <- th * log1p(-u); lb <- th * log1p(-v)
  list(la = la, lb = lb, lS = cf_logsum(la, lb + log(-expm1(la))))
}

# log h1 = (1/theta - 1) log(S / a) + log(1 - b), log(S / a) = log1p(b (1 - a) / a).
cf_joe_logh <- function(u, v, th) {
  la <- th * log1p(-cf_clip(u)); lb <- th * log1p(-pmin(pmax(v, 0), 1))
  (1 / th - 1) * log1p(exp(lb - la + log(-expm1(la)))) + log(-expm1(lb))
}

cf_joe <- c(cf_h_pair(cf_joe_logh), list(
  name = "joe", npar = 1L, parnames = "theta", lower = 1, upper = 30,
  open = c(FALSE, FALSE), rotations = c(0, 90, 180, 270), radial = FALSE,
  logpdf = function(u, v, p) {
    th <- p[1]; u <- cf_clip(u); v <- cf_clip(v)
    s <- cf_joe_parts(u, v, th)
    (1 / th - 2) * s$lS + (th - 1) * (log1p(-u) + log1p(-v)) + log(th - 1 + exp(s$lS))
  },
  cdf = function(u, v, p) {
    s <- cf_joe_parts(pmin(u, 1), pmin(v, 1), p[1])
    out <- -expm1(s$lS / p[1])
    out[u <= 0 | v <= 0] <- 0
    out[u >= 1] <- v[u >= 1]; out[v >= 1] <- u[v >= 1]
    out
  },
  hinv1 = function(u, q, p) cf_hinv_numeric(u, q, p, cf_joe),
  # 1 + 2 / (2 - theta) (digamma(2) - digamma(2 / theta + 1)); its limit 1 - trigamma(2) at
  # theta = 2, reached linearly from both sides where the difference quotient loses digits.
  tau = function(p) {
    th <- p[1]
    f <- function(t) 1 + 2 / (2 - t) * (digamma(2) - digamma(2 / t + 1))
    if (abs(th - 2) < 1e-4) {
      w <- (th - (2 - 1e-4)) / 2e-4
      return((1 - w) * f(2 - 1e-4) + w * f(2 + 1e-4))
    }
    f(th)
  },
  rho = NULL))

.cf_families <- list(independence = cf_independence, gaussian = cf_gaussian, t = cf_t,
                     clayton = cf_clayton, gumbel = cf_gumbel, frank = cf_frank, joe = cf_joe)

cf_family <- function(name) .cf_families[[name]]

# Conditional survival of the unrotated family: its own form, else 1 - h1.
cf_sh1 <- function(fam, u, v, p) {
  if (is.null(fam$sh1)) pmax(1 - fam$h1(u, v, p), 0) else fam$sh1(u, v, p)
}

# Mass of the rectangle [a1, b1] x [a2, b2] under the unrotated family. Its upper quadrant under a
# radially symmetric family is C at the reflected corner; otherwise inclusion-exclusion, with the
# exact values on the boundary of the square.
cf_volume0 <- function(fam, a1, b1, a2, b2, p) {
  C <- function(x, y) {
    out <- numeric(length(x))
    lo <- x <= 0 | y <= 0
    top_x <- !lo & x >= 1; top_y <- !lo & !top_x & y >= 1
    out[top_x] <- y[top_x]; out[top_y] <- x[top_y]
    k <- !lo & !top_x & !top_y
    if (any(k)) out[k] <- fam$cdf(x[k], y[k], p)
    out
  }
  out <- numeric(length(a1))
  corner <- fam$radial & b1 >= 1 & b2 >= 1
  if (any(corner)) out[corner] <- C(1 - a1[corner], 1 - a2[corner])
  k <- !corner
  if (any(k))
    out[k] <- C(b1[k], b2[k]) - C(a1[k], b2[k]) - C(b1[k], a2[k]) + C(a1[k], a2[k])
  pmax(out, 0)
}

# P(V in [a, b] | U = u) under the unrotated family.
cf_segment0 <- function(fam, u, a, b, p) {
  out <- numeric(length(u))
  top <- b >= 1
  if (any(top)) out[top] <- cf_sh1(fam, u[top], a[top], p)
  k <- !top
  if (any(k)) out[k] <- fam$h1(u[k], b[k], p) - ifelse(a[k] <= 0, 0, fam$h1(u[k], pmax(a[k], 0), p))
  pmax(out, 0)
}
