# What the fitting function returns beyond the minimum: status and its warnings, the rank of the
# factor, the meaning of counts, the accepted shapes, and the printed summary.

# One coefficient whose basis function is 1 at a single grid node that carries almost no region
# weight, with the point records at that node: the objective falls without bound as the
# coefficient grows, so every Newton step overshoots the log-density guard.
unbounded_problem <- function() {
  list(phig = matrix(c(0, 0, 0, 1), 1), wreg = matrix(c(1, 1e-3, 1, 1e-3), 2),
       phix = matrix(1, 1, 3))
}

test_that("status 1 (guard in the restarted pass) warns and leaves the diagnostics NA", {
  expect_warning(fit <- fit_problem(unbounded_problem()),
                 "log-density exceeded 300 at a grid node in the restarted pass")
  expect_identical(fit$status, 1L)
  expect_true(is.na(fit$data_term) && is.na(fit$trace_term) && is.na(fit$objective))
  expect_identical(unname(fit$coef), 0)  # no step of the restarted pass was accepted
})

test_that("status 2 (iteration limit in the restarted pass) warns and keeps the diagnostics", {
  set.seed(11)
  pb <- problem_points()
  expect_warning(fit <- fit_problem(pb, tol = 1e-300, maxit = 1L),
                 "status 2, the iteration limit was reached in the restarted pass from zero; coef is the last accepted iterate of that pass (maxit = 1, tol = 1e-300)", fixed = TRUE)
  expect_identical(fit$status, 2L)
  expect_equal(fit$objective, ref_objective(fit$coef, pb), tolerance = 1e-12)
  expect_true(is.finite(fit$trace_term))
})

test_that("the rank counts the kept pivots when basis functions vanish everywhere", {
  set.seed(21)
  pb <- problem_all_kinds(ngrid = 6)
  full <- fit_problem(pb, tol = 1e-12)
  expect_identical(full$rank, full$ncoef)
  # Basis functions that are zero at every point, node and grid node leave the Hessian with
  # zero rows: their pivots are dropped, their coefficients stay where they started, and the
  # other coefficients are those of the fit without them.
  insert_zero <- function(pb, at) {
    n <- nrow(pb$phig) + length(at)
    keep <- setdiff(seq_len(n), at)
    widen_rows <- function(x) { y <- matrix(0, n, ncol(x)); y[keep, ] <- x; y }
    widen_mid <- function(x) { y <- array(0, c(dim(x)[1], n, dim(x)[3])); y[, keep, ] <- x; y }
    pen <- matrix(0, n, n); pen[keep, keep] <- pb$pen
    modifyList(pb, list(phig = widen_rows(pb$phig), phix = widen_rows(pb$phix),
                        phia = widen_mid(pb$phia), phib = widen_mid(pb$phib), pen = pen))
  }
  for (at in list(6L, 2L, c(1L, 7L))) {
    wide <- insert_zero(pb, at)
    fit <- fit_problem(wide, tol = 1e-12)
    expect_identical(fit$status, 0L)
    expect_identical(fit$rank, full$ncoef, info = paste(at, collapse = ","))
    expect_setequal(fit$pivot[-seq_len(fit$rank)], at)
    expect_identical(unname(fit$coef[at]), rep(0, length(at)))
    expect_equal(fit$coef[-at], full$coef, tolerance = 1e-10)
    expect_equal(fit$data_term, full$data_term, tolerance = 1e-12)
    # The kept block of the factor is that of the Hessian on the kept pivots; the dropped
    # block was rewritten to R(1,1) times the identity.
    kept <- seq_len(fit$rank); dropped <- -kept
    H <- ref_hessian(fit$coef, wide)[fit$pivot, fit$pivot]
    expect_equal(crossprod(fit$factor[kept, kept]), H[kept, kept], tolerance = 1e-6)
    expect_identical(fit$factor[dropped, dropped, drop = FALSE],
                     diag(fit$factor[1, 1], length(at)))
  }
})

test_that("the rank rule reads the rewritten trailing block of the factor", {
  # diagonals of factors: kept pivots never increase; dropped ones are rewritten to R(1,1)
  cases <- list(list(c(3, 2, 1), 3L), list(c(3, 2, 2), 3L), list(c(3, 2, 3), 2L),
                list(c(3, 1e-9, 3, 3), 2L), list(c(3, 3, 1, 3), 3L), list(5, 1L),
                list(c(0, 0), 0L), list(c(2, 2, 2), NA_integer_), list(c(1, NaN), NA_integer_))
  for (case in cases) {
    R <- diag(case[[1]], length(case[[1]]))
    expect_identical(copu2newton:::factor_rank(R), case[[2]], info = paste(case[[1]], collapse = ","))
  }
})

test_that("counts: NULL means once each, zero counts drop records, totals are their sums", {
  set.seed(31)
  pb <- problem_all_kinds(ngrid = 6)
  ones <- fit_problem(modifyList(pb, list(cntx = rep(1L, 55), cnta = NULL, cntb = rep(1L, 10),
                                          cntr = NULL)), tol = 1e-12)
  none <- fit_problem(modifyList(pb, list(cntx = NULL, cnta = NULL, cntb = NULL, cntr = NULL)),
                      tol = 1e-12)
  expect_equal(ones$coef, none$coef, tolerance = 1e-12)
  expect_equal(ones$trace_term, none$trace_term, tolerance = 1e-12)
  expect_identical(none$total_weight, 87L)

  # A kind whose counts are all zero contributes nothing: the same fit as without that kind.
  zero_b <- fit_problem(modifyList(pb, list(cntb = rep(0L, 10))), tol = 1e-12)
  no_b <- pb; no_b$phib <- NULL; no_b$wb <- NULL; no_b$cntb <- NULL
  no_b$regof <- pb$regof[-(72:81)]
  without_b <- fit_problem(no_b, tol = 1e-12)
  expect_identical(zero_b$nrecords[["segment_b"]], 0L)
  expect_equal(zero_b$coef, without_b$coef, tolerance = 1e-12)
  expect_equal(zero_b$trace_term, without_b$trace_term, tolerance = 1e-12)
})

test_that("grid arrays may come as ncoef x ngrid x ngrid, one region as an ngrid x 2 matrix", {
  set.seed(41)
  pb <- problem_points(ngrid = 6)
  a <- fit_problem(pb)
  pb$phig <- array(pb$phig, c(5, 6, 6))
  pb$wreg <- pb$wreg[, , 1]
  b <- fit_problem(pb)
  expect_identical(b$coef, a$coef)
})

test_that("one segment or rectangle record may come as the matrix slice phia[, , k] or wr[, , k]", {
  set.seed(42)
  pb <- problem_all_kinds(ngrid = 6)
  one <- list(phia = pb$phia[, , 3, drop = FALSE], wa = pb$wa[, 3, drop = FALSE],
              phib = pb$phib[, , 5, drop = FALSE], wb = pb$wb[, 5, drop = FALSE],
              wr = pb$wr[, , 2, drop = FALSE], cnta = 2L, cntb = 1L, cntr = 3L)
  pb <- modifyList(pb, one)
  pb$regof <- pb$regof[c(1:55, 58, 76, 83)]
  a <- fit_problem(pb, tol = 1e-12)
  expect_identical(a$nrecords, c(point = 54L, segment_a = 1L, segment_b = 1L, rectangle = 1L))
  sliced <- modifyList(pb, list(phia = pb$phia[, , 1], wa = pb$wa[, 1], phib = pb$phib[, , 1],
                                wb = pb$wb[, 1], wr = pb$wr[, , 1]))
  expect_identical(dim(sliced$phia), c(6L, 5L))
  b <- fit_problem(sliced, tol = 1e-12)
  expect_identical(b$coef, a$coef)
  expect_identical(b$trace_term, a$trace_term)
})

test_that("a penalty whose null space is only rounding away from zero is accepted", {
  set.seed(43)
  pb <- problem_points()
  # Second differences over the five coefficients: two zero eigenvalues, computed within
  # rounding of zero, one or both slightly negative.
  pb$pen <- 1e-3 * crossprod(diff(diag(5), differences = 2))
  fit <- fit_problem(pb, tol = 1e-12)
  expect_identical(fit$status, 0L)
  expect_true(fit$penalized)
  expect_equal(fit$objective, ref_objective(fit$coef, pb), tolerance = 1e-12)
})

test_that("coefficients take the names of the basis rows; print gives a short summary", {
  set.seed(51)
  pb <- problem_points()
  rownames(pb$phig) <- paste0("b", 1:5)
  fit <- fit_problem(pb)
  expect_named(fit$coef, paste0("b", 1:5))
  expect_s3_class(fit, "copu2newton")
  out <- capture.output(print(fit))
  expect_match(out[1], "status 0 (converged)", fixed = TRUE)
  expect_match(out[2], "150 point, 0 + 0 segment (sets A, B), 0 rectangle; total weight W = 150", fixed = TRUE)
  expect_match(out[3], "5 coefficients, rank 5", fixed = TRUE)
  expect_match(out[4], paste("data term", format(fit$data_term, digits = 4)), fixed = TRUE)
})

test_that("the caller's arrays reach the routine without a copy", {
  skip_if_not(capabilities("profmem"), "R built without memory profiling: no tracemem")
  set.seed(71)
  pb <- problem_all_kinds(ngrid = 5)
  pb$cntx[pb$cntx == 0L] <- 1L  # a dropped record would copy the arrays of its kind
  pb$phig <- array(pb$phig, c(nrow(pb$phig), 5, 5))  # dims other than the routine's are fine
  arrays <- c("phig", "wreg", "phix", "phia", "wa", "phib", "wb", "wr", "pen", "coef",
              "cntx", "cnta", "cntb", "cntr", "regof")
  pb$coef <- rep(0, nrow(pb$phig))
  for (a in arrays) tracemem(pb[[a]])
  on.exit(for (a in arrays) untracemem(pb[[a]]))
  copies <- capture.output(fit <- fit_problem(pb))
  expect_identical(fit$status, 0L)
  expect_identical(grep("tracemem", copies, value = TRUE), character(0))
  expect_identical(pb$coef, rep(0, nrow(pb$phig)))  # the start is the caller's, left alone
})

# The fits of a lambda search share the routine's arguments, one workspace and one penalty
# buffer (smoothing.R): a fit must come out the same whatever fit ran before it, and the same as
# copu2newton() given the same records and penalty. Censored pairs, so that the segment part of
# the workspace is written too.
test_that("a fit of the search carries nothing over from the fit before it", {
  ns <- asNamespace("copu2newton")
  d <- small_censored(n = 120, seed = 3)
  input <- ns$cd_input(d$u, d$v, cbind(d$su, d$sv), NULL, NULL)
  basis <- ns$cd_basis(6L)
  rec <- ns$cd_records(ns$cd_assign_regions(input$data, 20L), basis, 20L)
  expect_gt(length(rec$cnta) + length(rec$cntb), 0L)
  model <- ns$cd_fit_model(rec, basis, 20L, 1.7, 1e-7, 30L)
  zero <- rep(0, basis$ncoef)
  first <- ns$cd_fit_at(0.1, zero, model)
  other <- ns$cd_fit_at(10, first$fit$coef, model)
  again <- ns$cd_fit_at(0.1, zero, model)
  expect_identical(again, first)
  expect_false(identical(other$fit$coef, first$fit$coef))
  ref <- do.call(copu2newton, c(rec, list(pen = 0.1 * basis$pen + basis$pen_fixed, coef = zero)))
  for (f in c("coef", "factor", "pivot", "data_term", "trace_term", "objective", "rank"))
    expect_identical(first$fit[[f]], ref[[f]], label = f)
  # The grid's array and the workspace live on the C heap until the search gives them back;
  # a fit after that is an R error, and giving them back twice does nothing.
  ns$cd_release(model)
  expect_error(ns$cd_fit_at(0.1, zero, model), "scratch was released")
  expect_silent(ns$cd_release(model))
})

# A search's fits keep the routine's factor (ncoef^2 doubles) only where copdens()'s choice
# could still take them. Paths by hand: each row a fit in the order made.
test_that("a search drops the factors of fits the choice can no longer take, never the chosen one", {
  ns <- asNamespace("copu2newton")
  path <- function(lambda, cv, eligible)
    Map(function(l, c, e) list(lambda = l, cv = c, eligible = e, fine = 0,
                               fit = list(factor = matrix(l, 2, 2), status = 0L, message = "")),
        lambda, cv, eligible)
  # `chosen`: the fit cd_choose() takes; `kept`: the fits one of its rules takes (the eligible
  # best, the least finite CV, the smoothest).
  cases <- list(
    # the least CV inside, a tie after it (which.min takes the first)
    list(lambda = 10^(1:-4), cv = c(3, 2, 1, 1, 2, 4), eligible = rep(TRUE, 6),
         chosen = 3L, kept = c(1L, 3L)),
    # the least CV at a fit that is not eligible; the eligible best comes later
    list(lambda = 10^(1:-3), cv = c(3, 0.5, 2, 1, 5), eligible = c(TRUE, FALSE, TRUE, TRUE, TRUE),
         chosen = 4L, kept = c(1L, 2L, 4L)),
    # none eligible: the least finite CV, with a non-finite one before it
    list(lambda = 10^(0:-3), cv = c(NA, 2, 1, 1), eligible = rep(FALSE, 4),
         chosen = 3L, kept = c(1L, 3L)),
    # none eligible, no finite CV: the smoothest, made last, tied with none before it
    list(lambda = c(1, 0.1, 100, 100), cv = rep(NA_real_, 4), eligible = rep(FALSE, 4),
         chosen = 3L, kept = 3L))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    full <- path(cs$lambda, cs$cv, cs$eligible)
    # As the search adds them: one fit at a time, the factors dropped after each.
    fits <- list()
    for (f in full) fits <- ns$cd_drop_factors(c(fits, list(f)))
    expect_identical(ns$cd_choose(full)$index, cs$chosen, info = paste("case", k))
    expect_identical(ns$cd_choose(fits), ns$cd_choose(full), info = paste("case", k))
    kept <- which(!vapply(fits, function(f) is.null(f$fit$factor), TRUE))
    expect_identical(kept, cs$kept, info = paste("case", k))
    expect_identical(fits[[cs$chosen]]$fit$factor, full[[cs$chosen]]$fit$factor)
  }
})

test_that("the package's own record arrays are checked for shape, not scanned", {
  ns <- asNamespace("copu2newton")
  set.seed(71)
  pb <- problem_all_kinds(ngrid = 5)
  grid <- ns$check_grid(pb$phig, pb$wreg)
  args <- pb[setdiff(names(pb), c("phig", "wreg"))]
  scanned <- do.call(ns$check_problem, c(args, list(grid = grid)))
  built <- do.call(ns$check_problem, c(args, list(grid = grid, built = TRUE)))
  expect_identical(built, scanned)
  bad <- args
  bad$phia <- bad$phia[, -1L, , drop = FALSE]
  expect_error(do.call(ns$check_problem, c(bad, list(grid = grid, built = TRUE))),
               "`phia` must be an array of dims ngrid x ncoef x na")
  # The caller's arrays are still scanned.
  bad <- args
  bad$phix[2, 3] <- NaN
  expect_error(do.call(ns$check_problem, c(bad, list(grid = grid))), "`phix` has 1 non-finite")
})
