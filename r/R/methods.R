# Methods for copdens fits.

print.copdens <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  n <- x$nrecords
  cat("copdens fit: ", x$n, " pairs (", x$settings$nbasis, "^2 B-spline basis, ",
      x$settings$ngrid, " x ", x$settings$ngrid, " grid",
      if (isTRUE(x$settings$bin)) sprintf(", binned at %g", x$settings$bin_width), ")\n", sep = "")
  cat(sprintf("  records: %d point, %d segment along u, %d segment along v, %d rectangle\n",
              n[["point"]], n[["segment_a"]], n[["segment_b"]], n[["rectangle"]]))
  cat("  lambda ", format(x$lambda, digits = digits), cd_shrink_words(x$shrink, digits),
      ", CV ", format(x$cv, digits = digits), ", effective df ", format(x$edf, digits = digits),
      "\n", sep = "")
  cat("  status ", x$status, " (", x$message, ")\n", sep = "")
  invisible(x)
}

summary.copdens <- function(object, ...) {
  s <- list(n = object$n, total_weight = object$total_weight, nrecords = object$nrecords,
            lambda = object$lambda, shrink = object$shrink, cv = object$cv, edf = object$edf,
            rank = object$rank,
            ncoef = length(object$coef), status = object$status, message = object$message,
            margins = object$margins, normalize = object$settings$normalize,
            raw_margin_deviation = object$raw_margin_deviation,
            fine_check = object$fine_check, path = object$path,
            support = object$support, outside = cd_outside_mass(object),
            loglik = as.numeric(logLik(object)),
            null_space = cd_stopped_at_null_space(object),
            nbasis = object$settings$nbasis, ngrid = object$settings$ngrid,
            penalty = object$settings$penalty, coarse_grid = object$coarse_grid)
  class(s) <- "summary.copdens"
  s
}

print.summary.copdens <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  f <- function(z) format(z, digits = digits)
  cat("Copula density fit by penalized likelihood\n")
  cat(sprintf("  pairs: %d (total weight %s), margins: %s\n", x$n, f(x$total_weight), x$margins))
  if (!is.null(x$support))
    cat(sprintf("  support of the data: u in [0, %s], v in [0, %s]; %s%% of the fitted mass lies beyond it (extrapolated)\n",
                f(x$support[["u"]]), f(x$support[["v"]]), format(100 * x$outside, digits = 2)))
  r <- x$nrecords
  cat(sprintf("  records: %d point (both observed), %d segment (u censored), %d segment (v censored), %d rectangle (both censored)\n",
              r[["point"]], r[["segment_a"]], r[["segment_b"]], r[["rectangle"]]))
  cat(sprintf("  model: %d B-splines per axis on a %d x %d grid%s; %s\n", x$nbasis, x$ngrid,
              x$ngrid, if (is.null(x$coarse_grid)) ""
                       else sprintf(" (refined from %d cells: fits there hid mass between its nodes)",
                                    x$coarse_grid),
              cd_penalty_words(x$penalty)))
  cat("  lambda ", f(x$lambda), cd_shrink_words(x$shrink, digits), ", CV ", f(x$cv),
      ", effective df ", f(x$edf), ", rank ", x$rank, " of ", x$ncoef, "\n", sep = "")
  cat("  status ", x$status, " (", x$message, ")\n", sep = "")
  cat("  log-likelihood ", f(x$loglik), "; fine-grid integral check (log ratio) ",
      f(x$fine_check), "\n", sep = "")
  cat("  raw fit's largest marginal deviation from uniform: ", f(x$raw_margin_deviation),
      if (x$normalize) " (margins made uniform by proportional fitting)" else " (kept)", "\n",
      sep = "")
  p <- x$path
  cat(sprintf("  lambda path: %d fits, %d eligible, lambda in [%s, %s]\n", nrow(p),
              sum(p$eligible), f(min(p$lambda)), f(max(p$lambda))))
  if (isTRUE(x$null_space))
    cat("  the data support only the smoothest fit: lambda stopped at the upper end of its path,\n",
        "  where the fit has reached the null space of the lambda-scaled penalty (an interaction\n",
        "  of low polynomial degree along each axis); the data show no finer structure\n",
        sep = "")
  if (isTRUE(x$shrink > 0))
    cat("  past it, a ridge of weight ", f(x$shrink), " pulls the interaction towards independence\n",
        sep = "")
  invisible(x)
}

# The ridge towards independence, for print and summary: nothing where there is none.
cd_shrink_words <- function(shrink, digits)
  if (isTRUE(shrink > 0)) paste0(", shrink ", format(shrink, digits = digits)) else ""

# The penalty's form in words, for the summary.
cd_penalty_words <- function(penalty) {
  if (is.null(penalty)) return("penalty of a form set outside copdens()'s choices")
  switch(penalty,
    diagonal = "penalty weighted by distance from the diagonal u = v",
    antidiagonal = "penalty weighted by distance from the diagonal u + v = 1",
    both = "penalty weighted by distance from the nearer of the two diagonals",
    none = "plain difference penalty")
}

# Whether the search ended at its smooth end because the fit there had reached the penalty's
# null space, which the CV cannot tell further lambda apart from.
cd_stopped_at_null_space <- function(object) {
  # The step towards independence starts only from such a fit (its own factor includes the
  # ridge, so the df below would not tell).
  if (isTRUE(object$shrink > 0)) return(TRUE)
  p <- object$path
  if (is.null(p) || !nrow(p) || object$lambda < max(p$lambda)) return(FALSE)
  basis <- object$dens$basis
  ev <- eigen(basis$pen, symmetric = TRUE, only.values = TRUE)$values
  f <- c(object$fit[c("pivot", "factor")], list(rank = object$rank, status = object$status))
  cd_at_null_space(list(edf_lambda = cd_edf(f, list(object$lambda * basis$pen))),
                   list(nullity = cd_nullity(ev, basis)))
}

coef.copdens <- function(object, ...) object$coef

# ---- plots ------------------------------------------------------------------------------------
# The density is drawn on n points from the fit's first to its last grid midpoint. In the outer
# half cells the margins' factors are held constant, not interpolated, and every contour line
# bends there; contour() stops its lines at the last midpoints, the filled view shows the outer
# half cells at the values of their inner edge.
cd_plot_lattice <- function(n, ngrid) {
  h <- 0.5 / ngrid
  seq(h, 1 - h, length.out = n)
}

# A field on a lattice inside the square extended to its edges by the nearest values.
cd_pad_field <- function(f) {
  z <- f$z
  z <- rbind(z[1L, ], z, z[nrow(z), ])
  f$z <- cbind(z[, 1L], z, z[, ncol(z)])
  f$x <- c(f$lim[1], f$x, f$lim[2]); f$y <- c(f$lim[1], f$y, f$lim[2])
  f
}

# The field drawn by plot() and contour(): the copula density on the unit square, or
# (margins = "normal") the density of (qnorm(U), qnorm(V)), c(Phi(x), Phi(y)) phi(x) phi(y), the
# copula's standard view on normal-score margins.
cd_plot_field <- function(fit, margins, n) {
  if (margins == "uniform") {
    s <- cd_plot_lattice(n, fit$settings$ngrid)
    m <- length(s)
    z <- matrix(dcopdens(cbind(rep(s, m), rep(s, each = m)), fit), m, m)
    return(list(x = s, y = s, z = z, lim = c(0, 1)))
  }
  s <- seq(-3, 3, length.out = n)
  p <- pnorm(s)
  z <- matrix(dcopdens(cbind(rep(p, n), rep(p, each = n)), fit), n, n) * outer(dnorm(s), dnorm(s))
  list(x = s, y = s, z = z, lim = c(-3, 3))
}

# The colour scale's top: the `cap` quantile of the density at the pairs (for a censored value,
# at its censoring point), so that a peak where there are no data does not wash out the rest.
cd_plot_cap <- function(fit, field, cap) {
  top <- max(field$z)
  if (is.null(cap) || isFALSE(cap)) return(top)
  d <- fit$data[fit$data$weights > 0, , drop = FALSE]
  pu <- cd_record_position(d$u_lo, d$u_hi); pv <- cd_record_position(d$v_lo, d$v_hi)
  at <- dcopdens(cbind(pmin(pmax(pu, 1e-6), 1 - 1e-6), pmin(pmax(pv, 1e-6), 1 - 1e-6)), fit)
  o <- order(at)
  share <- cumsum(d$weights[o]) / sum(d$weights)
  min(top, at[o][which(share >= cap)[1]])
}

# Filled contours of z with a labelled colour key in the right margin. Values above zlim[2]
# take the top colour, and the key says so. Returns the levels.
cd_field_panel <- function(x, y, z, zlim, palette, key, capped, xlab, ylab, main, xlim, ylim,
                           nlevels = 12L) {
  levels <- pretty(zlim, nlevels)
  levels <- levels[levels <= zlim[2] | seq_along(levels) == 1L]
  if (max(levels) < zlim[2]) levels <- c(levels, zlim[2])
  top <- if (capped) max(z) else max(levels)
  breaks <- c(levels[-length(levels)], max(top, max(levels)))
  cols <- palette(length(breaks) - 1L)
  plot.new()
  plot.window(xlim, ylim, xaxs = "i", yaxs = "i")
  .filled.contour(x, y, pmin(z, max(breaks)), breaks, cols)
  contour(x, y, z, levels = levels[-1L], add = TRUE, drawlabels = FALSE, col = "grey35",
          lwd = 0.5)
  axis(1); axis(2); box()
  title(main = main, xlab = xlab, ylab = ylab)
  # The key: one box per colour band, level labels on its right.
  usr <- par("usr")
  w <- usr[2] - usr[1]
  kx <- usr[2] + c(0.04, 0.09) * w
  ky <- usr[3] + (usr[4] - usr[3]) * (seq_along(levels) - 1) / (length(levels) - 1)
  old <- par(xpd = NA)
  on.exit(par(old))
  rect(kx[1], ky[-length(ky)], kx[2], ky[-1L], col = cols, border = NA)
  rect(kx[1], ky[1], kx[2], ky[length(ky)], border = "grey30")
  lab <- vapply(signif(levels, 3), format, "")
  if (capped) lab[length(lab)] <- paste0(lab[length(lab)], "+")
  text(kx[2] + 0.01 * w, ky, lab, adj = c(0, 0.5), cex = 0.65)
  text(mean(kx), usr[4] + 0.02 * (usr[4] - usr[3]), key, adj = c(0.5, 0), cex = 0.75)
  levels
}

plot.copdens <- function(x, type = c("contour", "persp", "cv"),
                         margins = c("uniform", "normal", "both"), points = TRUE, cap = 0.99,
                         n = 101L, main = NULL, xlab = NULL, ylab = NULL, ...) {
  type <- match.arg(type)
  margins <- match.arg(margins)
  if (!is.null(cap) && !isFALSE(cap)) cd_scalar(cap, "cap", lower = 0, upper = 1, lower_open = TRUE)
  cd_scalar(n, "n", integer = TRUE, lower = 10, upper = 1000)
  if (type == "cv") {
    p <- x$path
    # The lambda path as a line; a fit pulled towards independence (at its end's lambda) is
    # marked on its own.
    shrunk <- is.finite(p$cv) & if (is.null(p$shrink)) FALSE else p$shrink > 0
    ok <- is.finite(p$cv) & !shrunk
    # Room above the scores for the legend, so that it hides none of them.
    yr <- range(p$cv[ok | shrunk], finite = TRUE)
    dots <- list(...)
    if (is.null(dots$ylim) && all(is.finite(yr)))
      dots$ylim <- yr + c(0, 0.35) * max(diff(yr), 1e-12 * max(1, abs(yr)))
    do.call(plot, c(list(p$lambda[ok], p$cv[ok], log = "x", type = "b",
                         pch = ifelse(p$eligible[ok], 19, 4),
                         xlab = if (is.null(xlab)) expression(lambda) else xlab,
                         ylab = if (is.null(ylab)) "CV score" else ylab,
                         main = if (is.null(main)) "Cross-validation score" else main), dots))
    abline(v = x$lambda, lty = 2, col = "firebrick")
    if (any(shrunk)) points(p$lambda[shrunk], p$cv[shrunk], pch = 17, col = "firebrick")
    legend("top", legend = c("eligible fit", "not eligible", "chosen",
                             if (any(shrunk)) "towards independence"),
           pch = c(19, 4, NA, if (any(shrunk)) 17), lty = c(NA, NA, 2, if (any(shrunk)) NA),
           col = c("black", "black", "firebrick", if (any(shrunk)) "firebrick"), bg = "white",
           cex = 0.8)
    return(invisible(list(type = type, lambda = p$lambda[ok], cv = p$cv[ok])))
  }
  labs <- cd_axis_labels(x)
  if (type == "persp") {
    s <- cd_plot_lattice(n, x$settings$ngrid)
    m <- length(s)
    z <- matrix(dcopdens(cbind(rep(s, m), rep(s, each = m)), x), m, m)
    persp(s, s, z, theta = 30, phi = 30, expand = 0.7, col = "lightgoldenrod",
          border = NA, shade = 0.4, xlab = if (is.null(xlab)) labs[1] else xlab,
          ylab = if (is.null(ylab)) labs[2] else ylab, zlab = "copula density",
          main = if (is.null(main)) "" else main, ticktype = "detailed", ...)
    return(invisible(list(type = type, x = s, y = s, z = z)))
  }
  views <- if (margins == "both") c("uniform", "normal") else margins
  if (length(views) == 2L) {
    old <- par(mfrow = c(1L, 2L))
    on.exit(par(old), add = TRUE)
  }
  old_mar <- par(mar = pmax(par("mar"), c(5.1, 4.1, 4.1, 6.5)))
  on.exit(par(old_mar), add = TRUE)
  out <- lapply(views, function(m) cd_plot_view(x, m, points, cap, n, main, xlab, ylab, labs))
  names(out) <- views
  invisible(if (length(out) == 1L) out[[1L]] else out)
}

# One filled-contour view; returns what it drew.
cd_plot_view <- function(fit, margins, points, cap, n, main, xlab, ylab, labs) {
  f <- cd_plot_field(fit, margins, n)
  if (margins == "uniform") f <- cd_pad_field(f)
  # On normal scores the margins' phi already tames the corners: no cap there.
  top <- if (margins == "normal") max(f$z) else cd_plot_cap(fit, f, cap)
  capped <- top < max(f$z) * (1 - 1e-9)
  normal <- margins == "normal"
  if (is.null(main))
    main <- if (normal) "Copula density on normal-score margins" else "Copula density"
  xl <- if (!is.null(xlab)) xlab else if (normal) paste("normal score of", labs[1]) else labs[1]
  yl <- if (!is.null(ylab)) ylab else if (normal) paste("normal score of", labs[2]) else labs[2]
  key <- if (normal) "density of\nnormal scores" else "copula\ndensity"
  levels <- cd_field_panel(f$x, f$y, f$z, c(0, top),
                           function(k) hcl.colors(k, "YlOrRd", rev = TRUE), key, capped,
                           xl, yl, main, f$lim, f$lim)
  if (capped)
    mtext(sprintf("colours capped at %s, the %s%% quantile of the density over the data; its peak is %s",
                  format(top, digits = 3), format(100 * cap), format(max(f$z), digits = 3)),
          side = 1, line = 4, cex = 0.65)
  if (!normal) cd_shade_support(fit)
  d <- fit$data
  shown <- points && nrow(d) <= .plot_points_max
  if (shown) {
    obs <- d$kind == "point"
    pu <- cd_record_position(d$u_lo, d$u_hi); pv <- cd_record_position(d$v_lo, d$v_hi)
    if (normal) {
      q <- function(z) qnorm(pmin(pmax(z, pnorm(-3)), pnorm(3)))
      pu <- q(pu); pv <- q(pv)
    }
    points(pu[obs], pv[obs], pch = 19, cex = 0.45)
    points(pu[!obs], pv[!obs], pch = 1, cex = 0.55, col = "navy")
    legend("topleft", legend = c("both observed", "one or both censored"), pch = c(19, 1),
           col = c("black", "navy"), bg = "white", cex = 0.7)
  }
  list(type = "contour", margins = margins, x = f$x, y = f$y, z = f$z, levels = levels,
       cap = top, capped = capped, main = main, xlab = xl, ylab = yl, key = key,
       points = shown)
}

# Larger samples are drawn without their pairs, which would hide the density.
.plot_points_max <- 5000L

contour.copdens <- function(x, margins = c("uniform", "normal"), n = 101L, levels = NULL,
                            main = NULL, xlab = NULL, ylab = NULL, ...) {
  margins <- match.arg(margins)
  cd_scalar(n, "n", integer = TRUE, lower = 10, upper = 1000)
  f <- cd_plot_field(x, margins, n)
  labs <- cd_axis_labels(x)
  normal <- margins == "normal"
  if (is.null(levels))
    levels <- if (normal) c(0.01, 0.025, 0.05, 0.075, 0.1, 0.125, 0.15, 0.2, 0.3)
              else pretty(c(0, quantile(f$z, 0.98)), 10)[-1L]
  if (is.null(main))
    main <- if (normal) "Copula density on normal-score margins" else "Copula density"
  xl <- if (!is.null(xlab)) xlab else if (normal) paste("normal score of", labs[1]) else labs[1]
  yl <- if (!is.null(ylab)) ylab else if (normal) paste("normal score of", labs[2]) else labs[2]
  contour(f$x, f$y, f$z, levels = levels, xlim = f$lim, ylim = f$lim, main = main,
          xlab = xl, ylab = yl, ...)
  invisible(list(type = "contour", margins = margins, x = f$x, y = f$y, z = f$z,
                 levels = levels, main = main, xlab = xl, ylab = yl))
}

predict.copdens <- function(object, newdata, type = c("density", "log", "cdf", "h1", "h2"),
                            scale = c("copula", "data"), ...) {
  scale <- match.arg(scale)
  type <- match.arg(type)
  if (missing(newdata) || is.null(newdata))
    newdata <- as.matrix(object$data[, c("u_lo", "v_lo")])
  else if (identical(scale, "data")) newdata <- cd_to_copula_scale(object, newdata)
  p <- cd_points(newdata, name = "newdata")
  m <- cbind(p$x, p$y)
  switch(type,
         density = dcopdens(m, object),
         log = dcopdens(m, object, log = TRUE),
         cdf = pcopdens(m, object),
         h1 = hcopdens(m, object, cond = 1),
         h2 = hcopdens(m, object, cond = 2))
}

# Each pair's likelihood contribution under the final density: the density at a point record,
# the integral along a segment, the rectangle's probability; a truncated pair's divided by the
# probability of its truncation region.
cd_contributions <- function(object) cd_record_loglik(object$data, object)

# Marginal density of the first coordinate at x (of the second with swap = TRUE).
cd_margin_line <- function(object, x, swap) {
  cd_margin_density(if (swap) cd_swap(object$dens) else object$dens, x)
}

logLik.copdens <- function(object, ...) {
  val <- sum(object$data$weights * cd_contributions(object))
  structure(val, df = object$edf, nobs = object$total_weight, class = "logLik")
}

nobs.copdens <- function(object, ...) object$total_weight

fitted.copdens <- function(object, ...) {
  d <- object$data
  dcopdens(cbind(d$u_lo, d$v_lo), object)
}
