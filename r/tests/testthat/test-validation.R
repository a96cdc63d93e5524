# The package's fit against R's own optimizer (nlminb with the analytic gradient) on the
# objective coded in plain R: both must reach the same minimum.

expect_same_minimum <- function(pb, fit) {
  ref <- ref_minimum(pb)
  expect_equal(ref$convergence, 0L, info = ref$message)
  expect_identical(fit$status, 0L)
  obj_fit <- ref_objective(fit$coef, pb)
  expect_equal(obj_fit, ref$objective, tolerance = 1e-9)
  expect_lte(obj_fit, ref$objective + 1e-12 * abs(ref$objective))
  expect_equal(unname(fit$coef), ref$coef, tolerance = 1e-6)
  expect_lt(max(abs(ref_gradient(fit$coef, pb))), 1e-8)
  # The routine's own report of the objective: its data term plus the penalty.
  expect_equal(fit$objective, obj_fit, tolerance = 1e-12)
  expect_equal(fit$data_term, obj_fit - 0.5 * sum(fit$coef * (ref_parts(pb)$pen %*% fit$coef)),
               tolerance = 1e-12)
  invisible(ref)
}

test_that("point records and one region: the fit is the minimum nlminb finds", {
  set.seed(101)
  pb <- problem_points()
  fit <- fit_problem(pb, tol = 1e-12)
  expect_same_minimum(pb, fit)
  expect_identical(fit$rank, 5L)
  expect_equal(fit$trace_term, ref_trace_term(fit$coef, pb), tolerance = 1e-6)
  # The factor is that of the Hessian one (tiny) step before the end, in pivoted order.
  H <- ref_hessian(fit$coef, pb)
  expect_equal(crossprod(fit$factor), H[fit$pivot, fit$pivot], tolerance = 1e-6)
})

test_that("all four record kinds, multiplicities and two regions: the same minimum as nlminb", {
  set.seed(202)
  pb <- problem_all_kinds()
  fit <- fit_problem(pb, tol = 1e-12)
  expect_identical(fit$nrecords, c(point = 54L, segment_a = 16L, segment_b = 10L, rectangle = 6L))
  expect_identical(fit$total_weight, sum(pb$cntx, pb$cnta, pb$cntb, pb$cntr))
  expect_same_minimum(pb, fit)
  expect_equal(fit$trace_term, ref_trace_term(fit$coef, pb), tolerance = 1e-6)
})

test_that("the fit starts anywhere and reaches the same minimum", {
  set.seed(303)
  pb <- problem_all_kinds()
  a <- fit_problem(pb, tol = 1e-12)
  b <- fit_problem(pb, tol = 1e-12, coef = rnorm(nrow(pb$phig), sd = 0.5))
  expect_identical(b$status, 0L)
  expect_equal(b$coef, a$coef, tolerance = 1e-8)
})
