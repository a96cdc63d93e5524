# Argument checks. Every problem with the input becomes an R error that names the argument and,
# for shapes, says what was expected, what was given and which other argument fixed the size;
# nothing malformed reaches the compiled routine, which trusts its arguments completely.
# The checks read the caller's arrays without copying them: scans (the range, colSums) rather than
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
  r <- .Call(C_range, x)
  if (!r[3]) {
    bad <- which(!is.finite(x))
    where <- if (length(dim(x)) > 1L)
      paste0("[", paste(arrayInd(bad[1], dim(x)), collapse = ", "), "]")
    else paste("position", bad[1])
    fail("`%s` has %d non-finite value(s) (NA, NaN or Inf), the first at %s",
         name, length(bad), where)
  }
  r[1:2]
}

# A real array of an exact shape; `what` spells the shape in the routine's terms
# ("ngrid x ncoef x na"), `expect` holds one extent() per dim, or NULL where any extent is
# accepted. Returns the range of the values; without `scan` (an array the package formed
# itself) only the shape is checked, and the range is NA.
need_array <- function(x, name, what, expect, scan = TRUE) {
  r <- if (scan) need_numeric(x, name)
       else if (is.double(x)) c(NA_real_, NA_real_)
       else fail("`%s` must be a double array", name)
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
  if (length(sums) && !(min(sums) > 0)) {
    empty <- which(!(sums > 0), arr.ind = TRUE)
    fail("`%s`: %s %d has no positive weight on axis %d, so its integral is zero",
         name, if (kind == "nreg") "region" else "rectangle record", empty[1, 2], empty[1, 1])
  }
  if (one) 1L else dim(x)[3]
}

# Describes a value that is not what a scalar setting needs.
describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (length(x) != 1L) return(dims_of(x))
  if (is.atomic(x) && is.na(x)) return(if (is.double(x) && is.nan(x)) "NaN" else "NA")
  if (is.logical(x)) return(sprintf("%s, a logical rather than a number", format(x)))
  if (is.character(x)) return(sprintf("\"%s\", a character string rather than a number", x))
  if (!is.numeric(x)) return(sprintf("an object of class %s", paste(class(x), collapse = "/")))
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
  if (sum(x, 0) > .int_max) fail("`%s`: the counts add up to more than 2^31 - 1", name)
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
  # The mean relative asymmetry, measured in one scan without copying `pen` (the storage is
  # double for the scan; a check of an integer penalty converts it).
  a <- .Call(C_asymmetry, if (is.double(pen)) pen else { storage.mode(pen) <- "double"; pen })
  if (a[1] > 100 * .Machine$double.eps * a[2])
    fail("`pen` must be symmetric (the routine reads only its upper triangle)")
  ev <- eigen(pen, symmetric = TRUE, only.values = TRUE)$values
  if (min(ev) < -sqrt(.Machine$double.eps) * max(abs(ev)))
    fail("`pen` must be positive semidefinite; its smallest eigenvalue is %s (largest %s), so the penalized objective has no minimum along that eigenvector",
         format(min(ev), digits = 4), format(max(ev), digits = 4))
  invisible(ev)
}

# ---- the problem and the settings of copu2newton() ----------------------------------------------

# The problem as the routine takes it: sizes, records of each kind, regions, penalty, start.
# `grid` stands for check_grid()'s result where the grid's array is not an R array (a lambda
# search's, built by the package on the C heap; see cd_fit_model()). With `built`, the basis
# values of the records (phix, phia, phib) are the package's own, formed by cd_records() from
# checked pairs: their shapes are checked, their values not scanned (finite by construction;
# the scan read 15 MB, 2 ms, for a censored sample of 2000 pairs).
check_problem <- function(phig, wreg, phix = NULL, phia = NULL, wa = NULL, phib = NULL,
                          wb = NULL, wr = NULL, cntx = NULL, cnta = NULL, cntb = NULL,
                          cntr = NULL, share = NULL, regof = NULL, pen = NULL, coef = NULL,
                          grid = check_grid(phig, wreg), built = FALSE) {
  p <- grid
  p$kinds <- check_records(p, phix, phia, wa, phib, wb, wr, cntx, cnta, cntb, cntr, !built)
  p <- count_records(p, regof)
  p <- check_model(p, share, pen, coef)
  check_workspace(p)
  p
}

# The grid and the regions fix ngrid and nreg (from `wreg`) and ncoef (from `phig`).
check_grid <- function(phig, wreg) {
  if (is.null(wreg))
    fail("`wreg` (ngrid x 2 x nreg region weights) is required: at least one normalizing region")
  if (is.null(phig))
    fail("`phig` (ncoef x ngrid^2 basis values at the grid nodes) is required")
  g <- check_regions(wreg)
  ngrid <- g$ngrid
  square <- extent(ngrid$n^2, "ngrid^2", sprintf("the square of ngrid = %.0f, the number of rows of `wreg`", ngrid$n))
  if (length(dim(phig)) == 3L)
    need_array(phig, "phig", "ncoef x ngrid x ngrid", list(NULL, ngrid, ngrid))
  else
    need_array(phig, "phig", "ncoef x ngrid^2", list(NULL, square))
  if (nrow(phig) < 1L) fail("`phig` must have at least one row (ncoef >= 1); given %s", dims_of(phig))
  c(list(phig = phig), g, list(ncoef = extent(nrow(phig), "ncoef", "the number of rows of `phig`")))
}

# The regions' weights `wreg` (present), which fix ngrid and nreg.
check_regions <- function(wreg) {
  need_numeric(wreg, "wreg")
  d <- dim(wreg)
  if (length(d) < 2L || length(d) > 3L || d[2] != 2L)
    fail("`wreg` must be an array of dims ngrid x 2 x nreg (or an ngrid x 2 matrix for one region); given %s",
         dims_of(wreg))
  if (d[1] < 1L) fail("`wreg` must have at least one grid node per axis (ngrid >= 1); given %s", dims_of(wreg))
  if (length(d) == 3L && d[3] == 0L)
    fail("`wreg` has no region (nreg = 0): at least one normalizing region is needed")
  ngrid <- extent(d[1], "ngrid", "the number of rows of `wreg`")
  nreg <- extent(need_axis_weights(wreg, "wreg", ngrid, "nreg"), "nreg",
                 if (length(d) == 3L) "the third extent of `wreg`" else "one region, `wreg` being a matrix")
  list(wreg = wreg, ngrid = ngrid, nreg = nreg)
}

# The four record kinds, each a list of its arrays, its number of records n and its counts
# (NULL: every record once). A segment kind or rectangles may be given for one record as a
# matrix, the slice phia[, , k] or wr[, , k].
check_records <- function(p, phix, phia, wa, phib, wb, wr, cntx, cnta, cntb, cntr,
                          scan = TRUE) {
  ngrid <- p$ngrid; ncoef <- p$ncoef
  x <- list(phi = NULL, n = 0)
  if (!is.null(phix)) {
    need_array(phix, "phix", "ncoef x nx", list(ncoef, NULL), scan)
    x <- list(phi = phix, n = ncol(phix))
  }
  x$cnt <- need_counts(cntx, "cntx", extent(x$n, "nx", "the number of columns of `phix`"))

  segment <- function(phi, w, pname, wname, nlabel, cnt, cname) {
    if (is.null(phi) != is.null(w))
      fail("`%s` and `%s` go together: give both or neither", pname, wname)
    if (is.null(phi)) {
      none <- extent(0, nlabel, sprintf("the number of records of `%s` = NULL", pname))
      return(list(phi = NULL, w = NULL, n = 0, cnt = need_counts(cnt, cname, none)))
    }
    one <- length(dim(phi)) == 2L
    if (one) need_array(phi, pname, "ngrid x ncoef (one record)", list(ngrid, ncoef), scan)
    else need_array(phi, pname, sprintf("ngrid x ncoef x %s", nlabel), list(ngrid, ncoef, NULL),
                    scan)
    n <- extent(if (one) 1 else dim(phi)[3], nlabel,
                if (one) sprintf("one record, `%s` being a matrix", pname)
                else sprintf("the third extent of `%s`", pname))
    if (is.null(dim(w)) && n$n == 1) w <- matrix(w, ncol = 1L)
    r <- need_array(w, wname, sprintf("ngrid x %s", nlabel), list(ngrid, n))
    if (r[1] < 0) fail("`%s` has negative weights: every node weight must be nonnegative", wname)
    # With nonnegative weights, a record's weight sum is positive exactly when one weight is.
    sums <- colSums(w)
    if (length(sums) && !(min(sums) > 0))
      fail("`%s`: segment record %d has no positive node weight, so its integral is zero", wname,
           which(!(sums > 0))[1])
    list(phi = phi, w = w, n = n$n, cnt = need_counts(cnt, cname, n))
  }
  a <- segment(phia, wa, "phia", "wa", "na", cnta, "cnta")
  b <- segment(phib, wb, "phib", "wb", "nb", cntb, "cntb")

  r <- list(w = NULL, n = 0)
  if (!is.null(wr)) r <- list(w = wr, n = need_axis_weights(wr, "wr", ngrid, "nr"))
  r$cnt <- need_counts(cntr, "cntr", extent(r$n, "nr", if (length(dim(wr)) == 2L)
    "one record, `wr` being a matrix" else "the third extent of `wr`"))
  list(x = x, a = a, b = b, r = r)
}

# ---- regions, penalty, start, settings ----------------------------------------------------------

check_model <- function(p, share, pen, coef) {
  nreg <- p$nreg; ncoef <- p$ncoef
  if (is.null(share)) {
    # Each record is normalized over its own region, so region r weighs with its records' share
    # of the total weight.
    if (nreg$n == 1) share <- 1 else {
      m <- unlist(lapply(p$kinds, function(kind) if (kind$tot) kind$cnt else rep(1, kind$n)))
      share <- vapply(seq_len(nreg$n), function(r) sum(m[p$regof == r]) / p$W, 0)
    }
  }
  r <- need_numeric(share, "share")
  if (length(share) != nreg$n)
    fail("`share` must have one weight per region, length nreg = %.0f; given length %d (%s)",
         nreg$n, length(share), extent_note(nreg))
  if (r[1] < 0) fail("`share` must be nonnegative")

  p$penalized <- !is.null(pen)
  # No penalty: an order-1 zero matrix keeps the routine's penalty products well formed.
  if (is.null(pen)) pen <- matrix(0, 1L, 1L) else p$pen_values <- need_penalty(pen, ncoef)

  if (is.null(coef)) coef <- rep(0, ncoef$n)
  need_numeric(coef, "coef")
  if (length(coef) != ncoef$n)
    fail("`coef` must have length ncoef = %.0f; given length %d (%s)", ncoef$n, length(coef),
         extent_note(ncoef))
  p$share <- share; p$pen <- pen; p$coef <- coef
  p
}

check_settings <- function(tol, maxit, eps, blas_threads) {
  need_scalar(tol, "tol", "one finite number >= 0 (0 never converges)", lower = 0)
  need_scalar(maxit, "maxit", "one whole number of iterations in [1, 2147483647]",
              integer = TRUE, lower = 1, upper = .int_max)
  need_scalar(eps, "eps", "one number in (0, 1), the machine precision",
              lower = 0, upper = 1, lower_open = TRUE, upper_open = TRUE)
  if ((is.logical(blas_threads) || is.numeric(blas_threads)) && length(blas_threads) == 1L &&
      is.na(blas_threads))
    blas_threads <- NA_integer_
  else
    need_scalar(blas_threads, "blas_threads",
                "one whole number >= 0, or NA (0 and NA leave the BLAS's thread count alone)",
                integer = TRUE, lower = 0, upper = .int_max)
  list(tol = as.double(tol), maxit = as.integer(maxit), eps = as.double(eps),
       blas_threads = as.integer(blas_threads))
}

# Workspace length of the routine, from the C entry that allocates it (the layout is written
# there and in include/copu2newton.h only).
workspace_length <- function(p)
  .Call(C_workspace_length, p$ncoef$n, p$ngrid$n, p$kinds$a$n, p$kinds$b$n, p$nreg$n)

check_workspace <- function(p) {
  lwork <- workspace_length(p)
  if (lwork > .int_max)
    fail("the workspace would need %.0f elements (2*ncoef^2 + 5*ncoef + 2*ngrid^2 + ngrid*(na + nb) + ncoef*nreg with ncoef = %.0f, ngrid = %.0f, na = %.0f, nb = %.0f, nreg = %.0f), more than 2^31 - 1, the most the routine can index",
         lwork, p$ncoef$n, p$ngrid$n, p$kinds$a$n, p$kinds$b$n, p$nreg$n)
  invisible(lwork)
}
