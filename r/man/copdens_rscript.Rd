\name{copdens_rscript}
\alias{copdens_rscript}
\title{Start Worker Processes with One BLAS Thread}
\description{
  The command that starts an R worker with \env{OPENBLAS_NUM_THREADS}, \env{OMP_NUM_THREADS}
  and \env{MKL_NUM_THREADS} set to 1 in its environment from the start, for the
  \code{rscript} argument of \code{future::plan(future::multisession, ...)} or
  \code{future::plan(future::cluster, ...)} (passed on to
  \code{parallelly::makeClusterPSOCK}).
}
\usage{
copdens_rscript(rscript = "*")
}
\arguments{
  \item{rscript}{the Rscript to run; \code{"*"} is the default one of the worker's host.}
}
\details{
  The result is \code{c("env", "OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1",
  "MKL_NUM_THREADS=1", rscript)}: the worker is started through \command{env}, so the BLAS
  finds the setting when the process loads it. Setting the variables from R afterwards (a
  plan's \code{rscript_envs}) comes too late for it. Needs a POSIX \command{env} on the worker
  hosts. \code{\link{copu2newton}} sets one BLAS thread per fit itself where the BLAS has
  control functions for it; this command serves the BLASes that have none. See the section \sQuote{Workers and BLAS threads} of \code{\link{copdens_pairs}}.
}
\value{A character vector.}
\seealso{\code{\link{copdens_pairs}}, \code{\link{copdens_boot}}.}
\examples{
copdens_rscript()
\dontrun{
future::plan(future::multisession, workers = 4, rscript = copdens_rscript())
future::plan(future::cluster, workers = c("host1", "host2"), rscript = copdens_rscript())
}
}
\keyword{utilities}
