# Input of copdens(): pairs on the copula scale or on their own scale, checked and turned into
# the records table (records.R). Every problem is an R error naming the argument.
#
# On the copula scale each coordinate is a vector of values in [0, 1] with an optional status
# (FALSE: right-censored, the value lies in [value, 1]), or a two-column matrix of intervals
# [lo, hi] (lo == hi: observed exactly; [0, c] is left censoring at c, [c, 1] right censoring).
# Lower truncation bounds come as `truncation = cbind(a_u, a_v)`.
#
# On their own scale the coordinates are Surv objects (right, left, interval, interval2 and
# counting types) or, beside one Surv object, a plain numeric vector of exactly observed values.
# Their margins are estimated (margins.R) and mapped to the copula scale; counting-type Surv
# objects carry their entry times, which become truncation bounds.
#
# The parsed input is kept as a source (class "cd_source"): copdens() accepts one in place of
# `u`, which is how the bootstrap and the pair fits refit resampled or selected rows.

cd_input <- function(u, v, status, weights, truncation = NULL) {
  src <- if (inherits(u, "cd_source")) u else cd_source(u, v, status, weights, truncation)
  cd_source_records(src)
}

# The checked input: two axes (lo, hi, entry, on the data or the copula scale), weights, the
# copula-scale truncation bounds, and the scale. Pairs with a missing value are refused here;
# copdens_pairs() leaves them out pair by pair before building its sources.
cd_source <- function(u, v, status, weights, truncation) {
  if (inherits(u, "cd_records")) return(cd_table_source(u, v, status, weights, truncation))
  surv_u <- inherits(u, "Surv"); surv_v <- inherits(v, "Surv")
  if (surv_u || surv_v) {
    if (!is.null(status))
      fail("`status` must be NULL with Surv input: the Surv objects carry the statuses")
    if (!is.null(truncation))
      fail("`truncation` is for input on the copula scale; on the data scale give entry times as Surv(entry, time, status)")
    au <- if (surv_u) cd_surv_axis(u, "u") else cd_raw_axis(u, "u")
    av <- if (surv_v) cd_surv_axis(v, "v") else cd_raw_axis(v, "v")
    n <- cd_same_length(length(au$lo), length(av$lo))
    return(cd_new_source(au, av, cd_weights(weights, n), NULL, "data"))
  }
  if (is.null(v)) {
    if (is.null(dim(u)) || length(dim(u)) != 2L || ncol(u) != 2L)
      fail("`u` must be a two-column matrix or data frame when `v` is not given; given %s",
           if (is.null(dim(u))) sprintf("a vector of length %d", length(u)) else dims_of(u))
    x <- as.matrix(u)
    if (!is.numeric(x)) fail("`u` must be numeric")
    if (is.double(x)) {
      # Views of the matrix's columns (constant.c): no copies, and no index of its rows as
      # x[, j] builds.
      cols <- .Call(C_matrix_columns, x)
      uu <- cols[[1L]]; vv <- cols[[2L]]
    } else {
      uu <- x[, 1L]; vv <- x[, 2L]
    }
  } else {
    uu <- u; vv <- v
  }
  intervals <- !is.null(dim(uu)) && ncol(uu) == 2L || !is.null(dim(vv)) && ncol(vv) == 2L
  if (intervals && !is.null(status))
    fail("`status` must be NULL when `u` or `v` gives intervals [lo, hi]: an interval [c, 1] is right censoring at c")
  n <- cd_same_length(NROW(uu), NROW(vv))
  # Without statuses every value is observed: no table of TRUEs is built.
  st <- if (!is.null(status))
    cd_status(status, c(n, 2L), "`status` must hold 1/TRUE (observed) or 0/FALSE (right-censored) only")
  au <- cd_unit_axis(uu, if (!is.null(st)) st[, 1L], "u")
  av <- cd_unit_axis(vv, if (!is.null(st)) st[, 2L], "v")
  w <- cd_weights(weights, n)
  cd_new_source(au, av, w, cd_truncation(truncation, n, au, av), "copula")
}

# A fit's records table (fit$data) as input: its intervals, truncation bounds and weights.
cd_table_source <- function(rec, v, status, weights, truncation) {
  if (!is.null(v) || !is.null(status) || !is.null(truncation))
    fail("`v`, `status` and `truncation` must be NULL when `u` is a fit's records table: the table holds them")
  for (col in c("u_lo", "u_hi", "v_lo", "v_hi")) cd_unit(rec[[col]], sprintf("u$%s", col))
  w <- if (is.null(weights)) cd_weights(rec$weights, nrow(rec)) else cd_weights(weights, nrow(rec))
  tr <- if (any(rec$trunc_u > 0 | rec$trunc_v > 0)) cbind(rec$trunc_u, rec$trunc_v)
  cd_new_source(list(lo = rec$u_lo, hi = rec$u_hi, exact = cd_exact(rec, "u")),
                list(lo = rec$v_lo, hi = rec$v_hi, exact = cd_exact(rec, "v")), w, tr, "copula")
}

cd_new_source <- function(au, av, weights, truncation, scale)
  structure(list(u = au, v = av, weights = weights, truncation = truncation, scale = scale),
            class = "cd_source")

cd_same_length <- function(nu, nv) {
  if (nu != nv) fail("`u` and `v` must have the same length; given %d and %d", nu, nv)
  nu
}

# The rows `keep` of a source, with new weights when given.
cd_source_rows <- function(src, keep, weights = NULL) {
  cut <- function(a) {
    a$lo <- a$lo[keep]; a$hi <- a$hi[keep]
    if (!is.null(a$exact)) a$exact <- a$exact[keep]
    if (!is.null(a$entry)) a$entry <- a$entry[keep]
    a
  }
  src$u <- cut(src$u); src$v <- cut(src$v)
  src$weights <- if (is.null(weights)) src$weights[keep] else as.double(weights)
  if (!is.null(src$truncation)) src$truncation <- src$truncation[keep, , drop = FALSE]
  src
}

# The records table of a source, with what the fit keeps of its margins: their names, the
# support of each ([0, F(largest observed time)]) and, on the data scale, each margin's
# distribution function.
cd_source_records <- function(src) {
  w <- src$weights
  if (src$scale == "data") {
    mu <- cd_margin_map(src$u, w)
    mv <- cd_margin_map(src$v, w)
    data <- cd_record_table(mu$lo, mu$hi, mv$lo, mv$hi, w, mu$trunc, mv$trunc,
                            exact_u = src$u$lo == src$u$hi, exact_v = src$v$lo == src$v$hi)
    if (!is.null(src$u$entry) || !is.null(src$v$entry))
      cd_check_truncation_values(data, "the entry times")
    names <- unique(c(mu$name, mv$name))
    margins <- if (length(names) == 1L) names else sprintf("u: %s, v: %s", mu$name, mv$name)
    return(list(data = data, margins = margins, support = c(u = mu$support, v = mv$support),
                transform = list(u = mu$cdf, v = mv$cdf), source = src))
  }
  tr <- src$truncation
  # Ends that are one vector (values all observed) need no comparison per pair.
  exact <- function(a) if (!is.null(a$exact)) a$exact else if (identical(a$lo, a$hi)) TRUE
                       else a$lo == a$hi
  data <- cd_record_table(src$u$lo, src$u$hi, src$v$lo, src$v$hi, w,
                          if (is.null(tr)) 0 else tr[, 1L], if (is.null(tr)) 0 else tr[, 2L],
                          exact_u = exact(src$u), exact_v = exact(src$v))
  if (!is.null(tr)) cd_check_truncation_values(data, "`truncation`")
  list(data = data, margins = "copula scale", support = cd_unit_support(data), transform = NULL,
       source = src)
}

# On the copula scale the data end at the largest value observed exactly or as the finite upper
# end of an interval: above it nothing separates one placement of the censored mass from another.
cd_unit_support <- function(d) {
  if (is.factor(d$kind) && identical(levels(d$kind), .record_kinds) && is.double(d$weights)) {
    # The table's own kind codes: one pass in compiled code, no per-pair vectors.
    at <- function(axis, lo, hi) .Call(C_unit_top, lo, hi, unclass(d$kind), d$weights, axis)
    return(c(u = at(0L, d$u_lo, d$u_hi), v = at(1L, d$v_lo, d$v_hi)))
  }
  used <- d$weights > 0
  top <- function(lo, hi, exact) {
    at <- lo
    bounded <- !exact & hi < 1
    at[bounded] <- hi[bounded]
    keep <- used & (exact | bounded)
    if (any(keep)) max(at[keep]) else 0
  }
  c(u = top(d$u_lo, d$u_hi, cd_exact(d, "u")), v = top(d$v_lo, d$v_hi, cd_exact(d, "v")))
}

# One copula-scale coordinate: a vector with statuses, or a two-column matrix of intervals.
cd_unit_axis <- function(x, status, name) {
  if (!is.null(dim(x)) && length(dim(x)) == 2L && ncol(x) == 2L) {
    m <- as.matrix(x)
    cd_unit(m, name)
    bad <- which(m[, 1L] > m[, 2L])
    if (length(bad))
      fail("`%s`: an interval's lower end must not exceed its upper end; given [%s, %s] at row %d",
           name, format(m[bad[1], 1L]), format(m[bad[1], 2L]), bad[1])
    return(list(lo = as.double(m[, 1L]), hi = as.double(m[, 2L]), entry = NULL))
  }
  if (!is.null(dim(x)) && ncol(x) != 1L)
    fail("`%s` must be a vector of values or a two-column matrix of intervals [lo, hi]; given %s",
         name, dims_of(x))
  if (!is.null(dim(x))) x <- c(x)
  cd_unit(x, name)
  x <- as.double(x)
  # Every value observed (no statuses): the upper ends are the values themselves, one vector.
  if (is.null(status)) return(list(lo = x, hi = x, entry = NULL))
  hi <- x
  if (!all(status)) hi[!status] <- 1
  list(lo = x, hi = hi, entry = NULL, exact = status)
}

cd_unit <- function(x, name) {
  if (!is.numeric(x) || is.object(x))
    fail("`%s` must be numeric values in [0, 1]; given an object of class %s", name,
         paste(class(x), collapse = "/"))
  if (!length(x)) fail("`%s` is empty", name)
  # One scan for the range and finiteness; the positions are looked up only to report them.
  r <- .Call(C_range, x)
  if (r[3] && r[1] >= 0 && r[2] <= 1) return(invisible(x))
  bad <- which(!is.finite(x))
  if (length(bad))
    fail("`%s` has %d missing or non-finite value(s) (NA, NaN or Inf), the first at position %d; leave out the incomplete pairs (complete.cases()) before the fit",
         name, length(bad), bad[1])
  out <- which(x < 0 | x > 1)
  if (length(out))
    fail("`%s` must lie in [0, 1] (the copula scale); given %s at position %d. Values on their own scale go in as Surv(x, status) (status all 1 when every value is observed), or as pseudo-observations rank(x) / (length(x) + 1)",
         name, format(x[out[1]]), out[1])
  invisible(x)
}

# Lower truncation bounds on the copula scale: n x 2, in [0, 1), 0 for none.
cd_truncation <- function(truncation, n, au, av) {
  if (is.null(truncation)) return(NULL)
  if (is.null(dim(truncation)) || length(dim(truncation)) != 2L || ncol(truncation) != 2L)
    fail("`truncation` must be a two-column matrix cbind(a_u, a_v) of lower truncation bounds; given %s",
         dims_of(truncation))
  m <- as.matrix(truncation)
  if (!is.numeric(m)) fail("`truncation` must be numeric, bounds in [0, 1)")
  if (nrow(m) != n)
    fail("`truncation` must have one row per pair, %d; given %d", n, nrow(m))
  bad <- which(!is.finite(m))
  if (length(bad))
    fail("`truncation` has missing or non-finite bounds (first at row %d); 0 means no truncation",
         (bad[1] - 1) %% n + 1)
  out <- which(m < 0 | m >= 1)
  if (length(out))
    fail("`truncation` bounds must lie in [0, 1); given %s at row %d", format(m[out[1]]),
         (out[1] - 1) %% n + 1)
  storage.mode(m) <- "double"
  dimnames(m) <- NULL
  m
}

# A pair is seen only above its bounds: a bound above the record's lower end is an error.
cd_check_truncation_values <- function(d, what) {
  for (ax in c("u", "v")) {
    lo <- d[[paste0(ax, "_lo")]]; a <- d[[paste0("trunc_", ax)]]
    bad <- which(a > lo)
    if (length(bad))
      fail("%s: pair %d is truncated at %s on %s, above its value %s there; a pair is seen only above its truncation bound",
           what, bad[1], format(a[bad[1]]), ax, format(lo[bad[1]]))
  }
  invisible(d)
}

# Statuses of a table of `dims` (pairs x 2 for copdens(), observations x variables for
# copdens_pairs()): NULL (all observed), a matrix or data frame of that shape, or for
# copdens() a list of two vectors. NA is kept for copdens_pairs(), which drops those rows
# pair by pair; copdens() refuses it.
cd_status <- function(status, dims, what, na_ok = FALSE) {
  if (is.null(status)) return(matrix(TRUE, dims[1], dims[2]))
  if (is.list(status) && !is.data.frame(status)) {
    if (length(status) != dims[2])
      fail("`status` must be %d vectors (a list of %d) or a %d-column matrix; given a list of %d",
           dims[2], dims[2], dims[2], length(status))
    len <- lengths(status)
    if (any(len != dims[1])) {
      k <- which(len != dims[1])[1]
      fail("`status[[%d]]` has length %d; each status vector needs one status per pair, %d",
           k, len[k], dims[1])
    }
    s <- do.call(cbind, unname(status))
  } else {
    if (is.null(dim(status)) || length(dim(status)) != 2L || ncol(status) != dims[2])
      fail("`status` must be a %d-column matrix%s; given %s", dims[2],
           if (dims[2] == 2L) " (or a list of two vectors)" else "", dims_of(status))
    s <- as.matrix(status)
    if (nrow(s) != dims[1])
      fail("`status` must have one row per %s, %d; given %d",
           if (na_ok) "observation" else "pair", dims[1], nrow(s))
  }
  ok <- s %in% c(0, 1) | (na_ok & is.na(s))
  if (!(is.numeric(s) || is.logical(s)) || !all(ok)) {
    k <- which(!ok)[1]
    fail("%s; given %s at row %d", what, if (length(k) && !is.na(k)) format(s[k]) else "a non-number",
         if (length(k) && !is.na(k)) (k - 1) %% dims[1] + 1 else 1)
  }
  s <- s == 1
  dim(s) <- dims
  s
}

cd_weights <- function(weights, n) {
  if (is.null(weights)) return(cd_rep(1, n))
  if (!is.numeric(weights) || is.object(weights))
    fail("`weights` must be numeric whole numbers")
  if (length(weights) != n)
    fail("`weights` must have one weight per pair, length %d; given length %d", n,
         length(weights))
  if (any(!is.finite(weights)))
    fail("`weights` has missing or non-finite values (first at position %d)",
         which(!is.finite(weights))[1])
  if (any(weights < 0))
    fail("`weights` must be nonnegative (first negative at position %d)", which(weights < 0)[1])
  if (any(weights != round(weights)))
    fail("`weights` must be whole numbers, counts of each pair (first non-integer at position %d)",
         which(weights != round(weights))[1])
  if (sum(weights) > .int_max) fail("`weights` add up to more than 2^31 - 1")
  as.double(weights)
}

# ---- the data scale -------------------------------------------------------------------------------

# A Surv object as an axis on its own scale: lo, hi (lo == hi exact, -Inf/Inf open) and the entry
# times of the counting type (NULL otherwise).
cd_surv_axis <- function(s, name) {
  type <- attr(s, "type")
  known <- c("right", "left", "interval", "counting")
  if (is.null(type) || !type %in% known)
    fail("`%s` must be a Surv object of type right, left, interval, interval2 or counting; given type \"%s\"",
         name, if (is.null(type)) "unknown" else type)
  m <- unclass(s)
  if (is.null(dim(m)) || ncol(m) < 2L) fail("`%s` is not a well-formed Surv object", name)
  cols <- lapply(seq_len(ncol(m)), function(k) as.double(m[, k]))
  status <- cols[[ncol(m)]]
  two <- type %in% c("interval", "counting")
  # One scan per column finds sound input; the positions are looked up only to report them.
  sound <- function(x) .Call(C_range, x)
  r1 <- sound(cols[[1]]); r2 <- if (two) sound(cols[[2]])
  bad <- if (!(r1[3] && sound(status)[3] && (!two || r2[3])))
    which(is.na(status) | !is.finite(cols[[1]]) | (if (two) !is.finite(cols[[2]]) else FALSE))
  if (length(bad))
    fail("`%s` has missing or non-finite times or statuses (first at position %d)%s; leave out the incomplete pairs before the fit",
         name, bad[1], if (type %in% c("interval", "counting"))
           ": Surv() writes NA where an entry is not before its exit or an interval's lower end exceeds its upper end" else "")
  neg <- if (r1[1] < 0 || two && r2[1] < 0) {
    if (type == "counting") which(cols[[1]] < 0 | cols[[2]] < 0)
    else which(cols[[1]] < 0 | (two & status == 3 & cols[[2]] < 0))
  }
  if (length(neg))
    fail("`%s` has negative times (first at position %d); survival times are nonnegative", name,
         neg[1])
  t1 <- cols[[1]]
  switch(type,
    right = {
      cd_surv_status(status, c(0, 1), name, "0 (censored) or 1 (observed)")
      hi <- t1
      hi[status != 1] <- Inf
      list(lo = t1, hi = hi, entry = NULL)
    },
    left = {
      cd_surv_status(status, c(0, 1), name, "0 (left-censored) or 1 (observed)")
      list(lo = ifelse(status == 1, t1, -Inf), hi = t1, entry = NULL)
    },
    counting = {
      cd_surv_status(status, c(0, 1), name, "0 (censored) or 1 (observed)")
      t2 <- cols[[2]]
      late <- which(t1 >= t2)
      if (length(late))
        fail("`%s`: entry %s is not before exit %s at position %d", name, format(t1[late[1]]),
             format(t2[late[1]]), late[1])
      list(lo = t2, hi = ifelse(status == 1, t2, Inf), entry = t1)
    },
    interval = {
      cd_surv_status(status, 0:3, name, "0 (right), 1 (exact), 2 (left) or 3 (interval)")
      t2 <- cols[[2]]
      iv <- status == 3
      wrong <- which(iv & t1 > t2)
      if (length(wrong))
        fail("`%s`: an interval's lower end %s exceeds its upper end %s at position %d", name,
             format(t1[wrong[1]]), format(t2[wrong[1]]), wrong[1])
      lo <- ifelse(status == 2, -Inf, t1)
      hi <- ifelse(status == 0, Inf, ifelse(status == 3, t2, t1))
      # Survival's interval (L, R] with L == R is an exact time.
      list(lo = lo, hi = hi, entry = NULL)
    })
}

cd_surv_status <- function(status, allowed, name, what) {
  bad <- .Call(C_first_outside, as.double(status), as.double(allowed))
  if (bad > 0)
    fail("`%s` has status %s at position %d; its type allows %s", name, format(status[bad[1]]),
         bad[1], what)
}

# Plain numbers beside a Surv object: exactly observed values on their own scale.
cd_raw_axis <- function(x, name) {
  if (is.null(x))
    fail("`%s` must be given: a Surv object or numeric values on the data scale", name)
  if (!is.numeric(x) || is.object(x) || !is.null(dim(x)) && ncol(x) != 1L)
    fail("`%s` must be a Surv object or a numeric vector of exactly observed values beside the other Surv object; given %s",
         name, if (is.numeric(x)) dims_of(x) else paste(class(x), collapse = "/"))
  x <- as.double(c(x))
  bad <- which(!is.finite(x))
  if (length(bad))
    fail("`%s` has %d missing or non-finite value(s), the first at position %d; leave out the incomplete pairs before the fit",
         name, length(bad), bad[1])
  list(lo = x, hi = x, entry = NULL)
}

# ---- settings --------------------------------------------------------------------------------------

cd_flag <- function(x, name, null_ok = FALSE) {
  if (null_ok && is.null(x)) return(invisible(x))
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    fail("`%s` must be TRUE or FALSE%s", name, if (null_ok) " (or NULL)" else "")
  invisible(x)
}

# The bin width a fit uses: the given one, or by default 2^-6, never coarser than a grid cell.
cd_bin_width <- function(bin_width, ngrid)
  if (is.null(bin_width)) min(2^-6, 1 / ngrid) else bin_width

# The most cells per axis a grid may have, given or refined.
.ngrid_max <- 400L

cd_check_settings <- function(nbasis, ngrid, lambda, gamma, normalize, bin, bin_width,
                              lambda_range, tol, maxit) {
  cd_scalar(nbasis, "nbasis", integer = TRUE, lower = 4, upper = 30)
  cd_scalar(ngrid, "ngrid", integer = TRUE, lower = 4, upper = .ngrid_max)
  if (!is.null(lambda)) cd_scalar(lambda, "lambda", lower = 0, lower_open = TRUE)
  cd_scalar(gamma, "gamma", lower = 0)
  cd_flag(normalize, "normalize")
  cd_flag(bin, "bin", null_ok = TRUE)
  if (!is.null(bin_width))
    cd_scalar(bin_width, "bin_width", lower = 0, upper = 1 / ngrid, lower_open = TRUE)
  if (!is.numeric(lambda_range) || length(lambda_range) != 2L ||
      any(!is.finite(lambda_range)) || any(lambda_range <= 0) ||
      lambda_range[1] >= lambda_range[2])
    fail("`lambda_range` must be two increasing positive numbers")
  cd_scalar(tol, "tol", lower = 0)
  cd_scalar(maxit, "maxit", integer = TRUE, lower = 1, upper = 1000)
  invisible(TRUE)
}

# One finite number in a range, through the package's one scalar check; the message spells the
# range out.
cd_scalar <- function(x, name, integer = FALSE, lower = -Inf, upper = Inf,
                      lower_open = FALSE, upper_open = FALSE) {
  # The words are a promise: need_scalar() forms them only for its error.
  what <- function() {
    range <- if (is.finite(upper))
      sprintf("%s%s, %s%s", if (lower_open) "(" else "[", format(lower), format(upper),
              if (upper_open) ")" else "]")
    else sprintf("%s%s, Inf)", if (lower_open) "(" else "[", format(lower))
    sprintf("one %s in %s", if (integer) "whole number" else "finite number", range)
  }
  need_scalar(x, name, what(), integer = integer, lower = lower, upper = upper,
              lower_open = lower_open, upper_open = upper_open)
}

cd_coef <- function(coef, ncoef) {
  if (!is.numeric(coef) || is.object(coef) || length(coef) != ncoef || any(!is.finite(coef)))
    fail("`coef` must be %d finite numbers (nbasis^2 - 1 with constant = \"drop\", nbasis^2 with \"rank\"); given %s",
            ncoef, if (is.numeric(coef)) sprintf("length %d%s", length(coef),
                                                 if (any(!is.finite(coef))) " with non-finite values" else "")
                   else class(coef)[1])
  as.double(coef)
}
