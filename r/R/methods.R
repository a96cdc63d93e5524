# Methods for copdens fits.

print.copdens <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  n <- x$nrecords
  cat("copdens fit: ", x$n, " pairs (", x$settings$nbasis, "^2 B-spline basis, ",
      x$settings$ngrid, " x ", x$settings$ngrid, " grid",
      if (isTRUE(x$settings$bin)) sprintf(", binned at %g", x$settings$bin_width), ")\n", sep = "")
  cat(sprintf("  records: %d point, %d segment along u, %d segment along v, %d rectangle\n",
              n[["point"]], n[["segment_a"]], n[["segment_b"]], n[["rectangle"]]))
  cat("  lambda ", format(x$lambda, digits = digits), ", CV ", format(x$cv, digits = digits),
      ", effective df ", format(x$edf, digits = digits), "\n", sep = "")
  cat("  status ", x$status, " (", x$message, ")\n", sep = "")
  invisible(x)
}

summary.copdens <- function(object, ...) {
  s <- list(n = object$n, total_weight = object$total_weight, nrecords = object$nrecords,
            lambda = object$lambda, cv = object$cv, edf = object$edf, rank = object$rank,
            ncoef = length(object$coef), status = object$status, message = object$message,
            margins = object$margins, normalize = object$settings$normalize,
            raw_margin_deviation = object$raw_margin_deviation,
            fine_check = object$fine_check, path = object$path,
            loglik = as.numeric(logLik(object)))
  class(s) <- "summary.copdens"
  s
}

print.summary.copdens <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  f <- function(z) format(z, digits = digits)
  cat("Copula density fit by penalized likelihood\n")
  cat(sprintf("  pairs: %d (total weight %s), margins: %s\n", x$n, f(x$total_weight), x$margins))
  r <- x$nrecords
  cat(sprintf("  records: %d point (both observed), %d segment (u censored), %d segment (v censored), %d rectangle (both censored)\n",
              r[["point"]], r[["segment_a"]], r[["segment_b"]], r[["rectangle"]]))
  cat("  lambda ", f(x$lambda), ", CV ", f(x$cv), ", effective df ", f(x$edf), ", rank ",
      x$rank, " of ", x$ncoef, "\n", sep = "")
  cat("  status ", x$status, " (", x$message, ")\n", sep = "")
  cat("  log-likelihood ", f(x$loglik), "; fine-grid integral check (log ratio) ",
      f(x$fine_check), "\n", sep = "")
  cat("  raw fit's largest marginal deviation from uniform: ", f(x$raw_margin_deviation),
      if (x$normalize) " (margins made uniform by proportional fitting)" else " (kept)", "\n",
      sep = "")
  p <- x$path
  cat(sprintf("  lambda path: %d fits, %d eligible, lambda in [%s, %s]\n", nrow(p),
              sum(p$eligible), f(min(p$lambda)), f(max(p$lambda))))
  invisible(x)
}

# The density on a regular n x n lattice of the square.
cd_plot_grid <- function(x, n = 81L) {
  s <- seq(0, 1, length.out = n)
  list(s = s, z = matrix(dcopdens(cbind(rep(s, n), rep(s, each = n)), x), n, n))
}

plot.copdens <- function(x, type = c("contour", "persp", "cv"), points = TRUE, ...) {
  type <- match.arg(type)
  if (type == "cv") {
    p <- x$path
    ok <- is.finite(p$cv)
    plot(p$lambda[ok], p$cv[ok], log = "x", type = "b", pch = ifelse(p$eligible[ok], 19, 4),
         xlab = expression(lambda), ylab = "CV score", main = "Cross-validation score", ...)
    abline(v = x$lambda, lty = 2, col = "firebrick")
    legend("top", legend = c("eligible fit", "not eligible", "chosen"), pch = c(19, 4, NA),
           lty = c(NA, NA, 2), col = c("black", "black", "firebrick"), bg = "white", cex = 0.8)
    return(invisible(x))
  }
  g <- cd_plot_grid(x)
  if (type == "persp") {
    persp(g$s, g$s, g$z, theta = 30, phi = 30, expand = 0.7, col = "lightgoldenrod",
          border = "grey40", xlab = "u", ylab = "v", zlab = "density", ticktype = "detailed",
          ...)
    return(invisible(x))
  }
  d <- x$data
  obs <- d$status_u & d$status_v
  dots <- list(...)
  labs <- list(xlab = "u", ylab = "v")
  labs[names(dots)[names(dots) %in% names(labs)]] <- dots[names(dots) %in% names(labs)]
  dots <- dots[!names(dots) %in% names(labs)]
  draw <- function() {
    axis(1); axis(2)
    contour(g$s, g$s, g$z, add = TRUE, drawlabels = FALSE, col = "grey35", lwd = 0.6)
    if (points && nrow(d) <= .plot_points_max) {
      points(d$u[obs], d$v[obs], pch = 19, cex = 0.5)
      points(d$u[!obs], d$v[!obs], pch = 1, cex = 0.6, col = "navy")
      legend("topleft", legend = c("both observed", "one or both censored"), pch = c(19, 1),
             col = c("black", "navy"), bg = "white", cex = 0.7)
    }
  }
  do.call(filled.contour, c(list(g$s, g$s, g$z,
    color.palette = function(k) hcl.colors(k, "YlOrRd", rev = TRUE),
    xlab = labs$xlab, ylab = labs$ylab, plot.axes = quote(draw())), dots))
  invisible(x)
}

# Larger samples are drawn without their pairs, which would hide the density.
.plot_points_max <- 5000L

contour.copdens <- function(x, ...) {
  g <- cd_plot_grid(x)
  contour(g$s, g$s, g$z, xlab = "u", ylab = "v", ...)
  invisible(x)
}

predict.copdens <- function(object, newdata, type = c("density", "log", "cdf", "h1", "h2"),
                            ...) {
  type <- match.arg(type)
  if (missing(newdata) || is.null(newdata)) newdata <- as.matrix(object$data[, c("u", "v")])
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
# the integral along a segment, the rectangle's probability.
cd_contributions <- function(object) {
  d <- object$data
  x <- d$u; y <- d$v
  out <- numeric(nrow(d))
  kind <- cd_kind(d$status_u, d$status_v)
  k <- kind == "point"
  if (any(k)) out[k] <- dcopdens(cbind(x[k], y[k]), object, log = TRUE)
  k <- kind == "segment_a"     # P(U >= c | V = v) times the margin of V
  if (any(k)) out[k] <- log(pmax(cd_margin_line(object, y[k], swap = TRUE) *
                                   (1 - hcopdens(cbind(x[k], y[k]), object, cond = 2)), 0))
  k <- kind == "segment_b"
  if (any(k)) out[k] <- log(pmax(cd_margin_line(object, x[k], swap = FALSE) *
                                   (1 - hcopdens(cbind(x[k], y[k]), object, cond = 1)), 0))
  k <- kind == "rectangle"
  if (any(k)) out[k] <- log(pmax(1 - pcopdens(cbind(x[k], 1), object) -
                                   pcopdens(cbind(1, y[k]), object) +
                                   pcopdens(cbind(x[k], y[k]), object), 0))
  out
}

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
  dcopdens(cbind(d$u, d$v), object)
}
