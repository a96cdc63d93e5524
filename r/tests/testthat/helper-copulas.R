# Copulas with known densities and dependence measures, for samples at fixed seeds and for
# the exact densities on the grid's nodes.

r_clayton <- function(n, theta) {
  u <- runif(n); w <- runif(n)
  cbind(u = u, v = ((w^(-theta / (1 + theta)) - 1) * u^(-theta) + 1)^(-1 / theta))
}
r_gauss <- function(n, r) {
  z1 <- rnorm(n)
  cbind(u = pnorm(z1), v = pnorm(r * z1 + sqrt(1 - r^2) * rnorm(n)))
}

# Pairs along both diagonals: a share `turned` of the Gaussian copula's pairs with v -> 1 - v.
r_cross <- function(n, r, turned) {
  x <- r_gauss(n, r)
  flip <- runif(n) < turned
  x[flip, 2] <- 1 - x[flip, 2]
  x
}

d_clayton <- function(u, v, theta)
  (1 + theta) * (u * v)^(-theta - 1) * (u^-theta + v^-theta - 1)^(-2 - 1 / theta)
d_gauss <- function(u, v, r) {
  x <- qnorm(u); y <- qnorm(v)
  exp(-(r^2 * (x^2 + y^2) - 2 * r * x * y) / (2 * (1 - r^2))) / sqrt(1 - r^2)
}
d_fgm <- function(u, v, theta) 1 + theta * (1 - 2 * u) * (1 - 2 * v)
d_frank <- function(u, v, theta) {
  e <- 1 - exp(-theta)
  theta * e * exp(-theta * (u + v)) / (e - (1 - exp(-theta * u)) * (1 - exp(-theta * v)))^2
}

debye <- function(theta, k)
  k / theta^k * integrate(function(t) t^k / expm1(t), 0, theta, rel.tol = 1e-13)$value

# Spearman's rho of the Clayton copula has no closed form: 12 * integral of C - 3 by nested
# adaptive quadrature of its distribution function (bounded and continuous, unlike the density).
rho_clayton <- function(theta) {
  C <- function(u, v) pmax(u^-theta + v^-theta - 1, 0)^(-1 / theta)
  inner <- function(v) vapply(v, function(vv)
    integrate(function(u) C(u, vv), 0, 1, rel.tol = 1e-12)$value, 0)
  12 * integrate(inner, 0, 1, rel.tol = 1e-12)$value - 3
}

# Right-censoring on the copula scale: each coordinate censored at an independent uniform
# point on [0, cmax]; cmax = 1 / 0.6 censors about 30% of each coordinate.
censor <- function(x, cmax = 1 / 0.6) {
  c <- matrix(runif(length(x), 0, cmax), nrow(x))
  list(x = pmin(x, c), status = x <= c)
}
