# copdens(): a copula density from possibly right-censored pairs in one call.

# Binning is on by default above this many pairs.
.bin_above <- 50000L

# The model's size by the sample's, n the pairs' total weight: up to 2000 pairs 8 splines per
# axis on 40 cells with CV's gamma 2; above, 10 splines on 60 cells with gamma 2.5, and gamma 3
# above 10 000. With 8 x 8 splines at every size the error on the Gaussian copula of rho 0.8
# fell from 1000 to 5000 pairs only to 0.38 of its value (the peer's to 0.26), and at 20 000
# pairs it was 3.8 times the peer's. Finer splines need finer cells (on 40 cells the fine-grid
# check set aside a third or more of the 10-spline fits of a search), and CV undersmooths them
# the more, the larger n (bench/README.md, "A model that grows with n"). 12 splines needed 80
# cells, and binned 10^6 censored pairs then took 10.7 s. Small samples keep the small model:
# there is no time to spare at n = 200 or on censored samples of 2000.
#
# Sharp tails take 12 splines on 80 cells at any size: where the pairs' empirical tail
# dependence (cd_shape()'s `tail_shrunk`, cd_sharp_tails()) reaches `tail_from`, the peak in
# the corner is narrower than the smaller bases' outermost splines. On Clayton's copula of
# theta 5 the 8-spline fit's error was 1.23 and 1.35 times the peer's at n = 200 and 1000
# (16 samples each), the 12-spline fit's 0.77 and 0.80, and 1.65 against 0.59 at n = 1000
# with 60% of the values censored; on theta 8 at n = 5000, 1.17 with 10 splines against 0.63.
# 60 cells were too few for such peaks: the fine-grid check set aside every fit of 10 of 16
# searches on Clayton 8 at n = 200 (72 cells: 1 of 16, 80 cells: none). Where the tails are
# milder the larger basis costs a little (Clayton 3 at n = 5000: 0.76 against 0.55), hence the
# higher threshold above 2000 pairs (bench/README.md, "The pairs' shape").
#
# Along both diagonals (the cross, cd_band()) the penalty is stiffer off the ridges, and CV's
# gamma is lowered by `cross_gamma` (on the equal mixture of the Gaussians of rho 0.8 and -0.8
# at n = 1000, 0.87 times the peer's error at gamma 1.5 against 1.06 at 2). Below
# `cross_larger_below` pairs such points take the larger basis too, with the cross or (below
# .cross_min_points) the band: their ridges run into all four corners, where 8 splines resolve
# them no better than a sharp tail. On the equal mixture (200 samples per size) the error went
# from 0.99, 1.00 and 1.01 times the peer's at n = 200, 300 and 500 to 0.89, 0.93 and 0.95, on
# the 70:30 mixture from 1.13, 1.02 and 0.92 to 0.93, 0.86 and 0.92; at 1000 the larger basis
# lost (0.87 against 0.80), at 700 the two were even (0.96 against 0.95).
.model_sizes <- list(above = c(-Inf, 2000, 10000), nbasis = c(8L, 10L, 10L),
                     ngrid = c(40L, 60L, 60L), gamma = c(2, 2.5, 3),
                     tail_from = c(0.75, 0.82, 0.82), tail_nbasis = 12L, tail_ngrid = 80L,
                     cross_gamma = 0.5, cross_larger_below = 700)

# nbasis, ngrid and gamma as given, those left NULL by the size of a sample of total weight n
# and, with its shape (cd_shape()) and region (cd_band()), by its tails and diagonals; `sharp`
# tells whether the tails are sharp (the larger basis taken for both diagonals does not count).
cd_model_size <- function(n, nbasis, ngrid, gamma, shape = NULL, region = "diag") {
  m <- .model_sizes
  k <- findInterval(n, m$above, left.open = TRUE)
  sharp <- !is.null(shape) && cd_sharp_tails(shape, m$tail_from[k])
  larger <- sharp || (cd_two_diagonals(shape) && n < m$cross_larger_below)
  list(nbasis = if (!is.null(nbasis)) nbasis else if (larger) m$tail_nbasis else m$nbasis[k],
       ngrid = if (!is.null(ngrid)) ngrid else if (larger) m$tail_ngrid else m$ngrid[k],
       gamma = if (!is.null(gamma)) gamma
               else if (region == "cross") m$gamma[k] - m$cross_gamma else m$gamma[k],
       sharp = sharp)
}

copdens <- function(u, v = NULL, status = NULL, weights = NULL, nbasis = NULL, ngrid = NULL,
                    lambda = NULL, gamma = NULL, normalize = TRUE, bin = NULL,
                    bin_width = NULL, coef = NULL, lambda_range = c(1e-5, 10),
                    tol = 1e-7, maxit = 30L, constant = c("drop", "rank"),
                    truncation = NULL, data = NULL, penalty = NULL, shrink = NULL) {
  if (inherits(u, "formula") || !is.null(data))
    return(cd_formula_copdens(match.call(), u, data, parent.frame()))
  cd_local_threads()
  call <- match.call()
  constant <- cd_constant(constant)
  input <- cd_input(u, v, status, weights, truncation)
  shape <- cd_shape(input$data)
  region <- cd_region(penalty, shape)
  size <- cd_model_size(sum(input$data$weights), nbasis, ngrid, gamma, shape, region)
  refinable <- is.null(ngrid) && is.null(lambda)
  nbasis <- size$nbasis; ngrid <- size$ngrid; gamma <- size$gamma
  cd_check_settings(nbasis, ngrid, lambda, gamma, normalize, bin, bin_width, lambda_range,
                    tol, maxit)
  shrink <- cd_shrink_setting(shrink, lambda)
  nbasis <- as.integer(nbasis); ngrid <- as.integer(ngrid)
  basis <- cd_basis(nbasis, constant, region = region)
  coef <- if (is.null(coef)) rep(0, basis$ncoef) else cd_coef(coef, basis$ncoef)
  fitted <- cd_fit_on_grid(input$data, basis, ngrid, bin, bin_width, coef, lambda, gamma,
                           lambda_range, tol, maxit, size$sharp, shrink)
  coarse <- NULL
  if (refinable && cd_grid_too_coarse(fitted$fits, fitted$choice)) {
    coarse <- ngrid
    ngrid <- cd_refined_grid(ngrid)
    fitted <- cd_fit_on_grid(input$data, basis, ngrid, bin, bin_width, coef, lambda, gamma,
                             lambda_range, tol, maxit, size$sharp, shrink)
  }
  fits <- fitted$fits; choice <- fitted$choice; data <- fitted$data
  if (fitted$searched && choice$trusted && fitted$at_end)
    cd_warn_range_end(fits[[choice$index]]$lambda, .lambda_limits)
  if (!choice$trusted) cd_warn_untrusted(fits[[choice$index]], fitted$searched, choice$why)
  obj <- new_copdens(fits, choice$index, basis, data, input,
                     settings = list(nbasis = nbasis, ngrid = ngrid, gamma = gamma,
                                     normalize = normalize, bin = fitted$bin,
                                     bin_width = fitted$bin_width,
                                     lambda_range = lambda_range, tol = tol,
                                     maxit = as.integer(maxit), constant = constant,
                                     penalty = cd_penalty_name(region)),
                     call = call)
  obj$coarse_grid <- coarse
  obj$names <- cd_input_names(substitute(u), substitute(v), u, v)
  obj
}

# The fits of one search (or the one fit at a given lambda) on ngrid cells, with the one
# cd_choose() keeps, the data with their grid regions, and the binning used; with `sharp`
# (tails), the search's descent passes over plateaus (cd_stop_rule()).
cd_fit_on_grid <- function(data, basis, ngrid, bin, bin_width, coef, lambda, gamma,
                           lambda_range, tol, maxit, sharp = FALSE, shrink = 0) {
  bin_width <- cd_bin_width(bin_width, ngrid)
  data <- cd_assign_regions(data, ngrid)
  # Pairs of weight zero do not enter the fit; the copy is made only when there are some.
  used <- if (cd_range(data$weights)[1] > 0) data else data[data$weights > 0, , drop = FALSE]
  if (sum(used$weights) < 2)
    fail("too few records to fit: the pairs' total weight is %s, at least 2 are needed",
         format(sum(used$weights)))
  cd_refuse_degenerate(used)
  if (is.null(bin)) bin <- nrow(used) > .bin_above
  rec <- cd_fit_records(used, ngrid, bin, bin_width)
  model <- cd_fit_model(cd_records(rec, basis, ngrid, grid = FALSE), basis, ngrid, gamma, tol,
                        maxit)
  on.exit(cd_release(model), add = TRUE)
  searched <- is.null(lambda)
  if (searched) {
    cd_check_range(lambda_range)
    search <- cd_search(model, coef, lambda_range, plateaus = sharp)
    fits <- search$fits
  } else {
    fits <- list(cd_fit_at(lambda, coef, model, shrink))
  }
  # The fits are made: their scratch goes back before the density state takes its own, and the
  # problem's arrays (the point records among them) become garbage; the exit's release finds
  # the scratch already gone.
  cd_release(model)
  list(fits = fits, choice = cd_choose(fits), data = data, bin = bin, bin_width = bin_width,
       searched = searched, at_end = searched && search$at_end)
}

# Whether the search's grid was too coarse for the fits it preferred: a fit that converged
# with a CV score below the kept one's was set aside only by the fine-grid check, its mass
# between the grid's nodes. On Clayton's copula of theta 8 with 60% of the values censored
# (n = 1000, 14 samples), every search on 80 cells set aside such fits (their check at 0.01 to
# 0.23) and kept fits 1.24 times the peer's error; on 120 cells none was set aside and CV's
# choice on the path came to 0.60 (bench/README.md, "Grids the fits outgrow"). The smaller
# models gain too where the tails are strong but not sharp by the rule: at n = 5000 Clayton 3
# went from 0.54 to 0.37 and Gumbel 4 from 0.63 to 0.38 (60 cells refined to 90); on the
# benchmark's samples it moved 98 of 2554 fits, 44 to a smaller error and 54 to a larger (the
# cells within 0.02), at twice the time.
#
# Where no fit was trusted, a converged fit the check set aside by less than .fine_near counts
# whatever its CV. On Clayton's copula of theta 8, n = 200 with 60% censored (28 samples, a
# fixed path of lambda from 1e-7 to 10), the check passed no fit of 16 paths on 40 cells, their
# closest fits missing by 0.010 to 0.051, of 3 on 60 cells and of none on 80. A fit that misses
# by far more keeps its mass in a spike that 1.5 times the cells does not resolve (a truncated
# sample's fits at 2.5, still 2.1 on 60 cells).
.fine_near <- 0.1
cd_grid_too_coarse <- function(fits, choice) {
  kept <- if (choice$trusted) fits[[choice$index]]$cv else Inf
  near <- if (choice$trusted) Inf else .fine_near
  for (f in fits) {
    if (!f$eligible && f$fit$status == 0L && is.finite(f$cv) && f$cv < kept &&
        is.finite(f$fine) && abs(f$fine) > .fine_tol && abs(f$fine) < near) return(TRUE)
  }
  FALSE
}

# The grid a search refines to: .grid_refinement times the cells, within the setting's limit.
.grid_refinement <- 1.5
cd_refined_grid <- function(ngrid) as.integer(min(.ngrid_max, round(.grid_refinement * ngrid)))

# The interaction's ridge towards independence (cd_shrink()): chosen by the search where lambda
# is, else as given, 0 by default.
cd_shrink_setting <- function(shrink, lambda) {
  if (is.null(shrink)) return(0)
  if (is.null(lambda))
    fail("`shrink` is chosen with lambda by the search; give it together with `lambda`")
  cd_scalar(shrink, "shrink", lower = 0)
  as.double(shrink)
}

# How the basis treats the constant direction: one of the choices, the first by default.
cd_constant <- function(constant) {
  choices <- c("drop", "rank")
  if (identical(constant, choices)) return("drop")
  if (!is.character(constant) || length(constant) != 1L || !(constant %in% choices))
    fail("`constant` must be \"drop\" or \"rank\"; given %s", describe_value(constant))
  constant
}

# The fit object, from the fits of a path and the index of the one kept. The fields users read
# sit at the top, once each; `fit` keeps the rest of the routine's result for that fit (its
# diagnostics, pivot and factor).
new_copdens <- function(fits, index, basis, data, input, settings, call) {
  best <- fits[[index]]
  ngrid <- settings$ngrid
  dens <- cd_density_state(best$fit$coef, basis, ngrid, settings$normalize)
  mid <- cd_midpoints(ngrid)
  top <- c("coef", "status", "message", "rank", "nrecords")
  obj <- list(
    data = data,
    lambda = best$lambda,
    shrink = best$shrink,
    cv = best$cv,
    edf = best$edf,
    status = best$fit$status,
    message = best$fit$message,
    rank = best$fit$rank,
    coef = best$fit$coef,
    nrecords = best$fit$nrecords,
    n = nrow(data),
    total_weight = sum(data$weights),
    path = cd_path(fits),
    fine_check = best$fine,
    raw_margin_deviation = dens$raw_margin_deviation,
    settings = settings,
    margins = input$margins,
    support = input$support,
    transform = input$transform,
    source = input$source,
    fit = unclass(best$fit)[setdiff(names(best$fit), top)],
    dens = dens,
    call = call)
  obj$grid <- list(mid = mid,
                   density = matrix(exp(cd_logd(dens, rep(mid, ngrid), rep(mid, each = ngrid))),
                                    ngrid, ngrid))
  class(obj) <- "copdens"
  obj
}

# The fit to keep: the eligible one of least CV (trusted); else the one of least CV among
# those with a finite score, else the smoothest, with the reason it is not trusted.
cd_choose <- function(fits) {
  k <- cd_choices(fits)
  if (!is.na(k[["eligible"]])) return(list(index = k[["eligible"]], trusted = TRUE, why = NULL))
  k <- if (!is.na(k[["finite"]])) k[["finite"]] else k[["smoothest"]]
  list(index = k, trusted = FALSE, why = cd_distrust(fits[[k]]))
}

# The fits each of cd_choose()'s rules would take (NA where a rule has none): the eligible one
# of least CV, the least CV when some CV is finite (an NA counting as Inf), the smoothest; the
# first of ties, as which.min() and which.max() take it. One pass over the fits: the search asks
# after every fit (cd_drop_factors()).
cd_choices <- function(fits) {
  e <- m <- s <- NA_integer_
  ecv <- mcv <- Inf
  slam <- -Inf
  finite <- FALSE
  for (k in seq_along(fits)) {
    f <- fits[[k]]
    cv <- if (is.na(f$cv)) Inf else f$cv
    if (f$eligible && (is.na(e) || cv < ecv)) { e <- k; ecv <- cv }
    if (is.na(m) || cv < mcv) { m <- k; mcv <- cv }
    finite <- finite || is.finite(cv)
    if (is.na(s) || f$lambda > slam) { s <- k; slam <- f$lambda }
  }
  c(eligible = e, finite = if (finite) m else NA_integer_, smoothest = s)
}

# The fits of a search with the routine's factor (ncoef^2 doubles, 31 KB at 8 x 8 splines) kept
# only where cd_choose() could still take the fit: each of its rules picks the first best of the
# fits, so a fit that none of them picks now is passed over whatever fits follow. The factors
# of the others are garbage once their effective df are formed, and the search's live memory
# would otherwise grow by one factor per fit.
cd_drop_factors <- function(fits) {
  keep <- cd_choices(fits)
  for (k in seq_along(fits))
    if (!(k %in% keep) && !is.null(fits[[k]]$fit$factor)) fits[[k]]$fit$factor <- NULL
  fits
}
