# Input of copdens(): pairs on the copula scale (u and v, or a two-column u), with optional
# statuses and weights, or two right-censored Surv objects mapped by their Kaplan-Meier
# estimates. Every problem is an R error naming the argument.

cd_input <- function(u, v, status, weights) {
  margins <- "copula scale"
  if (inherits(u, "Surv") || inherits(v, "Surv")) {
    if (!inherits(u, "Surv") || !inherits(v, "Surv"))
      fail("`u` and `v` must both be Surv objects, or neither")
    if (!is.null(status))
      fail("`status` must be NULL with Surv input: the Surv objects carry the statuses")
    su <- cd_surv_parts(u, "u")
    sv <- cd_surv_parts(v, "v")
    if (length(su$time) != length(sv$time))
      fail("`u` and `v` must have the same length; given %d and %d", length(su$time),
           length(sv$time))
    w <- cd_weights(weights, length(su$time))
    data <- data.frame(u = cd_km_margin(su$time, su$status, w),
                       v = cd_km_margin(sv$time, sv$status, w),
                       status_u = su$status, status_v = sv$status, weights = w)
    margins <- "Kaplan-Meier"
  } else {
    if (is.null(v)) {
      if (is.null(dim(u)) || length(dim(u)) != 2L || ncol(u) != 2L)
        fail("`u` must be a two-column matrix or data frame when `v` is not given; given %s",
             if (is.null(dim(u))) sprintf("a vector of length %d", length(u)) else dims_of(u))
      x <- as.matrix(u)
      if (!is.numeric(x)) fail("`u` must be numeric")
      uu <- x[, 1L]; vv <- x[, 2L]
    } else {
      if (!is.null(dim(u)) && ncol(u) != 1L)
        fail("`u` must be a vector when `v` is given; given %s", dims_of(u))
      uu <- c(u); vv <- c(v)
    }
    cd_unit(uu, "u"); cd_unit(vv, "v")
    if (length(uu) != length(vv))
      fail("`u` and `v` must have the same length; given %d and %d", length(uu), length(vv))
    st <- cd_status(status, length(uu))
    w <- cd_weights(weights, length(uu))
    data <- data.frame(u = as.double(uu), v = as.double(vv), status_u = st[, 1L],
                       status_v = st[, 2L], weights = w)
  }
  list(data = data, margins = margins)
}

cd_unit <- function(x, name) {
  if (!is.numeric(x) || is.object(x))
    fail("`%s` must be numeric values in [0, 1]; given an object of class %s", name,
         paste(class(x), collapse = "/"))
  if (!length(x)) fail("`%s` is empty", name)
  bad <- which(!is.finite(x))
  if (length(bad))
    fail("`%s` has %d missing or non-finite value(s) (NA, NaN or Inf), the first at position %d",
         name, length(bad), bad[1])
  out <- which(x < 0 | x > 1)
  if (length(out))
    fail("`%s` must lie in [0, 1] (the copula scale); given %s at position %d", name,
         format(x[out[1]]), out[1])
  invisible(x)
}

# Two logical columns: observed (TRUE) or right-censored at the given value (FALSE).
cd_status <- function(status, n) {
  if (is.null(status)) return(matrix(TRUE, n, 2L))
  if (is.list(status) && !is.data.frame(status)) {
    if (length(status) != 2L)
      fail("`status` must be two vectors (a list of two) or a two-column matrix; given a list of %d",
           length(status))
    s <- cbind(status[[1]], status[[2]])
  } else {
    if (is.null(dim(status)) || length(dim(status)) != 2L || ncol(status) != 2L)
      fail("`status` must be a two-column matrix (or a list of two vectors); given %s",
           dims_of(status))
    s <- as.matrix(status)
  }
  if (nrow(s) != n || (is.list(status) && !is.data.frame(status) &&
                       any(lengths(status) != n)))
    fail("`status` must have one row per pair, %d; given %d", n, nrow(s))
  if (!(is.numeric(s) || is.logical(s)) || any(is.na(s)) || any(!(s %in% c(0, 1))))
    fail("`status` must hold 1/TRUE (observed) or 0/FALSE (right-censored) only")
  s <- s == 1
  dim(s) <- c(n, 2L)
  s
}

cd_weights <- function(weights, n) {
  if (is.null(weights)) return(rep(1, n))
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

cd_flag <- function(x, name, null_ok = FALSE) {
  if (null_ok && is.null(x)) return(invisible(x))
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    fail("`%s` must be TRUE or FALSE%s", name, if (null_ok) " (or NULL)" else "")
  invisible(x)
}

cd_check_settings <- function(nbasis, ngrid, lambda, gamma, normalize, bin, bin_width,
                              lambda_range, tol, maxit) {
  cd_scalar(nbasis, "nbasis", integer = TRUE, lower = 4, upper = 30)
  cd_scalar(ngrid, "ngrid", integer = TRUE, lower = 4, upper = 400)
  if (!is.null(lambda)) cd_scalar(lambda, "lambda", lower = 0, lower_open = TRUE)
  cd_scalar(gamma, "gamma", lower = 0)
  cd_flag(normalize, "normalize")
  cd_flag(bin, "bin", null_ok = TRUE)
  cd_scalar(bin_width, "bin_width", lower = 0, upper = 1 / ngrid, lower_open = TRUE)
  if (!is.numeric(lambda_range) || length(lambda_range) != 2L ||
      any(!is.finite(lambda_range)) || any(lambda_range <= 0) ||
      lambda_range[1] >= lambda_range[2])
    fail("`lambda_range` must be two increasing positive numbers")
  cd_scalar(tol, "tol", lower = 0)
  cd_scalar(maxit, "maxit", integer = TRUE, lower = 1, upper = 1000)
  invisible(TRUE)
}

# One finite number in a range; the message spells the range out.
cd_scalar <- function(x, name, integer = FALSE, lower = -Inf, upper = Inf,
                      lower_open = FALSE) {
  if (!is.numeric(x) || is.object(x) || length(x) != 1L || !is.finite(x))
    fail("`%s` must be one finite number; given %s", name,
            if (is.numeric(x) && length(x) == 1L) format(x)
            else if (is.atomic(x)) sprintf("a %s vector of length %d", typeof(x), length(x))
            else sprintf("an object of class %s", class(x)[1]))
  if (integer && x != round(x)) fail("`%s` must be a whole number; given %s", name, format(x))
  if ((if (lower_open) x <= lower else x < lower) || x > upper)
    fail("`%s` must lie in %s%s, %s%s; given %s", name, if (lower_open) "(" else "[",
            format(lower), format(upper), if (is.finite(upper)) "]" else ")", format(x))
  x
}

cd_coef <- function(coef, ncoef) {
  if (!is.numeric(coef) || is.object(coef) || length(coef) != ncoef || any(!is.finite(coef)))
    fail("`coef` must be %d finite numbers (nbasis^2 - 1 with constant = \"drop\", nbasis^2 with \"rank\"); given %s",
            ncoef, if (is.numeric(coef)) sprintf("length %d%s", length(coef),
                                                 if (any(!is.finite(coef))) " with non-finite values" else "")
                   else class(coef)[1])
  as.double(coef)
}
