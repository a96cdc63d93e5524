\name{copu2newton}
\alias{copu2newton}
\alias{print.copu2newton}
\title{Newton Fit of a Penalized Log-Density on the Unit Square}
\description{
  Fits the coefficients of a log-density \eqn{\eta(u, v) = \sum_j c_j \phi_j(u, v)} on the
  unit square from point, segment and rectangle records by minimizing a penalized likelihood.
  The caller evaluates the basis functions \eqn{\phi_j} wherever they are needed (at the
  points, at the nodes of a tensor grid and at the nodes of one-dimensional integration rules
  along segments); the fit runs Newton iteration with step halving, a pivoted Cholesky factor
  of the Hessian with rank truncation, and one restart from zero coefficients, in compiled
  code. Every argument is checked first: malformed input is an R error that names the
  argument.
}
\usage{
copu2newton(phig, wreg, phix = NULL, phia = NULL, wa = NULL,
            phib = NULL, wb = NULL, wr = NULL,
            cntx = NULL, cnta = NULL, cntb = NULL, cntr = NULL,
            share = NULL, regof = NULL, pen = NULL, coef = NULL,
            tol = 1e-7, maxit = 30L, eps = .Machine$double.eps,
            blas_threads = getOption("copu2newton.blas_threads", 1L))

\method{print}{copu2newton}(x, digits = max(3L, getOption("digits") - 3L), \dots)
}
\arguments{
  \item{phig}{basis values at the grid nodes: an \code{ncoef x ngrid^2} matrix whose column
    \code{i + ngrid*(j-1)} holds grid node \eqn{(i, j)} (first index fastest), or an
    \code{ncoef x ngrid x ngrid} array. Its number of rows is \code{ncoef}; its row names, if
    any, name the coefficients.}
  \item{wreg}{axis weights of the normalizing regions: an \code{ngrid x 2 x nreg} array
    (\code{wreg[i, 1, r]} weighs first-index position \code{i}, \code{wreg[j, 2, r]}
    second-index position \code{j}), or an \code{ngrid x 2} matrix for one region. Its number
    of rows is \code{ngrid}. The integral of region \code{r} is
    \eqn{G_r = \sum_{i,j} w_{i1r} w_{j2r} \exp\eta(i, j)}; with quadrature weights over
    \eqn{[0, 1]} on both axes it is the normalizing integral of \eqn{\exp\eta}.}
  \item{phix}{basis values at the point records: an \code{ncoef x nx} matrix, or \code{NULL}
    for none.}
  \item{phia, wa}{segment records of set A: \code{phia} is an \code{ngrid x ncoef x na} array,
    \code{phia[l, , k]} the basis vector at node \code{l} of record \code{k}, and \code{wa} the
    \code{ngrid x na} matrix of its node weights. The record's likelihood is
    \eqn{\sum_l w_{lk} \exp\eta}, a quadrature of the density along the segment. Give both or
    neither. One record may be given as the \code{ngrid x ncoef} matrix \code{phia[, , k]}
    with its weights as a vector.}
  \item{phib, wb}{segment records of set B, as \code{phia} and \code{wa}.}
  \item{wr}{rectangle records: an \code{ngrid x 2 x nr} array of axis weights, laid out as
    \code{wreg} (an \code{ngrid x 2} matrix for one record), or \code{NULL}.}
  \item{cntx, cnta, cntb, cntr}{multiplicities of the point, set-A, set-B and rectangle
    records: nonnegative whole numbers, one per record, or \code{NULL}, meaning that every
    record of that kind counts once. Records that count zero times are dropped before the
    fit.}
  \item{share}{weight of each region's log-integral in the objective, length \code{nreg}.
    By default each region's share of the total record weight \eqn{W} according to
    \code{regof} (so 1 for a single region): every record is then normalized over its own
    region.}
  \item{regof}{the region (\code{1..nreg}) of every record, point records first, then set A,
    set B and rectangle records. Required with two or more regions; may be left \code{NULL} with one.}
  \item{pen}{symmetric positive semidefinite \code{npen x npen} penalty matrix acting on
    \code{coef[1:npen]} (\code{npen <= ncoef}), or \code{NULL} for no penalty (see Details).
    A matrix with an eigenvalue below \code{-sqrt(.Machine$double.eps)} times its largest in
    magnitude is an error: along that direction the objective has no minimum.}
  \item{coef}{starting coefficients, length \code{ncoef}; zeros by default.}
  \item{tol}{convergence tolerance, at least 0 (0 never converges). The fit stops when the squared
    relative gradient and either the relative change of the objective or the relative change
    of \eqn{\exp\eta} at the grid nodes fall below it.}
  \item{maxit}{iteration limit of each of the two passes, at least 1.}
  \item{eps}{machine precision, in (0, 1): it scales the rank truncation threshold and the
    step-halving tests.}
  \item{blas_threads}{number of BLAS threads for the fit: 1 by default (see Details), or the
    option \code{copu2newton.blas_threads}; \code{0} or \code{NA} leaves the session's
    count alone.}
  \item{x}{a fit returned by \code{copu2newton}.}
  \item{digits}{significant digits to print.}
  \item{\dots}{ignored.}
}
\details{
  With \eqn{W} the total weight of the records (their multiplicities added up) the objective
  is
  \deqn{A(c) = -\frac{1}{W}\sum_k m_k \log L_k + \sum_r s_r \log G_r + \frac12 c^T P c,}
  where \eqn{L_k} is \eqn{\exp\eta} at a point record, the weighted sum of \eqn{\exp\eta}
  over a segment record's nodes, or over the grid nodes with a rectangle record's product
  weights, and \eqn{s_r} is \code{share}. All node weights must be nonnegative, and every
  segment, rectangle and region needs a positive weight (on both axes for the latter two),
  so that no integral is zero.

  The Hessian is factored by a Cholesky decomposition with diagonal pivoting; pivots below
  \code{sqrt(eps)} times the largest are dropped, and the Newton step leaves their directions
  alone. The routine overwrites the dropped trailing block of the factor with \eqn{R_{11}}
  times the identity. \code{rank} is read off the factor returned: the kept pivots never
  increase along the diagonal, so the rank is the position just before the diagonal first
  rises again (to \eqn{R_{11}}), and \code{ncoef} when it never rises. When every diagonal
  entry equals \eqn{R_{11}} exactly (for instance a Hessian that is a multiple of the
  identity), dropped pivots cannot be told from kept ones and \code{rank} is \code{NA}; when
  the largest diagonal entry of the Hessian is not positive, \code{rank} is 0.

  The fit runs from \code{coef}; when a candidate's log-density exceeds 300 at a grid node,
  or the iteration limit is reached, it restarts once from zero. The same events in the
  restarted pass end the fit with status 1 or 2, and a warning.

  \strong{Without a penalty} the fitted log-density is free between the grid nodes: the
  normalizing integral sees \eqn{\exp\eta} only at the grid nodes, and a flexible basis
  can place mass between them that no term of the objective sees. Measured: an unpenalized
  tensor B-spline fit whose integral on a grid four times finer was 3.9 times the
  normalizer, and among ten unpenalized fits of 8 x 8 cubic B-splines on a 40 x 40 midpoint
  grid to 200 or 1000 points, one that converged (status 0) with a finer-grid integral
  \eqn{10^{63}} times the normalizer. Give a penalty, and check the fit on a finer grid; or
  use \code{\link{copdens}}, which builds the records, chooses the penalty weight by
  cross-validation and makes that check.

  \strong{Memory.} The compiled routine reads the caller's arrays in place: arrays of type
  double are passed without a copy whatever their dims (integer arrays are converted once),
  and only the coefficients, the pivot order and the workspace are allocated. Records with
  count 0 are dropped first, which copies the arrays of their kind. Measured on large fits
  of every record kind, the peak memory of a fit was at most 1.08 times the caller's arrays
  plus the workspace (the figures are in the repository's \file{bench/README.md}).

  \strong{BLAS threads.} Every call the routine makes into the BLAS is small (matrices of
  order \code{ncoef}, blocks of records), so more BLAS threads do not make a fit faster and
  can make it slower: measured on fits of every record kind with 200 to 100000 records, the
  one consistent gain was 12 to 17\% for small segment fits on 15 threads, while large
  segment, rectangle and mixed fits ran 1.1 to 1.3 times slower on 15 threads, and on a
  loaded machine a small fit has run many times slower. So each fit runs with one
  BLAS thread: the count is set before the call and restored after
  it through the loaded BLAS's own control functions (those of OpenBLAS, FlexiBLAS or MKL,
  looked up at run time). With a BLAS that has none of them the count is left as it is.
  \code{blas_threads} (or \code{options(copu2newton.blas_threads = n)}) asks for another
  count; the returned \code{blas_threads} says which count the fit ran with.

  The workspace of the compiled routine has
  \code{2*ncoef^2 + 5*ncoef + 2*ngrid^2 + ngrid*(na + nb) + ncoef*nreg} elements, which may
  not exceed \eqn{2^{31} - 1}.
}
\value{
  An object of class \code{"copu2newton"}, a list with
  \item{coef}{the fitted coefficients.}
  \item{status}{0 converged; 1 the log-density exceeded 300 at a grid node in the restarted
    pass (\code{coef} is the last accepted iterate of that pass, zeros if none); 2 the
    iteration limit was reached in the restarted pass (\code{coef} is its last iterate).}
  \item{message}{the status in words, from the same table as the warning for status 1 or 2
    and the printed summary.}
  \item{data_term}{the objective less the penalty at \code{coef}; \code{NA} with status 1.}
  \item{trace_term}{the sum over records of \eqn{m_k v_k^T H^{-1} v_k}, divided by \eqn{W}
    and \eqn{W - 1}, where \eqn{v_k} is the record's score centred by its region's mean and
    the likelihood gradient and \eqn{H^{-1}} is taken on the kept pivots of the last factor;
    \code{NA} with status 1 (and not finite when \eqn{W = 1}).}
  \item{objective}{\code{data_term} plus the penalty \eqn{c^T P c / 2}.}
  \item{pivot}{the pivot order of the last factor: \code{pivot[k]} is the coefficient placed
    at position \code{k}.}
  \item{factor}{the \code{ncoef x ncoef} upper-triangular factor \eqn{R} of the last
    Hessian, in pivoted order (\eqn{R^T R} is the pivoted Hessian on the kept pivots). It
    belongs to the Hessian at the coefficients before the last step (at \code{coef} itself
    with status 1).}
  \item{rank}{the number of kept pivots, see Details.}
  \item{nrecords}{the numbers of point, set-A, set-B and rectangle records fitted (records
    with count 0 excluded).}
  \item{total_weight}{\eqn{W}.}
  \item{ncoef, ngrid, nreg, penalized, tol, maxit, call}{the problem's sizes, whether a
    penalty was given, the settings, and the call.}
  \item{blas_threads}{the BLAS thread count in effect during the fit, \code{NA} when the
    loaded BLAS has no thread control the package knows.}
}
\examples{
## A dependent sample on the unit square and a quadratic log-density without the constant
## (the normalizing region takes care of it).
set.seed(1)
z <- matrix(rnorm(400), ncol = 2)
u <- pnorm(z[, 1]); v <- pnorm(0.6 * z[, 1] + 0.8 * z[, 2])
basis <- function(u, v) rbind(u - 0.5, v - 0.5, (u - 0.5)^2, (v - 0.5)^2,
                              (u - 0.5) * (v - 0.5))
ngrid <- 20
mid <- (seq_len(ngrid) - 0.5) / ngrid            # midpoint rule on [0, 1]
fit <- copu2newton(phig = basis(rep(mid, ngrid), rep(mid, each = ngrid)),
                   wreg = matrix(1 / ngrid, ngrid, 2),
                   phix = basis(u, v), pen = diag(1e-3, 5))
fit
fit$coef

## The fitted density on the grid: exp(eta) over its integral.
eta <- drop(crossprod(basis(rep(mid, ngrid), rep(mid, each = ngrid)), fit$coef))
dens <- matrix(exp(eta) / mean(exp(eta)), ngrid, ngrid)
range(dens)
}
\keyword{smooth}
\keyword{models}
