# The d/p/h/hinv/r functions and the methods of copfamily objects. A fit whose choice was the
# nonparametric copdens() fit hands every call to that fit.

cf_np <- function(obj) if (identical(obj$family, "nonparametric")) obj$nonparametric else NULL

cf_parts <- function(obj) list(fam = cf_family(obj$family), rot = obj$rotation, p = unname(obj$par))

cf_dcopdens <- function(u, obj, v = NULL, log = FALSE) {
  if (!is.null(np <- cf_np(obj))) return(dcopdens(u, np, v = v, log = log))
  pt <- cd_points(u, v)
  m <- cf_parts(obj)
  l <- cf_rot_logpdf(m$fam, m$rot, pt$x, pt$y, m$p)
  if (log) l else exp(l)
}

cf_pcopdens <- function(u, obj, v = NULL) {
  if (!is.null(np <- cf_np(obj))) return(pcopdens(u, np, v = v))
  pt <- cd_points(u, v)
  m <- cf_parts(obj)
  cf_rot_cdf(m$fam, m$rot, pt$x, pt$y, m$p)
}

cf_hcopdens <- function(u, obj, cond = 1, v = NULL) {
  if (!is.null(np <- cf_np(obj))) return(hcopdens(u, np, cond = cond, v = v))
  pt <- cd_points(u, v)
  cond <- cd_cond(cond)
  m <- cf_parts(obj)
  cf_rot_h(m$fam, m$rot, pt$x, pt$y, cond, m$p)
}

# As for copdens fits: cond = 1, the v with P(V <= v | U = u[, 1]) = u[, 2]; cond = 2, the u
# with P(U <= u | V = u[, 2]) = u[, 1].
cf_hinvcopdens <- function(u, obj, cond = 1, v = NULL) {
  if (!is.null(np <- cf_np(obj))) return(hinvcopdens(u, np, cond = cond, v = v))
  pt <- cd_points(u, v)
  cond <- cd_cond(cond)
  m <- cf_parts(obj)
  if (cond == 1L) cf_rot_hinv(m$fam, m$rot, pt$x, pt$y, 1L, m$p)
  else cf_rot_hinv(m$fam, m$rot, pt$y, pt$x, 2L, m$p)
}

cf_rcopdens <- function(n, obj) {
  if (!is.null(np <- cf_np(obj))) return(rcopdens(n, np))
  cd_scalar(n, "n", integer = TRUE, lower = 0)
  m <- cf_parts(obj)
  x <- runif(n); w <- runif(n)
  cbind(u = x, v = cf_rot_hinv(m$fam, m$rot, x, w, 1L, m$p))
}

# Spearman's rho where the family has no closed form: 12 E[U V] - 3 with
# E[V | U = u] = integral of P(V > v | U = u) over v, both integrals adaptive.
cf_rho_numeric <- function(fam, p) {
  inner <- function(u) vapply(u, function(uu)
    integrate(function(v) cf_sh1(fam, rep(uu, length(v)), v, p), 0, 1, rel.tol = 1e-10,
              subdivisions = 500L)$value, 0)
  12 * integrate(function(u) u * inner(u), 0, 1, rel.tol = 1e-9,
                 subdivisions = 500L)$value - 3
}

# Reflecting one coordinate changes the sign of both measures; reflecting both keeps it.
cf_rot_sign <- function(rotation) if (rotation %in% c(90, 270)) -1 else 1

spearman_rho.copfamily <- function(fit, ...) {
  if (!is.null(np <- cf_np(fit))) return(spearman_rho(np))
  m <- cf_parts(fit)
  r <- if (is.null(m$fam$rho)) cf_rho_numeric(m$fam, m$p) else m$fam$rho(m$p)
  unname(cf_rot_sign(m$rot) * r)
}

kendall_tau.copfamily <- function(fit, ...) {
  if (!is.null(np <- cf_np(fit))) return(kendall_tau(np))
  m <- cf_parts(fit)
  unname(cf_rot_sign(m$rot) * m$fam$tau(m$p))
}

cf_need_data <- function(object) {
  if (is.null(object$logLik))
    fail("`object` was built by copfamily_dist() from parameters: it has no data and no likelihood")
}

logLik.copfamily <- function(object, ...) {
  cf_need_data(object)
  object$logLik
}

nobs.copfamily <- function(object, ...) {
  cf_need_data(object)
  object$nobs
}

coef.copfamily <- function(object, ...) object$par

vcov.copfamily <- function(object, ...) {
  cf_need_data(object)
  object$vcov
}

cf_label <- function(x) {
  if (identical(x$family, "nonparametric")) return("nonparametric (copdens fit)")
  paste0(x$family, if (x$rotation != 0) sprintf(", rotated %g degrees", x$rotation))
}

print.copfamily <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("copfamily: ", cf_label(x), "\n", sep = "")
  if (length(x$par)) {
    est <- format(x$par, digits = digits)
    se <- if (length(x$se)) paste0(" (se ", format(x$se, digits = digits), ")") else ""
    cat(paste0("  ", names(x$par), " = ", est, se, collapse = "\n"), "\n", sep = "")
  }
  if (!is.null(x$logLik)) {
    cat(sprintf("  log-likelihood %s on %s df, chosen by %s among %d candidates (%d pairs)\n",
                format(as.numeric(x$logLik), digits = digits),
                format(attr(x$logLik, "df"), digits = digits), toupper(x$criterion),
                nrow(x$table), x$n))
  } else {
    cat("  built from parameters\n")
  }
  invisible(x)
}

summary.copfamily <- function(object, ...) {
  s <- list(label = cf_label(object), par = object$par, se = object$se,
            logLik = object$logLik, criterion = object$criterion, table = object$table,
            n = object$n, nobs = object$nobs, margins = object$margins,
            tau = kendall_tau(object), rho = spearman_rho(object),
            nrecords = if (!is.null(object$records)) table(object$records$kind))
  class(s) <- "summary.copfamily"
  s
}

print.summary.copfamily <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  f <- function(z) format(z, digits = digits)
  cat("Copula family fit by censored maximum likelihood\n")
  cat("  chosen: ", x$label, "\n", sep = "")
  if (length(x$par)) {
    co <- cbind(estimate = x$par, se = if (length(x$se)) x$se else NA_real_)
    print(co, digits = digits)
  }
  cat("  Kendall's tau ", f(x$tau), ", Spearman's rho ", f(x$rho), "\n", sep = "")
  if (!is.null(x$table)) {
    r <- x$nrecords
    cat(sprintf("  pairs: %d (total weight %s), margins: %s\n", x$n, f(x$nobs), x$margins))
    cat(sprintf("  records: %d point, %d segment along u, %d segment along v, %d rectangle\n",
                r[["point"]], r[["segment_a"]], r[["segment_b"]], r[["rectangle"]]))
    cat("  candidates, by ", toupper(x$criterion), ":\n", sep = "")
    tab <- x$table[order(if (x$criterion == "aic") x$table$AIC else x$table$BIC), ]
    rownames(tab) <- NULL
    print(tab, digits = digits)
    cat("  standard errors from the observed information, margins taken as known\n")
  }
  invisible(x)
}

# The density on an n x n lattice of cell midpoints: the parametric densities are unbounded
# at corners, where a lattice on the boundary would set every contour level.
cf_plot_grid <- function(x, n = 80L) {
  s <- (seq_len(n) - 0.5) / n
  list(s = s, z = matrix(dcopdens(cbind(rep(s, n), rep(s, each = n)), x), n, n))
}

# The parametric fit to compare with the nonparametric one: the fit itself, or, when the
# nonparametric fit won, the best parametric candidate of its table.
cf_parametric <- function(x) {
  if (!identical(x$family, "nonparametric")) return(x)
  tab <- x$table[x$table$family != "nonparametric", , drop = FALSE]
  if (!nrow(tab)) fail("`x` has no parametric candidate to draw")
  k <- which.min(if (x$criterion == "aic") tab$AIC else tab$BIC)
  fam <- cf_family(tab$family[k])
  copfamily_dist(tab$family[k], tab$rotation[k], c(tab$par1[k], tab$par2[k])[seq_len(fam$npar)])
}

plot.copfamily <- function(x, type = c("contour", "overlay", "persp"), np = x$nonparametric,
                           nlevels = 10L, ...) {
  type <- match.arg(type)
  if (type == "overlay") return(invisible(cf_overlay(x, np, nlevels, ...)))
  if (!is.null(cf_np(x))) return(invisible(plot(cf_np(x), type = type, ...)))
  g <- cf_plot_grid(x)
  if (type == "persp") {
    persp(g$s, g$s, pmin(g$z, stats::quantile(g$z, 0.99)), theta = 30, phi = 30, expand = 0.7,
          col = "lightgoldenrod", border = "grey40", xlab = "u", ylab = "v", zlab = "density",
          ticktype = "detailed", main = cf_label(x), ...)
    return(invisible(x))
  }
  contour(g$s, g$s, g$z, xlab = "u", ylab = "v", main = cf_label(x), nlevels = nlevels, ...)
  invisible(x)
}

# Contours of the parametric density (solid) over those of the nonparametric fit (dashed), at
# the same levels: where the family misses the data's shape the two sets part.
cf_overlay <- function(x, np, nlevels = 10L, ...) {
  if (is.null(np) || !inherits(np, "copdens"))
    fail("`np` must be a copdens() fit to draw under the family; fit one, or include \"nonparametric\" in copfamily()'s `family`")
  par_fit <- cf_parametric(x)
  gp <- cf_plot_grid(par_fit); gn <- cf_plot_grid(np)
  lev <- pretty(range(stats::quantile(c(gn$z, gp$z), c(0.02, 0.98))), nlevels)
  contour(gn$s, gn$s, gn$z, levels = lev, lty = 2, col = "grey35", xlab = "u", ylab = "v",
          main = paste(cf_label(par_fit), "over the nonparametric fit"), ...)
  contour(gp$s, gp$s, gp$z, levels = lev, add = TRUE, col = "firebrick", lwd = 1.2)
  legend("topright", legend = c(cf_label(par_fit), "nonparametric"), lty = c(1, 2),
         col = c("firebrick", "grey35"), bg = "white", cex = 0.75)
  par_fit
}

contour.copfamily <- function(x, ...) {
  if (!is.null(cf_np(x))) return(invisible(contour(cf_np(x), ...)))
  g <- cf_plot_grid(x)
  contour(g$s, g$s, g$z, xlab = "u", ylab = "v", ...)
  invisible(x)
}

predict.copfamily <- function(object, newdata, type = c("density", "log", "cdf", "h1", "h2"),
                              ...) {
  type <- match.arg(type)
  if (missing(newdata) || is.null(newdata)) {
    if (is.null(object$records)) fail("`newdata` must be given for a copfamily_dist() object")
    newdata <- cbind(object$records$u_lo, object$records$v_lo)
  }
  # The functions it calls dispatch on the class: the copdens method serves both.
  predict.copdens(object, newdata, type)
}
