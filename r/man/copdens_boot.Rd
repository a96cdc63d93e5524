\name{copdens_boot}
\alias{copdens_boot}
\alias{print.copdens_boot}
\alias{plot.copdens_boot}
\alias{as.data.frame.copdens_boot}
\title{Bootstrap Bands for a Copula Density Fit}
\description{
  The nonparametric bootstrap of a \code{\link{copdens}} fit: \code{B} replicates of the
  resampled records, each fitted at the original penalty weight (or with the weight chosen
  again), give pointwise bands for the density on the fit's grid and percentile intervals for
  Spearman's rho and Kendall's tau. The replicates are independent tasks handed to the future
  framework (\code{future.apply::future_lapply(..., future.seed = TRUE)}), so they run wherever
  the current \code{future::plan()} says and give the same result on every plan for a given
  seed.
}
\usage{
copdens_boot(fit, B = 200L, reselect = FALSE, level = 0.95)

\method{print}{copdens_boot}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{plot}{copdens_boot}(x, type = c("bands", "diagonal", "dependence"), cap = 0.99,
     \dots)
\method{as.data.frame}{copdens_boot}(x, row.names = NULL, optional = FALSE,
              what = c("bands", "replicates", "dependence"), \dots)
}
\arguments{
  \item{fit}{a fit returned by \code{\link{copdens}} (also one of the fits of
    \code{\link{copdens_pairs}}).}
  \item{B}{number of replicates, a whole number of at least 2.}
  \item{reselect}{\code{FALSE}: every replicate is fitted at the original \code{lambda},
    without the fit's ridge towards independence (\code{fit$shrink}, see
    \code{\link{copdens}}): a ridge that has reached independence would give every
    replicate rho = tau = 0 whatever the data; \code{TRUE}: each replicate chooses its own
    \code{lambda} (and ridge) by cross-validation over the fit's \code{lambda_range}. Either
    way each replicate starts from the original coefficients.}
  \item{level}{coverage of the bands and intervals, in (0, 1).}
  \item{x}{a \code{copdens_boot} result.}
  \item{digits}{significant digits printed.}
  \item{type}{\code{"bands"}: lower band, estimate and upper band side by side on one colour
    scale; \code{"diagonal"}: the three along the grid's diagonal cells; \code{"dependence"}:
    histograms of the replicates' rho and tau with the estimate and the interval.}
  \item{cap}{for \code{type = "bands"}: the colour scale of the three panels stops at this
    quantile of the upper band over the grid, so that a corner does not set it; higher
    values take the top colour, whose key label ends in \dQuote{+}, and a note says so.
    \code{NULL} scales to the largest value. The panels are filled contours of the bands at
    the grid's midpoints, extended to the square's edges by the nearest values.}
  \item{row.names, optional}{as for \code{\link{as.data.frame}}.}
  \item{what}{for \code{as.data.frame}: \code{"bands"}, one row per grid midpoint
    (\code{u}, \code{v}, \code{estimate}, \code{lower}, \code{upper}); \code{"replicates"},
    one row per replicate; \code{"dependence"}, rho and tau with \code{estimate},
    \code{lower}, \code{upper}, \code{se}, the \code{level} and the number of replicates
    used.}
  \item{\dots}{passed to the plotting functions (\code{"diagonal"}, \code{"dependence"});
    ignored otherwise.}
}
\details{
  With the \pkg{progressr} package installed, each replicate is one step of progress,
  signalled from wherever the replicate runs; it is shown only inside
  \code{progressr::with_progress()} (or with \code{progressr::handlers(global = TRUE)}).

  Pairs are resampled with their values, their censoring and their truncation bounds (or
  entry times). The unit of resampling is one
  unit of weight: a pair of weight \eqn{w} stands for \eqn{w} observed pairs, so each replicate
  draws \eqn{W = \sum w} units with replacement, that is multinomial counts with probabilities
  \eqn{w / W}, and the counts are the replicate's weights. Data given with weights then
  resample exactly as the same data written out row by row.

  Margins: on the copula scale they are known and kept. Margins estimated from data on their
  own scale (\code{Surv} input: Kaplan-Meier, product-limit with delayed entry, Turnbull) are
  estimated again in every replicate from the resampled pairs' times, kept in the fit's
  \code{source}, so the bands include the margins' estimation; the records, the truncation
  bounds and the regions are built again from them.

  Bands and intervals use the replicates whose fit converged (status 0); a warning says how
  many others were left out, and \code{replicates} shows why. The band at a grid cell is the
  pair of \code{(1 - level) / 2} and \code{(1 + level) / 2} quantiles of the replicates'
  densities at that cell's midpoint; it is pointwise, not simultaneous. The rho and tau
  intervals are percentile intervals: the same two quantiles of the replicates' values (see
  \code{\link{spearman_rho}}).

  Workers and BLAS threads: see the section of that name in \code{\link{copdens_pairs}}.
}
\section{What the intervals cover}{
  A replicate repeats the whole estimate on resampled pairs: their censoring and truncation, the
  margins estimated again where the fit estimated them, and the fit at the original
  \code{lambda}. The spread of the replicates is then the sampling spread of the estimate at
  that smoothing. It leaves out two things: the bias the smoothing, the model and heavy
  censoring put into the estimate (the replicates are centred on the estimate, not on the
  truth), and, with \code{reselect = FALSE}, the variability of the choice of \code{lambda}. The
  intervals cover the true rho and tau as far as that bias is small against their width.

  Measured on copulas whose rho and tau are known (Gaussian, Clayton, Gumbel and Frank; \eqn{n =
  200} and 1000; uncensored and with 30\% or 60\% of the values censored; nine such cells of 100
  samples each, \code{B = 200}), the 95\% percentile intervals at the fit's \code{lambda}
  covered the true rho in 91-97\% of the samples of each cell and tau in 89-97\% (standard
  errors of 2-3\%; 93.6\% of all 900 samples for either). Where they miss, the estimate is
  mostly off to one side: with heavy censoring, the corner of the square the censoring hides is
  where a Gumbel copula's dependence peaks, and rho comes out low (0.641 against 0.682 at \eqn{n
  = 200} with 60\% censored; 0.668 at \eqn{n = 1000}), while the same pairs uncensored give
  0.678. That bias comes from the censoring, not from the smoothing: fits at far smaller
  \code{lambda} (1e-5) give the same rho within its standard error, and the replicates' mean
  shift from the estimate shows at most two fifths of it (for the Clayton copula under 60\%
  censoring it points the other way), so neither undersmoothing nor a bootstrap bias correction
  removes it. Choosing \code{lambda} again in each replicate or undersmoothing the replicates
  covered no better. Intervals shifted by the replicates' mean shift (basic, normal) covered a
  few samples in 100 more where shift and bias agree (Gumbel, \eqn{n = 1000}, 60\%) and far
  fewer where they do not (Clayton, \eqn{n = 200}, 60\%: basic 80\%, normal 89\%);
  bias-corrected percentile intervals came within three samples in 100 of the percentile
  intervals either way (lowest 89\%). The figures are in \file{bench/README.md} of the source
  repository.

  Run time: each replicate is one fit warm-started at the original coefficients, so
  \code{copdens_boot()} takes about \code{B} times a fit at a fixed \code{lambda}: for \code{B =
  200}, about 4-7 s in one R session at \eqn{n = 1000} and about 5 s at \eqn{n = 200} with 60\%
  censoring. With \code{reselect = TRUE} each replicate is a search of a few fits, 1.4 to 2.4
  times as long. Replicates run in parallel on the workers of the current \code{future::plan()}.
}
\value{
  An object of class \code{"copdens_boot"}, a list with
  \item{mid}{the grid's cell midpoints, where the density is given.}
  \item{estimate, lower, upper}{\code{ngrid x ngrid} matrices: the fit's density and the
    band.}
  \item{rho, tau}{named vectors \code{estimate}, \code{lower}, \code{upper}, \code{se} (the
    replicates' standard deviation).}
  \item{replicates}{a data frame, one row per replicate: \code{status}, \code{lambda},
    \code{edf}, \code{rho}, \code{tau}, \code{error}, \code{warning}.}
  \item{density}{\code{ngrid x ngrid x B} array of the replicates' densities (\code{NA} for
    replicates not used).}
  \item{used}{indices of the replicates used.}
  \item{B, level, lambda, reselect, margins, total_weight, call}{the settings, the original
    \code{lambda}, the margins' treatment and the total weight resampled.}
  \item{workers, plan}{where each replicate ran, as in \code{\link{copdens_pairs}}.}
}
\seealso{\code{\link{copdens}}, \code{\link{copdens_pairs}}, \code{\link{spearman_rho}}.}
\examples{
set.seed(1)
u <- runif(300)
v <- pnorm(0.8 * qnorm(u) + 0.6 * rnorm(300))
fit <- copdens(u, v, nbasis = 6)
set.seed(2)
b <- copdens_boot(fit, B = 20)
b
plot(b)
plot(b, type = "diagonal")
}
\keyword{smooth}
\keyword{nonparametric}
