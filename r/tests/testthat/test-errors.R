# Malformed input never reaches the compiled routine: each case is an R error that names the
# argument (and, for shapes, the expected and the given dims).

small_problem <- function() {
  set.seed(7)
  problem_all_kinds(ngrid = 4)
}

bad_input <- list(
  # shapes: ncoef = 5, ngrid = 4, nx = 55, na = 16, nb = 10, nr = 6, nreg = 2
  list("phig columns", function(p) { p$phig <- p$phig[, -1]; p }, "`phig` must be an array of dims ncoef x ngrid^2 = * x 16; given 5 x 15"),
  list("phig as a vector", function(p) { p$phig <- as.vector(p$phig); p }, "`phig` must be an array of dims ncoef x ngrid^2 = * x 16; given a vector of length 80"),
  list("phig 3-d of the wrong grid", function(p) { p$phig <- array(0, c(5, 4, 3)); p }, "`phig` must be an array of dims ncoef x ngrid x ngrid = * x 4 x 4; given 5 x 4 x 3"),
  list("phig not numeric", function(p) { p$phig[] <- "a"; p }, "`phig` must be numeric"),
  list("phix rows", function(p) { p$phix <- p$phix[-1, ]; p }, "`phix` must be an array of dims ncoef x nx = 5 x *; given 4 x 55 (ncoef = 5 is the number of rows of `phig`)"),
  list("phix as a vector", function(p) { p$phix <- p$phix[, 1]; p }, "`phix` must be an array of dims ncoef x nx = 5 x *; given a vector of length 5"),
  list("phia grid extent", function(p) { p$phia <- p$phia[-1, , ]; p }, "`phia` must be an array of dims ngrid x ncoef x na = 4 x 5 x *; given 3 x 5 x 16"),
  list("phib coefficient extent", function(p) { p$phib <- p$phib[, -1, ]; p }, "`phib` must be an array of dims ngrid x ncoef x nb = 4 x 5 x *; given 4 x 4 x 10"),
  list("wa records", function(p) { p$wa <- p$wa[, -1]; p }, "`wa` must be an array of dims ngrid x na = 4 x 16; given 4 x 15 (na = 16 is the third extent of `phia`)"),
  list("wreg rows, blamed on phig", function(p) { p$wreg <- array(1, c(5, 2, 2)); p }, "`phig` must be an array of dims ncoef x ngrid^2 = * x 25; given 5 x 16 (ngrid^2 = 25 is the square of ngrid = 5, the number of rows of `wreg`)"),
  list("wr rows against wreg", function(p) { p$wr <- p$wr[-1, , ]; p }, "`wr` must be an array of dims ngrid x 2 x nr = 4 x 2 x *; given 3 x 2 x 6 (ngrid = 4 is the number of rows of `wreg`)"),
  list("phia as a matrix of the wrong grid", function(p) { p$phia <- p$phia[-1, , 1]; p$wa <- p$wa[, 1]; p$cnta <- 1L; p$regof <- p$regof[-(57:71)]; p }, "`phia` must be an array of dims ngrid x ncoef (one record) = 4 x 5; given 3 x 5 (ngrid = 4 is the number of rows of `wreg`)"),
  list("wb grid extent", function(p) { p$wb <- rbind(p$wb, 1); p }, "`wb` must be an array of dims ngrid x nb = 4 x 10; given 5 x 10"),
  list("phia without wa", function(p) { p$wa <- NULL; p }, "`phia` and `wa` go together"),
  list("wr axes", function(p) { p$wr <- p$wr[, c(1, 2, 2), ]; p }, "`wr` must be an array of dims ngrid x 2 x nr = 4 x 2 x *; given 4 x 3 x 6"),
  list("wreg axes", function(p) { p$wreg <- array(1, c(4, 3, 2)); p }, "`wreg` must be an array of dims ngrid x 2 x nreg (or an ngrid x 2 matrix for one region); given 4 x 3 x 2"),
  list("no region", function(p) { p$wreg <- array(1, c(4, 2, 0)); p }, "`wreg` has no region (nreg = 0)"),
  list("pen not square", function(p) { p$pen <- p$pen[, -1]; p }, "`pen` must be a square npen x npen matrix with 1 <= npen <= ncoef = 5; given 5 x 4"),
  list("pen larger than ncoef", function(p) { p$pen <- diag(6); p }, "`pen` must be a square npen x npen matrix with 1 <= npen <= ncoef = 5; given 6 x 6"),
  list("pen not symmetric", function(p) { p$pen[1, 2] <- 1; p }, "`pen` must be symmetric"),
  list("pen with a negative eigenvalue", function(p) { p$pen[1, 1] <- -0.5; p }, "`pen` must be positive semidefinite; its smallest eigenvalue is -0.5"),
  list("coef length", function(p) { p$coef <- numeric(4); p }, "`coef` must have length ncoef = 5; given length 4 (ncoef = 5 is the number of rows of `phig`)"),
  list("share length", function(p) { p$share <- 1; p }, "`share` must have one weight per region, length nreg = 2; given length 1 (nreg = 2 is the third extent of `wreg`)"),
  # non-finite values
  list("NaN in phix", function(p) { p$phix[2, 3] <- NaN; p }, "`phix` has 1 non-finite value(s) (NA, NaN or Inf), the first at [2, 3]"),
  list("Inf in phig", function(p) { p$phig[1] <- Inf; p }, "`phig` has 1 non-finite value(s)"),
  list("NA in wa", function(p) { p$wa[1, 1] <- NA; p }, "`wa` has 1 non-finite value(s)"),
  list("NA in phib", function(p) { p$phib[1, 1, 1] <- NA; p }, "`phib` has 1 non-finite value(s)"),
  list("Inf in wr", function(p) { p$wr[1, 1, 1] <- Inf; p }, "`wr` has 1 non-finite value(s)"),
  list("NaN in wreg", function(p) { p$wreg[1, 1, 1] <- NaN; p }, "`wreg` has 1 non-finite value(s)"),
  list("NaN in pen", function(p) { p$pen[1, 1] <- NaN; p }, "`pen` has 1 non-finite value(s)"),
  list("Inf in coef", function(p) { p$coef <- c(0, Inf, 0, 0, 0); p }, "`coef` has 1 non-finite value(s) (NA, NaN or Inf), the first at position 2"),
  list("NA in share", function(p) { p$share <- c(0.5, NA); p }, "`share` has 1 non-finite value(s)"),
  # weights
  list("negative segment weight", function(p) { p$wa[2, 3] <- -1; p }, "`wa` has negative weights"),
  list("segment without weight", function(p) { p$wb[, 4] <- 0; p }, "`wb`: segment record 4 has no positive node weight"),
  list("rectangle without weight", function(p) { p$wr[, 2, 5] <- 0; p }, "`wr`: rectangle record 5 has no positive weight on axis 2"),
  list("region without weight", function(p) { p$wreg[, 1, 2] <- 0; p }, "`wreg`: region 2 has no positive weight on axis 1"),
  list("negative share", function(p) { p$share <- c(1, -0.5); p }, "`share` must be nonnegative"),
  # counts
  list("negative count", function(p) { p$cntx[3] <- -1L; p }, "`cntx` has negative counts (first at position 3)"),
  list("non-integer count", function(p) { p$cnta[2] <- 1.5; p }, "`cnta` has non-integer counts (first at position 2)"),
  list("count of NA", function(p) { p$cntb[1] <- NA; p }, "`cntb` has 1 non-finite value(s)"),
  list("counts length", function(p) { p$cntr <- p$cntr[-1]; p }, "`cntr` must have one count per record, length nr = 6; given length 5 (nr = 6 is the third extent of `wr`)"),
  list("counts too large", function(p) { p$cntx[1:2] <- 2^30; p }, "`cntx`: the counts add up to more than 2^31 - 1"),
  # regions of the records
  list("regof above nreg", function(p) { p$regof[60] <- 3L; p }, "`regof` must hold region numbers 1..nreg = 1..2; given 3 at position 60"),
  list("regof of zero", function(p) { p$regof[1] <- 0L; p }, "`regof` must hold region numbers 1..nreg = 1..2; given 0 at position 1"),
  list("regof non-integer", function(p) { p$regof[2] <- 1.5; p }, "given 1.5 at position 2"),
  list("regof length", function(p) { p$regof <- p$regof[-1]; p }, "`regof` must have one region per record, length nx + na + nb + nr = 87; given length 86 (55, 16, 10, 6 records in `phix`, `phia`, `phib` and `wr`)"),
  list("regof missing with two regions", function(p) { p$regof <- NULL; p }, "`regof` is required with 2 regions"),
  # no records
  list("every count zero", function(p) { p$cntx[] <- 0L; p$cnta[] <- 0L; p$cntb[] <- 0L; p$cntr[] <- 0L; p }, "no records: the total weight W"),
  list("no records at all", function(p) { list(phig = p$phig, wreg = p$wreg[, , 1]) }, "no records: the total weight W"),
  list("no records, two regions", function(p) { list(phig = p$phig, wreg = p$wreg) }, "no records: the total weight W"),
  # settings
  list("negative tol", function(p) { p$tol <- -1; p }, "`tol` must be one finite number >= 0 (0 never converges); given -1"),
  list("tol of NA", function(p) { p$tol <- NA_real_; p }, "`tol` must be one finite number >= 0 (0 never converges); given NA"),
  list("tol infinite", function(p) { p$tol <- Inf; p }, "`tol` must be one finite number >= 0 (0 never converges); given Inf, which is not finite"),
  list("maxit zero", function(p) { p$maxit <- 0L; p }, "`maxit` must be one whole number of iterations in [1, 2147483647]; given 0"),
  list("maxit fractional", function(p) { p$maxit <- 2.5; p }, "`maxit` must be one whole number of iterations in [1, 2147483647]; given 2.5"),
  list("maxit logical", function(p) { p$maxit <- TRUE; p }, "`maxit` must be one whole number of iterations in [1, 2147483647]; given TRUE, a logical rather than a number"),
  list("eps zero", function(p) { p$eps <- 0; p }, "`eps` must be one number in (0, 1), the machine precision; given 0"),
  list("eps of two values", function(p) { p$eps <- c(1e-16, 1e-16); p }, "`eps` must be one number in (0, 1), the machine precision; given a vector of length 2"),
  list("blas_threads negative", function(p) { p$blas_threads <- -1L; p }, "`blas_threads` must be one whole number >= 0, or NA (0 and NA leave the BLAS's thread count alone); given -1"),
  list("blas_threads as text", function(p) { p$blas_threads <- "4"; p }, "`blas_threads` must be one whole number >= 0, or NA (0 and NA leave the BLAS's thread count alone); given \"4\", a character string rather than a number"),
  # a workspace of more than 2^31 - 1 elements (40000 coefficients on a one-node grid)
  list("workspace too large", function(p) {
    list(phig = matrix(1, 40000, 1), wreg = matrix(1, 1, 2), phix = matrix(0, 40000, 1))
  }, "the workspace would need 3200240002 elements")
)

test_that("every malformed input is an R error naming the argument", {
  base <- small_problem()
  expect_identical(fit_problem(base)$status, 0L)  # the unmodified problem is fine
  for (case in bad_input) {
    expect_error(fit_problem(case[[2]](base)), case[[3]], fixed = TRUE, info = case[[1]])
  }
})

# copdens() and the queries: the whole message, naming the argument at fault.
test_that("copdens() and its queries blame the argument at fault, in words", {
  set.seed(3)
  x <- matrix(runif(120), 60)
  fit <- copdens(x, nbasis = 4L, ngrid = 10L, lambda = 0.1)
  cases <- list(
    list("lambda_range below the search's limits", function() copdens(x, lambda_range = c(1e-16, 1e-15)),
         "`lambda_range` must lie within [1e-14, 10000], the limits of the lambda search; given [1e-16, 1e-15]"),
    list("lambda_range at the extremes of doubles", function() copdens(x, lambda_range = c(1e-300, 1e300)),
         "`lambda_range` must lie within [1e-14, 10000], the limits of the lambda search; given [1e-300, 1e+300]"),
    list("lambda_range above them", function() copdens(x, lambda_range = c(1e-5, 1e10)),
         "`lambda_range` must lie within [1e-14, 10000]"),
    list("constant NA", function() copdens(x, constant = NA), "`constant` must be \"drop\" or \"rank\"; given NA"),
    list("constant unknown", function() copdens(x, constant = "keep"), "`constant` must be \"drop\" or \"rank\"; given \"keep\", a character string rather than a number"),
    list("v missing in dcopdens", function() dcopdens(0.5, fit, v = NA), "`v` has missing or non-finite values (NA, NaN or Inf)"),
    list("v outside in pcopdens", function() pcopdens(0.5, fit, v = 2), "`v` must lie in [0, 1]"),
    list("v not numeric in hcopdens", function() hcopdens(0.5, fit, v = "a"), "`v` must be numeric"),
    list("u missing beside a good v", function() hinvcopdens(NA_real_, fit, v = 0.5), "`u` has missing or non-finite values"),
    list("u matrix with a bad second column", function() dcopdens(cbind(0.5, NA), fit), "`u` has missing or non-finite values"),
    list("u and v of different lengths", function() dcopdens(c(0.1, 0.2), fit, v = 0.5), "`u` and `v` must have the same length; given 2 and 1"),
    list("too many draws", function() rcopdens(2^31, fit), "`n` must be one whole number in [0, 1e+08]; given 2147483648"),
    list("log not a flag", function() dcopdens(cbind(0.5, 0.5), fit, log = "yes"), "`log` must be TRUE or FALSE"))
  for (case in cases)
    expect_error(case[[2]](), case[[3]], fixed = TRUE, info = case[[1]])
  # Ranges at the limits themselves are searched.
  expect_no_error(suppressWarnings(copdens(x, nbasis = 4L, ngrid = 10L, lambda_range = c(1e-14, 1e4))))
})
