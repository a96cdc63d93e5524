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

# The R-level algebra of every exported function (products, solves, eigen decompositions) runs
# under the same count as the fits, and the session gets its own count back on return and on
# error. The count is read inside each call, from a function every one of them reaches.
test_that("every exported function does its R-level work on the package's thread count", {
  blas <- copu2newton:::blas_threads()
  skip_if(blas$blas == "none", "the loaded BLAS has no thread control the package knows")
  old <- blas$threads
  on.exit(copu2newton:::blas_threads(old), add = TRUE)
  ns <- asNamespace("copu2newton")
  box <- new.env()
  seen <- function() box$seen
  reset <- function() box$seen <- integer(0)
  traced <- c("cd_bs", "check_grid", "cd_need_fit", "cd_dependence")
  for (f in traced)
    suppressMessages(trace(f, bquote(assign("seen", c(.(box)$seen,
                                                      copu2newton:::blas_threads()$threads),
                                            envir = .(box))), print = FALSE, where = ns))
  on.exit(for (f in traced) suppressMessages(untrace(f, where = ns)), add = TRUE)
  set.seed(7)
  x <- matrix(runif(160), 80)
  fit <- copdens(x, nbasis = 5L, lambda = 0.1)
  pb <- problem_all_kinds(ngrid = 5)
  pts <- matrix(c(0.2, 0.7, 0.4, 0.5), 2)
  calls <- list(
    copdens = function() copdens(x, nbasis = 5L, lambda = 0.1),
    dcopdens = function() dcopdens(pts, fit),
    pcopdens = function() pcopdens(pts, fit),
    hcopdens = function() hcopdens(pts, fit, cond = 2),
    hinvcopdens = function() hinvcopdens(pts, fit),
    rcopdens = function() rcopdens(3, fit),
    spearman_rho = function() spearman_rho(fit),
    kendall_tau = function() kendall_tau(fit),
    copu2newton = function() fit_problem(pb),
    copdens_pairs = function() copdens_pairs(x, nbasis = 4L, lambda = 0.1),
    copdens_boot = function() suppressWarnings(copdens_boot(fit, B = 2L)))
  for (name in names(calls)) {
    copu2newton:::blas_threads(3L)
    reset()
    calls[[name]]()
    expect_true(length(seen()) > 0 && all(seen() == 1L), label = paste(name, "ran on one thread"))
    expect_identical(copu2newton:::blas_threads()$threads, 3L,
                     label = paste(name, "gave the count back"))
  }
  # Nested: an inner call that finds the count set leaves it for the outer call to restore.
  copu2newton:::blas_threads(3L)
  outer <- function() {
    copu2newton:::cd_local_threads()
    dcopdens(pts, fit)
    copu2newton:::blas_threads()$threads
  }
  expect_identical(outer(), 1L)
  expect_identical(copu2newton:::blas_threads()$threads, 3L)
  # An error on the way out restores it too.
  expect_error(dcopdens(0.5, fit, v = NA))
  expect_identical(copu2newton:::blas_threads()$threads, 3L)
  # The option's count is the one used; NA leaves the session's alone.
  opt <- options(copu2newton.blas_threads = 2L)
  reset(); calls$pcopdens()
  expect_true(length(seen()) > 0 && all(seen() == 2L))
  options(copu2newton.blas_threads = NA)
  reset(); calls$pcopdens()
  expect_true(length(seen()) > 0 && all(seen() == 3L))
  options(opt)
})
