\name{dcopdens}
\alias{dcopdens}
\alias{pcopdens}
\alias{hcopdens}
\alias{hinvcopdens}
\alias{rcopdens}
\title{Density, Distribution, Conditional Distributions and Simulation of a copdens Fit}
\description{
  The fitted copula density of \code{\link{copdens}}, its distribution function, the
  conditional distribution functions given either coordinate (h-functions) and their
  inverses, and random pairs drawn by conditional inversion.
}
\usage{
dcopdens(u, obj, v = NULL, log = FALSE)
pcopdens(u, obj, v = NULL)
hcopdens(u, obj, cond = 1, v = NULL)
hinvcopdens(u, obj, cond = 1, v = NULL)
rcopdens(n, obj)
}
\arguments{
  \item{u}{points in \eqn{[0, 1]^2}: a two-column matrix or data frame, a vector of length 2
    for one point, or the first coordinates with \code{v} the second.}
  \item{obj}{a fit returned by \code{\link{copdens}}.}
  \item{v}{the second coordinates when \code{u} holds only the first.}
  \item{log}{return the log-density.}
  \item{cond}{1: condition on the first coordinate; 2: on the second.}
  \item{n}{number of pairs to draw, at most \eqn{10^8} per call.}
}
\details{
  \code{dcopdens} integrates to 1 over the unit square. \code{pcopdens(u, obj)} is
  \eqn{P(U \le u_1, V \le u_2)}, computed from the cell masses and Gauss-Legendre rules on
  the partial cells. \code{hcopdens} with \code{cond = 1} is \eqn{P(V \le u_2 \mid U = u_1)}
  and with \code{cond = 2} \eqn{P(U \le u_1 \mid V = u_2)}; each is the fitted conditional
  distribution (it equals the derivative of \code{pcopdens} when the margins are uniform).
  \code{hinvcopdens} inverts it in the coordinate that is not conditioned on: with
  \code{cond = 1} it returns the \eqn{v} with \eqn{P(V \le v \mid U = u_1) = u_2}, with
  \code{cond = 2} the \eqn{u} with \eqn{P(U \le u \mid V = u_2) = u_1}, by Newton steps
  inside a bracket, to about \eqn{10^{-12}}; probabilities 0 and 1 give 0 and 1.
  \code{rcopdens} draws the first coordinate from the fitted margin and the second from its
  conditional distribution, both by inversion. For many points at once (from 16 to 256, by
  function), the integrals over whole cells along a line come from a table of their
  logarithms interpolated along the other axis, exact to the direct sums to \eqn{10^{-6}}
  relative (about \eqn{2 \times 10^{-9}}{2e-9} at worst measured on fits the lambda search accepts).
}
\value{A numeric vector (a two-column matrix \code{u}, \code{v} for \code{rcopdens}).}
\seealso{\code{\link{copdens}}}
\examples{
set.seed(2)
z <- matrix(rnorm(400), ncol = 2)
fit <- copdens(pnorm(z[, 1]), pnorm(0.7 * z[, 1] + 0.71 * z[, 2]))
p <- cbind(c(0.2, 0.5, 0.8), c(0.3, 0.5, 0.9))
dcopdens(p, fit)
pcopdens(p, fit)
h <- hcopdens(p, fit, cond = 1)
hinvcopdens(cbind(p[, 1], h), fit, cond = 1)     # the second column of p again
cor(rcopdens(1000, fit), method = "kendall")
}
\keyword{distribution}
\keyword{smooth}
