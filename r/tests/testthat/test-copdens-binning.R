# Binning: records of each kind at the same binned coordinates merge, and the binned fit
# agrees with the unbinned one. At the same lambda, on 2000 Gaussian-copula pairs with 30%
# censoring, the density differed on [0.05, 0.95]^2 by at most 0.5% at the default width
# 2^-6 and by 0.02% at 2^-10; the bounds are 1% and 0.1%.

test_that("binning merges identical records of each kind and keeps their total weight", {
  set.seed(8)
  n <- 3000
  rec <- data.frame(u = runif(n), v = runif(n), status_u = runif(n) < 0.7,
                    status_v = runif(n) < 0.7, weights = rpois(n, 2))
  h <- 1 / 16
  b <- copu2newton:::cd_bin(rec, h)
  cell <- function(x) pmin(floor(x / h), 15)
  key <- paste(rec$status_u, rec$status_v, cell(rec$u), cell(rec$v))
  oracle <- tapply(rec$weights, key, sum)
  bkey <- paste(b$status_u, b$status_v, cell(b$u), cell(b$v))
  expect_false(anyDuplicated(bkey) > 0)
  expect_equal(as.vector(oracle[bkey]), b$weights)
  expect_setequal(bkey, names(oracle))
  expect_true(all(abs(b$u / h - floor(b$u / h) - 0.5) < 1e-12))
  edge <- copu2newton:::cd_bin(data.frame(u = 1, v = 0, status_u = TRUE, status_v = FALSE,
                                          weights = 1), h)
  expect_equal(c(edge$u, edge$v), c(1 - h / 2, h / 2))
})

test_that("binned and unbinned fits of the same pairs agree", {
  s <- truth_sample("gauss", 2000, censor = TRUE, seed = 7)
  plain <- copdens(s[[1]], s[[2]], bin = FALSE, lambda = 0.008)
  m <- 60
  x <- 0.05 + (seq_len(m) - 0.5) * 0.9 / m
  g <- cbind(rep(x, m), rep(x, each = m))
  d0 <- dcopdens(g, plain)
  for (cs in list(list(width = 2^-6, bound = 1e-2), list(width = 2^-10, bound = 1e-3))) {
    binned <- copdens(s[[1]], s[[2]], bin = TRUE, bin_width = cs$width, lambda = 0.008)
    expect_true(binned$settings$bin)
    expect_lt(sum(binned$nrecords), sum(plain$nrecords))
    expect_equal(binned$total_weight, 2000)
    expect_lt(max(abs(dcopdens(g, binned) / d0 - 1)), cs$bound, label = format(cs$width))
  }
})
