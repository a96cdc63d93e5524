\name{copdens_pairs}
\alias{copdens_pairs}
\alias{print.copdens_pairs}
\alias{summary.copdens_pairs}
\alias{print.summary.copdens_pairs}
\alias{plot.copdens_pairs}
\alias{as.data.frame.copdens_pairs}
\title{Copula Densities of Every Pair of Variables}
\description{
  Fits \code{\link{copdens}} to each of the \eqn{d(d-1)/2} pairs of columns of a data set and
  tabulates the fits with Spearman's rho and Kendall's tau of each fitted density. The pairs
  are independent tasks handed to the future framework
  (\code{future.apply::future_lapply(..., future.seed = TRUE)}): they run wherever the current
  \code{future::plan()} says, sequentially when no plan is set.
}
\usage{
copdens_pairs(x, status = NULL, weights = NULL, truncation = NULL, \dots)

\method{print}{copdens_pairs}(x, digits = max(3L, getOption("digits") - 3L), n = 10L, \dots)
\method{summary}{copdens_pairs}(object, \dots)
\method{plot}{copdens_pairs}(x, levels = c(0.25, 0.5, 0.75, 1.25, 1.5, 2, 3, 5, 8),
     palette = "Blue-Red 3", \dots)
\method{as.data.frame}{copdens_pairs}(x, row.names = NULL, optional = FALSE, \dots)
}
\arguments{
  \item{x}{a numeric matrix or data frame with \eqn{d \ge 2} columns on the copula scale
    (values in [0, 1], \code{NA} for missing), or, for variables on their own scale, a list
    (or a data frame with a \code{Surv} column) of \eqn{d} variables of equal length, each a
    \code{survival::Surv} object of any type \code{copdens()} takes or a numeric vector of
    exactly observed values; each is mapped to the copula scale by its estimated margin as
    \code{copdens()} maps two (plain numbers by their empirical distribution, so
    \code{as.list(df)} fits uncensored columns on their own scale). For \code{print} and
    \code{plot}, a \code{copdens_pairs} result.}
  \item{status}{\code{NULL} (every value observed) or a matrix of the shape of \code{x}:
    1/\code{TRUE} observed, 0/\code{FALSE} right-censored at the given value, \code{NA}
    missing. Must be \code{NULL} for variables on their own scale.}
  \item{truncation}{\code{NULL} or, on the copula scale, a matrix of the shape of \code{x}
    of lower truncation bounds in [0, 1) (0 for none): pair \eqn{(i, j)} is fitted with
    \code{truncation = cbind(truncation[, i], truncation[, j])}. On the data scale, entry
    times come with \code{Surv(entry, time, status)}.}
  \item{weights}{\code{NULL} or one nonnegative whole number per row, the row's
    multiplicity, used by every pair.}
  \item{\dots}{for \code{copdens_pairs}, further arguments of \code{\link{copdens}}
    (\code{nbasis}, \code{ngrid}, \code{lambda}, \dots), the same for every pair; for the
    methods, passed on (\code{plot}: to \code{contour}).}
  \item{row.names, optional}{as for \code{\link{as.data.frame}}; \code{as.data.frame}
    returns the result's \code{table}.}
  \item{digits}{significant digits printed.}
  \item{n}{number of table rows printed.}
  \item{object}{a \code{copdens_pairs} result.}
  \item{levels}{contour levels of the density panels, the same in every panel; those below 1
    (the independence copula's density) are drawn dashed.}
  \item{palette}{\code{\link[grDevices]{hcl.colors}} palette of the rho panels, from -1 to 1.}
}
\details{
  With the \pkg{progressr} package installed, each pair is one step of progress, signalled
  from wherever its fit runs; it is shown only inside \code{progressr::with_progress()} (or
  with \code{progressr::handlers(global = TRUE)}).

  Pair \eqn{(i, j)}, \eqn{i < j}, is fitted with column \eqn{i} as the first coordinate
  \eqn{u} and column \eqn{j} as \eqn{v}, on the rows where both values and both statuses are
  present (the table's \code{n}); one warning says how many rows have a missing value. Values
  that are present but not finite (\code{Inf}) are errors, as in \code{copdens()}. Each
  pair's margins on the data scale are estimated from that pair's rows. A pair whose fit fails (too few rows, an error of
  \code{copdens()}) keeps its error message in the table and a \code{NULL} fit; the other pairs
  are unaffected, and one warning counts the failures. Warnings of the single fits are
  collected in the table's \code{warning} column and counted in one warning.

  The plot is a \eqn{d \times d} panel matrix: variable names on the diagonal; above it the
  contours of each pair's fitted density on the fit's grid, at the same levels in every panel (the row variable on the vertical
  axis, the column variable on the horizontal one); below it Spearman's rho as a number on a
  colour from the palette.
}
\section{Workers and BLAS threads}{
  With no plan set everything runs in the calling session. For parallel runs set a plan
  first, for example \code{future::plan(future::multisession, workers = 4)}, or
  \code{future::plan(future::cluster, workers = c("host1", "host2"))} for socket workers on
  other machines. Results do not depend on the plan: the fits use no random numbers, and
  \code{\link{copdens_boot}} draws from per-replicate streams (\code{future.seed = TRUE}).

  Each worker should fit with one BLAS thread, or \eqn{k} workers each run the BLAS's own
  threads on the same cores. Every fit of \code{\link{copu2newton}} (and so of
  \code{\link{copdens}}) already runs with the thread count of the option
  \code{copu2newton.blas_threads}, 1 by default, set and restored through the loaded BLAS's
  own control functions (OpenBLAS, FlexiBLAS, MKL): workers need nothing more. A BLAS without
  such functions reads its thread count (\env{OPENBLAS_NUM_THREADS}, else
  \env{OMP_NUM_THREADS}) from the environment when the worker process starts, before any R
  code runs in it, so there the variable has to be in the environment the worker is started
  with. Local workers inherit the environment of the session that starts them: set
  \code{Sys.setenv(OPENBLAS_NUM_THREADS = "1")} before \code{plan()}, or start the workers
  through \code{\link{copdens_rscript}()}, which puts it on their command line, locally and
  on remote hosts alike:
  \preformatted{future::plan(future::multisession, workers = 4,
             rscript = copdens_rscript())}
  A plan's \code{rscript_envs} sets variables from R inside the started worker, too late for
  the BLAS. Each task reports the thread count its fits ran with (the result's
  \code{workers} table: the per-fit count, or else the setting its process was started with,
  read from \file{/proc/self/environ} where that exists), and a warning names worker processes
  whose fits were not fixed to one thread when the BLAS is OpenBLAS. A fork-based
  plan (\code{multicore}) shares the BLAS state of the calling session.
}
\value{
  \code{copdens_pairs} returns an object of class \code{"copdens_pairs"}, a list with
  \item{fits}{the \code{copdens} fits, named \code{"var1:var2"} (\code{NULL} for a failed
    pair). They omit the compiled routine's call (\code{fit$fit$call}), which would hold every
    record array.}
  \item{table}{a data frame, one row per pair: \code{pair}, \code{var1}, \code{var2},
    \code{n} (rows used), the records of each kind (\code{point}, \code{segment_a},
    \code{segment_b}, \code{rectangle}), \code{lambda}, \code{cv}, \code{edf}, \code{status},
    \code{rho}, \code{tau}, \code{error} (\code{NA} or the message) and \code{warning}.}
  \item{rho, tau}{\eqn{d \times d} symmetric matrices of Spearman's rho and Kendall's tau
    (1 on the diagonal, \code{NA} for failed pairs).}
  \item{names, margins, settings, call}{the variable names, the margins (\code{"copula scale"}
    or \code{"estimated from each variable"}, each fit's \code{margins} naming the
    estimate), the arguments in \code{\dots}, the call.}
  \item{workers, plan}{where each task ran: process id and the BLAS thread setting its process
    was started with; the plan, e.g. \code{"multisession, 4 workers"}.}
  \code{summary} returns the status counts, the ranges of rho, tau and the effective degrees
  of freedom, the strongest pairs by \eqn{|\tau|} and the failed pairs, which its print method
  shows.
}
\seealso{\code{\link{copdens}}, \code{\link{spearman_rho}}, \code{\link{copdens_boot}},
  \code{\link{copdens_rscript}}.}
\examples{
set.seed(1)
n <- 300
u <- runif(n)
x <- cbind(a = u, b = pnorm(0.8 * qnorm(u) + 0.6 * rnorm(n)), c = runif(n))
p <- copdens_pairs(x, nbasis = 6)
p
round(spearman_rho(p), 2)
plot(p)
\dontrun{
future::plan(future::multisession, workers = 4, rscript = copdens_rscript())
p <- copdens_pairs(x)
future::plan(future::sequential)
}
}
\keyword{smooth}
\keyword{multivariate}
