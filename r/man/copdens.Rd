\name{copdens}
\alias{copdens}
\alias{print.copdens}
\alias{summary.copdens}
\alias{print.summary.copdens}
\alias{predict.copdens}
\alias{logLik.copdens}
\alias{nobs.copdens}
\alias{fitted.copdens}
\title{Copula Density from Possibly Incomplete Pairs}
\description{
  Fits a copula density on the unit square by penalized likelihood from pairs whose
  coordinates may be right-, left- or interval-censored and whose pairs may be left-truncated
  (delayed entry), choosing the penalty weight by cross-validation. The
  log-density is a tensor product of cubic B-splines; the fit runs through
  \code{\link{copu2newton}}.
}
\usage{
copdens(u, v = NULL, status = NULL, weights = NULL, nbasis = NULL, ngrid = NULL,
        lambda = NULL, gamma = NULL, normalize = TRUE, bin = NULL, bin_width = NULL,
        coef = NULL, lambda_range = c(1e-5, 10), tol = 1e-7, maxit = 30L,
        constant = c("drop", "rank"), truncation = NULL, data = NULL, penalty = NULL,
        shrink = NULL)

\method{print}{copdens}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{summary}{copdens}(object, \dots)
\method{predict}{copdens}(object, newdata,
        type = c("density", "log", "cdf", "h1", "h2"), scale = c("copula", "data"), \dots)
\method{logLik}{copdens}(object, \dots)
\method{nobs}{copdens}(object, \dots)
\method{fitted}{copdens}(object, \dots)
}
\arguments{
  \item{u, v}{the pairs. On the copula scale: two numeric vectors with values in
    \eqn{[0, 1]}, or \code{u} a two-column matrix or data frame and \code{v} \code{NULL};
    or, for intervals, \code{u} and/or \code{v} a two-column matrix \code{cbind(lo, hi)}
    per pair (\code{lo == hi}: observed exactly; \code{[0, c]}: left-censored at \eqn{c};
    \code{[c, 1]}: right-censored at \eqn{c}). A fit's records table, \code{fit$data}, is
    also accepted as \code{u}. On the data scale: two \code{survival::Surv} objects of type
    \code{"right"}, \code{"left"}, \code{"interval"}, \code{"interval2"} or
    \code{"counting"} (delayed entry), or one such object and a numeric vector of exactly
    observed values; their margins are estimated and mapped to the copula scale (see
    Details). Values on their own scale given as plain numbers for both are refused, with the
    message saying how to give them: \code{Surv(x, status)} or pseudo-observations
    \code{rank(x) / (length(x) + 1)}. Or a formula naming both variables: \code{~ x + y} or
    \code{Surv(t1, s1) ~ Surv(t2, s2)}, evaluated in \code{data}.}
  \item{data}{with a formula: the data frame (or list) its variables, \code{status} and
    \code{weights} are read from, before the formula's environment.}
  \item{status}{which coordinates are observed (1 or \code{TRUE}) and which are
    right-censored at the given value (0 or \code{FALSE}): a two-column matrix or data frame,
    or a list of two vectors. \code{NULL}: all observed. Must be \code{NULL} with \code{Surv}
    input and with intervals.}
  \item{weights}{optional nonnegative whole numbers, the number of times each pair counts.}
  \item{nbasis}{cubic B-splines per axis (4 to 30), on knots that crowd towards the edges
    of \eqn{[0, 1]} (see Details); \code{nbasis^2 - 1} coefficients. \code{NULL} takes it
    by the sample's size: 8 up to 2000 pairs (their total weight), 10 above, and 12 where
    the pairs' tails are sharp (see \strong{Model}). A number given is kept at any size.}
  \item{ngrid}{cells per axis of the uniform midpoint grid on which the density is
    normalized and every censored record is integrated (4 to 400). \code{NULL}: 40 up to
    2000 pairs, 60 above, 80 where the tails are sharp, and 1.5 times as many where the
    search's preferred fits outgrow the grid (see \strong{Smoothing});
    \code{settings$ngrid} holds the grid used. A number given is kept.}
  \item{lambda}{a penalty weight, which skips the search; \code{NULL} chooses it by
    cross-validation.}
  \item{shrink}{with \code{lambda}, the weight \eqn{s \ge 0} of a ridge that pulls the
    interaction towards independence (see \strong{Smoothing}); \code{NULL} takes 0 for a
    given \code{lambda} and leaves it to the search otherwise, which chooses it with
    \eqn{\lambda}; giving it without \code{lambda} is an error.}
  \item{gamma}{weight of the trace term in the cross-validation score; larger values give
    smoother fits. \code{NULL}: 2 up to 2000 pairs, 2.5 up to 10 000, 3 above, the values
    measured best with the default penalty and basis at those sizes, each 0.5 lower with the
    penalty along both diagonals (see Details).}
  \item{normalize}{if \code{TRUE}, the fitted density is rescaled on the grid by iterative
    proportional fitting until both margins are uniform; \code{FALSE} keeps the raw fit.}
  \item{bin}{round the coordinates to bins of width \code{bin_width} and merge identical
    records of each kind; \code{NULL} bins above 50 000 pairs.}
  \item{bin_width}{width of the bins, at most \code{1/ngrid}; \code{NULL} takes
    \eqn{2^{-6}}, or \code{1/ngrid} when \code{ngrid > 64}.}
  \item{coef}{starting coefficients (length \code{nbasis^2 - 1}, or \code{nbasis^2} with
    \code{constant = "rank"}), for instance those of an earlier fit with the same
    \code{nbasis} (\code{fit$settings$nbasis}): the coefficients
    \eqn{c_{ij}} of \eqn{\eta} below, first index fastest, the last one left out with
    \code{constant = "drop"}.}
  \item{lambda_range}{the range of the coarse grid of the search, within
    \eqn{[10^{-14}, 10^4]}, the limits to which the search widens it (at the lower one the
    differences farthest from the diagonal, weighted \eqn{\kappa = 10^5}{kappa = 1e5}
    times \eqn{\lambda}, are charged \eqn{10^{-9}}: fits to very many pairs want that). \eqn{\lambda} weights
    the penalty on the interaction only (see Details); at the default upper end, 10, the
    fits are within 0.003 effective degrees of freedom of the limit
    \eqn{\lambda \to \infty}.}
  \item{penalty}{the form of the penalty's weighting (see \strong{Model}):
    \code{"diagonal"} (by distance from \eqn{u = v}), \code{"antidiagonal"} (from
    \eqn{u + v = 1}), \code{"both"} (from the nearer of the two) or \code{"none"} (the plain
    difference penalty). \code{NULL} chooses it from the pairs; \code{fit$settings$penalty}
    holds the form used.}
  \item{tol, maxit}{passed to \code{\link{copu2newton}}.}
  \item{constant}{how the constant, which the likelihood cannot see, is kept from being
    free: \code{"drop"} leaves out the last tensor function, \code{"rank"} keeps the full
    basis and leaves the free direction to the rank truncation of the factor.}
  \item{truncation}{lower truncation bounds on the copula scale, \code{cbind(a_u, a_v)}
    with one row per pair, bounds in \eqn{[0, 1)} and 0 for none: the pair was seen only
    because \eqn{U > a_u} and \eqn{V > a_v}. No bound may exceed the lower end of the pair's
    value. With \code{Surv} input the entry times of \code{Surv(entry, time, status)} give
    the bounds instead.}
  \item{x, object}{a \code{copdens} fit.}
  \item{digits}{significant digits to print.}
  \item{type}{for \code{predict}: the density, its log, the distribution function, or the
    conditional distribution given the first (\code{"h1"}) or the second (\code{"h2"})
    coordinate. The plots are described in \code{\link{plot.copdens}}.}
  \item{newdata}{a two-column matrix of points in \eqn{[0, 1]^2}, or with
    \code{scale = "data"} of times on the data scale; the fitted pairs (their lower ends) by
    default.}
  \item{scale}{\code{"copula"}: \code{newdata} is on the copula scale; \code{"data"} (fits
    from \code{Surv} input): \code{newdata} holds times, mapped through the fit's margins
    (\code{fit$transform}) before the copula's quantity is computed.}
  \item{\dots}{ignored.}
}
\details{
  \strong{Records.} Every pair becomes one row of the records table: its interval on each
  axis, \eqn{[u_{lo}, u_{hi}]} and \eqn{[v_{lo}, v_{hi}]}, with \eqn{lo = hi} for an exactly
  observed value, its weight, its truncation bounds and its normalizing region. A pair
  observed exactly on both axes is a point record. An interval on the first axis at an exact
  second coordinate is a segment record along the first axis over that interval (and likewise
  for the second); intervals on both axes make a rectangle record. Right censoring at
  \eqn{c} is the interval \eqn{[c, 1]}, left censoring \eqn{[0, c]}. Segments and
  rectangles are integrated on the grid's own nodes, the cell midpoints, each weighted by the
  length of its cell inside the interval: a record and the normalizing integral see the same
  nodes, so no fit can gain likelihood from mass the normalizer does not see. A value censored
  at 1 (to within \code{sqrt(.Machine$double.eps)}) means the coordinate lies at the top of
  its range; the segment shrinks to its upper end, and since on the grid's nodes every segment
  starting in the last cell is that cell's node times a constant, such a record uses the last
  cell's node with the cell's full length: it is the density at the top of that axis. A value
  left-censored at 0 uses the first cell likewise.

  \strong{Truncation.} A pair seen only because \eqn{U > a_u} and \eqn{V > a_v} has the
  likelihood of its record divided by the probability of \eqn{[a_u, 1] \times [a_v, 1]}:
  selection acts on both coordinates of the pair at once, and independently of anything else
  (the pairs are a sample of the population above their bounds). The division goes through
  the routine's normalizing regions, integrated on the grid's nodes like the records. Pairs
  whose bounds fall in the same grid cell on each axis share one region, normalized at the
  weighted mean of their bounds (a bound of 0 is a class of its own), so there are at most
  \eqn{(}\code{ngrid}\eqn{ + 1)^2} regions however many pairs there are. A region's integral
  on the grid's nodes is linear in each bound inside a cell, so the grouping changes the
  normalizing terms only to second order in the spread of the bounds within a cell: on 400
  truncated Gaussian-copula pairs at a fixed \eqn{\lambda}, the log-density moved by at most
  0.0051 against one region per pair with 40 cells (0.069 with 10), in the corner below
  the bounds where no pairs are (0.0007 and 0.021 inside \eqn{[0.125, 0.875]^2}).

  \strong{Margins on the data scale.} Each margin is estimated from its own Surv object and
  maps to the copula scale through its distribution function \eqn{F}: an exactly observed
  time \eqn{t} to \eqn{(F(t-) + F(t))/2}, the middle of the jump at \eqn{t}, so tied
  observed times share a value inside \eqn{(0, 1)}; a time known to lie in \eqn{(L, R]} to
  \eqn{[F(L), F(R)]}, so right censoring at \eqn{t} gives \eqn{[F(t), 1]} and left censoring
  \eqn{[0, F(t)]}; an entry time \eqn{s} to the truncation bound \eqn{F(s)}.
  \itemize{
    \item Right censoring (type \code{"right"}): the Kaplan-Meier estimate, deaths before
      censorings at tied times; a censoring tied with deaths stays at risk at their time. So
      \eqn{F} reaches 1 only where every pair still at risk dies: every censored time, the
      largest included, maps below 1 and its record is an ordinary segment or rectangle.
    \item Delayed entry (type \code{"counting"}, \code{Surv(entry, time, status)}): the
      product-limit estimate over the pairs at risk, \eqn{entry < t \le time}. It is the
      estimate of each margin among those who entered; with selection on both coordinates it
      is exact only when the other coordinate's entry does not depend on this coordinate,
      which is what the copula's truncation regions then assume as well.
    \item Left and interval censoring (types \code{"left"}, \code{"interval"},
      \code{"interval2"}, with exact and right-censored times mixed in): Turnbull's
      nonparametric maximum-likelihood estimate, the estimator \code{survival::survfit}
      computes for these types, on half-open intervals \eqn{(L, R]} as survival reads them.
      Its masses sit on the innermost intervals, which \eqn{F} does not resolve: the estimate
      says how much mass an innermost interval carries, not where inside it. Every
      observation's interval holds whole innermost intervals only (an end never falls
      strictly inside one), so \eqn{F(L)} is the mass of the innermost intervals below
      \eqn{L} and \eqn{F(R)} that of those up to \eqn{R}, whatever the placement: an end
      inside a non-unique interval cannot occur for the data's own ends, and a record's image
      is determined. For new times (\code{fit$transform}, \code{predict(scale = "data")})
      \eqn{F} rises linearly across an innermost interval of positive length. The masses are
      the self-consistency iteration's, with extrapolation steps, stopped when the
      log-likelihood is within \eqn{10^{-7}} per unit weight of its maximum; survival's
      iteration stops earlier, so its values can differ by a few hundredths where the
      likelihood is flat.
  }
  The two margins may be of different kinds (say, one interval-censored and one
  right-censored). A plain numeric vector beside a Surv object holds exactly observed values,
  mapped by their empirical distribution: the pseudo-observations \eqn{(rank - 1/2)/n}.

  \strong{Where the data end.} Beyond the largest observed time of a margin (the largest
  exact time, or finite end of an interval) nothing in the data says where the censored mass
  lies: the copula there is the penalty's extrapolation. \code{fit$support} holds each
  margin's support \eqn{[0, F(t_{max})]} as its upper end, \code{summary} reports it with
  the share of fitted mass beyond it, and the plots shade what lies outside.
  \code{\link{spearman_rho}} and \code{\link{kendall_tau}} integrate over the whole square
  and warn when more than 10\% of the fitted mass lies outside the identified square
  \eqn{[0, s_u] \times [0, s_v]}; the value then depends on the extrapolation.

  \strong{Missing values.} \code{copdens} refuses missing values with an error that names the
  argument and the position: leave the incomplete pairs out first. \code{\link{copdens_pairs}}
  fits each pair of variables on the rows where both are present and says, in one warning,
  how many rows had a missing value. Other non-finite values are errors in both.

  \strong{Model.} The log-density before normalization is
  \eqn{\eta(u, v) = \sum_{ij} c_{ij} B_i(u) B_j(v)}, a tensor product of \code{nbasis}
  cubic B-splines per axis. Their interior knots are equally spaced on a normal-score scale
  and mapped back: \eqn{t_k = (\Phi(z_0 - 2 z_0 s_k) - 0.05) / 0.9} with
  \eqn{z_0 = \Phi^{-1}(0.05)} and \eqn{s_k} equally spaced on \eqn{[0, 1]}, so they crowd
  towards the edges, where the peaks and ridges of dependent copulas sit (with \code{nbasis = 8} the outer knot
  intervals are 2.3 times shorter than the middle one, with many knots up to 3.6 times). The splines stay
  piecewise cubic in \eqn{u}, and the grid stays uniform.

  The model grows with the sample. Up to 2000 pairs (their total weight) it has 8 splines per
  axis on a 40-cell grid, and CV's trace weight is \eqn{\gamma = 2}; above, 10 splines on 60
  cells and \eqn{\gamma = 2.5}, and \eqn{\gamma = 3} above 10 000 pairs. With 8 splines at
  every size the error on a strongly dependent Gaussian copula (\eqn{\rho = 0.8}) fell from
  \eqn{n = 1000} to 5000 only to 0.38 of its value, the local-likelihood estimator's to 0.26,
  and at 20 000 pairs it was 3.8 times that estimator's; the larger model takes the fall to
  0.24 and the error at 20 000 pairs to 0.97 times the estimator's, and is no less accurate
  on the other copulas of the benchmark. Finer splines need finer
  cells: on 40 cells the fine-grid check set aside a third or more of the 10-spline fits of a
  search.
  Sharp tails take 12 splines on 80 cells at any size. The pairs' empirical tail dependence
  is the largest, over the four corners, of the mass of the corner square of side 0.1 over
  the geometric mean of the masses of the two strips of that width meeting in it, each
  counting the records (censored ones too) whose intervals lie wholly inside (near 1 where
  the pairs hug a diagonal into the corner; 0.34 for a Gaussian copula with
  \eqn{\rho = 0.5}, 0.71 for a Clayton copula with \eqn{\theta = 2}). Where it is 0.75 or
  more (0.82 or more beyond 2000 pairs) after shrinking towards 1/2 by the strips' mass
  \eqn{m}, \eqn{(t m + 1)/(m + 2)}, with \eqn{m} at least 10 and at least 40 points observed
  on both axes, the peak in that corner is
  narrower than the smaller bases' outermost splines: on a Clayton copula with
  \eqn{\theta = 5} the 8-spline fit's error was 1.23 and 1.35 times the local-likelihood
  estimator's at \eqn{n = 200} and 1000, the 12-spline fit's 0.77 and 0.80, and with 60\% of
  the values censored at \eqn{n = 1000} 1.65 against 0.59. Such fits take two to four
  times as long as the 8-spline ones.

  Each of \code{nbasis}, \code{ngrid} and \code{gamma} given keeps its value, the others
  follow the size and the tails; \code{fit$settings} holds the values used, so that
  \code{\link{copdens_boot}} refits its replicates with the same model.

  The penalty acts on third-order differences of the coefficients along each axis, split
  into two parts. Write the coefficient matrix as its main effects (a function of \eqn{u}
  alone plus one of \eqn{v} alone: the row and column means) and its interaction (the doubly
  centred rest). \eqn{\lambda} weights the squared third differences of the interaction,
  each difference weighted again by where it lies: by \eqn{\kappa^{s}} with
  \eqn{\kappa = 10^5} and \eqn{s \in [0, 1]} its distance from the diagonal that the
  dependence follows (the diagonal \eqn{u = v} when the pairs observed on both axes are
  positively correlated, the other one, \eqn{u + v = 1}, when negatively), scaled so that the
  farthest differences have \eqn{s = 1}. So the fit may follow the ridge of a dependent copula
  and the peaks at its ends closely, while the parts off it stay nearly rigid. Where the
  dependence runs along both diagonals (an X-shaped mixture), \eqn{s} is the distance from
  the nearer one, and \eqn{\gamma} is 0.5 lower: the folded correlation of the points,
  \eqn{cor(|2u - 1|, |2v - 1|)}, exceeds the square of their correlation by more than 0.2
  (along one diagonal the two move together: 0.50 and 0.61 for a Gaussian copula with
  \eqn{\rho = 0.8}; an equal mixture of that copula and its mirror image gives 0.51 and 0).
  On that mixture at \eqn{n = 1000} the error went from 1.65 to 0.87 times the
  local-likelihood estimator's. Below 700 pairs such points take 12 splines on 80 cells as
  sharp tails do (the ridges run into all four corners), and below 400 points they keep the
  weighting along the one diagonal the correlation's sign gives, which fits so few pairs
  better than the cross: on that mixture the error went from 0.99, 1.00 and 1.01 times the
  estimator's at \eqn{n = 200}, 300 and 500 to 0.89, 0.93 and 0.95, and on a 70:30 mixture
  from 1.13 and 1.02 at \eqn{n = 200} and 300 to 0.93 and 0.86. The diagonals are read only
  from uncensored samples (at least 100 points observed on both axes, carrying 90\% of the
  weight): censored points are not a fair sample of the square, and censored samples keep
  the weighting by the correlation's sign. \code{penalty} sets the form instead. These weights
  change neither the null space nor the main effects, which carry a fixed weight
  \eqn{10^{-4}} that \eqn{\lambda} does not scale.
  Main effects matter little to a copula, since the normalization to uniform margins takes
  out any product factor \eqn{a(u) b(v)}; the small fixed weight keeps them determined where
  the data leave them so (heavy censoring, small samples). The limit
  \eqn{\lambda \to \infty} is then the density whose interaction is quadratic along each
  axis (four coefficients), which holds the shape of a Gaussian copula of moderate dependence
  nearly: on such data the search often ends there, and \code{summary} says so. Its four
  coefficients are then fitted free of any penalty; from there the search goes on towards
  independence by a ridge on the interaction (see \strong{Smoothing}).
  \code{fit$edf} counts the effective degrees of freedom against the whole penalty,
  \eqn{\lambda P + F} with \eqn{F} the fixed part.

  These defaults (knots crowded by a tail of 0.05, third-order differences weighted by
  their distance from the diagonal, the fixed main-effects weight, \eqn{\gamma} and the basis's growth with the sample) were
  chosen by measured accuracy against a strong
  local-likelihood estimator on Clayton, Frank, Gaussian and Gumbel copulas at
  \eqn{n = 200}, 1000 and 5000, uncensored and 30\% or 60\% censored (and up to 20 000
  uncensored for the growth); the benchmark and its
  figures are in the package sources (\file{bench/accuracy.R}). On the package's accuracy
  tests (\eqn{n = 1000}, ten seeds) the mean integrated squared error on
  \eqn{[0.05, 0.95]^2} is 0.0085 for a Clayton copula (\eqn{\theta = 2}) and 0.0021 for a
  Gaussian one (\eqn{\rho = 0.5}). Beyond the benchmark's cells the same comparison on
  26 further copulas (negative dependence, survival and turned copulas, stronger tails, the t
  copula, X-shaped mixtures, independence and weak dependence) is in \file{bench/README.md}. Uncensored, the fits
  lose to the local-likelihood estimator on none of them; with 60\% of the values censored at
  \eqn{n = 200}, on the strongest lower tails (Clayton, \eqn{\theta = 5} and 8, 1.24 and
  1.47 times that of the estimator on the complete pairs) and on independence and weak
  dependence (1.30 for independence, 1.01 for the t copula of \eqn{\rho = 0} and 4 degrees
  of freedom, 1.45 for the Gaussian copula of \eqn{\rho = 0.1}, 2.19 and 1.60 for
  Clayton's of \eqn{\theta = 0.3} and Frank's of
  \eqn{\theta = 1}, times that of the estimator on the pairs with the censored values taken
  as observed, which under independent censoring keep such a copula nearly intact).

  Dropping one tensor function and leaving the constant to the rank truncation give nearly the
  same fits (mean integrated squared errors within 0.8\% on those tests, single fits within
  6.4\%); dropping is the default since it needs no truncation: with the full basis the factor
  kept the free direction in 23 of 40 fits.

  \strong{Smoothing.} \eqn{\lambda} minimizes \eqn{CV(\lambda) = D + \gamma T}, the data
  term and the trace term of \code{\link{copu2newton}}. The search fits a grid of one value
  per decade of \code{lambda_range} from the largest down, each fit starting from the
  coefficients of the nearest \eqn{\lambda} already fitted, and stops descending once two
  values in a row score worse than the best (at the null space of the \eqn{\lambda}-scaled
  penalty, named below, only by more than CV's noise there, \eqn{0.01 /} the total weight).
  Where the tails are sharp (see \strong{Model}), a fit not much rougher than the best one
  (effective degrees of freedom above its by at most 0.1) does not count as worse whatever
  its score: such fits lie on a plateau where CV differs only by its noise, and the fits the
  peak in the corner wants lie below it.
  From a fit at that null space the descent leaps down by up to three decades, to the last
  grid value where the excess of its degrees of freedom over the null space's dimension,
  which grows like \eqn{1/\lambda}, stays below 0.1: there CV is linear in
  \eqn{1/\lambda}, so the values in between would score on the chord of the two fits. The
  leap is kept when the fit it lands on bears this out (an excess of at most 0.25, and a
  bound on the departure from the chord below CV's noise); the values leapt over are then not
  fitted, are not in \code{path}, and count in the stop rule and the refinement with the
  chord's scores. Otherwise the descent fits them as usual. A minimum at an end widens the
  range by two decades at a time, up to \eqn{[10^{-14}, 10^4]}, then a warning says so. A minimum at the
  upper end where the fit has reached the null space of the \eqn{\lambda}-scaled penalty is
  the limit \eqn{\lambda \to \infty} and is kept without a warning. Reaching it is read
  from the degrees of freedom counted against \eqn{\lambda P} alone,
  \eqn{r - \mathrm{tr}(H^{-1} \lambda P)}, which fall to the dimension of that null space
  (within 0.05); the effective degrees of freedom themselves fall below it, since the fixed
  weight keeps shrinking the main effects.
  Successive parabolic interpolation in \eqn{\log_{10}\lambda} then refines the minimum to
  within 0.1. Each fit is checked on a grid four times finer: if the log ratio of the
  integral of \eqn{\exp\eta} there to that on the fit's grid exceeds 0.01 in magnitude, the
  fit is marked in the path and not chosen, nor is a fit with status 1 or 2. A warning says
  so when no fit can be chosen. When a fit set aside by this check alone scores better than
  the fit kept, the grid was too coarse for the fits the data prefer (sharp peaks in a
  corner); so it was when no fit could be chosen but some that converged missed the check by
  less than 0.1. Unless \code{ngrid} or \code{lambda} is given, the records are then rebuilt on a
  grid of 1.5 times as many cells and the search runs again there, once; \code{coarse_grid} then
  holds the first grid's cells, and \code{path} the second search's fits. On Clayton's
  copula of \eqn{\theta = 8} at \eqn{n = 5000} this took the error from 0.76 to 0.17
  times the local-likelihood estimator's, at two to three times the time.

  \strong{Towards independence.} Where the chosen fit lies at the upper end of the path and
  has reached the null space, the search goes on past it at the same \eqn{\lambda}: the
  penalty gains \eqn{s Q}, with \eqn{Q} the projector onto the interaction's coefficients
  (their doubly centred part), so that \eqn{s \to \infty} gives a product density,
  independence once the margins are made uniform. \eqn{s} runs over one value per decade from
  \eqn{10^{-5}} to \eqn{0.1}, then \eqn{10^2} (independence to about \eqn{10^{-6}}),
  each fit starting from the nearest one made, stops after two values in a row score worse
  than the best, and is refined as \eqn{\lambda} is, to a quarter of a decade. The step is
  taken only where the null-space fit's correlation (of its density on the grid) is below 0.4
  in magnitude: on strongly dependent copulas that independence is no near target for
  (Frank's, Gumbel's, Clayton's at correlations near 0.65) it cost accuracy. This
  step scores by CV with \eqn{\gamma = 1}, the plain leave-one-out approximation (at the
  model's \eqn{\gamma} it shrank weak dependence too far). Its best fit joins
  \code{path} (with its \code{shrink}) when it scores below the null-space fit there, and
  is kept when its CV at the model's \eqn{\gamma} is the least of the path's too; the
  step's other fits are not kept. \code{fit$shrink} holds the \eqn{s} of the fit kept (0
  for the others). On weakly dependent samples the null space's four free coefficients are
  most of the error: with 60\% of the values censored at \eqn{n = 200}, the error on
  independence fell from 3.0 to 1.3 times that of the local-likelihood estimator on the pairs
  with the censored values taken as observed, and that on a Gaussian copula of
  \eqn{\rho = 0.2} from 1.67 to 0.96 times (40 samples each; \file{bench/README.md},
  "Towards independence past the null space"). The price is a smaller estimate of weak
  dependence (Spearman's rho of that Gaussian copula, 0.191: 0.158 on average against 0.189
  without the step) and, on such samples, about twice the fits.

  The effective degrees of freedom are \eqn{\mathrm{tr}(H^{-1} H_D)} with \eqn{H = H_D +
  \lambda P + F} the penalized Hessian, computed from the routine's pivoted factor \eqn{R}
  (\eqn{R^T R = H[p, p]} on the \eqn{r} kept pivots) as \eqn{r - \mathrm{tr}(R_1^{-1}
  R_1^{-T} (\lambda P + F)[p, p]_{1:r, 1:r})}.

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
  reports the largest deviation of a raw cell margin from 1. On the accuracy tests (Clayton
  and Gaussian copulas, \eqn{n = 1000}, ten seeds, uncensored and 30\% censored) the
  normalized density had a 30\% smaller mean integrated squared error than the raw one for
  the Clayton copula and up to 6\% smaller for the Gaussian, hence the default.

  \strong{Binning.} Each end of a record's interval goes to the centre of its bin (an end
  at 0 or 1 stays, and an interval whose ends share a bin covers that bin), and records of
  the same kind and region with the same binned ends merge into one with the total weight
  and the weighted mean of their truncation bounds. At the same \eqn{\lambda}, a fit binned at
  the default width \eqn{2^{-6}} and the unbinned fit of the same 100 000 pairs differed by at
  most 0.85\% in density on \eqn{[0.05, 0.95]^2}. On only 2000 pairs the difference reached
  3.6\% (at \eqn{2^{-10}}: 0.22\%), in the sparse corners where a few pairs moved by half a
  bin steer the nearly free main effects; the integrated squared difference stayed below
  0.9\% of the fit's own integrated squared error against the true density.
}
\value{
  An object of class \code{"copdens"}, a list with
  \item{data}{the records table (class \code{"cd_records"}, a data frame), one row per pair
    on the copula scale after the margins' mapping and before binning: \code{u_lo},
    \code{u_hi}, \code{v_lo}, \code{v_hi} (the pair's interval on each axis, lo == hi when
    observed exactly), \code{weights}, \code{trunc_u}, \code{trunc_v} (lower truncation
    bounds, 0 for none), \code{region} (1: the whole square) and \code{kind} (a factor:
    \code{point}, \code{segment_a}, \code{segment_b}, \code{rectangle}).}
  \item{lambda, shrink, cv, edf, status, message, rank}{the chosen penalty weight, the
    weight of the ridge towards independence (see \strong{Smoothing}), its CV score,
    effective degrees of freedom, the routine's status and its meaning, and the rank of the
    factor.}
  \item{coef}{the fitted coefficients.}
  \item{nrecords}{the records fitted: \code{point}, \code{segment_a} (an interval on the
    first axis), \code{segment_b} (on the second), \code{rectangle}; after binning, the
    merged records.}
  \item{n, total_weight}{the number of pairs and their total weight.}
  \item{path}{a data frame with one row per fit of the search, ordered by \code{lambda}:
    \code{lambda}, \code{shrink}, \code{cv}, \code{status}, \code{edf}, \code{fine_check} (the log ratio
    of the fine-grid integral to the grid's), \code{eligible}, and \code{order}, the order in
    which the fits were made.}
  \item{fine_check, raw_margin_deviation}{the chosen fit's fine-grid check and the largest
    deviation of its raw cell margins from uniform.}
  \item{coarse_grid}{present where the grid was refined (see \strong{Smoothing}): the cells
    per axis of the first search's grid.}
  \item{settings}{the arguments that define the model: \code{nbasis}, \code{ngrid},
    \code{gamma}, \code{normalize}, \code{bin}, \code{bin_width}, \code{lambda_range},
    \code{tol}, \code{maxit}, \code{constant}. A refit at a fixed \eqn{\lambda} from the
    same start, \code{copdens(fit$data, lambda = fit$lambda, shrink = fit$shrink,
    coef = fit$coef)} with these settings, reproduces the fit.}
  \item{grid}{\code{mid}, the cell midpoints, and \code{density}, the \code{ngrid x ngrid}
    matrix of the final density at the midpoints (first index along \code{u}).}
  \item{names}{the two variables' names, from the expressions \code{u} and \code{v} were
    given as (the time of a \code{Surv()} call, a formula's terms); the plots' axis labels.}
  \item{margins}{\code{"copula scale"}, or the margins' estimate: \code{"Kaplan-Meier"},
    \code{"product-limit with delayed entry"}, \code{"Turnbull"}, or
    \code{"u: \dots, v: \dots"} when the two differ.}
  \item{support}{each margin's support on the copula scale, \code{c(u = , v = )}, the
    upper end of \eqn{[0, F(t_{max})]}.}
  \item{transform}{for data-scale input, the margins' distribution functions
    \code{list(u = , v = )}: \code{transform$u(t)} maps times to the copula scale (the
    middle of a jump at a jump time; \code{transform$u(t, "right")} gives \eqn{F(t)}).
    \code{NULL} on the copula scale.}
  \item{source}{the checked input from which the records were built; the bootstrap
    rebuilds each replicate's records (and margins) from it.}
  \item{fit, dens, call}{the chosen \code{\link{copu2newton}} result, the density's internal
    state, and the call.}
  \code{logLik} sums each pair's weighted log-likelihood under the final density (the
  density at a point, the integral along a segment, the probability of a rectangle, each
  divided by the probability of the pair's truncation region), with
  the effective degrees of freedom as \code{df} and the total weight as \code{nobs}, so
  that \code{AIC} and \code{BIC} work. \code{fitted} gives the density at the pairs.
}
\section{Data that cannot be fitted}{
  Some data describe no smooth copula density, and \code{copdens()} refuses them with an error
  that says why and what to do: every pair the same; one variable that does not vary, or lies
  only at 0 or 1 (on the copula scale values lie inside the square); every pair censored on
  both axes; fewer than 5 distinct pairs with an observed value; one pair holding more than
  half of the total weight. Fits to such data end at a density whose mass sits in a corner, or
  at the penalty's null space whatever the data; \code{summary()} also says when a fit stops
  there on ordinary data (\dQuote{the data support only the smoothest fit}).
}
\seealso{\code{\link{plot.copdens}} for the plots, \code{coef} and \code{simulate};
  \code{\link{dcopdens}} for the density, distribution, conditional distributions and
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
  predict(fit2, cbind(20, 30), type = "cdf", scale = "data")

  # Interval censoring on one margin, right censoring on the other.
  set.seed(2)
  t1 <- rexp(200); t2 <- rexp(200)
  visit <- floor(t1 / 0.3) * 0.3
  fit3 <- copdens(Surv(visit, visit + 0.3, type = "interval2"), Surv(t2, rep(1, 200)))
  fit3$margins
}

# Left truncation on the copula scale: pairs seen only above their bounds.
set.seed(3)
a <- cbind(runif(300, 0, 0.4), runif(300, 0, 0.4))
seen <- u > a[, 1] & v > a[, 2]
fit4 <- copdens(u[seen], v[seen], truncation = a[seen, ])
fit4$support
}
\keyword{smooth}
\keyword{multivariate}
\keyword{survival}
