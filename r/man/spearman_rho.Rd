\name{spearman_rho}
\alias{spearman_rho}
\alias{kendall_tau}
\alias{spearman_rho.copdens}
\alias{kendall_tau.copdens}
\alias{spearman_rho.copdens_pairs}
\alias{kendall_tau.copdens_pairs}
\alias{spearman_rho.default}
\alias{kendall_tau.default}
\title{Spearman's Rho and Kendall's Tau of a Fitted Copula Density}
\description{
  The two rank dependence measures of the copula of a \code{\link{copdens}} fit, computed from
  the fitted density by quadrature on its grid. With censored data they are what the usual
  rank formulas cannot give: the fitted density accounts for the censoring.
}
\usage{
spearman_rho(fit, \dots)
kendall_tau(fit, \dots)
}
\arguments{
  \item{fit}{a fit returned by \code{\link{copdens}}, or a result of
    \code{\link{copdens_pairs}} (then the \eqn{d \times d} matrix of all pairs is returned).}
  \item{\dots}{not used.}
}
\details{
  With \eqn{F_1, F_2} the fitted margins' distribution functions, \eqn{H} the fitted joint
  distribution function and \eqn{h_1 = \partial H / \partial u},
  \eqn{h_2 = \partial H / \partial v},
  \deqn{\rho_S = 12\, E[F_1(U) F_2(V)] - 3, \qquad
        \tau = 4\, E[H(U, V)] - 1 = 1 - 4 \int\!\!\int h_1 h_2 \, du\, dv.}
  These are the measures of the fit's copula whatever its margins. A fit's margins are
  uniform at every boundary of its grid's cells (proportional fitting), where the first is
  \eqn{12 \int\!\int C - 3}; inside the cells they need not be, and the rank form does not see
  them (the two differ by a few \eqn{10^{-4}} on typical fits).

  The integrals use the 4-point Gauss-Legendre rule of each grid cell and axis, at which the
  fit's density is evaluated once; the partial integrals of \eqn{F_1, F_2, h_1, h_2} integrate
  the interpolating polynomial through a cell's nodes. The two forms of \eqn{\tau} agree to
  rounding on these nodes. On a fitted density, smooth within each cell, the quadrature is
  accurate to rounding (about \eqn{10^{-14}} on bounded exact copula densities such as
  Frank's); the same rules applied to exact densities unbounded at a corner (Gaussian,
  Clayton) are off by what the first cells hide, up to \eqn{2\times 10^{-3}} for Clayton with
  \eqn{\theta = 2} on a 40-cell grid, halving as the cells halve.
}
\value{A number in [-1, 1] (a matrix for a \code{copdens_pairs} result).}
\seealso{\code{\link{copdens}}, \code{\link{copdens_pairs}}, \code{\link{copdens_boot}}.}
\examples{
set.seed(1)
u <- runif(500)
v <- pnorm(0.5 * qnorm(u) + sqrt(0.75) * rnorm(500))   # Gaussian copula, r = 0.5
fit <- copdens(u, v)
c(rho = spearman_rho(fit), truth = 6 / pi * asin(0.25))
c(tau = kendall_tau(fit), truth = 2 / pi * asin(0.5))
}
\keyword{multivariate}
