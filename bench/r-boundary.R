# Whole copu2newton() fits from R: their time with 1, 4 and all BLAS threads, for every record
# kind at a small and a large size, and the peak memory of a large fit against the caller's
# arrays plus the routine's workspace (each measured in a fresh R process).
#
#   Rscript bench/r-boundary.R            # the installed package must be on R_LIBS
#   Rscript bench/r-boundary.R --quick    # small sizes only, fewer repeats
#
# The problems are tensor cubic B-spline fits (8 x 8 basis functions, a 32 x 32 midpoint grid,
# a second-order difference penalty along each axis) of a dependent sample, with every record
# integrated on the grid's own nodes.

suppressPackageStartupMessages(library(copu2newton))

args <- commandArgs(TRUE)
quick <- "--quick" %in% args
all_threads <- parallel::detectCores()

nbasis <- 8L
ngrid <- 32L
# The package's own builders: the full tensor basis (the constant kept, left to the factor's
# rank truncation), and records integrated on the grid's own nodes from a records table.
basis <- copu2newton:::cd_basis(nbasis, constant = "rank")

pairs <- function(n, rho = 0.5) {
  z1 <- rnorm(n); z2 <- rho * z1 + sqrt(1 - rho^2) * rnorm(n)
  cbind(pnorm(z1), pnorm(z2))
}

# Records of one kind (or "mixed": a quarter of n of each), n records in all. A censored
# coordinate c is the interval [c, 1].
make_problem <- function(kind, n, seed = 1) {
  set.seed(seed)
  count <- switch(kind, points = c(n, 0, 0, 0), segments = c(0, n / 2, n / 2, 0),
                  rectangles = c(0, 0, 0, n), mixed = rep(n / 4, 4))
  censored <- list(c(FALSE, FALSE), c(TRUE, FALSE), c(FALSE, TRUE), c(TRUE, TRUE))
  tables <- lapply(which(count > 0), function(k) {
    x <- pairs(count[k])
    copu2newton:::cd_record_table(x[, 1], if (censored[[k]][1]) 1 else x[, 1],
                                  x[, 2], if (censored[[k]][2]) 1 else x[, 2])
  })
  pb <- copu2newton:::cd_records(do.call(rbind, tables), basis, ngrid)
  pb$pen <- 1e-2 * basis$pen
  pb
}

arrays_bytes <- function(pb) sum(vapply(pb, function(x) 8 * length(x), 0))
# The routine's workspace, by the package's own reading of its layout.
workspace_bytes <- function(pb)
  8 * copu2newton:::workspace_length(do.call(copu2newton:::check_problem, pb))

kinds <- c("points", "segments", "rectangles", "mixed")
sizes <- list(small = c(points = 200, segments = 200, rectangles = 200, mixed = 200),
              large = c(points = 100000, segments = 10000, rectangles = 20000, mixed = 20000))

rss_kib <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", grep(paste0("^", field, ":"), s, value = TRUE)))
}

# ---- child: peak memory of one large fit ------------------------------------------------------
if ("--memory" %in% args) {
  kind <- args[which(args == "--memory") + 1L]
  # A warm-up fit of a tenth of the size touches the code pages and the BLAS's buffers, which
  # belong to the process rather than to a fit.
  invisible(suppressWarnings(do.call(copu2newton, make_problem(kind, sizes$large[[kind]] / 10))))
  gc(); before <- gc(reset = TRUE)[2, 1]; rss0 <- rss_kib("VmRSS")
  pb <- make_problem(kind, sizes$large[[kind]])
  gc(); arrays <- arrays_bytes(pb); work <- workspace_bytes(pb)
  rss1 <- rss_kib("VmRSS")
  writeLines("5", "/proc/self/clear_refs")  # resets VmHWM to the current RSS
  gc(reset = TRUE)
  fit <- do.call(copu2newton, pb)
  heap_peak <- 8 * (gc()[2, 5] - before)  # R heap: Vcells (8 bytes) most used since the reset
  hwm <- rss_kib("VmHWM")
  cat(sprintf("%s %.0f %.0f %.0f %.0f %.0f %d\n", kind, arrays, work, heap_peak,
              (hwm - rss0) * 1024, (rss1 - rss0) * 1024, fit$status))
  quit(save = "no")
}

# ---- timing ------------------------------------------------------------------------------------
# Seconds per fit, over `batch` fits in a row (small fits are far shorter than the clock's
# resolution).
time_fit <- function(pb, threads, batch = 1L) {
  args <- c(pb, list(blas_threads = threads))
  t0 <- proc.time()[["elapsed"]]
  for (i in seq_len(batch)) fit <- do.call(copu2newton, args)
  c(time = (proc.time()[["elapsed"]] - t0) / batch, status = fit$status)
}

blas <- copu2newton:::blas_threads(all_threads)  # grows the BLAS's pool to every core
cat(sprintf("R boundary benchmark: BLAS thread control '%s', %d cores; ncoef %d, ngrid %d\n",
            blas$blas, all_threads, nbasis^2, ngrid))
if (blas$blas == "none") cat("  the loaded BLAS has no known thread control: the columns are all the session's count\n")
threads <- unique(c(1L, 4L, all_threads))
cat(sprintf("%-10s %-6s %8s %9s %s %s\n", "kind", "size", "records", "fits",
            paste(sprintf("%11s", paste0(threads, " thr (s)")), collapse = " "),
            paste(sprintf("%8s", paste0(threads[-1], "/1")), collapse = " ")))
for (size in if (quick) "small" else names(sizes)) for (kind in kinds) {
  n <- sizes[[size]][[kind]]
  pb <- make_problem(kind, n)
  first <- time_fit(pb, 1L, 3L)  # warm-up, and the size of a batch
  batch <- max(1L, ceiling(0.05 / max(first[["time"]], 1e-4)))
  reps <- max(3L, min(if (quick) 5L else 15L, ceiling(1.5 / (batch * first[["time"]]))))
  t <- matrix(NA_real_, reps, length(threads))
  # Thread counts take turns, so a change of the machine's load falls on all of them alike.
  for (r in seq_len(reps)) for (j in seq_along(threads))
    t[r, j] <- time_fit(pb, threads[j], batch)[["time"]]
  med <- apply(t, 2, median)
  cat(sprintf("%-10s %-6s %8d %4d x %-3d %s %s%s\n", kind, size, as.integer(n), reps, batch,
              paste(sprintf("%11.4f", med), collapse = " "),
              paste(sprintf("%8.2f", med[-1] / med[1]), collapse = " "),
              if (first[["status"]] != 0) sprintf("  (status %d)", first[["status"]]) else ""))
  rm(pb); invisible(gc())
}
cat("median seconds per fit over the repeats (each repeat a batch of fits); thread counts take turns\n")

# ---- memory ------------------------------------------------------------------------------------
if (!quick) {
  cat("\nPeak memory of a large fit (fresh R process each; MiB):\n")
  cat(sprintf("%-10s %9s %9s %9s %11s %9s %11s %9s\n", "kind", "arrays", "workspace", "sum",
              "heap peak", "ratio", "RSS peak", "ratio"))
  rscript <- file.path(R.home("bin"), "Rscript")
  me <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  for (kind in kinds) {
    out <- system2(rscript, c("--vanilla", shQuote(me), "--memory", kind), stdout = TRUE)
    v <- as.numeric(strsplit(tail(out, 1), " ")[[1]][-1])
    need <- v[1] + v[2]
    cat(sprintf("%-10s %9.1f %9.1f %9.1f %11.1f %9.3f %11.1f %9.3f\n", kind, v[1] / 2^20,
                v[2] / 2^20, need / 2^20, v[3] / 2^20, v[3] / need, v[4] / 2^20, v[4] / need))
  }
  cat("heap peak: R's largest heap use during the fit beyond the session before the arrays were built;\n",
      "RSS peak: the process's peak resident size during the fit beyond its size before the arrays were built.\n", sep = "")
}
