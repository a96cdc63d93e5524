# The records table and the routine's records built from it.
#
# One row per record: the record's interval on each axis on the copula scale, [u_lo, u_hi] and
# [v_lo, v_hi] (lo == hi: observed exactly there), its weight (a count), its lower truncation
# bounds (0: none), its normalizing region (1: the whole square) and its kind. A pair observed
# exactly on both axes is a point record; an interval on u at an exact v a segment record along
# u (segment_a), the other way round segment_b; intervals on both axes a rectangle record.
#
# Every record is integrated on the normalizer's own nodes, the grid's cell midpoints, each
# weighted by the length of its cell inside the record's interval: a record and the normalizing
# integral then see exactly the same nodes, so no fit can hide mass where the normalizer has
# none. A truncated pair's likelihood is normalized over [a_u, 1] x [a_v, 1] in the same way,
# through the routine's regions (see cd_assign_regions()).

.record_kinds <- c("point", "segment_a", "segment_b", "rectangle")

#
# An interval may be empty in floating point, [1, 1] for a value censored at 1: `exact_u` and
# `exact_v` then say which values are observed; by default those with lo == hi.
cd_record_table <- function(u_lo, u_hi = u_lo, v_lo, v_hi = v_lo, weights = 1, trunc_u = 0,
                            trunc_v = 0, region = 1L, exact_u = u_lo == u_hi,
                            exact_v = v_lo == v_hi) {
  n <- length(u_lo)
  # Columns given at full length are kept as they are (no copies of per-pair vectors); one value
  # for all pairs becomes a compact column (cd_rep()); the kind is its factor's codes, without
  # a string per record.
  full <- function(x, as) {
    x <- as(x)
    if (length(x) == n) x else if (length(x) == 1L) cd_rep(x, n) else rep_len(x, n)
  }
  k <- .Call(C_kind_codes, as.logical(exact_u), as.logical(exact_v))
  if (length(k) == 1L && n != 1L || n > 1L && cd_all_at(k, k[1])) k <- cd_rep(k[1], n)
  d <- list(u_lo = as.double(u_lo), u_hi = as.double(u_hi), v_lo = as.double(v_lo),
            v_hi = as.double(v_hi), weights = full(weights, as.double),
            trunc_u = full(trunc_u, as.double), trunc_v = full(trunc_v, as.double),
            region = full(region, as.integer),
            kind = structure(k, levels = .record_kinds, class = "factor"))
  structure(d, row.names = .set_row_names(n), class = c("cd_records", "data.frame"))
}

# The records a fit uses: those of positive weight, grouped into regions on the fit's grid and,
# when asked, binned.
# `used` has its regions already (cd_assign_regions()); numbering them again on the subset
# would change their labels only, which the routine's arrays and binning do not read.
# cd_refuse_degenerate() has refused records that all cover the whole square.
cd_fit_records <- function(used, ngrid, bin, bin_width)
  if (bin) cd_bin(used, bin_width) else used

# rep(value, n) for a double or integer value, stored as the value and the length (constant.c):
# to R an ordinary vector, read without expanding it.
cd_rep <- function(value, n) .Call(C_constant, value, n)

# min, max and whether all are finite, in one scan; a compact column from its value.
cd_range <- function(x) {
  v <- .Call(C_constant_value, x)
  if (is.null(v) || !length(x)) .Call(C_range, x) else c(v, v, is.finite(v))
}

# Whether every value of a numeric vector is `value`, in one scan without a logical vector of
# its length.
cd_all_at <- function(x, value) {
  r <- cd_range(x)
  length(x) == 0L || r[1] == value && r[2] == value
}

# Regions from the truncation bounds. Pairs whose bounds fall in the same grid cell on each axis
# share a region, normalized over [a_u, 1] x [a_v, 1] at the weighted mean bounds of its pairs
# (a bound of 0, no truncation, is a class of its own): at most (ngrid + 1)^2 regions whatever
# the number of pairs. On the grid's nodes a region's integral is linear in each bound inside a
# cell, so the grouping changes the normalizing terms only by the spread of the bounds inside a
# cell, to second order.
cd_assign_regions <- function(d, ngrid) {
  # Without truncation (the usual case) every record is in the whole square.
  if (cd_all_at(d$trunc_u, 0) && cd_all_at(d$trunc_v, 0)) {
    if (!cd_all_at(d$region, 1L)) d$region <- rep(1L, nrow(d))
    return(d)
  }
  cell <- function(a) {
    k <- pmin(floor(a * ngrid), ngrid - 1) + 1
    k[!(a > 0)] <- 0
    k
  }
  key <- cell(d$trunc_u) * (ngrid + 1) + cell(d$trunc_v)
  keys <- sort(unique(key[key > 0]))
  d$region <- ifelse(key == 0, 1L, match(key, keys) + 1L)
  d
}

# TRUE when no refusal of cd_refuse_degenerate() can apply to the records (weights positive),
# found in one pass in compiled code; FALSE leaves it to those checks.
cd_records_surely_fit <- function(d)
  .Call(C_records_fit, as.double(d$u_lo), as.double(d$u_hi), as.double(d$v_lo),
        as.double(d$v_hi), as.double(d$weights), .min_informative, .max_weight_share)

# Censored ends this close to 0 or 1 are taken to be there.
.one_tol <- sqrt(.Machine$double.eps)

# ngrid x length(lo) matrix: the length of each grid cell inside [lo, hi].
#
# A value censored at 1 says that the coordinate lies at the top of its range: the segment
# shrinks to the upper end. On the grid's nodes every segment that starts inside the last cell
# has weights proportional to that cell's node alone, so the limit is that node, given here the
# whole cell's length 1/ngrid (never an empty segment with a zero integral). Its record then
# is the density at the last node along that axis; the factor only shifts the data term. A value
# left-censored at 0 is the first cell in the same way.
cd_cell_weights <- function(lo, ngrid, hi = 1) {
  hi <- rep_len(hi, length(lo))
  lo <- ifelse(lo > 1 - .one_tol, 1 - 1 / ngrid, lo)
  hi <- ifelse(hi < .one_tol, 1 / ngrid, hi)
  # The lengths themselves, written in compiled code without temporaries of the matrix's size;
  # an interval narrower than a cell's floating-point resolution still weighs its own cell.
  .Call(C_cell_weights, as.double(lo), as.double(hi), as.integer(ngrid))
}

cd_midpoints <- function(ngrid) (seq_len(ngrid) - 0.5) / ngrid

# The tensor functions' indices along each axis: function c is B_fi[c](u) B_fj[c](v).
cd_tensor_index <- function(basis) {
  nb <- basis$nbasis
  list(fi = as.integer((basis$keep - 1L) %% nb + 1L), fj = as.integer((basis$keep - 1L) %/% nb + 1L))
}

# ncoef x n tensor basis at the pairs (x[k], y[k]) in the routine's layout, from their B-spline
# rows; the same products as cd_tensor() gives transposed, written in compiled code straight
# into the routine's array.
cd_tensor_cols <- function(Bx, By, basis) {
  f <- cd_tensor_index(basis)
  .Call(C_tensor_records, Bx, By, f$fi, f$fj, 0L)
}

# splineDesign(knots, x, ord = 4, outer.ok = TRUE), the same values to the bit, from compiled
# code that writes the length(x) x nbasis matrix and nothing else (splineDesign()'s own
# temporaries are about five times the matrix); points outside the knots' range, non-finite
# ones and unsorted knots go to splineDesign() itself.
cd_spline_values <- function(x, knots) {
  x <- as.double(x)
  B <- .Call(C_spline_values, knots, x)
  if (is.null(B)) splineDesign(knots, x, ord = 4L, outer.ok = TRUE) else B
}

# The point records, cd_tensor_cols(cd_bs(x, basis), cd_bs(y, basis), basis), without the two
# axes' spline rows: each pair's rows are formed and multiplied out in compiled code. That
# holds while cd_bs() gives the plain B-splines of the knots (no map, no other columns), which
# a one-point call tells; otherwise, and where splineDesign() must decide, the two steps.
cd_point_records <- function(x, y, basis) {
  f <- cd_tensor_index(basis)
  plain <- !isTRUE(basis$map) && identical(cd_bs(0.3, basis), cd_spline_values(0.3, basis$knots))
  out <- if (plain) .Call(C_point_records, basis$knots, as.double(x), as.double(y), f$fi, f$fj)
  if (is.null(out)) cd_tensor_cols(cd_bs(x, basis), cd_bs(y, basis), basis) else out
}

# Arguments for copu2newton() from a records table; without the grid's array `phig` when `grid`
# is FALSE (a lambda search builds its own, cd_fit_model()).
cd_records <- function(rec, basis, ngrid, grid = TRUE) {
  mid <- cd_midpoints(ngrid)
  Bmid <- cd_bs(mid, basis)
  f <- cd_tensor_index(basis)
  rows <- cd_kind_rows(rec$kind)
  pick <- function(x, r) if (isTRUE(r)) x else x[r]
  # Grid node i + ngrid * (j - 1) is (mid_i, mid_j).
  out <- list(phig = if (grid) .Call(C_tensor_records, Bmid, Bmid, f$fi, f$fj, 1L),
              wreg = matrix(1 / ngrid, ngrid, 2L))
  if (!is.null(r <- rows$point)) {
    out$phix <- cd_point_records(pick(rec$u_lo, r), pick(rec$v_lo, r), basis)
    out$cntx <- cd_counts(pick(rec$weights, r))
  }
  # Node l of segment record k, tensor function c: along u it is B_fi[c](mid_l) B_fj[c](v_k),
  # along v B_fi[c](u_k) B_fj[c](mid_l); laid out [l, c, k] as the routine reads.
  if (!is.null(r <- rows$segment_a)) {
    out$phia <- .Call(C_tensor_records, Bmid, cd_bs(pick(rec$v_lo, r), basis), f$fi, f$fj, 2L)
    out$wa <- cd_cell_weights(pick(rec$u_lo, r), ngrid, pick(rec$u_hi, r))
    out$cnta <- cd_counts(pick(rec$weights, r))
  }
  if (!is.null(r <- rows$segment_b)) {
    out$phib <- .Call(C_tensor_records, Bmid, cd_bs(pick(rec$u_lo, r), basis), f$fj, f$fi, 2L)
    out$wb <- cd_cell_weights(pick(rec$v_lo, r), ngrid, pick(rec$v_hi, r))
    out$cntb <- cd_counts(pick(rec$weights, r))
  }
  if (!is.null(r <- rows$rectangle)) {
    wu <- cd_cell_weights(pick(rec$u_lo, r), ngrid, pick(rec$u_hi, r))
    wr <- array(0, c(ngrid, 2L, ncol(wu)))
    wr[, 1L, ] <- wu
    wr[, 2L, ] <- cd_cell_weights(pick(rec$v_lo, r), ngrid, pick(rec$v_hi, r))
    out$wr <- wr
    out$cntr <- cd_counts(pick(rec$weights, r))
  }
  reg <- cd_region_arrays(rec, ngrid, unlist(lapply(rows, function(r)
    if (isTRUE(r)) seq_len(nrow(rec)) else r), use.names = FALSE))
  if (!is.null(reg)) {
    out$wreg <- reg$wreg
    out$regof <- reg$regof
  }
  out
}

# The rows of each kind of record, by kind (.record_kinds): NULL for none, TRUE for every row
# (the usual uncensored table: its columns then go to the records as they are, not as copies
# selected by an all-true index), else their positions.
cd_kind_rows <- function(kind) {
  if (!identical(levels(kind), .record_kinds)) kind <- match(as.character(kind), .record_kinds)
  r <- cd_range(kind)
  if (length(kind) && r[1] == r[2])
    return(stats::setNames(lapply(seq_along(.record_kinds), function(k) if (k == r[1]) TRUE),
                           .record_kinds))
  # Codes of the table's own factor, compared without a string per record.
  codes <- as.integer(kind)
  stats::setNames(lapply(seq_along(.record_kinds), function(k) {
    w <- which(codes == k)
    if (length(w)) w
  }), .record_kinds)
}

# A kind's counts for the routine: a compact column of one whole count becomes the compact
# integer column the routine's checks take as it is (a double column would be checked for
# whole numbers and converted, two passes and a copy); any other column is left to those checks.
cd_counts <- function(w) {
  v <- .Call(C_constant_value, w)
  if (is.double(v) && is.finite(v) && v == round(v) && abs(v) <= .Machine$integer.max)
    cd_rep(as.integer(v), length(w))
  else w
}

# The regions of the records as the routine takes them: ngrid x 2 x nreg axis weights over
# [a_u, 1] x [a_v, 1] at each region's weighted mean bounds, and the region of every record in
# the routine's order (points, segments along u, along v, rectangles). NULL for one region
# without truncation, the whole square. Regions without records are left out.
cd_region_arrays <- function(rec, ngrid, order) {
  if (cd_all_at(rec$region, 1L) && cd_all_at(rec$trunc_u, 0) && cd_all_at(rec$trunc_v, 0))
    return(NULL)
  present <- sort(unique(rec$region))
  r <- match(rec$region, present)
  w <- rec$weights
  sw <- rowsum(w, r, reorder = TRUE)[, 1L]
  au <- rowsum(w * rec$trunc_u, r, reorder = TRUE)[, 1L] / sw
  av <- rowsum(w * rec$trunc_v, r, reorder = TRUE)[, 1L] / sw
  nreg <- length(present)
  wreg <- array(0, c(ngrid, 2L, nreg))
  wreg[, 1L, ] <- cd_cell_weights(au, ngrid)
  wreg[, 2L, ] <- cd_cell_weights(av, ngrid)
  list(wreg = wreg, regof = r[order], bounds = cbind(au, av))
}

# ---- the records under a fitted density ----------------------------------------------------------

# Log-likelihood of each record under a fit: the density at a point, the integral of the density
# over a segment, the probability of a rectangle, each divided by the probability of the
# record's truncation region [a_u, 1] x [a_v, 1] when it has one.
cd_record_loglik <- function(d, object) {
  out <- numeric(nrow(d))
  kind <- d$kind
  # The distribution function with C(1, 1) = 1 exactly, so a record reaching the top corner
  # takes its probability from the other three terms alone.
  pc <- function(x, y) {
    one <- x == 1 & y == 1
    val <- rep(1, length(x))
    if (any(!one)) val[!one] <- pcopdens(cbind(x[!one], y[!one]), object)
    val
  }
  # P(lo < X <= hi | the other coordinate at y), X the first coordinate (cond = 2) or the second.
  within <- function(lo, hi, y, cond) {
    at <- function(x, y) if (cond == 2) hcopdens(cbind(x, y), object, cond = 2)
                         else hcopdens(cbind(y, x), object, cond = 1)
    top <- rep(1, length(lo))
    inside <- hi < 1
    if (any(inside)) top[inside] <- at(hi[inside], y[inside])
    top - at(lo, y)
  }
  k <- kind == "point"
  if (any(k)) out[k] <- dcopdens(cbind(d$u_lo[k], d$v_lo[k]), object, log = TRUE)
  k <- kind == "segment_a"
  if (any(k)) out[k] <- log(pmax(cd_margin_line(object, d$v_lo[k], swap = TRUE) *
                                   within(d$u_lo[k], d$u_hi[k], d$v_lo[k], 2), 0))
  k <- kind == "segment_b"
  if (any(k)) out[k] <- log(pmax(cd_margin_line(object, d$u_lo[k], swap = FALSE) *
                                   within(d$v_lo[k], d$v_hi[k], d$u_lo[k], 1), 0))
  k <- kind == "rectangle"
  if (any(k)) out[k] <- log(pmax(pc(d$u_hi[k], d$v_hi[k]) - pc(d$u_lo[k], d$v_hi[k]) -
                                   pc(d$u_hi[k], d$v_lo[k]) + pc(d$u_lo[k], d$v_lo[k]), 0))
  k <- d$trunc_u > 0 | d$trunc_v > 0
  if (any(k)) {
    a <- d$trunc_u[k]; b <- d$trunc_v[k]
    out[k] <- out[k] - log(pmax(1 - pc(a, rep(1, length(a))) - pc(rep(1, length(b)), b) +
                                  pc(a, b), 0))
  }
  out
}

# An integer per record, the same for records with the same four interval ends (the first such
# record's position): each end hashed to the position of its first occurrence, and the
# positions combined pairwise into numbers that stay exact in a double, rather than a string
# per record. (Complex numbers would hash a pair in one pass, but R's hash of x + xi is the
# same for every x, which every exact value is.)
cd_pair_key <- function(d) {
  n <- nrow(d)
  first <- function(x) match(x, x)
  if (as.double(n + 1)^2 >= 2^53) return(first(paste(d$u_lo, d$u_hi, d$v_lo, d$v_hi)))
  both <- function(a, b) first(a * (n + 1) + b)
  both(both(first(d$u_lo), first(d$u_hi)), both(first(d$v_lo), first(d$v_hi)))
}

# The number of distinct records among `rows` (TRUE: all), or, once one of their interval ends
# alone takes `enough` distinct values, that lower bound of it: the full key is formed only for
# tables with few distinct values.
cd_distinct_records <- function(d, rows, enough) {
  pick <- function(x) if (isTRUE(rows)) x else x[rows]
  for (col in c("u_lo", "v_lo")) {
    m <- length(unique(pick(d[[col]])))
    if (m >= enough) return(m)
  }
  length(unique(pick(cd_pair_key(d))))
}

# Where a record is drawn: an exact value at itself, a right-censored one at its lower end, any
# other interval at its middle.
cd_record_position <- function(lo, hi) {
  at <- (lo + hi) / 2
  top <- which(hi >= 1)
  at[top] <- lo[top]
  at
}

# Which values of a table are observed exactly, by its kinds.
cd_exact <- function(d, axis) {
  kinds <- if (axis == "u") c("point", "segment_b") else c("point", "segment_a")
  # On the table's own factor the codes compare, without matching strings per record.
  if (is.factor(d$kind) && identical(levels(d$kind), .record_kinds))
    as.integer(d$kind) %in% match(kinds, .record_kinds)
  else d$kind %in% kinds
}

# Points on the data scale of a fit from Surv input, mapped through the fit's margins.
cd_to_copula_scale <- function(object, newdata) {
  if (is.null(object$transform))
    fail("`scale` = \"data\" needs a fit from data on their own scale (Surv input); this fit's margins are: %s",
         object$margins)
  m <- if (is.null(dim(newdata))) matrix(newdata, ncol = 2L) else as.matrix(newdata)
  if (ncol(m) != 2L || !is.numeric(m))
    fail("`newdata` must be two numeric columns of times on the data scale; given %s", dims_of(newdata))
  cbind(object$transform$u(m[, 1L]), object$transform$v(m[, 2L]))
}

# ---- where the data end --------------------------------------------------------------------------

# Above the support's end of a margin, [0, F(largest observed time)], nothing in the data places
# the censored mass: the density there is the penalty's extrapolation. Spearman's rho and
# Kendall's tau integrate over the whole square; above this share of the fitted mass outside the
# identified square [0, s_u] x [0, s_v] they say so.
.extrapolation_warn <- 0.1

cd_outside_mass <- function(fit) {
  s <- fit$support
  if (is.null(s) || all(s >= 1)) return(0)
  1 - pcopdens(cbind(min(s[["u"]], 1), min(s[["v"]], 1)), fit)
}

cd_warn_extrapolation <- function(fit, what) {
  m <- cd_outside_mass(fit)
  if (is.finite(m) && m > .extrapolation_warn)
    warning(sprintf("%s: %.0f%% of the fitted mass lies beyond the data's support [0, %.3g] x [0, %.3g], where the density is the penalty's extrapolation, not an estimate; the value depends on it",
                    what, 100 * m, fit$support[["u"]], fit$support[["v"]]), call. = FALSE)
  invisible(m)
}

# Shades what lies outside the support on a plot of the unit square: the strip beyond the
# support of u, then the part beyond that of v. Returns the rectangles drawn, one per row
# (left, bottom, right, top).
cd_shade_support <- function(fit, col = grDevices::adjustcolor("grey40", alpha.f = 0.25)) {
  s <- fit$support
  if (is.null(s)) return(invisible(NULL))
  boxes <- rbind(u = c(s[["u"]], 0, 1, 1), v = c(0, s[["v"]], s[["u"]], 1))
  boxes <- boxes[c(s[["u"]] < 1, s[["v"]] < 1), , drop = FALSE]
  for (k in seq_len(nrow(boxes)))
    rect(boxes[k, 1], boxes[k, 2], boxes[k, 3], boxes[k, 4], col = col, border = NA)
  invisible(boxes)
}
