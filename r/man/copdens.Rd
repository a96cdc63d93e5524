\name{copdens}
\alias{copdens}
\alias{dcopdens}
\alias{pcopdens}
\alias{hcopdens}
\alias{hinvcopdens}
\alias{rcopdens}
\title{Copula Density from Possibly Right-Censored Pairs}
\description{
  Fits a penalized tensor-product B-spline log-density on the unit square to pairs on the
  copula scale (or two right-censored \code{Surv} objects mapped by their Kaplan-Meier
  estimates), choosing the penalty weight by cross-validation; and the density, distribution
  function, conditional distributions, their inverses and simulation of the fit.
}
\usage{
copdens(u, v = NULL, status = NULL, weights = NULL, nbasis = 8L, ngrid = 40L,
        lambda = NULL, gamma = 1, normalize = TRUE, bin = NULL,
        bin_width = .bin_width, coef = NULL, lambda_range = .lambda_range,
        tol = 1e-7, maxit = 30L, constant = c("drop", "rank"))
dcopdens(u, obj, v = NULL, log = FALSE)
pcopdens(u, obj, v = NULL)
hcopdens(u, obj, cond = 1, v = NULL)
hinvcopdens(u, obj, cond = 1, v = NULL)
rcopdens(n, obj)
}
\arguments{
  \item{u, v}{for \code{copdens}: the pairs, as two vectors in [0, 1], a two-column matrix
    \code{u}, or two right-censored \code{Surv} objects. For the other functions: the points,
    a two-column matrix \code{u} or two vectors.}
  \item{status}{\code{NULL} or a two-column matrix (or list of two vectors): 1/\code{TRUE}
    observed, 0/\code{FALSE} right-censored at the given value.}
  \item{weights}{\code{NULL} or a nonnegative whole number per pair.}
  \item{nbasis}{B-splines per axis.}
  \item{ngrid}{cells per axis of the normalizing grid.}
  \item{lambda}{the penalty weight; \code{NULL} chooses it by cross-validation.}
  \item{gamma}{weight of the trace term in the cross-validation score.}
  \item{normalize}{make the margins uniform at the cell boundaries by proportional fitting.}
  \item{bin, bin_width}{bin the pairs (default from 50000 pairs) at this width (\code{.bin_width} is \eqn{2^{-7}}).}
  \item{coef}{starting coefficients.}
  \item{lambda_range}{the range first searched for \code{lambda} (\code{.lambda_range} is \code{c(1e-5, 10)}).}
  \item{tol, maxit}{convergence tolerance and iteration limit of each fit.}
  \item{constant}{how the constant direction of the basis is removed.}
  \item{obj}{a \code{copdens} fit.}
  \item{log}{return the log-density.}
  \item{cond}{1: conditional distribution of the second coordinate given the first; 2: the
    reverse.}
  \item{n}{number of pairs to simulate.}
}
\value{
  \code{copdens} returns an object of class \code{"copdens"} with, among others, \code{data},
  \code{lambda}, \code{cv}, \code{edf}, \code{status}, \code{coef}, \code{nrecords}, \code{n},
  \code{path}, \code{settings}, \code{margins} and \code{grid} (cell midpoints and the density
  there). The other functions return numeric vectors (\code{rcopdens}: an \code{n x 2}
  matrix).
}
\seealso{\code{\link{copdens_pairs}}, \code{\link{copdens_boot}}, \code{\link{spearman_rho}}.}
\examples{
set.seed(1)
u <- runif(300)
v <- pnorm(0.6 * qnorm(u) + 0.8 * rnorm(300))
fit <- copdens(u, v, nbasis = 6)
fit
dcopdens(c(0.5, 0.5), fit)
}
\keyword{smooth}
