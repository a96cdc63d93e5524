# Argument checks. Every problem with the input becomes an R error that names the argument and,
# for shapes, says what was expected and what was given; nothing malformed reaches the compiled
# routine, which trusts its arguments completely.

.int_max <- .Machine$integer.max  # 2^31 - 1: the routine's 32-bit sizes and .Fortran's limit

fail <- function(...) stop(sprintf(...), call. = FALSE)

dims_of <- function(x) {
  d <- dim(x)
  if (is.null(d)) sprintf("a vector of length %d", length(x))
  else paste(d, collapse = " x ")
}

need_numeric <- function(x, name) {
  if (!(is.numeric(x) && !is.object(x)) && !is.logical(x))
    fail("`%s` must be numeric; given an object of class %s", name,
         paste(class(x), collapse = "/"))
  if (is.logical(x) && length(x) && !all(is.na(x)))
    fail("`%s` must be numeric; given a logical %s", name, dims_of(x))
  if (length(x) > .int_max)
    fail("`%s` has %.0f elements, more than 2^31 - 1, which the routine cannot index",
         name, length(x))
  bad <- which(!is.finite(x))
  if (length(bad)) {
    where <- if (length(dim(x)) > 1L)
      paste0("[", paste(arrayInd(bad[1], dim(x)), collapse = ", "), "]")
    else paste("position", bad[1])
    fail("`%s` has %d non-finite value(s) (NA, NaN or Inf), the first at %s",
         name, length(bad), where)
  }
  invisible(x)
}

# A real array of an exact shape; `what` spells the shape in the routine's terms
# ("ngrid x ncoef x na"), `expect` gives the known extents (NA where any extent is accepted).
need_array <- function(x, name, what, expect) {
  need_numeric(x, name)
  d <- dim(x)
  ok <- !is.null(d) && length(d) == length(expect) &&
    all(is.na(expect) | d == expect)
  if (!ok) {
    shown <- ifelse(is.na(expect), "*", as.character(expect))
    fail("`%s` must be an array of dims %s = %s; given %s", name, what,
         paste(shown, collapse = " x "), dims_of(x))
  }
  invisible(x)
}

# Axis weights of rectangle records or regions: ngrid x 2 x n, or an ngrid x 2 matrix for one.
need_axis_weights <- function(x, name, ngrid, kind) {
  if (length(dim(x)) == 2L && ncol(x) == 2L) dim(x) <- c(dim(x), 1L)
  need_array(x, name, sprintf("ngrid x 2 x %s", kind), c(ngrid, 2L, NA))
  if (any(x < 0))
    fail("`%s` has negative weights: every node weight must be nonnegative", name)
  for (k in seq_len(dim(x)[3])) for (axis in 1:2)
    if (!any(x[, axis, k] > 0))
      fail("`%s`: %s %d has no positive weight on axis %d, so its integral is zero",
           name, if (kind == "nreg") "region" else "rectangle record", k, axis)
  x
}

need_scalar <- function(x, name, integer = FALSE, lower = -Inf, upper = Inf,
                        lower_open = FALSE, upper_open = FALSE) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x))
    fail("`%s` must be one finite number; given %s", name,
         if (is.numeric(x) && length(x) == 1L) format(x) else dims_of(x))
  if (integer && x != round(x)) fail("`%s` must be a whole number; given %s", name, format(x))
  below <- if (lower_open) x <= lower else x < lower
  above <- if (upper_open) x >= upper else x > upper
  if (below || above)
    fail("`%s` must lie in %s%s, %s%s; given %s", name, if (lower_open) "(" else "[",
         format(lower), format(upper), if (upper_open) ")" else "]", format(x))
  x
}

# Multiplicities of one record kind: NULL (every record once) or nonnegative whole numbers.
need_counts <- function(x, name, n, kind) {
  if (is.null(x)) return(NULL)
  need_numeric(x, name)
  if (!is.null(dim(x)) && length(dim(x)) > 1L && sum(dim(x) > 1L) > 1L)
    fail("`%s` must be a vector of length %s = %d; given %s", name, kind, n, dims_of(x))
  if (length(x) != n)
    fail("`%s` must have one count per record, length %s = %d; given length %d",
         name, kind, n, length(x))
  if (any(x < 0)) fail("`%s` has negative counts (first at position %d)", name, which(x < 0)[1])
  if (any(x != round(x)))
    fail("`%s` has non-integer counts (first at position %d)", name, which(x != round(x))[1])
  if (sum(x) > .int_max) fail("`%s`: the counts add up to more than 2^31 - 1", name)
  as.integer(x)
}
