# Argument checks. Every problem with the input becomes an R error that names the argument and,
# for shapes, says what was expected, what was given and which other argument fixed the size;
# nothing malformed reaches the compiled routine, which trusts its arguments completely.
# The checks read the caller's arrays without copying them: scans (min, max, colSums) rather than
# logical arrays of the same length, and no change of dims.

.int_max <- .Machine$integer.max  # 2^31 - 1: the routine's 32-bit sizes

fail <- function(...) stop(sprintf(...), call. = FALSE)

dims_of <- function(x) {
  d <- dim(x)
  if (is.null(d)) sprintf("a vector of length %d", length(x))
  else paste(d, collapse = " x ")
}

# A size of the problem and the argument it was read from, so that a mismatch names both.
# Sizes are doubles: ngrid^2 may pass 2^31 - 1 before the workspace check refuses it.
extent <- function(n, label, from) list(n = as.double(n), label = label, from = from)
extent_note <- function(e) sprintf("%s = %.0f is %s", e$label, e$n, e$from)
fixed_extent <- function(n) list(n = as.double(n), label = NULL, from = NULL)

# Numeric (or logical NA) values, all finite. Returns the range, which the callers reuse for
# their sign checks; an empty array has the range c(0, 0).
need_numeric <- function(x, name) {
  if (!(is.numeric(x) && !is.object(x)) && !is.logical(x))
    fail("`%s` must be numeric; given an object of class %s", name,
         paste(class(x), collapse = "/"))
  if (is.logical(x) && length(x) && !all(is.na(x)))
    fail("`%s` must be numeric; given a logical %s", name, dims_of(x))
  if (length(x) > .int_max)
    fail("`%s` has %.0f elements, more than 2^31 - 1, which the routine cannot index",
         name, length(x))
  if (!length(x)) return(c(0, 0))
  r <- c(min(x), max(x))
  if (!all(is.finite(r))) {
    bad <- which(!is.finite(x))
    where <- if (length(dim(x)) > 1L)
      paste0("[", paste(arrayInd(bad[1], dim(x)), collapse = ", "), "]")
    else paste("position", bad[1])
    fail("`%s` has %d non-finite value(s) (NA, NaN or Inf), the first at %s",
         name, length(bad), where)
  }
  r
}

# A real array of an exact shape; `what` spells the shape in the routine's terms
# ("ngrid x ncoef x na"), `expect` holds one extent() per dim, or NULL where any extent is
# accepted. Returns the range of the values.
need_array <- function(x, name, what, expect) {
  r <- need_numeric(x, name)
  d <- dim(x)
  want <- vapply(expect, function(e) if (is.null(e)) NA_real_ else e$n, 0)
  ok <- !is.null(d) && length(d) == length(want) && all(is.na(want) | d == want)
  if (!ok) {
    shown <- ifelse(is.na(want), "*", format(want, scientific = FALSE, trim = TRUE))
    wrong <- if (!is.null(d) && length(d) == length(want)) which(!is.na(want) & d != want)
             else which(!is.na(want))
    notes <- unlist(lapply(expect[wrong], function(e) if (!is.null(e$from)) extent_note(e)))
    fail("`%s` must be an array of dims %s = %s; given %s%s", name, what,
         paste(shown, collapse = " x "), dims_of(x),
         if (length(notes)) paste0(" (", paste(notes, collapse = "; "), ")") else "")
  }
  r
}

# Axis weights of rectangle records or regions: ngrid x 2 x n, or an ngrid x 2 matrix for one.
# Returns n.
need_axis_weights <- function(x, name, ngrid, kind) {
  one <- length(dim(x)) == 2L
  r <- need_array(x, name, if (one) "ngrid x 2" else sprintf("ngrid x 2 x %s", kind),
                  if (one) list(ngrid, fixed_extent(2)) else list(ngrid, fixed_extent(2), NULL))
  if (r[1] < 0)
    fail("`%s` has negative weights: every node weight must be nonnegative", name)
  # With nonnegative weights, an axis sum is positive exactly when one weight is.
  sums <- if (one) matrix(colSums(x), 2L) else colSums(x, dims = 1L)
  empty <- which(!(sums > 0), arr.ind = TRUE)
  if (length(empty))
    fail("`%s`: %s %d has no positive weight on axis %d, so its integral is zero",
         name, if (kind == "nreg") "region" else "rectangle record", empty[1, 2], empty[1, 1])
  if (one) 1L else dim(x)[3]
}

# Describes a value that is not what a scalar setting needs.
describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (length(x) != 1L) return(dims_of(x))
  if (is.logical(x) && !is.na(x)) return(sprintf("%s, a logical rather than a number", format(x)))
  if (is.character(x)) return(sprintf("\"%s\", a character string rather than a number", x))
  if (!is.numeric(x)) return(sprintf("an object of class %s", paste(class(x), collapse = "/")))
  if (is.na(x)) return("NA")
  if (!is.finite(x)) return(sprintf("%s, which is not finite", format(x)))
  format(x)
}

# One finite number within bounds. `what` says what the setting needs, e.g. "a whole number of
# iterations in [1, 2147483647]".
need_scalar <- function(x, name, what, integer = FALSE, lower = -Inf, upper = Inf,
                        lower_open = FALSE, upper_open = FALSE) {
  ok <- is.numeric(x) && !is.object(x) && length(x) == 1L && is.finite(x) &&
    (!integer || x == round(x)) &&
    (if (lower_open) x > lower else x >= lower) && (if (upper_open) x < upper else x <= upper)
  if (!ok) fail("`%s` must be %s; given %s", name, what, describe_value(x))
  x
}

# Multiplicities of one record kind: NULL (every record once) or nonnegative whole numbers.
need_counts <- function(x, name, n) {
  if (is.null(x)) return(NULL)
  r <- need_numeric(x, name)
  if (!is.null(dim(x)) && length(dim(x)) > 1L && sum(dim(x) > 1L) > 1L)
    fail("`%s` must be a vector of length %s; given %s", name, extent_note(n), dims_of(x))
  if (length(x) != n$n)
    fail("`%s` must have one count per record, length %s = %.0f; given length %d (%s)",
         name, n$label, n$n, length(x), extent_note(n))
  if (r[1] < 0) fail("`%s` has negative counts (first at position %d)", name, which(x < 0)[1])
  if (!is.integer(x) && any(x != round(x)))
    fail("`%s` has non-integer counts (first at position %d)", name, which(x != round(x))[1])
  if (sum(as.double(x)) > .int_max) fail("`%s`: the counts add up to more than 2^31 - 1", name)
  if (is.integer(x) && is.null(attributes(x))) x else as.vector(x, "integer")
}

# The region of every record, as integers in 1..nreg; `n` holds nx, na, nb and nr.
need_regions <- function(regof, nreg, n) {
  r <- need_numeric(regof, "regof")
  if (length(regof) != sum(n))
    fail("`regof` must have one region per record, length nx + na + nb + nr = %.0f; given length %d (%s records in `phix`, `phia`, `phib` and `wr`)",
         sum(n), length(regof), paste(n, collapse = ", "))
  if (r[1] < 1 || r[2] > nreg$n || (!is.integer(regof) && any(regof != round(regof)))) {
    k <- which(regof != round(regof) | regof < 1 | regof > nreg$n)[1]
    fail("`regof` must hold region numbers 1..nreg = 1..%.0f; given %s at position %d (%s)",
         nreg$n, format(regof[k]), k, extent_note(nreg))
  }
  if (is.integer(regof) && is.null(attributes(regof))) regof else as.vector(regof, "integer")
}

# A penalty that makes the objective unbounded below in some direction is refused: the routine
# would step along that direction until it stops at its iteration limit. Eigenvalues within
# rounding of zero (those of difference penalties) are accepted.
need_penalty <- function(pen, ncoef) {
  need_numeric(pen, "pen")
  if (length(dim(pen)) != 2L || nrow(pen) != ncol(pen) || nrow(pen) < 1L || nrow(pen) > ncoef$n)
    fail("`pen` must be a square npen x npen matrix with 1 <= npen <= ncoef = %.0f; given %s (%s)",
         ncoef$n, dims_of(pen), extent_note(ncoef))
  if (!isSymmetric(unname(pen), tol = 100 * .Machine$double.eps))
    fail("`pen` must be symmetric (the routine reads only its upper triangle)")
  ev <- eigen(pen, symmetric = TRUE, only.values = TRUE)$values
  if (min(ev) < -sqrt(.Machine$double.eps) * max(abs(ev)))
    fail("`pen` must be positive semidefinite; its smallest eigenvalue is %s (largest %s), so the penalized objective has no minimum along that eigenvector",
         format(min(ev), digits = 4), format(max(ev), digits = 4))
  invisible(pen)
}
