# Choice of the penalty weight lambda by the cross-validation score
#   CV(lambda) = data term + gamma * trace term,
# the routine's two diagnostics, over log10(lambda): a coarse grid, widened at an end where the
# minimum sits there, then a one-dimensional minimizer between the grid neighbours of the best
# value. Every fit starts from the coefficients of the nearest lambda already fitted.

# The coarse grid has one value per decade of its range; an end is widened by .widen_step
# decades at a time, never past .lambda_limits.
.widen_step <- 2
# The lower limit sits kappa (1e5, r/R/basis.R) below the plain penalty's 1e-9: the band charges
# its differences far off the diagonal kappa times lambda, and a search on many pairs (10^6,
# where CV falls to edf 52 of 63) must reach the charges there that the plain penalty reached.
.lambda_limits <- c(1e-14, 1e4)
# The minimizer stops at this width in log10(lambda), a factor of 1.26 in lambda, over which
# the CV score changes by far less than its sampling error.
.search_tol <- 0.1
.rise_stop <- 2L
.plateau_edf <- 0.1
# CV's noise at the null space: the same fit from two starts differs in CV by up to about
# 0.004 / (total weight) (the trace term is taken from the factor one step before the end), so
# differences below .flat_cv / (total weight) there count as ties.
.flat_cv <- 0.01

# A fit whose integral on the grid four times finer departs from the grid's own by more than
# this (log ratio) is not trusted: its mass sits where the grid's nodes do not look. Chosen
# fits stay below 0.005; the roughest fits of a search on a density unbounded at a corner
# (Clayton, theta = 2, lambda near 1e-5) reach 0.011 and are set aside; fits that hide mass
# between the nodes depart by orders of magnitude.
.fine_tol <- 1e-2
.fine_factor <- 4L

# Everything about the fits of one copdens() call that does not change with lambda: the problem
# (the arguments of copu2newton() from cd_records(), with or without phig, but pen and coef)
# checked once with copu2newton()'s checks, the basis's penalty standing for lambda times it
# (positive semidefinite alike for every lambda > 0); the settings; the routine's arguments in
# the form its entry takes them, one buffer for lambda times the penalty, shared by every fit;
# the penalty's null-space dimension (from the eigenvalues the check computed); the bases of the
# fine-grid check. The grid's array (the basis at the grid nodes, as cd_records() builds it) and
# the workspace are the search's scratch on the C heap (records.c): cd_release() gives them back.
cd_fit_model <- function(problem, basis, ngrid, gamma, tol, maxit) {
  B_grid <- cd_bs(cd_midpoints(ngrid), basis)
  grid <- c(list(phig = NULL), check_regions(problem$wreg),
            list(ncoef = extent(basis$ncoef, "ncoef", "the basis's number of coefficients")))
  p <- do.call(check_problem, c(problem[setdiff(names(problem), c("phig", "wreg", "pen", "coef"))],
                                list(pen = basis$pen, grid = grid, built = TRUE)))
  s <- check_settings(tol, maxit, .Machine$double.eps,
                      getOption("copu2newton.blas_threads", 1L))
  f <- cd_tensor_index(basis)
  scratch <- .Call(C_fit_scratch, B_grid, f$fi, f$fj, workspace_length(p))
  args <- routine_arguments(p, s)
  args$phig <- scratch
  list(problem = p, settings = s, pen = basis$pen, basis = basis, ngrid = ngrid, gamma = gamma,
       args = args, work = scratch, pen_buffer = basis$pen + 0,
       nullity = cd_nullity(p$pen_values, basis), B_grid = B_grid,
       B_fine = cd_bs(cd_midpoints(.fine_factor * ngrid), basis))
}

# Gives the model's scratch back to the C heap; its fits fail after this.
cd_release <- function(model) invisible(.Call(C_scratch_release, model$work))

# One fit at lambda from `start`: the routine's result with the path's entries. With shrink
# s > 0 the interaction is pulled towards independence by s times the basis's ridge on it
# (cd_shrink()).
cd_fit_at <- function(lambda, start, model, shrink = 0) {
  p <- model$problem
  # The basis's fixed part holds what lambda must not scale. The model's penalty buffer takes
  # lambda * P + F for this fit: no fit of the search keeps its penalty beyond its own step.
  p$pen <- .Call(C_scale_penalty, model$pen_buffer, model$pen, as.double(lambda),
                 model$basis$pen_fixed)
  if (shrink > 0) p$pen <- p$pen + shrink * model$basis$pen_interaction
  p$coef <- start
  fit <- tryCatch(fit_result(.Call(C_fit_reuse, model$args, as_real_array(start), p$pen,
                                   model$work),
                             p, model$settings, call = NULL, warn = FALSE),
                  error = function(e) e)
  if (inherits(fit, "error"))
    stop(sprintf("the fit at lambda = %g failed: %s", lambda, conditionMessage(fit)),
         call. = FALSE)
  cv <- fit$data_term + model$gamma * fit$trace_term
  fine <- if (fit$status == 1L) NA_real_ else cd_fine_check(fit$coef, model)
  ok <- fit$status == 0L && is.finite(cv) && is.finite(fine) && abs(fine) <= .fine_tol
  edf <- if (is.null(model$basis$pen_fixed)) rep(cd_edf(fit, list(p$pen)), 2L)
         else cd_edf(fit, list(p$pen, model$pen), c(1, lambda))
  list(fit = fit, lambda = lambda, shrink = shrink, cv = if (is.finite(cv)) cv else NA_real_,
       edf = edf[1L], edf_lambda = edf[2L], fine = fine, eligible = ok)
}

# Why a fit is not eligible, in words.
cd_distrust <- function(f) {
  if (f$fit$status != 0L) sprintf("status %d: %s", f$fit$status, f$fit$message)
  else if (!is.finite(f$fine)) "its integral could not be checked"
  else sprintf("its integral on the grid %d times finer departs from the grid's by %.3g (log ratio; tolerance %g)",
               .fine_factor, f$fine, .fine_tol)
}

# log of (integral of exp(eta) by the midpoint rule on the grid .fine_factor times finer) over
# (the same on the fit's grid).
cd_fine_check <- function(coef, model)
  .Call(C_fine_check, cd_coef_matrix(coef, model$basis), model$B_fine, model$B_grid)

# Effective degrees of freedom, trace(H^-1 H_data) with H = H_data + lambda * P the Hessian
# whose pivoted factor R (R^T R = H[piv, piv] on the kept pivots) the routine returns:
#   edf = r - trace(R1^-1 R1^-T (lambda * P)[piv, piv][1:r, 1:r]),  R1 = R[1:r, 1:r],
# with r the rank. Dropped pivots count for nothing. The factor belongs to the Hessian one
# step before the final coefficients, which at convergence is the same to the tolerance.
# `pens` is a list of symmetric penalties, each counted against the same factor (one inverse
# serves all, in compiled code) at `scales` times its size; the result has one value per
# penalty.
cd_edf <- function(fit, pens, scales = rep(1, length(pens))) {
  r <- fit$rank
  if (fit$status == 1L || is.na(r) || r < 1L) return(rep(NA_real_, length(pens)))
  .Call(C_edf, fit$factor, fit$pivot, as.integer(r), pens, as.double(scales))
}

# The search: a descent along a coarse grid, widening at an end where the minimum sits there,
# then refinement between the grid neighbours of the best value. Returns the fits in the order
# they were made and whether the minimum lies at an end of the range searched.
cd_search <- function(model, start, range, plateaus = FALSE) {
  path <- cd_new_path(model, start)
  cd_descend(path, cd_coarse_grid(range), plateaus)
  cd_widen(path)
  at_end <- cd_at_end(path)
  if (cd_inside(path)) {
    # Grid values the descent leapt over bracket the minimum with their chord's scores.
    x <- log10(c(cd_lambdas(path), path$chord_lambda))
    cd_refine(function(x) cd_score(cd_path_fit(path, 10^x)), x,
              c(cd_scores(path), path$chord_cv))
  }
  cd_shrink(path)
  list(fits = path$fits, at_end = at_end)
}

# The fits of a search so far (an environment, filled in place), each started from the
# coefficients of the nearest lambda already fitted, and the grid values the descent leapt
# over with their chord's scores (not fits: they stay out of the path).
cd_new_path <- function(model, start) {
  path <- new.env(parent = emptyenv())
  path$fits <- list(); path$model <- model; path$start <- start
  path
}

cd_lambdas <- function(path) vapply(path$fits, `[[`, 0, "lambda")
cd_score <- function(f) if (f$eligible) f$cv else Inf
cd_scores <- function(path) vapply(path$fits, cd_score, 0)

# The fit at lambda: the path's own when it has one there, else a new one.
cd_path_fit <- function(path, lambda) {
  fits <- path$fits
  have <- cd_lambdas(path)
  same <- which(abs(log(have) - log(lambda)) < 1e-9 & vapply(fits, `[[`, 0, "shrink") == 0)
  if (length(same)) return(fits[[same[1]]])
  # Starts come from fits that ended without an overflow.
  sound <- which(vapply(fits, function(f) f$fit$status != 1L && all(is.finite(f$fit$coef)), TRUE))
  s <- if (length(sound)) fits[[sound[which.min(abs(log(have[sound]) - log(lambda)))]]]$fit$coef
       else path$start
  f <- cd_fit_at(lambda, s, path$model)
  path$fits[[length(fits) + 1L]] <- f
  path$fits <- cd_drop_factors(path$fits)  # copdens.R: the memory of fits no rule can choose
  f
}

# The search widens its range only within .lambda_limits, so a range outside them could not be
# searched as given.
cd_check_range <- function(range) {
  if (range[1] < .lambda_limits[1] * (1 - 1e-12) || range[2] > .lambda_limits[2] * (1 + 1e-12))
    fail("`lambda_range` must lie within [%g, %g], the limits of the lambda search; given [%g, %g] (give `lambda` for a fit at one value outside them)",
         .lambda_limits[1], .lambda_limits[2], range[1], range[2])
  invisible(range)
}

# One value per decade of the range, from the smoothest down.
cd_coarse_grid <- function(range)
  rev(10^seq(log10(range[1]), log10(range[2]),
             length.out = max(2L, round(log10(range[2] / range[1])) + 1L)))

# Smooth fits first: each is a good start for the next, rougher one. The descent stops once
# .rise_stop grid values in a row score worse than the best so far: rougher fits cost the most
# iterations, and CV(lambda) rises steadily below its minimum. Fits at the penalty's null space
# count as a rise only where CV lies above the best by more than .flat_cv / (total weight):
# there CV is flat in lambda but for its own noise, and a stretch of such ties says nothing about
# the rougher fits below. (The penalty by band keeps fits at its null space over several decades
# of lambda, where CV already rises clearly: those rises count.) Nor do fits before the first
# eligible one: the smoothest fits of a small, heavily censored sample can overflow from their
# start while rougher ones converge.
# Where the tails are sharp, nor do fits not much rougher than the best one (effective df above its
# by at most .plateau_edf): CV rises below its minimum because the rougher fits overfit, and a fit
# as smooth as the best that scores worse tells of CV's noise, not of the fits below. That noise
# exceeds .flat_cv on a plateau away from the null space, where lambda charges the penalty's stiff
# parts (the band's off the diagonal) and the rest of the fit has long stopped changing. (On
# Clayton's copula of theta 8 with 60% of the values censored, n = 1000, the smoothest fit, from
# zero, came out at edf 12.3 and CV 6e-4 below the fits at edf 11.7 down to lambda 1e-3, and their
# rises stopped the descent at 0.1 in 10 of 14 searches; below 1e-4 CV fell by 0.02. With the rule
# 13 of 14 went on to lambda near 1e-6, mean ISE 0.27 against 0.53. Elsewhere the plateau is where
# CV's minimum usually lies: on the benchmark's heavily censored samples of 200 pairs the rule, at a
# width of 0.02, took 15 of the 23 fits it moved to a larger error, Frank 5's by 1.76 times.)
# Near the null space the descent leaps over grid values whose fits would lie on the chord
# between two fits it makes (cd_leap()): their scores are the chord's, counted by the same rule.
cd_descend <- function(path, grid, plateaus = FALSE) {
  count <- cd_stop_rule(plateaus)
  k <- 1L
  while (k <= length(grid)) {
    f <- cd_path_fit(path, grid[k])
    if (count(cd_score(f), cd_at_null_space(f, path$model), f$fit$total_weight, f$edf)) break
    leap <- cd_leap(path, grid, k, f)
    if (is.null(leap)) { k <- k + 1L; next }
    inner <- -length(leap$cv)
    path$chord_lambda <- c(path$chord_lambda, leap$lambda[inner])
    path$chord_cv <- c(path$chord_cv, leap$cv[inner])
    for (i in seq_along(leap$cv))
      if (count(leap$cv[i], leap$edf_lambda[i] <= path$model$nullity + .null_space_edf,
                f$fit$total_weight, leap$edf[i])) break
    if (count()) break
    k <- k + length(leap$cv) + 1L
  }
  invisible(path)
}

# The descent's rule, fed the fits' scores in its order: each call counts one score (with
# whether its fit lies at the null space, the pairs' total weight and its effective df) and
# tells whether the descent stops there; a call without a score only tells. With `plateaus`,
# worse scores of fits at most .plateau_edf rougher than the best do not count.
cd_stop_rule <- function(plateaus = FALSE) {
  best_sc <- Inf; best_edf <- NA_real_; rises <- 0L
  function(sc = NULL, null_space = FALSE, weight = 1, edf = NA_real_) {
    if (is.null(sc)) return(rises >= .rise_stop)
    plateau <- plateaus && is.finite(sc) && isTRUE(edf <= best_edf + .plateau_edf)
    if (sc < best_sc) { best_sc <<- sc; best_edf <<- edf; rises <<- 0L }
    else if (is.finite(best_sc) && !plateau && (!null_space || sc > best_sc + .flat_cv / weight))
      rises <<- rises + 1L
    rises >= .rise_stop
  }
}

# Where the fit at grid[k] lies at the penalty's null space, its penalized part grows like
# 1 / lambda, and with it the excess e of edf_lambda over the nullity, the fall of the data term
# and the rise of the trace term. As functions of t = 1 / lambda each is a sum over the
# penalized eigen-directions of a function of u = t * (the direction's data curvature over its
# penalty): u / (1 + u) for the excess and the trace term, (1 - (1 + u)^-2) / 2 for the data
# term's fall. All are linear in u to first order, so CV is linear in t there: a fit between
# two such fits scores on their chord but for the curvature, which departs from the chord by
# at most |phi''| u^2 / 8 per direction (|phi''| at most 3 for the data term, 2 for the trace
# term), at most 3/8 u of that direction's share of the ends' differences; and u is at most
# e / (1 - e) at the rougher end. The leap goes to the roughest grid value where the excess,
# extrapolated as e * lambda_k / lambda, stays below .leap_edf. It holds when the fit there has
# an excess of at most .leap_edf_max and the chord's bound stays below CV's noise at the null
# space (.flat_cv / total weight): no fit in between can then score better than both ends by
# more than the noise the descent already treats as a tie, and the values in between are not
# fitted. The result holds the chord's scores, excesses and edf there and the fit's at the end, in
# grid order; NULL when there is no leap, or the leap does not hold: then the fit made stays on
# the path and the descent goes on through the values in between as if there were no leap.
# The extrapolation rests on the excess of one fit, uncertain where it is tiny (the first fit's,
# from zero, departs from the 1 / lambda law by about 20% either way on the benchmark's
# samples, and at 60% censoring can come out at or below zero): a leap spans at most
# .leap_decades decades, the stretch of ties the penalty by band keeps at the null space.
.leap_edf <- 0.1
.leap_edf_max <- 0.25
.leap_decades <- 3
cd_leap <- function(path, grid, k, f) {
  model <- path$model
  e <- f$edf_lambda - model$nullity
  # An excess at or below zero says nothing of how fast the fits leave the null space.
  if (!f$eligible || !is.finite(e) || e <= 0 || k >= length(grid)) return(NULL)
  j <- k + sum(e * grid[k] / grid[-seq_len(k)] <= .leap_edf &
                 grid[-seq_len(k)] >= grid[k] * 10^-.leap_decades)
  if (j < k + 2L) return(NULL)
  # Values already fitted stay as they are: the leap ends before the first of them.
  have <- cd_lambdas(path)
  fitted <- vapply(grid[(k + 1L):j], function(l) any(abs(log(have) - log(l)) < 1e-9), TRUE)
  if (any(fitted)) j <- k + which(fitted)[1L] - 1L
  if (j < k + 2L) return(NULL)
  g <- cd_path_fit(path, grid[j])
  e_j <- g$edf_lambda - model$nullity
  if (!g$eligible || !is.finite(e_j) || e_j > .leap_edf_max || e_j < 0) return(NULL)
  spread <- abs(g$fit$data_term - f$fit$data_term) +
    model$gamma * abs(g$fit$trace_term - f$fit$trace_term)
  if (3 / 8 * e_j / (1 - e_j) * spread > .flat_cv / f$fit$total_weight) return(NULL)
  w <- (1 / grid[(k + 1L):j] - 1 / grid[k]) / (1 / grid[j] - 1 / grid[k])
  list(lambda = grid[(k + 1L):j], cv = f$cv + w * (g$cv - f$cv),
       edf_lambda = f$edf_lambda + w * (g$edf_lambda - f$edf_lambda),
       edf = f$edf + w * (g$edf - f$edf))
}

# Widens the end where the best score lies, .widen_step decades at a time within
# .lambda_limits, until the best lies inside or at the penalty's null space. TRUE when it
# widened.
cd_widen <- function(path) {
  widened <- FALSE
  repeat {
    lam <- cd_lambdas(path)
    sc <- cd_scores(path)
    if (all(!is.finite(sc))) break
    best <- lam[which.min(sc)]
    if (best >= max(lam) && cd_at_null_space(path$fits[[which.max(lam)]], path$model)) break
    if (best <= min(lam) && min(lam) > .lambda_limits[1] * 1.0001) {
      for (l in 10^(log10(min(lam)) - seq_len(.widen_step)))
        if (l >= .lambda_limits[1]) cd_path_fit(path, l)
    } else if (best >= max(lam) && max(lam) < .lambda_limits[2] / 1.0001) {
      for (l in 10^(log10(max(lam)) + seq_len(.widen_step)))
        if (l <= .lambda_limits[2]) cd_path_fit(path, l)
    } else break
    widened <- TRUE
  }
  widened
}

# Whether the best score lies at an end of the path (at its smoothest end, unless that end is
# the penalty's null space), and whether it lies strictly inside.
cd_at_end <- function(path) {
  lam <- cd_lambdas(path)
  sc <- cd_scores(path)
  if (!any(is.finite(sc))) return(FALSE)
  best <- lam[which.min(sc)]
  best <= min(lam) ||
    (best >= max(lam) && !cd_at_null_space(path$fits[[which.max(lam)]], path$model))
}

cd_inside <- function(path) {
  lam <- cd_lambdas(path)
  sc <- cd_scores(path)
  if (!any(is.finite(sc))) return(FALSE)
  best <- lam[which.min(sc)]
  best > min(lam) && best < max(lam)
}

# Past the null space, towards independence. A search whose best fit has reached the null space
# of the lambda-scaled penalty at the smooth end of its path keeps the interaction's low-degree
# polynomials (four of them under third-order differences) wholly free: their coefficients are
# fitted as they come, and on weakly dependent samples with little information, heavily
# censored ones above all, that noise is most of the fit's error. Beyond that fit, the
# interaction is pulled towards zero (independence once the margins are made uniform) by a
# ridge of weight s, the projector onto the doubly centred coefficients (the basis's
# pen_interaction), at the same lambda: s over .shrink_grid, decades from 1e-5 to 0.1 and then
# 100, where the fit is independence to about 1e-6 (on a grid of decades from 1e-6 to 100, 9 of
# the 2129 weakly dependent samples that took the step chose s below 10^-4.5, 66 between 0.01
# and 1, 348 the end), stopped after .rise_stop rises,
# the best value refined as the lambda search refines its own, to .shrink_tol decades. The
# step's scores are CV's at gamma .shrink_gamma = 1, the plain leave-one-out
# approximation: at the model's gamma (2 up to 2000 pairs) the step shrank the weak dependence
# of Frank's copula (theta 1 and 5) too far (bench/README.md, "Towards independence past the
# null space"). Its best fit joins the path where it scores below the null-space fit; it is
# then kept when its CV at the model's gamma is the path's least too, which follows whenever
# its trace term is the smaller (shrinking lowers it). The step's other fits are not kept.
# The step is taken only where the null-space fit's own correlation on the grid
# (cd_grid_cor()) lies below .shrink_below_cor in magnitude: on the accuracy benchmark's
# samples the step without that bound took Frank's copula of theta 5, Gumbel's of theta 2 and
# Clayton's of theta 2 at n = 200 (correlations 0.63-0.70) from 0.81, 0.77 and 0.82 times the
# peer's error to 0.94, 0.92 and 0.88, copulas that independence is no near target for; below
# 0.4 the benchmark's cells stay within 0.02 of their ratios, and the weakly dependent
# copulas (correlations up to 0.3) keep nearly all of the gain.
.shrink_grid <- c(10^seq(-5, -1), 1e2)
.shrink_tol <- 0.25
.shrink_gamma <- 1
.shrink_below_cor <- 0.4
cd_shrink <- function(path) {
  model <- path$model
  k <- cd_choices(path$fits)[["eligible"]]
  if (is.na(k)) return(invisible(path))
  base <- path$fits[[k]]
  if (base$lambda < max(cd_lambdas(path)) || !cd_at_null_space(base, model) ||
      !(abs(cd_grid_cor(base$fit$coef, model)) < .shrink_below_cor))
    return(invisible(path))
  score <- function(f)
    if (f$eligible) f$fit$data_term + .shrink_gamma * f$fit$trace_term else Inf
  made <- list()
  at <- function(x) {
    # Each fit starts from the made fit nearest in log10(s), else from the null-space fit.
    xs <- vapply(made, function(f) log10(f$shrink), 0)
    sound <- vapply(made, function(f) f$fit$status != 1L && all(is.finite(f$fit$coef)), TRUE)
    start <- if (any(sound)) made[sound][[which.min(abs(xs[sound] - x))]]$fit$coef
             else base$fit$coef
    f <- cd_fit_at(base$lambda, start, model, shrink = 10^x)
    # Only the best fit's factor can be kept: the others' are dropped as the step goes.
    v <- score(f)
    old <- vapply(made, score, 0)
    if (length(made) && v < min(old)) made[[which.min(old)]]$fit$factor <<- NULL
    else if (length(made)) f$fit$factor <- NULL
    made[[length(made) + 1L]] <<- f
    v
  }
  # The null-space fit stands at one decade below the grid, where the ridge changes nothing.
  x <- log10(.shrink_grid[1]) - 1; fx <- score(base)
  rises <- 0L
  for (g in log10(.shrink_grid)) {
    v <- at(g)
    rises <- if (v < min(fx)) 0L else rises + 1L
    x <- c(x, g); fx <- c(fx, v)
    if (rises >= .rise_stop) break
  }
  cd_refine(at, x, fx, tol = .shrink_tol)
  scores <- vapply(made, score, 0)
  if (!(min(scores) < score(base))) return(invisible(path))
  path$fits[[length(path$fits) + 1L]] <- made[[which.min(scores)]]
  path$fits <- cd_drop_factors(path$fits)
  invisible(path)
}

# The correlation of the fit's density on the grid (exp(eta) at the cell midpoints, normalized
# to mass one): Spearman's rho where the margins are uniform.
cd_grid_cor <- function(coef, model) {
  B <- model$B_grid
  p <- exp(B %*% cd_coef_matrix(coef, model$basis) %*% t(B))
  p <- p / sum(p)
  x <- (seq_len(nrow(B)) - 0.5) / nrow(B)
  pu <- rowSums(p); pv <- colSums(p)
  mu <- sum(x * pu); mv <- sum(x * pv)
  c((x - mu) %*% p %*% (x - mv)) / sqrt(sum((x - mu)^2 * pu) * sum((x - mv)^2 * pv))
}

# Minimizes f over x from evaluated points (x, fx) whose best one has a neighbour on each side
# that scores worse: successive parabolic interpolation through the best point and its two
# neighbours, with a golden-section step into the wider side where the parabola's vertex is
# not inside the bracket. Stops when the vertex is within tol / 2 of the best point or the
# bracket is narrower than tol. Non-finite scores count as worse than any other.
cd_refine <- function(f, x, fx, maxit = 10L, tol = .search_tol) {
  fx[!is.finite(fx)] <- Inf
  for (it in seq_len(maxit)) {
    o <- order(x); x <- x[o]; fx <- fx[o]
    b <- which.min(fx)
    if (b == 1L || b == length(x)) return(invisible(x[b]))
    a <- x[b - 1L]; m <- x[b]; c <- x[b + 1L]
    fa <- fx[b - 1L]; fm <- fx[b]; fc <- fx[b + 1L]
    if (c - a < tol) return(invisible(m))
    num <- (m - a)^2 * (fm - fc) - (m - c)^2 * (fm - fa)
    den <- (m - a) * (fm - fc) - (m - c) * (fm - fa)
    v <- if (is.finite(num / den) && den != 0) m - 0.5 * num / den else NA_real_
    if (!is.na(v) && abs(v - m) < tol / 2) return(invisible(m))
    if (is.na(v) || v <= a || v >= c)
      v <- if (c - m > m - a) m + 0.381966 * (c - m) else m - 0.381966 * (m - a)
    x <- c(x, v); fx <- c(fx, f(v))
  }
  invisible(x[which.min(fx)])
}

# A fit so smooth that it has reached the limit of lambda -> Inf, where the lambda-scaled
# penalty admits only its null space: when CV keeps falling towards that limit, it is the
# minimum and widening further changes nothing. With a fixed part F beside lambda * P (the main
# effects' weight) the limit is not a fit of edf = nullity(P): F keeps shrinking directions of
# that null space. What reaches the nullity is the df counted against lambda * P alone,
#   edf_lambda = r - trace(H^-1 lambda P),  H = H_data + F + lambda P,
# since trace(H^-1 lambda P) rises to rank(P) as lambda grows, whatever F; without F it is the
# edf itself.
.null_space_edf <- 0.05
# Dimension of the penalty's null space, from its eigenvalues, less the constant where the basis
# keeps it (the likelihood cannot see that direction).
cd_nullity <- function(ev, basis) sum(ev < 1e-9 * max(ev)) - (basis$constant == "rank")

cd_at_null_space <- function(f, model)
  is.finite(f$edf_lambda) && f$edf_lambda <= model$nullity + .null_space_edf

# The path as a data frame, ordered by lambda; formed as a list of its columns, without the
# per-column conversions of data.frame().
cd_path <- function(fits) {
  p <- list(
    lambda = vapply(fits, `[[`, 0, "lambda"),
    shrink = vapply(fits, `[[`, 0, "shrink"),
    cv = vapply(fits, `[[`, 0, "cv"),
    status = vapply(fits, function(f) f$fit$status, 0L),
    edf = vapply(fits, `[[`, 0, "edf"),
    fine_check = vapply(fits, `[[`, 0, "fine"),
    eligible = vapply(fits, `[[`, TRUE, "eligible"),
    order = seq_along(fits))
  o <- order(p$lambda, p$shrink)
  structure(lapply(p, `[`, o), row.names = c(NA_integer_, -length(o)), class = "data.frame")
}
