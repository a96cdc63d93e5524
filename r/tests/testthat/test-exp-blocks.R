# The density state and the fine-grid check take their exponentials in blocks, four at a time
# through the C library's vector exp where the processor allows; the values must be exp()'s to
# rounding, the special values exp()'s exactly, and no value may depend on its place in a block.

exp_shifted <- function(x, shift) .Call(copu2newton:::C_exp_shifted, as.double(x), as.double(shift))

test_that("block exponentials are exp() to a few ulp at every block length and shift", {
  set.seed(11)
  for (n in 0:9) for (shift in c(0, 3.5, -20)) {
    x <- runif(n, -40, 5)
    got <- exp_shifted(x, shift)
    want <- exp(x - shift)
    expect_length(got, n)
    # glibc states 4 ulp for its vector exp; measured here within 2.
    expect_true(all(abs(got - want) <= 4 * .Machine$double.eps * want), info = sprintf("n = %d, shift = %g", n, shift))
  }
})

test_that("block exponentials keep exp()'s zeros, overflows, subnormals and NaN", {
  x <- c(-Inf, -800, -745.1, -708.5, NaN, 0, 709.7, 710, Inf)
  got <- exp_shifted(x, 0)
  expect_identical(got[c(1, 2, 5, 6, 8, 9)], exp(x[c(1, 2, 5, 6, 8, 9)]))
  expect_true(all(abs(got[c(3, 4, 7)] / exp(x[c(3, 4, 7)]) - 1) <= 1e-15))
})

test_that("a value does not depend on where it sits in a block", {
  set.seed(12)
  x <- runif(11, -30, 0)
  ref <- exp_shifted(x, 0)
  expect_identical(rev(exp_shifted(rev(x), 0)), ref)
  for (k in seq_along(x)) expect_identical(exp_shifted(x[k], 0), ref[k])
})
