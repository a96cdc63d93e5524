# copdens_boot(): the nonparametric bootstrap of a copdens() fit, each replicate a task for
# the future framework.
#
# The unit of resampling is one unit of weight: a pair of weight w stands for w pairs, so a
# replicate draws W = sum(w) units with replacement, a multinomial count for every pair with
# probabilities w / W, and the drawn counts become the replicate's weights. A pair keeps its
# values, its censoring and its truncation. Margins estimated from data on their own scale are
# estimated again in every replicate from the resampled pairs' times.

copdens_boot <- function(fit, B = 200L, reselect = FALSE, level = 0.95) {
  cd_local_threads()
  call <- match.call()
  if (!inherits(fit, "copdens")) fail("`fit` must be a fit returned by copdens()")
  cd_scalar(B, "B", integer = TRUE, lower = 2, upper = 1e6)
  cd_flag(reselect, "reselect")
  need_scalar(level, "level", "a probability in (0, 1)", lower = 0, upper = 1,
              lower_open = TRUE, upper_open = TRUE)
  data <- fit$data[fit$data$weights > 0, , drop = FALSE]
  source <- cd_source_rows(fit$source, fit$source$weights > 0)
  s <- fit$settings
  # The fit's settings are copdens()'s own arguments, by name. The replicates at the fit's
  # lambda leave out its ridge towards independence (fit$shrink): where that ridge has reached
  # independence, every replicate would give rho = tau = 0, whatever the data, and so would
  # its interval.
  args <- c(s, list(coef = fit$coef, lambda = if (reselect) NULL else fit$lambda))
  remap <- identical(source$scale, "data")
  res <- cd_future_map(seq_len(B), cd_boot_replicate, source = source, args = args)
  workers <- cd_worker_table(res)
  cd_check_workers(workers, "copdens_boot")

  reps <- data.frame(
    replicate = seq_len(B),
    status = cd_task_values(res, function(v) as.integer(v$status), NA_integer_),
    lambda = cd_task_values(res, function(v) v$lambda, NA_real_),
    edf = cd_task_values(res, function(v) v$edf, NA_real_),
    rho = cd_task_values(res, function(v) v$dependence[["rho"]], NA_real_),
    tau = cd_task_values(res, function(v) v$dependence[["tau"]], NA_real_),
    error = vapply(res, `[[`, "", "error"),
    warning = cd_warning_text(res),
    stringsAsFactors = FALSE)
  # Bands and intervals from the replicates whose fit converged.
  used <- which(is.na(reps$error) & reps$status %in% 0L)
  ng <- s$ngrid
  dens <- array(NA_real_, c(ng, ng, B))
  for (b in used) dens[, , b] <- res[[b]]$value$density
  if (length(used) < 2L)
    fail("copdens_boot: only %d of %d replicates converged; no bands can be formed (first error: %s)",
            length(used), B, if (any(!is.na(reps$error))) reps$error[!is.na(reps$error)][1] else "none")
  if (length(used) < B)
    warning(sprintf("copdens_boot: %d of %d replicates left out of the bands (%d failed, %d did not converge); see $replicates",
                    B - length(used), B, sum(!is.na(reps$error)),
                    sum(is.na(reps$error) & !(reps$status %in% 0L))), call. = FALSE)
  p <- c((1 - level) / 2, (1 + level) / 2)
  flat <- matrix(dens[, , used], ng * ng)
  q <- apply(flat, 1L, quantile, probs = p, names = FALSE)
  interval <- function(est, x)
    c(estimate = est, lower = quantile(x, p[1], names = FALSE),
      upper = quantile(x, p[2], names = FALSE), se = sd(x))
  est_dep <- cd_fit_dependence(fit)
  obj <- list(
    mid = fit$grid$mid, estimate = fit$grid$density,
    lower = matrix(q[1L, ], ng, ng), upper = matrix(q[2L, ], ng, ng),
    rho = interval(est_dep[["rho"]], reps$rho[used]),
    tau = interval(est_dep[["tau"]], reps$tau[used]),
    replicates = reps, density = dens, used = used, B = as.integer(B), level = level,
    lambda = fit$lambda, reselect = reselect,
    margins = if (remap) paste0(fit$margins, ", estimated again in each replicate") else fit$margins,
    total_weight = sum(data$weights), workers = workers, plan = cd_plan_name(), call = call)
  obj$names <- cd_axis_labels(fit)
  class(obj) <- "copdens_boot"
  obj
}

# One replicate: multinomial counts of the weight units, the resampled pairs' records built
# again from their source (margins on the data scale estimated again), a fit warm-started at the
# original coefficients.
cd_boot_replicate <- function(b, source, args) {
  counts <- cd_boot_counts(source$weights)
  keep <- counts > 0
  f <- do.call(copdens, c(list(u = cd_source_rows(source, keep, counts[keep])), args))
  list(density = f$grid$density, status = f$status, lambda = f$lambda, edf = f$edf,
       dependence = cd_fit_dependence(f))
}

# Multinomial counts of sum(w) units with probabilities w / sum(w).
cd_boot_counts <- function(w) drop(rmultinom(1L, sum(w), w))

print.copdens_boot <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  f <- function(z) format(z, digits = digits)
  cat(sprintf("copdens_boot: %d replicates (%d used), total weight %s, margins: %s\n", x$B,
              length(x$used), f(x$total_weight), x$margins))
  cat("  lambda ", if (x$reselect) "chosen again in each replicate (original " else "fixed at ",
      f(x$lambda), if (x$reselect) ")" else "", "\n", sep = "")
  pct <- paste0(format(100 * x$level), "%")
  for (k in c("rho", "tau")) {
    v <- x[[k]]
    cat(sprintf("  %-15s %s, %s percentile interval [%s, %s], bootstrap se %s\n",
                if (k == "rho") "Spearman's rho" else "Kendall's tau", f(v[["estimate"]]), pct,
                f(v[["lower"]]), f(v[["upper"]]), f(v[["se"]])))
  }
  width <- (x$upper - x$lower) / x$estimate
  cat(sprintf("  pointwise %s band of the density on the %d x %d grid: relative width median %s, range [%s, %s]\n",
              pct, nrow(x$estimate), ncol(x$estimate), f(median(width)), f(min(width)),
              f(max(width))))
  invisible(x)
}

# what = "bands": one row per grid cell midpoint (u, v) with the estimate and the pointwise band;
# "replicates": one row per replicate; "dependence": rho and tau with their intervals.
as.data.frame.copdens_boot <- function(x, row.names = NULL, optional = FALSE,
                                       what = c("bands", "replicates", "dependence"), ...) {
  what <- match.arg(what)
  out <- switch(what,
    bands = data.frame(u = rep(x$mid, length(x$mid)), v = rep(x$mid, each = length(x$mid)),
                       estimate = as.vector(x$estimate), lower = as.vector(x$lower),
                       upper = as.vector(x$upper)),
    replicates = x$replicates,
    dependence = data.frame(measure = c("rho", "tau"),
                            rbind(x$rho, x$tau), level = x$level, replicates = length(x$used)))
  if (!is.null(row.names)) rownames(out) <- row.names
  out
}

# type "bands": lower band, estimate and upper band side by side on one colour scale;
# "diagonal": the three along the grid's diagonal cells; "dependence": the replicates of rho
# and tau with their intervals.
plot.copdens_boot <- function(x, type = c("bands", "diagonal", "dependence"), cap = 0.99,
                              ...) {
  type <- match.arg(type)
  cap_q <- cap
  if (!is.null(cap) && !isFALSE(cap)) cd_scalar(cap, "cap", lower = 0, upper = 1, lower_open = TRUE)
  m <- x$mid
  if (type == "diagonal") {
    k <- cbind(seq_along(m), seq_along(m))
    lo <- x$lower[k]; hi <- x$upper[k]; est <- x$estimate[k]
    plot(m, est, type = "n", ylim = range(0, lo, hi), xlab = "u = v",
         ylab = "density on the diagonal", ...)
    polygon(c(m, rev(m)), c(lo, rev(hi)), col = "grey85", border = NA)
    lines(m, est, lwd = 2)
    lines(m, lo, lty = 2); lines(m, hi, lty = 2)
    legend("top", legend = c("estimate", paste0(format(100 * x$level), "% pointwise band")),
           lty = c(1, 2), lwd = c(2, 1), bg = "white", cex = 0.8)
    return(invisible(x))
  }
  old <- par(mfrow = c(1L, if (type == "bands") 3L else 2L))
  on.exit(par(old))
  if (type == "dependence") {
    for (k in c("rho", "tau")) {
      v <- x$replicates[[k]][x$used]
      hist(v, breaks = 20, main = if (k == "rho") "Spearman's rho" else "Kendall's tau",
                     xlab = "bootstrap replicates", col = "grey85", border = "white", ...)
      abline(v = x[[k]][["estimate"]], lwd = 2)
      abline(v = x[[k]][c("lower", "upper")], lty = 2)
    }
    return(invisible(x))
  }
  # Filled contours on one colour scale for the three panels, capped like plot.copdens(): at
  # the `cap` quantile of the upper band over the grid, so that a corner does not set it.
  top <- max(x$upper, x$estimate)
  cap <- if (is.null(cap) || isFALSE(cap)) top else min(top, quantile(x$upper, cap, names = FALSE))
  capped <- cap < top * (1 - 1e-9)
  labs <- if (is.null(x$names)) c("u", "v") else x$names
  pct <- paste0(format(100 * x$level), "%")
  panels <- list(lower = x$lower, estimate = x$estimate, upper = x$upper)
  titles <- c(lower = paste("lower", pct, "band"), estimate = "estimate",
              upper = paste("upper", pct, "band"))
  old_mar <- par(mar = c(5.1, 4.1, 4.1, 6.5))
  on.exit(par(old_mar), add = TRUE)
  # The grid's cell midpoints, and the square's edges at the values of the nearest midpoints,
  # so that the fills reach the whole square.
  ext <- c(0, m, 1)
  pad <- function(z) cd_pad_field(list(x = m, y = m, z = z, lim = c(0, 1)))$z
  levels <- NULL
  for (p in names(panels))
    levels <- cd_field_panel(ext, ext, pad(panels[[p]]), c(0, cap),
                             function(k) hcl.colors(k, "YlOrRd", rev = TRUE),
                             "copula\ndensity", capped, labs[1], labs[2], titles[[p]],
                             c(0, 1), c(0, 1))
  if (capped)
    mtext(sprintf("colours capped at %s (the %s%% quantile of the upper band); the largest value is %s",
                  format(cap, digits = 3), format(100 * cap_q), format(top, digits = 3)),
          side = 1, line = -1.2, outer = TRUE, cex = 0.65)
  invisible(list(type = type, x = ext, levels = levels, cap = cap, capped = capped,
                 panels = lapply(panels, pad)))
}
