\name{copfamily}
\alias{copfamily}
\alias{copfamily_dist}
\alias{print.copfamily}
\alias{summary.copfamily}
\alias{print.summary.copfamily}
\alias{plot.copfamily}
\alias{contour.copfamily}
\alias{predict.copfamily}
\alias{logLik.copfamily}
\alias{nobs.copfamily}
\alias{coef.copfamily}
\alias{vcov.copfamily}
\alias{spearman_rho.copfamily}
\alias{kendall_tau.copfamily}
\title{Parametric Copula Families for Censored Pairs, Chosen Against the Nonparametric Fit}
\description{
  Fits the independence, Gaussian, t, Clayton, Gumbel, Frank and Joe copulas (with the
  rotations of the last three) by maximum likelihood on the censored likelihood of
  possibly right-censored pairs, fits the nonparametric \code{\link{copdens}} density to the
  same pairs, and keeps the candidate of least AIC or BIC. \code{copfamily_dist} builds the
  same kind of object from given parameters. Both work with \code{\link{dcopdens}} and its
  companions, \code{\link{spearman_rho}}, \code{\link{kendall_tau}} and the usual methods, so
  a family fit and a nonparametric fit can replace each other.
}
\usage{
copfamily(u, v = NULL, status = NULL, weights = NULL, family = "all",
          criterion = c("aic", "bic"), truncation = NULL, nonparametric = list(),
          se = TRUE)
copfamily_dist(family, rotation = 0, par = numeric())

\method{print}{copfamily}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{summary}{copfamily}(object, \dots)
\method{plot}{copfamily}(x, type = c("contour", "overlay", "persp"),
     np = x$nonparametric, nlevels = 10L, \dots)
\method{contour}{copfamily}(x, \dots)
\method{predict}{copfamily}(object, newdata, type = c("density", "log", "cdf", "h1", "h2"),
        \dots)
\method{logLik}{copfamily}(object, \dots)
\method{coef}{copfamily}(object, \dots)
\method{vcov}{copfamily}(object, \dots)
}
\arguments{
  \item{u, v, status, weights}{the pairs, as \code{\link{copdens}} takes them: pairs on the
    copula scale (\code{u} and \code{v}, or a two-column \code{u}) with optional statuses
    (observed or right-censored at the given value) and whole-number weights, or two
    right-censored \code{Surv} objects, mapped to the copula scale by their Kaplan-Meier
    estimates.}
  \item{family}{for \code{copfamily}, \code{"all"} or a vector of candidates among
    \code{"independence"}, \code{"gaussian"}, \code{"t"}, \code{"clayton"}, \code{"gumbel"},
    \code{"frank"}, \code{"joe"} and \code{"nonparametric"} (the \code{copdens} fit, with its
    effective degrees of freedom as df); \code{"all"} is every one of them. For
    \code{copfamily_dist}, one family name (not \code{"nonparametric"}).}
  \item{criterion}{\code{"aic"} or \code{"bic"}, the criterion the choice minimizes.}
  \item{truncation}{lower truncation bounds, passed to the input of \code{copdens} when
    given; each record's contribution is then divided by the mass of its truncation region
    \eqn{[t_u, 1] \times [t_v, 1]}.}
  \item{nonparametric}{a named list of further \code{\link{copdens}} settings (\code{nbasis},
    \code{ngrid}, \code{lambda}, \dots) for the nonparametric candidate.}
  \item{se}{compute standard errors from the observed information.}
  \item{rotation}{0, 90, 180 or 270 degrees; only Clayton, Gumbel and Joe take other than 0.}
  \item{par}{the family's parameters: Gaussian \eqn{\rho}; t \code{c(rho, nu)}; Clayton,
    Gumbel, Frank and Joe \eqn{\theta}; none for independence.}
  \item{x, object}{a \code{copfamily} object.}
  \item{type}{for \code{plot}: contours of the density, the overlay of the parametric
    density's contours (solid) on those of the nonparametric fit (dashed) at the same levels,
    or a perspective plot. For \code{predict}: what to return at \code{newdata}.}
  \item{np}{the \code{copdens} fit the overlay draws under the family: by default the one
    fitted by \code{copfamily} when \code{"nonparametric"} was a candidate.}
  \item{nlevels}{the approximate number of contour levels.}
  \item{newdata}{points in the unit square (two-column matrix); by default the fit's records
    at their lower ends.}
  \item{digits}{significant digits printed.}
  \item{\dots}{passed to the plotting functions; not used elsewhere.}
}
\details{
  \strong{Families and parameters.} The parameters and their bounds are the usual ones:
  Gaussian \eqn{\rho \in (-1, 1)}; t \eqn{\rho \in (-1, 1)}, \eqn{\nu \in [2, 50]}; Clayton
  \eqn{\theta \in [10^{-10}, 28]}; Gumbel \eqn{\theta \in [1, 50]}; Frank
  \eqn{\theta \in [-35, 35]}; Joe \eqn{\theta \in [1, 30]}. The Gaussian, t and Frank copulas
  take negative parameters for negative dependence and have rotation 0 only. Clayton, Gumbel
  and Joe have positive dependence; a rotation by 90 degrees is the copula of
  \eqn{(1 - U, V)}, by 270 that of \eqn{(U, 1 - V)} (both negative dependence), by 180 that of
  \eqn{(1 - U, 1 - V)} (the opposite tail). \code{copfamily} fits every rotation of these
  three and lists each in \code{table}.

  \strong{Censored likelihood.} A pair observed in both coordinates contributes the density;
  a pair with one coordinate censored at \eqn{c}, the conditional probability (h-function)
  that it exceeds \eqn{c} given the other, observed coordinate; a pair censored in both,
  the copula's mass of \eqn{[c_1, 1] \times [c_2, 1]}. Under truncation each contribution is
  divided by the mass of its truncation region. A value censored at 1 is taken as the exact
  value 1 (the interval \eqn{[1, 1]} has no mass). Exact values on the boundary of the
  square, where most families' densities are 0 or unbounded, are evaluated \eqn{10^{-15}}
  inside it, with a warning: pseudo-observations \code{rank / (n + 1)} avoid them. The
  margins are taken as uniform: the
  pairs are on the copula scale (or mapped there by Kaplan-Meier), as in the two-stage
  approach with estimated margins.

  \strong{Numerics.} Densities, h-functions and their inverses are closed forms, computed on
  the log scale where values over- or underflow; the Gumbel and Joe h-functions are inverted
  by safeguarded Newton steps. Conditional probabilities near 1 and their complements keep
  their relative digits, and rotated families compute in the unrotated frame, so small
  masses of censored records do not cancel. The Gaussian distribution function comes from
  the bivariate normal distribution function of \pkg{mvtnorm}; that of the t copula (whose
  degrees of freedom need not be whole) by adaptive quadrature of its closed-form
  h-function. One-parameter families are fitted by Brent's method over their whole range;
  the t copula by bounded quasi-Newton steps from the Gaussian estimate.

  \strong{Standard errors.} \code{se} and \code{vcov} come from the inverse of the observed
  information (the Hessian of the censored log-likelihood by central differences) and are
  \code{NA} for an estimate on its bound. They treat the margins as known. When the margins
  were estimated (pseudo-observations, Kaplan-Meier), the estimation error of the margins
  adds to that of the copula parameter, and these naive standard errors are too small; a
  bootstrap over pairs that re-estimates the margins gives honest ones.

  \strong{Selection.} AIC is \eqn{-2 \log L + 2\,df}, BIC \eqn{-2 \log L + \log(n)\,df}
  with \eqn{n} the total weight; the nonparametric fit's df is its effective degrees of
  freedom. When it wins, \code{family} is \code{"nonparametric"}, \code{par} and \code{se}
  are empty, the object holds that fit in \code{nonparametric}, and the density functions
  and methods hand their calls to it.
}
\value{
  An object of class \code{"copfamily"}: \code{family}, \code{rotation}, \code{par} (named),
  \code{se}, \code{vcov}, \code{logLik} (with its df), \code{table} (one row per candidate:
  family, rotation, par1, par2, logLik, df, AIC, BIC), \code{criterion}, \code{n} (pairs),
  \code{nobs} (total weight), \code{margins}, \code{records} (the records the likelihood
  read), \code{nonparametric} (the \code{copdens} fit, or \code{NULL}) and \code{call}.
  From \code{copfamily_dist}, only the first three are set.
}
\seealso{\code{\link{copdens}}, \code{\link{dcopdens}}, \code{\link{spearman_rho}}.}
\examples{
set.seed(1)
u <- runif(300); w <- runif(300)
v <- ((w^(-2 / 3) - 1) * u^(-2) + 1)^(-1 / 2)        # a Clayton sample, theta = 2
cu <- runif(300, 0, 1.25); cv <- runif(300, 0, 1.25)   # about 40\% censored
status <- cbind(u <= cu, v <= cv)
x <- cbind(pmin(u, cu), pmin(v, cv))
fit <- copfamily(x, status = status,
                 family = c("independence", "gaussian", "clayton", "gumbel", "frank"))
fit
coef(fit)
kendall_tau(fit)
dcopdens(c(0.2, 0.3), fit)
cop <- copfamily_dist("gumbel", 180, 2)
pcopdens(cbind(c(0.1, 0.5), c(0.2, 0.5)), cop)
head(rcopdens(5, cop))
}
