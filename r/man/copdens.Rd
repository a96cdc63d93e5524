\name{copdens}
\alias{copdens}
\alias{print.copdens}
\alias{summary.copdens}
\alias{print.summary.copdens}
\alias{plot.copdens}
\alias{contour.copdens}
\alias{predict.copdens}
\alias{logLik.copdens}
\alias{nobs.copdens}
\alias{fitted.copdens}
\title{Copula Density from Possibly Censored Pairs}
\description{
  Fits a copula density on the unit square by penalized likelihood from pairs whose
  coordinates may be right-censored, choosing the penalty weight by cross-validation. The
  log-density is a tensor product of cubic B-splines; the fit runs through
  \code{\link{copu2newton}}.
}
\usage{
copdens(u, v = NULL, status = NULL, weights = NULL, nbasis = 8L, ngrid = 40L,
        lambda = NULL, gamma = 1, normalize = TRUE, bin = NULL, bin_width = 2^-6,
        coef = NULL, lambda_range = c(1e-5, 10), tol = 1e-7, maxit = 30L,
        constant = c("drop", "rank"))

\method{print}{copdens}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{summary}{copdens}(object, \dots)
\method{plot}{copdens}(x, type = c("contour", "persp", "cv"), points = TRUE, \dots)
\method{contour}{copdens}(x, \dots)
\method{predict}{copdens}(object, newdata,
        type = c("density", "log", "cdf", "h1", "h2"), \dots)
\method{logLik}{copdens}(object, \dots)
\method{nobs}{copdens}(object, \dots)
\method{fitted}{copdens}(object, \dots)
}
\arguments{
  \item{u, v}{the pairs on the copula scale: two numeric vectors with values in
    \eqn{[0, 1]}, or \code{u} a two-column matrix or data frame and \code{v} \code{NULL}.
    Or two right-censored \code{survival::Surv} objects, one per coordinate, whose margins
    are mapped to the copula scale by their Kaplan-Meier estimates (see Details).}
  \item{status}{which coordinates are observed (1 or \code{TRUE}) and which are
    right-censored at the given value (0 or \code{FALSE}): a two-column matrix or data frame,
    or a list of two vectors. \code{NULL}: all observed. Must be \code{NULL} with \code{Surv}
    input.}
  \item{weights}{optional nonnegative whole numbers, the number of times each pair counts.}
  \item{nbasis}{cubic B-splines per axis (4 to 30); \code{nbasis^2 - 1} coefficients.}
  \item{ngrid}{cells per axis of the midpoint grid on which the density is normalized and
    every censored record is integrated (4 to 400).}
  \item{lambda}{a penalty weight, which skips the search; \code{NULL} chooses it by
    cross-validation.}
  \item{gamma}{weight of the trace term in the cross-validation score; larger values give
    smoother fits.}
  \item{normalize}{if \code{TRUE}, the fitted density is rescaled on the grid by iterative
    proportional fitting until both margins are uniform; \code{FALSE} keeps the raw fit.}
  \item{bin}{round the coordinates to bins of width \code{bin_width} and merge identical
    records of each kind; \code{NULL} bins above 50 000 pairs.}
  \item{bin_width}{width of the bins, at most \code{1/ngrid}.}
  \item{coef}{starting coefficients (length \code{nbasis^2 - 1}, or \code{nbasis^2} with
    \code{constant = "rank"}), for instance those of an earlier fit.}
  \item{lambda_range}{the range of the coarse grid of the search, within
    \eqn{[10^{-9}, 10^4]}, the limits to which the search widens it.}
  \item{tol, maxit}{passed to \code{\link{copu2newton}}.}
  \item{constant}{how the constant, which the likelihood cannot see, is kept from being
    free: \code{"drop"} leaves out the last tensor function, \code{"rank"} keeps the full
    basis and leaves the free direction to the rank truncation of the factor.}
  \item{x, object}{a \code{copdens} fit.}
  \item{digits}{significant digits to print.}
  \item{type}{for \code{plot}: a filled contour of the density with the pairs (observed
    pairs filled, pairs with a censored coordinate open), a perspective plot, or the CV
    curve with the chosen \eqn{\lambda}. For \code{predict}: the density, its log, the
    distribution function, or the conditional distribution given the first (\code{"h1"}) or
    the second (\code{"h2"}) coordinate. The contour and perspective plots draw the density
    on an 81 x 81 lattice of the square.}
  \item{points}{draw the pairs on the contour plot (up to 5000 of them).}
  \item{newdata}{a two-column matrix of points in \eqn{[0, 1]^2}; the fitted pairs by
    default.}
  \item{\dots}{further graphical arguments (\code{plot}, \code{contour}); ignored
    otherwise.}
}
\details{
  \strong{Records.} A pair with both coordinates observed is a point record. With the first
  coordinate censored at \eqn{c} it is a segment record along the first axis over
  \eqn{[c, 1]} at the observed second coordinate (and likewise for the second); with both
  censored, a rectangle record \eqn{[c_1, 1] \times [c_2, 1]}. Segments and rectangles are
  integrated on the grid's own nodes, the cell midpoints, each weighted by the length of its
  cell inside \eqn{[c, 1]}: a record and the normalizing integral see the same nodes, so no
  fit can gain likelihood from mass the normalizer does not see. A value censored at 1 (to
  within \code{sqrt(.Machine$double.eps)}) means the coordinate lies at the top of its range;
  the segment shrinks to its upper end, and since on the grid's nodes every segment starting
  in the last cell is that cell's node times a constant, such a record uses the last cell's
  node with the cell's full length: it is the density at the top of that axis.

  \strong{Kaplan-Meier margins.} With \eqn{F} the Kaplan-Meier distribution function of a
  margin (deaths before censorings at tied times), an observed time \eqn{t} maps to
  \eqn{(F(t-) + F(t))/2}, the middle of the jump at \eqn{t}, so tied observed times share
  a value inside \eqn{(0, 1)}; a censored time maps to \eqn{F(t)}, and a censoring tied with
  deaths stays at risk at their time. So \eqn{F} reaches 1 only where every pair still at
  risk dies: every censored time, the largest included, maps below 1 and its record is an
  ordinary segment or rectangle.

  \strong{Model.} \eqn{\eta(u, v) = \sum_{ij} c_{ij} B_i(u) B_j(v)} with cubic B-splines on
  equally spaced knots, penalized by \eqn{\lambda} times the sum of squared second
  differences of the coefficients along each axis. Dropping one tensor function and leaving
  the constant to the rank truncation gave the same fits (the same integrated squared errors
  to four digits in the accuracy study); dropping is the default since it needs no
  truncation: with the full basis the factor kept the free direction in 28 of 60 fits, and
  it then adds 0.2 to 0.5 to the effective degrees of freedom.

  \strong{Smoothing.} \eqn{\lambda} minimizes \eqn{CV(\lambda) = D + \gamma T}, the data
  term and the trace term of \code{\link{copu2newton}}. The search fits a grid of one value
  per decade of \code{lambda_range} from the largest down, each fit starting from the
  coefficients of the nearest \eqn{\lambda} already fitted, and stops descending once two
  values in a row score worse than the best; a minimum at an end widens the range by two
  decades at a time, up to \eqn{[10^{-9}, 10^4]}, then a warning says so. A minimum at the
  upper end where the effective degrees of freedom have reached the penalty's null space
  (within 0.05) is the limit \eqn{\lambda \to \infty} and is kept without a warning.
  Successive parabolic interpolation in \eqn{\log_{10}\lambda} then refines the minimum to
  within 0.1. Each fit is checked on a grid four times finer: if the log ratio of the
  integral of \eqn{\exp\eta} there to that on the fit's grid exceeds 0.01 in magnitude, the
  fit is marked in the path and not chosen, nor is a fit with status 1 or 2. A warning says
  so when no fit can be chosen.

  The effective degrees of freedom are \eqn{\mathrm{tr}(H^{-1} H_D)} with \eqn{H = H_D +
  \lambda P} the penalized Hessian, computed from the routine's pivoted factor \eqn{R}
  (\eqn{R^T R = H[p, p]} on the \eqn{r} kept pivots) as \eqn{r - \mathrm{tr}(R_1^{-1}
  R_1^{-T} (\lambda P)[p, p]_{1:r, 1:r})}.

  \strong{The density.} The estimate is \eqn{f(u, v) = a(u) b(v) \exp(\eta(u, v)) / K},
  with \eqn{K} the integral of \eqn{\exp\eta} and \eqn{a, b} margin factors (both 1 with
  \code{normalize = FALSE}). With \code{normalize = TRUE} the factors are continuous and
  piecewise linear between the grid's cell midpoints, and iterative proportional fitting
  chooses their values at the midpoints so that every cell-row and every cell-column of the
  grid carries mass \eqn{1/}\code{ngrid}: the density has no steps, and its margins are
  uniform at the cell boundaries. Integrals over cells and parts of cells use four-point
  Gauss-Legendre rules on each half cell, so \eqn{f} integrates to 1 and the margins are
  uniform at the cell boundaries to about \eqn{10^{-10}}; between cell boundaries the margin
  departs from uniform by the variation of the density within a cell (measured up to
  \eqn{1.4 \times 10^{-4}}). A raw fit's margins are only close to uniform; \code{summary}
  reports the largest deviation of a raw cell margin from 1. In the accuracy study (Clayton
  and Gaussian copulas, \eqn{n = 1000}) the normalized density had a 16-41\% smaller
  integrated squared error than the raw one, hence the default.

  \strong{Binning.} Each coordinate goes to the centre of its bin and identical records of
  each kind merge into one with the total weight. At the same \eqn{\lambda}, a fit binned at
  the default width \eqn{2^{-6}} and the unbinned fit of the same 2000 pairs differed by at
  most 0.5\% in density on \eqn{[0.05, 0.95]^2} (at \eqn{2^{-10}}: 0.02\%); the tests hold
  them to 1\% and 0.1\%.
}
\value{
  An object of class \code{"copdens"}, a list with
  \item{data}{a data frame of the pairs as fitted, on the copula scale (after the
    Kaplan-Meier mapping, before binning): \code{u}, \code{v}, \code{status_u},
    \code{status_v} (logical, \code{TRUE} observed) and \code{weights}.}
  \item{lambda, cv, edf, status, message, rank}{the chosen penalty weight, its CV score,
    effective degrees of freedom, the routine's status and its meaning, and the rank of the
    factor.}
  \item{coef}{the fitted coefficients.}
  \item{nrecords}{the records fitted: \code{point}, \code{segment_a} (first coordinate
    censored), \code{segment_b} (second censored), \code{rectangle}; after binning, the
    merged records.}
  \item{n, total_weight}{the number of pairs and their total weight.}
  \item{path}{a data frame with one row per fit of the search, ordered by \code{lambda}:
    \code{lambda}, \code{cv}, \code{status}, \code{edf}, \code{fine_check} (the log ratio
    of the fine-grid integral to the grid's), \code{eligible}, and \code{order}, the order in
    which the fits were made.}
  \item{fine_check, raw_margin_deviation}{the chosen fit's fine-grid check and the largest
    deviation of its raw cell margins from uniform.}
  \item{settings}{the arguments that define the model: \code{nbasis}, \code{ngrid},
    \code{gamma}, \code{normalize}, \code{bin}, \code{bin_width}, \code{lambda_range},
    \code{tol}, \code{maxit}, \code{constant}. A refit at a fixed \eqn{\lambda} from the
    same start, \code{copdens(u, v, status, weights, lambda = fit$lambda, coef = fit$coef)}
    with these settings, reproduces the fit.}
  \item{grid}{\code{mid}, the cell midpoints, and \code{density}, the \code{ngrid x ngrid}
    matrix of the final density at the midpoints (first index along \code{u}).}
  \item{margins}{\code{"copula scale"} or \code{"Kaplan-Meier"}.}
  \item{fit, dens, call}{the chosen \code{\link{copu2newton}} result, the density's internal
    state, and the call.}
  \code{logLik} sums each pair's weighted log-likelihood under the final density (the
  density at a point, the integral along a segment, the probability of a rectangle), with
  the effective degrees of freedom as \code{df} and the total weight as \code{nobs}, so
  that \code{AIC} and \code{BIC} work. \code{fitted} gives the density at the pairs.
}
\seealso{\code{\link{dcopdens}} for the density, distribution, conditional distributions and
  simulation; \code{\link{copu2newton}} for the underlying fit.}
\examples{
set.seed(1)
z <- matrix(rnorm(600), ncol = 2)
u <- pnorm(z[, 1]); v <- pnorm(0.6 * z[, 1] + 0.8 * z[, 2])
cens <- runif(300) < 0.2                  # some first coordinates censored below their value
fit <- copdens(ifelse(cens, u * runif(300), u), v, status = cbind(!cens, TRUE))
fit
summary(fit)
dcopdens(c(0.5, 0.5), fit)
plot(fit, type = "cv")

if (requireNamespace("survival", quietly = TRUE)) {
  library(survival)
  d <- diabetic[order(diabetic$id, diabetic$trt), ]
  eye <- split(d, d$trt)
  fit2 <- copdens(Surv(eye[["1"]]$time, eye[["1"]]$status),
                  Surv(eye[["0"]]$time, eye[["0"]]$status))
  fit2
  AIC(fit2)
}
}
\keyword{smooth}
\keyword{multivariate}
\keyword{survival}
