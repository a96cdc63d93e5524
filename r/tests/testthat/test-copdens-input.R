# The forms of input: margins against survival::survfit (Kaplan-Meier, product-limit with
# delayed entry, Turnbull's estimate), the data-scale forms against the copula-scale forms they
# map to, and the equivalent ways of giving pairs, statuses and intervals.

test_that("Kaplan-Meier margins: the middle of the jump at an observed time, F(t) at a censored one", {
  set.seed(12)
  n <- 400
  time <- round(rexp(n), 1)                     # heavy ties, censorings tied with deaths
  status <- rbinom(n, 1, 0.6)
  w <- rpois(n, 2)
  for (case in list(list(time, status, rep(1, n)), list(time, status, w),
                    list(c(time, 9), c(status, 0), c(rep(1, n), 1)),      # last time censored
                    list(c(time, 9, 9), c(status, 1, 0), c(rep(1, n), 1, 1)))) {  # tied with last death
    t <- case[[1]]; s <- case[[2]]; ww <- case[[3]]
    km <- survival::survfit(survival::Surv(t, s) ~ 1, weights = ww)
    F <- stepfun(km$time, c(0, 1 - km$surv))
    oracle <- ifelse(s == 1, (F(t - 1e-9) + F(t)) / 2, F(t))
    got <- copu2newton:::cd_km_margin(t, s, ww)
    expect_equal(got, oracle, tolerance = 1e-12)
    expect_true(all(got[s == 1 & ww > 0] > 0 & got[s == 1 & ww > 0] < 1))
    expect_true(all(got[s == 0 & ww > 0] < 1))
    # The margin a fit uses: the records' ends, F at new times (before the first death, at
    # times with censorings only, past the last time) and the support's end.
    m <- copu2newton:::cd_margin_map(list(lo = t, hi = ifelse(s == 1, t, Inf), entry = NULL), ww)
    expect_equal(m$lo, oracle, tolerance = 1e-12)
    expect_identical(m$hi, ifelse(s == 1, m$lo, 1))
    new <- c(-1, 0, sort(unique(t)), t + 0.05, 100)
    expect_equal(m$cdf(new, "right"), F(new), tolerance = 1e-12)
    expect_equal(m$cdf(new), (F(new - 1e-9) + F(new)) / 2, tolerance = 1e-12)
    expect_equal(m$support, F(max(t[s == 1 & ww > 0])), tolerance = 1e-12)
  }
  # A censoring tied with the last death is at risk there, so F stays below 1 at it.
  expect_lt(tail(got, 1), 1)
})

test_that("delayed entry: the product-limit estimate over the pairs at risk, entry < t <= exit", {
  set.seed(31)
  n <- 300
  entry <- round(runif(n, 0, 1), 2)
  exit <- round(entry + rexp(n) + 0.01, 2)      # rounded once: survfit merges near-equal times
  status <- rbinom(n, 1, 0.7)
  w <- rpois(n, 1) + 1
  pl <- survival::survfit(survival::Surv(entry, exit, status) ~ 1, weights = w)
  F <- stepfun(pl$time, c(0, 1 - pl$surv))
  m <- copu2newton:::cd_margin_map(list(lo = exit, hi = ifelse(status == 1, exit, Inf),
                                        entry = entry), w)
  expect_equal(m$lo, ifelse(status == 1, (F(exit - 1e-9) + F(exit)) / 2, F(exit)),
               tolerance = 1e-12)
  expect_equal(m$trunc, F(entry), tolerance = 1e-12)
  expect_identical(m$name, "product-limit with delayed entry")
  # Every pair is seen above its bound.
  expect_true(all(m$trunc <= m$lo))
})

test_that("Turnbull's estimate: exact on small cases, the NPMLE's conditions, survfit's values", {
  tb <- copu2newton:::cd_turnbull
  # (1, 2] and (2, 3] share nothing: half each. An exact 2 joins (1, 2], not (2, 3].
  expect_equal(tb(c(1, 2), c(2, 3), c(1, 1))$mass, c(0.5, 0.5), tolerance = 1e-8)
  e <- tb(c(1, 2, 2), c(2, 3, 2), c(1, 1, 1))
  expect_equal(e$mass, c(2, 1) / 3, tolerance = 1e-8)
  expect_equal(c(e$lower[1], e$upper[1]), c(2, 2))
  expect_equal(e$F_lo, c(0, 2 / 3, 0), tolerance = 1e-8)
  expect_equal(e$F_hi, c(2 / 3, 1, 2 / 3), tolerance = 1e-8)

  # Inspection data with exact times, left and right censoring, and weights.
  set.seed(1)
  n <- 300
  t <- rexp(n)
  g <- t(replicate(n, cumsum(runif(20, 0.1, 0.5))))
  k <- rowSums(g < t)
  lo <- ifelse(k == 0, -Inf, g[cbind(1:n, pmax(k, 1))])
  hi <- ifelse(k == 20, Inf, g[cbind(1:n, pmin(k + 1, 20))])
  ex <- runif(n) < 0.2
  lo[ex] <- hi[ex] <- round(t[ex], 2)
  w <- rpois(n, 2) + 1
  fit <- tb(lo, hi, w)
  expect_true(fit$converged)
  # Self-consistency: with d_j the sum over observations of w_i / P_i(interval i) for the
  # observations holding innermost interval j, the NPMLE has d_j <= W, with equality where its
  # mass is positive.
  # Observation i holds innermost interval j when j lies in (lo_i, hi_i]; an exact one only
  # its own time.
  holds <- outer(seq_along(lo), seq_along(fit$mass), function(i, j)
    fit$upper[j] <= hi[i] & (fit$lower[j] > lo[i] |
      (fit$lower[j] == lo[i] & (fit$lower[j] != fit$upper[j] | lo[i] == hi[i]))))
  P <- drop(holds %*% fit$mass)
  expect_equal(P, fit$F_hi - fit$F_lo, tolerance = 1e-9)
  d <- drop(crossprod(holds, w / P)) / sum(w)
  expect_lt(max(d), 1 + 1e-6)
  expect_equal(d[fit$mass > 1e-6], rep(1, sum(fit$mass > 1e-6)), tolerance = 1e-5)
  # survfit's EM stops earlier: its likelihood is lower and its F within 0.005 of ours
  # (measured 0.0019 on these data).
  L <- ifelse(is.finite(lo), lo, NA); R <- ifelse(is.finite(hi), hi, NA)
  sf <- survival::survfit(survival::Surv(L, R, type = "interval2") ~ 1, weights = w)
  Fsf <- stepfun(sf$time, c(0, 1 - sf$surv))
  Fme <- copu2newton:::cd_turnbull_cdf(fit)
  at <- fit$upper[is.finite(fit$upper)]
  expect_lt(max(abs(Fme(at, "right") - Fsf(at))), 0.005)
  ll <- function(Fun) {
    Fl <- ifelse(is.finite(lo), Fun(lo), 0); Fh <- ifelse(is.finite(hi), Fun(hi), 1)
    Fb <- ifelse(ex, Fun(lo - 1e-9), Fl)
    sum(w * log(Fh - Fb))
  }
  expect_gte(ll(function(x) Fme(x, "right")), ll(Fsf) - 1e-8)
})

test_that("each Surv type maps to the intervals its records cover", {
  skip_if_not_installed("survival")
  Surv <- survival::Surv
  t1 <- c(1, 2, 3, 4, 5, 6); t2 <- c(2, 3, 5, 6, 7, 8)
  cases <- list(
    right = list(Surv(t1, c(1, 0, 1, 1, 0, 1)), c(FALSE, TRUE, FALSE, FALSE, TRUE, FALSE), "hi1"),
    left = list(Surv(t1, c(1, 0, 1, 1, 0, 1), type = "left"),
                c(FALSE, TRUE, FALSE, FALSE, TRUE, FALSE), "lo0"),
    interval2 = list(Surv(c(1, 2, NA, 4, 5, 6), c(1, 4, 3, NA, 7, 6), type = "interval2"),
                     c(FALSE, TRUE, TRUE, TRUE, TRUE, FALSE), "mixed"),
    interval = list(Surv(t1, t2, c(1, 3, 2, 0, 3, 1), type = "interval"),
                    c(FALSE, TRUE, TRUE, TRUE, TRUE, FALSE), "mixed"))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    a <- copu2newton:::cd_margin_map(copu2newton:::cd_surv_axis(cs[[1]], "u"), rep(1, 6))
    expect_identical(a$lo != a$hi, cs[[2]], label = nm)
    expect_true(all(a$lo >= 0 & a$hi <= 1 & a$lo <= a$hi), label = nm)
    if (cs[[3]] == "hi1") expect_true(all(a$hi[cs[[2]]] == 1))
    if (cs[[3]] == "lo0") expect_true(all(a$lo[cs[[2]]] == 0))
  }
  # interval: status 2 is left censoring [0, F(3)], status 0 right censoring [F(4), 1], status 3
  # the intervals (2, 3] and (5, 7].
  a <- copu2newton:::cd_margin_map(copu2newton:::cd_surv_axis(cases$interval[[1]], "u"), rep(1, 6))
  expect_equal(a$lo[3], 0); expect_equal(a$hi[4], 1)
  expect_true(a$lo[2] < a$hi[2] && a$lo[5] < a$hi[5])
})

test_that("the Surv form is the copula-scale form of its mapped values", {
  s <- truth_sample("gauss", 300, censor = TRUE, seed = 21)
  a <- copdens(s[[1]], s[[2]], lambda = 0.02)
  expect_identical(a$margins, "Kaplan-Meier")
  d <- a$data
  expect_identical(d$u_lo == d$u_hi, s[[1]][, 2] == 1)
  expect_true(all(d$u_hi[d$u_lo != d$u_hi] == 1))
  b <- copdens(d$u_lo, d$v_lo, status = cbind(d$u_lo == d$u_hi, d$v_lo == d$v_hi), lambda = 0.02)
  expect_equal(b$coef, a$coef)
  # The same records as intervals [lo, hi], as the fit's own table, as a matrix, a data frame,
  # statuses as a list or as 0/1.
  iv <- copdens(cbind(d$u_lo, d$u_hi), cbind(d$v_lo, d$v_hi), lambda = 0.02)
  tb <- copdens(d, lambda = 0.02)
  m <- cbind(d$u_lo, d$v_lo)
  su <- d$u_lo == d$u_hi; sv <- d$v_lo == d$v_hi
  c1 <- copdens(m, status = list(as.numeric(su), sv), lambda = 0.02)
  c2 <- copdens(as.data.frame(m), status = data.frame(su, sv), lambda = 0.02)
  for (f in list(iv, tb, c1, c2)) expect_equal(f$coef, a$coef)
  # Weights are multiplicities: a pair given twice equals a pair of weight 2.
  w <- rep(1, nrow(d)); w[1:20] <- 2
  dw <- copdens(d$u_lo, d$v_lo, status = cbind(su, sv), weights = w, lambda = 0.02)
  k <- c(seq_len(nrow(d)), 1:20)
  dd <- copdens(d$u_lo[k], d$v_lo[k], status = cbind(su, sv)[k, ], lambda = 0.02)
  # The two sum the same terms in other orders. Under the penalty by band (weights up to 1e5)
  # the fits keep that rounding to 7.8e-6 (mean relative; 1e-8 under the plain penalty), at any
  # tolerance of the routine; a weight miscounted moves them by orders of magnitude more.
  expect_equal(dw$coef, dd$coef, tolerance = 2e-5)
  expect_equal(dw$total_weight, nrow(d) + 20)
})

test_that("raw numbers beside a Surv object are observed values; on the copula scale they are refused with a way out", {
  s <- truth_sample("gauss", 200, censor = FALSE, seed = 4)
  x <- s[[1]][, 1]; y <- s[[2]][, 1]
  both <- copdens(s[[1]], s[[2]], lambda = 0.05)
  raw <- copdens(s[[1]], y, lambda = 0.05)
  expect_identical(raw$coef, both$coef)
  # Observed values map to the middle of their jumps, (rank - 1/2) / n.
  expect_equal(raw$data$v_lo, (rank(y) - 0.5) / 200)
  expect_error(copdens(x, y), "`u` must lie in \\[0, 1\\].*Surv\\(x, status\\).*rank\\(x\\)")
})

test_that("predict() and the margins' functions work on the data scale of a Surv fit", {
  s <- truth_sample("gauss", 300, censor = TRUE, seed = 22)
  fit <- copdens(s[[1]], s[[2]], lambda = 0.02)
  times <- cbind(s[[1]][, 1], s[[2]][, 1])
  obs <- fit$data$kind == "point"
  expect_equal(fit$transform$u(times[, 1])[obs], fit$data$u_lo[obs])
  expect_equal(predict(fit, times[obs, ], scale = "data"), fitted(fit)[obs])
  expect_equal(predict(fit, times[obs, ], type = "cdf", scale = "data"),
               pcopdens(cbind(fit$data$u_lo, fit$data$v_lo)[obs, ], fit))
  cop <- copdens(fit$data$u_lo, fit$data$v_lo, lambda = 0.02)
  expect_error(predict(cop, times, scale = "data"), "`scale` = \"data\" needs a fit from data on their own scale")
})

test_that("missing values: copdens() refuses them, copdens_pairs() leaves them out pair by pair and says so", {
  set.seed(3)
  x <- cbind(A = runif(80), B = runif(80), C = runif(80))
  x[5, "B"] <- NA
  expect_error(copdens(x[, "A"], x[, "B"]), "`v` has 1 missing .*position 5.*complete.cases")
  expect_warning(p <- copdens_pairs(x, nbasis = 5L, lambda = 0.1), "1 of 80 rows have a missing value")
  expect_identical(p$table$n, c(79L, 80L, 79L))
  x[7, "C"] <- Inf
  expect_error(copdens_pairs(x, nbasis = 5L), "`x` has a non-finite value Inf at row 7, column 3")
  # Data-scale lists: plain numbers are observed values, NA rows left out per pair.
  raw <- list(a = qexp(x[, "A"]), b = qexp(x[, "B"]))
  expect_warning(pr <- copdens_pairs(raw, nbasis = 5L, lambda = 0.1), "1 of 80 rows")
  keep <- -5
  alone <- copdens(survival::Surv(raw$a[keep], rep(1, 79)), raw$b[keep], nbasis = 5L, lambda = 0.1)
  expect_identical(pr$fits[["a:b"]]$coef, alone$coef)
})

test_that("settings the user never set do not fail, and statuses given wrongly are explained", {
  set.seed(2)
  u <- runif(100); v <- runif(100)
  f <- copdens(u, v, ngrid = 100, lambda = 0.1)
  expect_identical(f$settings$bin_width, 1 / 100)
  expect_identical(copdens(u, v, lambda = 0.1)$settings$bin_width, 2^-6)
  expect_error(copdens(u, v, status = list(u > 0.2, TRUE)),
               "`status\\[\\[2\\]\\]` has length 1; each status vector needs one status per pair, 100")
})

test_that("record arrays are the products of the axes' spline values, in the routine's layout", {
  ns <- asNamespace("copu2newton")
  ngrid <- 9L
  basis <- ns$cd_basis(6L)
  # Every kind, with the ends the cell weights treat apart: censored at 1, an interval ending
  # near 0, one narrower than a cell's floating-point resolution, one on a cell boundary.
  rec <- ns$cd_record_table(
    u_lo = c(0.3, 0.2, 0.7, 1, 0.5, 0.1, 4 / 9), u_hi = c(0.3, 1, 0.7, 1, 0.5 + 1e-17, 0.6, 5 / 9),
    v_lo = c(0.6, 0.4, 0.05, 0.8, 0.25, 0, 0.9), v_hi = c(0.6, 0.4, 1, 0.8, 0.25, 1e-9, 1),
    exact_u = c(TRUE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE),
    exact_v = c(TRUE, TRUE, FALSE, TRUE, TRUE, FALSE, FALSE))
  got <- ns$cd_records(rec, basis, ngrid)
  Bmid <- ns$cd_bs(ns$cd_midpoints(ngrid), basis)
  fi <- (basis$keep - 1L) %% basis$nbasis + 1L
  fj <- (basis$keep - 1L) %/% basis$nbasis + 1L
  tensor <- function(Bx, By) t(Bx[, fi, drop = FALSE] * By[, fj, drop = FALSE])
  grid <- expand.grid(i = seq_len(ngrid), j = seq_len(ngrid))
  expect_identical(got$phig, tensor(Bmid[grid$i, ], Bmid[grid$j, ]))
  pt <- rec$kind == "point"
  expect_identical(got$phix, tensor(ns$cd_bs(rec$u_lo[pt], basis), ns$cd_bs(rec$v_lo[pt], basis)))
  segments <- function(fixed, along_u) {
    Bf <- ns$cd_bs(fixed, basis)
    out <- array(0, c(ngrid, basis$ncoef, length(fixed)))
    for (k in seq_along(fixed)) for (l in seq_len(ngrid))
      out[l, , k] <- if (along_u) Bmid[l, fi] * Bf[k, fj] else Bf[k, fi] * Bmid[l, fj]
    out
  }
  sa <- rec$kind == "segment_a"; sb <- rec$kind == "segment_b"
  expect_identical(got$phia, segments(rec$v_lo[sa], TRUE))
  expect_identical(got$phib, segments(rec$u_lo[sb], FALSE))
  # Cell weights: the length of each cell inside the interval; a value censored at 1 weighs the
  # last cell, one left-censored at 0 the first, a sliver its own cell.
  cells <- function(lo, hi) {
    lo <- ifelse(lo > 1 - sqrt(.Machine$double.eps), 1 - 1 / ngrid, lo)
    hi <- ifelse(hi < sqrt(.Machine$double.eps), 1 / ngrid, hi)
    w <- vapply(seq_along(lo), function(k)
      pmax(pmin((1:ngrid) / ngrid, hi[k]) - pmax((0:(ngrid - 1)) / ngrid, lo[k]), 0), numeric(ngrid))
    for (k in which(colSums(w) == 0))
      w[min(floor(lo[k] * ngrid), ngrid - 1) + 1, k] <- max(hi[k] - lo[k], .Machine$double.xmin)
    w
  }
  expect_identical(got$wa, cells(rec$u_lo[sa], rec$u_hi[sa]))
  re <- rec$kind == "rectangle"
  expect_identical(got$wr[, 1, ], cells(rec$u_lo[re], rec$u_hi[re]))
  expect_identical(got$wr[, 2, ], cells(rec$v_lo[re], rec$v_hi[re]))
  expect_equal(ns$cd_cell_weights(1, ngrid)[ngrid, 1], 1 / ngrid)
  expect_gt(ns$cd_cell_weights(0.5, ngrid, 0.5 + 1e-17)[5, 1], 0)
})

test_that("records share a key exactly when their four interval ends are the same", {
  ns <- asNamespace("copu2newton")
  rec <- ns$cd_record_table(u_lo = c(0.1, 0.1, 0.1, 0.1, 0.1 + 1e-16, 0.1),
                            u_hi = c(0.1, 0.1, 1, 0.1, 0.1 + 1e-16, 0.1),
                            v_lo = c(0.2, 0.2, 0.2, 0.3, 0.2, 0.2),
                            v_hi = c(0.2, 0.2, 0.2, 0.3, 0.2, 1))
  key <- ns$cd_pair_key(rec)
  expect_identical(match(key, unique(key)), c(1L, 1L, 2L, 3L, 4L, 5L))
})
