# Binning: records of each kind and region with the same binned ends merge, and the binned fit
# agrees with the unbinned one. At the same lambda, on 2000 Gaussian-copula pairs with 30%
# censoring (seeds 7-10, lambda 0.008 and 1), the density on [0.05, 0.95]^2 differed by at most
# 2.2-3.6% at the default width 2^-6 and by 0.05-0.18% at 2^-10, the largest always in the
# sparse corners (0.94, 0.06) and (0.06, 0.94), where a few pairs moved by up to half a bin steer
# a fit whose main effects are nearly free. The squared difference there is small against the
# fit's own error: the integrated squared difference of the binned and unbinned densities was
# 0.18-0.87% of the unbinned fit's ISE against the truth. Where binning is on by default, above
# 50000 pairs, the largest relative difference at 2^-6 fell to 0.42-0.85% (100000 pairs, seed
# 7). Bounds on seed 7, lambda 0.008 (measured 2.3% and 0.05%, ISE share 0.19%): 5%, 0.3%, 2%.

test_that("binning merges records of the same kind, region and binned ends, keeping their total weight", {
  set.seed(8)
  n <- 3000
  u <- runif(n); v <- runif(n)
  cu <- runif(n) < 0.3; lu <- !cu & runif(n) < 0.2      # right- and left-censored u
  cv <- runif(n) < 0.3                                  # intervals on v at least a bin wide
  rec <- copu2newton:::cd_record_table(
    u_lo = ifelse(lu, 0, u), u_hi = ifelse(cu, 1, u), v_lo = v,
    v_hi = ifelse(cv, pmin(v + 1 / 16 + runif(n) / 4, 1), v), weights = rpois(n, 2),
    region = sample(1:2, n, TRUE))
  h <- 1 / 16
  b <- copu2newton:::cd_bin(rec, h)
  cell <- function(x) pmin(floor(x / h), 15)
  # The bin of each end (an interval's merged ends sit on its bin's edges, so look inside), -1
  # for an end at 0 or 1.
  lo_end <- function(x) ifelse(x == 0, -1, cell(x + 1e-9))
  hi_end <- function(x) ifelse(x == 1, -1, cell(x - 1e-9))
  key <- function(d) paste(d$kind, d$region, lo_end(d$u_lo), hi_end(d$u_hi), lo_end(d$v_lo),
                           hi_end(d$v_hi))
  oracle <- tapply(rec$weights, key(rec), sum)
  expect_false(anyDuplicated(key(b)) > 0)
  expect_equal(as.vector(oracle[key(b)]), b$weights)
  expect_setequal(key(b), names(oracle))
  expect_identical(table(b$kind) > 0, table(rec$kind) > 0)
  # Exact values at bin centres; ends at 0 and 1 stay.
  ex <- b$kind == "point"
  expect_true(all(abs(b$u_lo[ex] / h - floor(b$u_lo[ex] / h) - 0.5) < 1e-12))
  expect_true(all(b$u_hi[b$kind == "segment_a" & b$u_lo > 0] %in% c(1, (0:15 + 0.5) * h)))
  expect_true(all(b$u_lo[b$kind == "segment_a" & b$u_hi < 1] == 0))
  edge <- copu2newton:::cd_bin(copu2newton:::cd_record_table(1, 1, 0, 1), h)
  expect_equal(c(edge$u_lo, edge$u_hi, edge$v_lo, edge$v_hi), c(1 - h / 2, 1 - h / 2, 0, 1))
  # An interval inside one bin covers that bin, and stays an interval.
  narrow <- copu2newton:::cd_bin(copu2newton:::cd_record_table(0.5, 0.51, 0.3, 0.3), h)
  expect_equal(c(narrow$u_lo, narrow$u_hi), c(0.5, 0.5625))
  expect_identical(as.character(narrow$kind), "segment_a")
})

test_that("merged records keep their regions' weighted mean truncation bounds", {
  set.seed(9)
  n <- 2000
  x <- r_gauss(n, 0.5)
  a <- cbind(x[, 1] * runif(n) * 0.5, x[, 2] * runif(n) * 0.5)
  rec <- copu2newton:::cd_record_table(x[, 1], x[, 1], x[, 2], x[, 2], rpois(n, 1) + 1,
                                       a[, 1], a[, 2])
  rec <- copu2newton:::cd_assign_regions(rec, 20L)
  b <- copu2newton:::cd_bin(rec, 1 / 64)
  mean_by <- function(d, col) tapply(d$weights * d[[col]], d$region, sum) / tapply(d$weights, d$region, sum)
  # Merging lowers a bound only where it would pass a merged record's binned lower end, which
  # none does here: the means agree to rounding.
  expect_equal(mean_by(b, "trunc_u"), mean_by(rec, "trunc_u"), tolerance = 1e-12)
  expect_equal(mean_by(b, "trunc_v"), mean_by(rec, "trunc_v"), tolerance = 1e-12)
  expect_identical(sort(unique(b$region)), sort(unique(rec$region)))
  expect_true(all(b$trunc_u <= b$u_lo & b$trunc_v <= b$v_lo))
})

test_that("binned and unbinned fits of the same pairs agree", {
  s <- truth_sample("gauss", 2000, censor = TRUE, seed = 7)
  plain <- copdens(s[[1]], s[[2]], bin = FALSE, lambda = 0.008)
  m <- 60
  x <- 0.05 + (seq_len(m) - 0.5) * 0.9 / m
  g <- cbind(rep(x, m), rep(x, each = m))
  d0 <- dcopdens(g, plain)
  ise0 <- mean((d0 - truth_density("gauss")(g[, 1], g[, 2]))^2)
  for (cs in list(list(width = 2^-6, bound = 0.05), list(width = 2^-10, bound = 3e-3))) {
    binned <- copdens(s[[1]], s[[2]], bin = TRUE, bin_width = cs$width, lambda = 0.008)
    expect_true(binned$settings$bin)
    expect_lt(sum(binned$nrecords), sum(plain$nrecords))
    expect_equal(binned$total_weight, 2000)
    d1 <- dcopdens(g, binned)
    expect_lt(max(abs(d1 / d0 - 1)), cs$bound, label = format(cs$width))
    expect_lt(mean((d1 - d0)^2), 0.02 * ise0, label = format(cs$width))
  }
})

test_that("a binned fit keeps every pair, and its bootstrap resamples the pairs, not the bins", {
  s <- truth_sample("gauss", 400, censor = TRUE, seed = 12)
  fit <- copdens(s[[1]], s[[2]], bin = TRUE, lambda = 0.05)
  expect_identical(nrow(fit$data), 400L)
  expect_lt(sum(fit$nrecords), 400)
  set.seed(3)
  counts <- copu2newton:::cd_boot_counts(fit$source$weights)
  set.seed(3)
  args <- list(bin = TRUE, lambda = 0.05, coef = fit$coef)
  rep1 <- copu2newton:::cd_boot_replicate(1L, fit$source, args)
  keep <- counts > 0
  direct <- copdens(s[[1]][keep], s[[2]][keep], weights = counts[keep], bin = TRUE,
                    lambda = 0.05, coef = fit$coef)
  expect_identical(rep1$density, direct$grid$density)
})
