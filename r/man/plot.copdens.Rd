\name{plot.copdens}
\alias{plot.copdens}
\alias{contour.copdens}
\alias{coef.copdens}
\alias{simulate.copdens}
\title{Plots, Coefficients and Simulation of a copdens Fit}
\description{
  The fitted copula density as filled contours with a labelled colour key, on the unit
  square or on normal-score margins; contour lines; a perspective view; the CV curve. The
  coefficients of the fit, and samples drawn from it.
}
\usage{
\method{plot}{copdens}(x, type = c("contour", "persp", "cv"),
     margins = c("uniform", "normal", "both"), points = TRUE, cap = 0.99, n = 101L,
     main = NULL, xlab = NULL, ylab = NULL, \dots)
\method{contour}{copdens}(x, margins = c("uniform", "normal"), n = 101L, levels = NULL,
        main = NULL, xlab = NULL, ylab = NULL, \dots)
\method{coef}{copdens}(object, \dots)
\method{simulate}{copdens}(object, nsim = 1, seed = NULL, n = NULL, \dots)
}
\arguments{
  \item{x, object}{a \code{\link{copdens}} fit.}
  \item{type}{a filled contour of the density with the pairs (observed pairs filled, pairs
    with a censored coordinate open at their censoring point), a perspective plot, or the CV
    curve with the chosen \eqn{\lambda} (a fit pulled on towards independence, see
    \code{\link{copdens}}, marked by a triangle at its \eqn{\lambda}).}
  \item{margins}{\code{"uniform"}: the copula density \eqn{c(u, v)} on the unit square;
    \code{"normal"}: the density of \eqn{(\Phi^{-1}(U), \Phi^{-1}(V))},
    \eqn{c(\Phi(x), \Phi(y))\phi(x)\phi(y)} on \eqn{[-3, 3]^2}, the usual way of looking at
    a copula, where an independent pair is a round bell and dependence shows as its shape;
    \code{"both"}: the two side by side.}
  \item{points}{draw the pairs (up to 5000 of them).}
  \item{cap}{the colour scale of the unit-square view stops at this quantile of the density
    over the pairs (weighted by their weights), so that a peak in a corner where there are
    no data does not wash out the rest; higher values take the top colour, whose key label
    ends in \dQuote{+}, and a note under the plot gives the cap and the peak. \code{NULL}
    scales to the peak. The normal-score view is not capped: its margins' densities already
    tame the corners.}
  \item{n}{points of the drawing lattice along each axis.}
  \item{levels}{the contour levels (by default ten levels up to the density's 98\% quantile
    on the square, or the usual levels 0.01 to 0.3 on normal scores).}
  \item{main, xlab, ylab}{title and axis labels; by default the axes carry the variables'
    names (\code{fit$names}; for Kaplan-Meier margins \dQuote{(Kaplan-Meier scale)} is
    added).}
  \item{nsim}{the number of samples.}
  \item{seed}{as for \code{\link[stats]{simulate}}: an integer for \code{set.seed}, after
    which the session's random stream is restored; \code{NULL} continues the stream.}
  \item{\dots}{further graphical arguments (\code{persp}, the CV curve's \code{plot},
    \code{contour}); ignored by the filled view, \code{coef} and \code{simulate}.}
}
\details{
  The density is drawn on \code{n} points from the fit's first to its last grid midpoint.
  Outside them, in the outer half cells, the margins' factors of the normalized density are
  held constant rather than interpolated, which bends every contour line there: the lines
  of \code{contour()} stop at the last midpoints, and the filled view shows the outer half
  cells at the values of their inner edge.
}
\value{
  The plots return, invisibly, what they drew: for the filled view a list with the lattice
  \code{x}, \code{y}, the field \code{z}, the colour \code{levels}, the \code{cap} and
  whether it \code{capped} the field, the title, labels and key (for \code{margins =
  "both"} one such list per view); for \code{contour()} the lattice, field and levels; for
  \code{persp} the lattice and field; for the CV curve its \code{lambda} and \code{cv}
  (without the fit towards independence).

  \code{coef()} returns the fitted coefficients (\code{nbasis^2 - 1} with \code{constant =
  "drop"}, \code{nbasis^2} with \code{"rank"}) of the tensor-product B-spline log-density.

  \code{simulate()} returns a data frame with columns \code{sim} (the sample, 1 to
  \code{nsim}), \code{u} and \code{v}, \code{n} pairs per sample on the copula scale
  (\code{n} defaults to the fit's number of pairs), drawn by \code{\link{rcopdens}}; its
  attribute \code{"seed"} holds the random state they were drawn from.
}
\seealso{\code{\link{copdens}}, \code{\link{dcopdens}}.}
\examples{
set.seed(1)
z <- matrix(rnorm(600), ncol = 2)
u <- pnorm(z[, 1]); v <- pnorm(0.6 * z[, 1] + 0.8 * z[, 2])
fit <- copdens(u, v)
plot(fit, margins = "both")
contour(fit, margins = "normal")
length(coef(fit))
s <- simulate(fit, nsim = 2, seed = 3)
cor(s$u[s$sim == 1], s$v[s$sim == 1], method = "spearman")
}
