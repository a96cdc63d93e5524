# copfamily(): parametric copula families fitted by maximum likelihood to possibly censored
# pairs, chosen among themselves and against the nonparametric copdens() fit by AIC or BIC;
# copfamily_dist(): the same object from given parameters.

.cf_names <- c("independence", "gaussian", "t", "clayton", "gumbel", "frank", "joe")

copfamily <- function(u, v = NULL, status = NULL, weights = NULL, family = "all",
                      criterion = c("aic", "bic"), truncation = NULL, nonparametric = list(),
                      se = TRUE) {
  call <- match.call()
  criterion <- match.arg(criterion)
  family <- cf_family_set(family)
  cd_flag(se, "se")
  if (!is.list(nonparametric) || (length(nonparametric) && is.null(names(nonparametric))) ||
      any(names(nonparametric) %in% c("u", "v", "status", "weights", "truncation", "")))
    fail("`nonparametric` must be a named list of copdens() settings (nbasis, ngrid, lambda, ...)")
  input <- cd_input(u, v, status, weights, truncation)
  rec <- cf_records(input$data)
  if (length(setdiff(family, "nonparametric"))) cf_warn_boundary(rec)
  if (sum(rec$weights) < 2)
    fail("too few records to fit: the pairs' total weight is %s, at least 2 are needed",
         format(sum(rec$weights)))
  nobs <- sum(rec$weights)

  rows <- list(); fits <- list()
  param <- setdiff(family, "nonparametric")
  # The Gaussian fit, when there is one, starts the t copula's search.
  param <- param[order(match(param, .cf_names))]
  start_rho <- NULL
  for (name in param) {
    fam <- cf_family(name)
    for (rot in fam$rotations) {
      st <- if (name == "t") c(if (is.null(start_rho)) cf_start_rho(rec) else start_rho) else NULL
      f <- cf_fit_one(fam, rot, rec, start = st, se = se)
      if (name == "gaussian") start_rho <- f$par[["rho"]]
      f$family <- name; f$rotation <- rot; f$df <- fam$npar
      fits[[length(fits) + 1L]] <- f
    }
  }
  np <- NULL
  if ("nonparametric" %in% family) {
    args <- c(list(u = u, v = v, status = status, weights = weights), nonparametric)
    if (!is.null(truncation)) args$truncation <- truncation
    np <- do.call(copdens, args)
    ll <- logLik(np)
    fits[[length(fits) + 1L]] <- list(family = "nonparametric", rotation = 0,
                                      par = numeric(), se = numeric(),
                                      vcov = matrix(numeric(), 0L, 0L),
                                      loglik = as.numeric(ll), df = attr(ll, "df"),
                                      convergence = as.integer(np$status))
  }
  tab <- cf_table(fits, nobs)
  score <- if (criterion == "aic") tab$AIC else tab$BIC
  best <- which.min(ifelse(is.finite(score), score, Inf))
  b <- fits[[best]]
  obj <- cf_object(b$family, b$rotation, b$par)
  obj$se <- b$se
  obj$vcov <- b$vcov
  obj$logLik <- structure(b$loglik, df = b$df, nobs = nobs, class = "logLik")
  obj$table <- tab
  obj$criterion <- criterion
  obj$nobs <- nobs
  obj$n <- nrow(input$data)
  obj$margins <- input$margins
  obj$records <- rec
  obj$nonparametric <- np
  obj$call <- call
  obj
}

copfamily_dist <- function(family, rotation = 0, par = numeric()) {
  if (!is.character(family) || length(family) != 1L || is.na(family))
    fail("`family` must be one family name: %s", paste(.cf_names, collapse = ", "))
  if (!family %in% .cf_names)
    fail("`family` must be one of %s; given \"%s\"", paste(.cf_names, collapse = ", "), family)
  fam <- cf_family(family)
  if (!is.numeric(rotation) || length(rotation) != 1L || !rotation %in% c(0, 90, 180, 270))
    fail("`rotation` must be 0, 90, 180 or 270")
  if (!rotation %in% fam$rotations)
    fail("`rotation` must be 0 for the %s family, which is symmetric (it takes negative parameters for negative dependence); given %s",
         family, format(rotation))
  cf_check_par(fam, par)
  cf_object(family, rotation, stats::setNames(as.double(par), fam$parnames))
}

cf_object <- function(family, rotation, par) {
  structure(list(family = family, rotation = rotation, par = par, se = NULL, vcov = NULL,
                 logLik = NULL, table = NULL), class = "copfamily")
}

cf_check_par <- function(fam, par) {
  if (!is.numeric(par) || is.object(par) || length(par) != fam$npar || any(!is.finite(par)))
    fail("`par` must be %d finite number(s) for the %s family (%s); given %s", fam$npar,
         fam$name, if (fam$npar) paste(fam$parnames, collapse = ", ") else "no parameter",
         if (is.numeric(par)) sprintf("length %d", length(par)) else class(par)[1])
  for (i in seq_len(fam$npar)) {
    lo <- fam$lower[i]; hi <- fam$upper[i]; open <- fam$open[i]
    bad <- if (open) par[i] <= lo || par[i] >= hi else par[i] < lo || par[i] > hi
    if (bad)
      fail("`par` %s of the %s family must lie in %s%s, %s%s; given %s", fam$parnames[i],
           fam$name, if (open) "(" else "[", format(lo), format(hi), if (open) ")" else "]",
           format(par[i]))
  }
  invisible(par)
}

cf_family_set <- function(family) {
  all <- c(.cf_names, "nonparametric")
  if (!is.character(family) || !length(family) || anyNA(family))
    fail("`family` must be \"all\" or a vector of family names: %s", paste(all, collapse = ", "))
  if (identical(family, "all")) return(all)
  bad <- setdiff(family, all)
  if (length(bad))
    fail("`family` must name families among %s, or be \"all\"; unknown: %s",
         paste(all, collapse = ", "), paste0("\"", bad, "\"", collapse = ", "))
  unique(family)
}


# A start for the t copula's rho without a Gaussian fit: Kendall's tau of the exact pairs.
cf_start_rho <- function(rec) {
  k <- as.character(rec$kind) == "point"
  if (sum(k) < 3) return(0)
  tau <- suppressWarnings(stats::cor(rec$u_lo[k], rec$v_lo[k], method = "kendall"))
  if (!is.finite(tau)) 0 else max(min(sin(pi / 2 * tau), 0.99), -0.99)
}

cf_table <- function(fits, nobs) {
  par_i <- function(f, i) if (length(f$par) >= i) f$par[[i]] else NA_real_
  ll <- vapply(fits, `[[`, 0, "loglik")
  df <- vapply(fits, function(f) as.numeric(f$df), 0)
  data.frame(family = vapply(fits, `[[`, "", "family"),
             rotation = vapply(fits, function(f) as.numeric(f$rotation), 0),
             par1 = vapply(fits, par_i, 0, 1L), par2 = vapply(fits, par_i, 0, 2L),
             logLik = ll, df = df, AIC = -2 * ll + 2 * df, BIC = -2 * ll + log(nobs) * df,
             stringsAsFactors = FALSE)
}
