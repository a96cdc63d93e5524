# copdens_pairs(): a copdens() fit for every pair of columns of a data set, each pair a task
# for the future framework.

copdens_pairs <- function(x, status = NULL, weights = NULL, truncation = NULL, ...) {
  cd_local_threads()
  call <- match.call()
  vars <- cd_pairs_input(x, status, weights, truncation)
  d <- length(vars$columns)
  idx <- combn(d, 2L)
  tasks <- lapply(seq_len(ncol(idx)), function(k) cd_pair_task_input(vars, idx[1L, k], idx[2L, k]))
  res <- cd_future_map(tasks, cd_pair_fit, args = list(...))
  workers <- cd_worker_table(res)
  cd_check_workers(workers, "copdens_pairs")

  nm <- vars$names
  table <- cd_pairs_table(res, tasks, nm, idx)
  fits <- lapply(res, function(r) r$value$fit)
  names(fits) <- table$pair
  dep <- function(col) {
    m <- diag(d)
    dimnames(m) <- list(nm, nm)
    m[t(idx)] <- table[[col]]
    m[t(idx[2:1, , drop = FALSE])] <- table[[col]]
    m
  }
  failed <- sum(!is.na(table$error))
  if (failed)
    warning(sprintf("copdens_pairs: %d of %d pair fits failed; their errors are in the table's `error` column",
                    failed, nrow(table)), call. = FALSE)
  warned <- sum(!is.na(table$warning))
  if (warned)
    warning(sprintf("copdens_pairs: %d of %d pair fits gave warnings; they are in the table's `warning` column",
                    warned, nrow(table)), call. = FALSE)
  obj <- list(fits = fits, table = table, rho = dep("rho"), tau = dep("tau"), names = nm,
              margins = vars$margins, settings = list(...), workers = workers,
              plan = cd_plan_name(), call = call)
  class(obj) <- "copdens_pairs"
  obj
}

# One row per pair from the task results; NA where the fit failed.
cd_pairs_table <- function(res, tasks, nm, idx) {
  get <- function(f, na) cd_task_values(res, f, na)
  nrec <- function(kind) get(function(v) as.integer(v$fit$nrecords[[kind]]), NA_integer_)
  data.frame(
    pair = paste(nm[idx[1L, ]], nm[idx[2L, ]], sep = ":"), var1 = nm[idx[1L, ]],
    var2 = nm[idx[2L, ]], n = vapply(tasks, `[[`, 0L, "n"),
    point = nrec("point"), segment_a = nrec("segment_a"), segment_b = nrec("segment_b"),
    rectangle = nrec("rectangle"),
    lambda = get(function(v) v$fit$lambda, NA_real_), cv = get(function(v) v$fit$cv, NA_real_),
    edf = get(function(v) v$fit$edf, NA_real_),
    status = get(function(v) as.integer(v$fit$status), NA_integer_),
    rho = get(function(v) v$dependence[["rho"]], NA_real_),
    tau = get(function(v) v$dependence[["tau"]], NA_real_),
    error = vapply(res, `[[`, "", "error"),
    warning = cd_warning_text(res),
    stringsAsFactors = FALSE)
}

# Each task's distinct warnings in one string, NA for none.
cd_warning_text <- function(res)
  vapply(res, function(r)
    if (length(r$warnings)) paste(unique(r$warnings), collapse = " | ") else NA_character_, "")

# The columns as copdens() inputs, checked: list(columns (each an axis as copdens() builds it,
# with NA rows where a value is missing), present (rows with the value), names, weights,
# truncation bounds per column (copula scale) or NULL, scale, margins).
#
# A matrix or data frame of numbers is on the copula scale, with optional statuses and
# truncation bounds of its shape. A list, or a data frame with a Surv column, is on the data
# scale: Surv objects of any type copdens() takes, and numeric vectors of exactly observed values
# (whose margins become their empirical distributions, the pseudo-observations).
#
# Missing values (NA) are left out pair by pair, and said so once; other non-finite values are
# errors, as they are in copdens().
cd_pairs_input <- function(x, status, weights, truncation = NULL) {
  data_scale <- is.list(x) && length(x) && (!is.data.frame(x) ||
                                              any(vapply(x, inherits, TRUE, "Surv")))
  if (data_scale) {
    if (!is.null(status))
      fail("`status` must be NULL when `x` holds variables on their own scale: Surv objects carry their statuses, plain numbers are observed")
    if (!is.null(truncation))
      fail("`truncation` is for input on the copula scale; on the data scale give entry times as Surv(entry, time, status)")
    x <- as.list(x)
    n <- NROW(x[[1]])
    cols <- lapply(seq_along(x), function(k) cd_pairs_axis(x[[k]], sprintf("x[[%d]]", k)))
    kinds <- unique(vapply(cols, `[[`, "", "estimate"))
    nm <- names(x)
    scale <- "data"; tr <- NULL
  } else {
    if (is.null(dim(x)) || length(dim(x)) != 2L)
      fail("`x` must be a matrix or data frame with one column per variable (copula scale), or a list of variables on their own scale (Surv objects or numbers); given %s",
           dims_of(x))
    m <- as.matrix(x)
    if (!(is.numeric(m) || is.logical(m) && all(is.na(m))))
      fail("`x` must hold numbers on the copula scale, [0, 1]")
    n <- nrow(m)
    if (!is.null(status) && (is.null(dim(status)) ||
                             !identical(as.integer(dim(status)), as.integer(dim(m)))))
      fail("`status` must have the shape of `x`, %s; given %s", paste(dim(m), collapse = " x "),
           dims_of(status))
    st <- cd_status(status, dim(m), "`status` must hold 1/TRUE (observed), 0/FALSE (right-censored) or NA only",
                    na_ok = TRUE)
    bad <- which(is.infinite(m) | is.nan(m) & !is.na(m))
    if (length(bad))
      fail("`x` has a non-finite value %s at row %d, column %d; only missing values (NA) are left out, pair by pair",
           format(m[bad[1]]), (bad[1] - 1) %% n + 1, (bad[1] - 1) %/% n + 1)
    out <- which(is.finite(m) & (m < 0 | m > 1))
    if (length(out))
      fail("`x` must lie in [0, 1] (the copula scale); given %s at row %d, column %d. Variables on their own scale go in as a list, as.list(x), of numbers (observed values) or Surv objects",
           format(m[out[1]]), (out[1] - 1) %% n + 1, (out[1] - 1) %/% n + 1)
    tr <- NULL
    if (!is.null(truncation)) {
      if (is.null(dim(truncation)) || !identical(as.integer(dim(truncation)), as.integer(dim(m))))
        fail("`truncation` must have the shape of `x`, %s (a lower bound per value, 0 for none); given %s",
             paste(dim(m), collapse = " x "), dims_of(truncation))
      tr <- as.matrix(truncation)
      if (!is.numeric(tr) || any(!is.finite(tr)) || any(tr < 0 | tr >= 1))
        fail("`truncation` must hold finite bounds in [0, 1), 0 for none")
    }
    cols <- lapply(seq_len(ncol(m)), function(k) {
      present <- !is.na(m[, k]) & !is.na(st[, k])
      val <- as.double(m[, k])
      list(lo = val, hi = ifelse(st[, k] %in% TRUE, val, 1), entry = NULL,
           exact = st[, k] %in% TRUE, present = present)
    })
    nm <- colnames(m)
    scale <- "copula"
  }
  if (length(cols) < 2L)
    fail("`x` must have at least two variables; given %d", length(cols))
  lens <- vapply(cols, function(s) length(s$lo), 0L)
  if (any(lens != n))
    fail("`x`: every variable must have the same number of observations; given %s",
            paste(unique(lens), collapse = ", "))
  if (is.null(nm) || any(is.na(nm) | nm == "")) nm <- paste0("V", seq_along(cols))
  if (anyDuplicated(nm)) nm <- make.unique(nm)
  w <- cd_weights(weights, n)
  incomplete <- sum(!Reduce(`&`, lapply(cols, `[[`, "present")))
  if (incomplete)
    warning(sprintf("copdens_pairs: %d of %d rows have a missing value; each pair is fitted on the rows where both of its variables are present (the table's `n`)",
                    incomplete, n), call. = FALSE)
  list(columns = cols, names = nm, weights = w, truncation = tr, scale = scale,
       margins = if (scale == "copula") "copula scale" else if (length(kinds) == 1L) kinds
                 else sprintf("estimated from each variable (%s)", paste(kinds, collapse = ", ")))
}

# One variable on its own scale: a Surv object or exactly observed numbers, NA rows kept as
# missing.
cd_pairs_axis <- function(x, name) {
  if (inherits(x, "Surv")) {
    m <- unclass(x)
    present <- rowSums(is.na(m)) == 0
    s <- structure(m[present, , drop = FALSE], type = attr(x, "type"), class = "Surv")
    a <- cd_surv_axis(s, name)
  } else {
    if (!is.numeric(x) || !is.null(dim(x)) && NCOL(x) != 1L)
      fail("`%s` must be a Surv object or a numeric vector; given %s", name,
           if (is.numeric(x)) dims_of(x) else paste(class(x), collapse = "/"))
    x <- as.double(c(x))
    present <- !is.na(x)
    a <- cd_raw_axis(x[present], name)
  }
  full <- function(y) { out <- rep(NA_real_, length(present)); out[present] <- y; out }
  exact <- a$lo == a$hi
  estimate <- if (!is.null(a$entry)) "product-limit with delayed entry"
              else if (all(exact | a$hi == Inf)) "Kaplan-Meier" else "Turnbull"
  list(lo = full(a$lo), hi = full(a$hi), entry = if (!is.null(a$entry)) full(a$entry),
       present = present, estimate = estimate)
}

# A pair's rows: those with both values present, as a copdens() source.
cd_pair_task_input <- function(vars, i, j) {
  a <- vars$columns[[i]]; b <- vars$columns[[j]]
  keep <- a$present & b$present
  axis <- function(c) list(lo = c$lo[keep], hi = c$hi[keep],
                           entry = if (!is.null(c$entry)) c$entry[keep],
                           exact = if (!is.null(c$exact)) c$exact[keep])
  tr <- if (!is.null(vars$truncation)) vars$truncation[keep, c(i, j), drop = FALSE]
  src <- cd_new_source(axis(a), axis(b), vars$weights[keep], tr, vars$scale)
  list(input = list(u = src), n = sum(keep), names = vars$names[c(i, j)])
}

# The task: one copdens() fit and its dependence summaries.
cd_pair_fit <- function(task, args) {
  if (task$n < 2L)
    fail("the pair has %d complete observation(s)", task$n)
  fit <- do.call(copdens, c(task$input, args))
  fit$call <- as.call(c(list(as.name("copdens"), u = as.name(task$names[1]),
                             v = as.name(task$names[2])), args))
  fit$names <- task$names
  list(fit = fit, dependence = cd_fit_dependence(fit))
}

print.copdens_pairs <- function(x, digits = max(3L, getOption("digits") - 3L), n = 10L, ...) {
  t <- x$table
  cat(sprintf("copdens_pairs: %d variables, %d pairs (%d fitted, %d failed, %d with warnings); margins: %s\n",
              length(x$names), nrow(t), sum(is.na(t$error)), sum(!is.na(t$error)),
              sum(!is.na(t$warning)), x$margins))
  cat("  run on: ", x$plan, "\n", sep = "")
  cols <- c("pair", "n", "lambda", "edf", "status", "rho", "tau")
  show <- t[seq_len(min(n, nrow(t))), cols, drop = FALSE]
  print(show, digits = digits, row.names = FALSE)
  if (nrow(t) > n) cat(sprintf("  ... %d more pairs in $table\n", nrow(t) - n))
  invisible(x)
}

summary.copdens_pairs <- function(object, ...) {
  t <- object$table
  ok <- is.na(t$error)
  s <- list(d = length(object$names), npairs = nrow(t), fitted = sum(ok),
            failed = t[!ok, c("pair", "error"), drop = FALSE],
            warned = sum(!is.na(t$warning)),
            status = table(factor(t$status, levels = 0:2), useNA = "no"),
            rho = summary(t$rho[ok]), tau = summary(t$tau[ok]),
            edf = summary(t$edf[ok]), lambda = summary(t$lambda[ok]),
            strongest = head(cd_by_strength(t[ok, , drop = FALSE]), 10L),
            margins = object$margins)
  class(s) <- "summary.copdens_pairs"
  s
}

cd_by_strength <- function(t)
  t[order(-abs(t$tau)), c("pair", "n", "rho", "tau", "edf"), drop = FALSE]

print.summary.copdens_pairs <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Copula densities of %d pairs of %d variables (margins: %s)\n", x$npairs, x$d,
              x$margins))
  cat(sprintf("  fitted %d, failed %d, with warnings %d; status 0/1/2: %s\n", x$fitted,
              nrow(x$failed), x$warned, paste(x$status, collapse = "/")))
  f <- function(s) paste(format(s, digits = digits), collapse = " ")
  cat("  Spearman's rho (min q1 median mean q3 max): ", f(x$rho), "\n", sep = "")
  cat("  Kendall's tau  (min q1 median mean q3 max): ", f(x$tau), "\n", sep = "")
  cat("  effective df   (min q1 median mean q3 max): ", f(x$edf), "\n", sep = "")
  cat("  strongest pairs by |tau|:\n")
  print(x$strongest, digits = digits, row.names = FALSE)
  if (nrow(x$failed)) {
    cat("  failed pairs:\n")
    for (k in seq_len(nrow(x$failed)))
      cat("    ", x$failed$pair[k], ": ", x$failed$error[k], "\n", sep = "")
  }
  invisible(x)
}

# One row per pair: the fit's lambda, CV, edf, status, rho, tau, and its error or warnings.
as.data.frame.copdens_pairs <- function(x, row.names = NULL, optional = FALSE, ...) {
  t <- x$table
  if (!is.null(row.names)) rownames(t) <- row.names
  t
}

# d x d panels: above the diagonal the density of the pair (row variable on the vertical axis,
# column variable on the horizontal one), below it rho as a number on its colour. The same
# contour levels in every panel, so that panels compare: dashed below 1 (independence), solid
# above.
plot.copdens_pairs <- function(x, levels = c(0.25, 0.5, 0.75, 1.25, 1.5, 2, 3, 5, 8),
                               palette = "Blue-Red 3", ...) {
  d <- length(x$names)
  old <- par(mfrow = c(d, d), mar = rep(0.15, 4), oma = c(1, 1, 3, 1))
  on.exit(par(old))
  cols <- hcl.colors(201L, palette, rev = TRUE)
  cex <- min(1.2, 6 / d)
  key <- function(i, j) paste(x$names[min(i, j)], x$names[max(i, j)], sep = ":")
  for (r in seq_len(d)) for (c in seq_len(d)) {
    plot.new()
    plot.window(c(0, 1), c(0, 1), xaxs = "i", yaxs = "i")
    if (r == c) {
      text(0.5, 0.5, x$names[r], cex = 1.3 * cex, font = 2)
    } else if (r < c) {
      f <- x$fits[[key(r, c)]]
      if (is.null(f)) text(0.5, 0.5, "failed", cex = cex, col = "firebrick")
      else for (below in c(TRUE, FALSE))
        contour(f$grid$mid, f$grid$mid, t(f$grid$density),
                levels = levels[(levels < 1) == below], drawlabels = FALSE, add = TRUE,
                col = "grey20", lwd = 0.7, lty = if (below) 2 else 1, ...)
    } else {
      rho <- x$rho[r, c]
      if (is.na(rho)) text(0.5, 0.5, "NA", cex = cex)
      else {
        rect(0, 0, 1, 1, col = cols[round((max(-1, min(1, rho)) + 1) * 100) + 1L],
             border = NA)
        text(0.5, 0.5, formatC(rho, format = "f", digits = 2), cex = 1.4 * cex)
      }
    }
    box(col = "grey60")
  }
  # The key: what the panels show.
  mtext(sprintf("above the diagonal: copula density contours at %s (dashed below 1, solid above)",
                paste(format(levels), collapse = ", ")), side = 3, line = 1.4, outer = TRUE,
        cex = 0.7)
  ends <- if (identical(palette, "Blue-Red 3")) " (red negative, blue positive, pale near 0)" else ""
  mtext(paste0("below: Spearman's rho of the fitted density, on one colour scale from -1 to 1",
               ends), side = 3, line = 0.3, outer = TRUE, cex = 0.7)
  invisible(x)
}
