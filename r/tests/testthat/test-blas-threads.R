# A fit runs with the BLAS thread count asked for (one by default) and gives the session its own
# count back afterwards, whatever the fit's outcome.

test_that("a fit sets the BLAS thread count for its call and restores the session's", {
  blas <- copu2newton:::blas_threads()
  skip_if(blas$blas == "none", "the loaded BLAS has no thread control the package knows")
  old <- blas$threads
  on.exit(copu2newton:::blas_threads(old), add = TRUE)
  set.seed(61)
  pb <- problem_all_kinds(ngrid = 5)
  expect_identical(copu2newton:::blas_threads(3L)$threads, 3L)

  one <- fit_problem(pb)
  expect_identical(one$blas_threads, 1L)
  expect_identical(copu2newton:::blas_threads()$threads, 3L)

  two <- fit_problem(pb, blas_threads = 2L)
  expect_identical(two$blas_threads, 2L)
  expect_identical(copu2newton:::blas_threads()$threads, 3L)

  opt <- options(copu2newton.blas_threads = NA)
  on.exit(options(opt), add = TRUE)
  left <- fit_problem(pb)
  expect_identical(left$blas_threads, 3L)
  expect_identical(fit_problem(pb, blas_threads = 0L)$blas_threads, 3L)
  expect_identical(fit_problem(pb, blas_threads = NA_real_)$blas_threads, 3L)
  options(opt)

  # A failed fit and a malformed call leave the count as they found it.
  expect_warning(fit_problem(pb, maxit = 1L, tol = 0), "status 2")
  expect_error(fit_problem(pb, tol = -1), "`tol`")
  expect_identical(copu2newton:::blas_threads()$threads, 3L)
  expect_equal(two$coef, one$coef, tolerance = 1e-12)
})
