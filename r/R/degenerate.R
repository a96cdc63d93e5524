# Data that no smooth copula density can be fitted to, refused before the search with a message
# that says what is wrong and what to do; and the words of copdens()'s warnings.
#
# A fit to such data ends with a status and a density, but one that describes nothing: the mass
# of a penalized density follows the records, and records that sit on one point, one line or
# the square's edges, or that say only "somewhere above", pull it into a corner (the grid mean
# of the density falls to 1e-5 and below) or leave it at the penalty's null space.

# Pairs with an observed value needed to show dependence at all: below this the fit is the
# penalty's null space whatever the data, and its rho and tau are noise.
.min_informative <- 5L
# A pair holding more than this share of the total weight asks for a point mass.
.max_weight_share <- 0.5

# The records as the checks read them: each value, whether it is observed, the weight.
# A censored value is read at the position its record is drawn at (the lower end of [c, 1]).
cd_degenerate_view <- function(data)
  list(u = cd_record_position(data$u_lo, data$u_hi), v = cd_record_position(data$v_lo, data$v_hi),
       obs_u = data$u_lo == data$u_hi, obs_v = data$v_lo == data$v_hi, w = data$weights,
       hi_u = data$u_hi, hi_v = data$v_hi)

# Stops with an explanation when the records (those of positive weight) cannot be fitted.
cd_refuse_degenerate <- function(data) {
  # One pass clears the usual data without the per-pair vectors the checks below build.
  if (cd_records_surely_fit(data)) return(invisible(TRUE))
  r <- cd_degenerate_view(data)
  n <- length(r$u)
  # A pair says something of where its values lie unless both are only bounded below: an exact
  # value, or an interval that ends below 1 on either axis.
  informative <- r$obs_u | r$obs_v | r$hi_u < 1 | r$hi_v < 1
  if (all(data$u_lo == 0 & data$u_hi == 1 & data$v_lo == 0 & data$v_hi == 1))
    fail("cannot fit: no pair carries information: every pair's interval covers [0, 1] on both axes (all %d pairs are censored on both axes before any event of either margin); at least %d pairs with an observed value are needed",
         n, .min_informative)
  if (!any(informative))
    fail("cannot fit: all %d pairs are censored on both axes, so each says only that both values lie above its censoring points, which shows no dependence; at least %d pairs with an observed value are needed",
         n, .min_informative)
  if (n > 1L && cd_distinct_records(data, TRUE, 2L) == 1L)
    fail("cannot fit: all %d pairs are the same pair (%s, %s), and a density cannot be fitted to one point; give pairs that differ, or check how the data were read",
         n, format(r$u[1]), format(r$v[1]))
  for (a in c("u", "v")) {
    x <- r[[a]]
    if (all(x == x[1]))
      fail("cannot fit: every `%s` is %s, so that variable does not vary and the data show nothing of how the two depend on each other; give data in which both vary",
           a, format(x[1]))
    if (all(x == 0 | x == 1))
      fail("cannot fit: every `%s` lies at 0 or 1, on the edges of the square, where a copula density has no room; on the copula scale values lie inside (0, 1): pass ranks / (n + 1) or Kaplan-Meier values (give survival times as Surv objects)",
           a)
  }
  k <- cd_distinct_records(data, informative, .min_informative)
  if (k < .min_informative)
    fail("cannot fit: %s; at least %d distinct pairs with an observed value are needed to see any dependence",
         if (k == n) sprintf("only %d distinct pair%s", k, if (k == 1L) " is given" else "s are given")
         else sprintf("only %d distinct pair%s of the %d %s an observed value", k,
                      if (k == 1L) "" else "s", n, if (k == 1L) "has" else "have"),
         .min_informative)
  share <- max(r$w) / sum(r$w)
  if (share > .max_weight_share)
    fail("cannot fit: pair %d carries %.1f%% of the total weight (weight %s of %s), and a smooth density cannot put that much mass at one point; `weights` are counts of each pair: check them, or fit without them",
         which.max(r$w), 100 * share, format(max(r$w)), format(sum(r$w)))
  invisible(TRUE)
}

# The warnings of copdens(): what happened, then what to do.
cd_warn_range_end <- function(lambda, limits)
  warning(sprintf("copdens: the cross-validation score is least at lambda = %g, an end of the range it may search [%g, %g], so a better lambda may lie beyond it; the fit there is kept. Check plot(fit, type = \"cv\"); a CV still falling towards small lambda often means ties or many pairs at one value (rank the data), or give lambda yourself",
                  lambda, limits[1], limits[2]), call. = FALSE)

cd_warn_untrusted <- function(f, searched, why) {
  what <- if (searched)
    sprintf("no fit on the lambda path could be trusted; the one at lambda = %s is kept although it fails a check (%s)",
            format(f$lambda), why)
  else sprintf("the fit at the given lambda = %s is not trusted: %s", format(f$lambda), why)
  warning("copdens: ", what, ". Its density may put its mass where the data are not; check plot(fit) and summary(fit), ",
          if (searched) "and look for ties, values at 0 or 1, or records censored on both axes"
          else "or let copdens() choose lambda (lambda = NULL)", call. = FALSE)
}

cd_warn_margins <- function()
  warning("copdens: the fitted density's margins could not be made uniform (proportional fitting did not converge), so the raw fit is kept and its margins depart from uniform (see summary(fit)); this happens when the density's mass sits in a corner or along an edge: look for values at 0 or 1 or records that dominate, or fit with normalize = FALSE",
          call. = FALSE)
