# Benchmark of whole copdens() calls, lambda search included, as users run them: in a default
# R session (the BLAS's own thread count) and in one started with OPENBLAS_NUM_THREADS=1, each
# on a quiet machine and with every core kept busy by a background load that this script starts
# and stops itself. Beside them, rvinecopulib's TLL estimator (bicop(family_set = "tll"), a
# peer for benchmarks only) on the same pseudo-observations, and the queries of both on 10^4
# points. Cases: n = 200, 2000 and 20000 uncensored, n = 2000 and 20000 with about 30% of each
# coordinate censored (Kaplan-Meier margins), 10^6 pairs (binned) uncensored and censored, and
# n = 200 pairs of Clayton's copula of theta 5 ("sharp tails", which take the larger basis).
#
#   R_LIBS=<copu2newton library>:<peer library> Rscript --vanilla bench/copdens.R [--no-large]
#     [--only n=200,...] [--with-memory]
#
# --only runs the named cases alone, without the queries and, unless --with-memory is given,
# the memory run.
# (make bench-copdens). Each session is a fresh Rscript of this file with --worker; the
# driver prints the tables. Every time is the best of its repetitions and rounds; default and
# one-thread sessions alternate case by case.
args <- commandArgs(TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "query_calls.R"))
self <- normalizePath(file.path(here, "copdens.R"))
large <- !("--no-large" %in% args)
only <- if ("--only" %in% args) strsplit(args[which(args == "--only") + 1L], ",")[[1]]
memory_too <- "--with-memory" %in% args

cases <- data.frame(
  name = c("n=200", "n=2000", "n=20000", "n=2000 cens", "n=20000 cens", "1e6 binned",
           "1e6 binned cens", "n=200 sharp tails"),
  n = c(200, 2000, 20000, 2000, 20000, 1e6, 1e6, 200),
  censor = c(FALSE, FALSE, FALSE, TRUE, TRUE, FALSE, TRUE, FALSE),
  reps = c(7L, 3L, 2L, 3L, 1L, 1L, 1L, 7L),
  tll = c(TRUE, TRUE, TRUE, FALSE, FALSE, FALSE, FALSE, TRUE),
  # The live peak (the collector run at every allocation) takes seconds at these sizes only.
  live = c(TRUE, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE),
  seed = 30 + 1:8,
  # Clayton's copula of theta 5: tails sharp enough that copdens() takes its larger basis.
  copula = c(rep("gauss", 7), "clayton 5"),
  stringsAsFactors = FALSE)
if (!large) cases <- cases[cases$n < 1e6, ]
if (!is.null(only)) cases <- cases[cases$name %in% only, ]

# ---- one session ----------------------------------------------------------------------------
if ("--worker" %in% args) {
  suppressPackageStartupMessages({
    library(copu2newton)
    library(survival)
  })
  for (helper in c("helper-copulas.R", "helper-copdens.R"))
    source(file.path(here, "..", "r", "tests", "testthat", helper))
  has_tll <- requireNamespace("rvinecopulib", quietly = TRUE)
  out <- args[which(args == "--out") + 1L]
  which_cases <- suppressWarnings(as.integer(strsplit(args[which(args == "--cases") + 1L], ",")[[1]]))
  which_cases <- which_cases[!is.na(which_cases)]
  queries <- "--queries" %in% args
  memory <- "--memory" %in% args
  # Wall-clock seconds of one call, to the microsecond (system.time() counts milliseconds, a
  # tenth of the smallest case).
  elapsed <- function(f) {
    t0 <- Sys.time()
    f()
    as.double(Sys.time() - t0, units = "secs")
  }
  pseudo <- function(x) apply(x, 2L, rank) / (nrow(x) + 1)
  res <- list()
  for (k in which_cases) {
    cs <- cases[k, ]
    s <- if (cs$copula == "clayton 5") {
      set.seed(cs$seed)
      list(pairs = r_clayton(cs$n, 5))
    } else truth_sample("gauss", cs$n, cs$censor, seed = cs$seed)
    x <- pseudo(s$pairs)
    f <- if (cs$censor) function() copdens(s[[1]], s[[2]]) else function() copdens(x)
    fit <- f()
    # Interleaved: one copdens call, then one TLL fit, per repetition.
    t_cd <- t_tll <- Inf
    for (r in seq_len(if (memory) 0L else cs$reps)) {
      t_cd <- min(t_cd, elapsed(f))
      if (cs$tll && has_tll)
        t_tll <- min(t_tll, elapsed(function() rvinecopulib::bicop(x, family_set = "tll")))
    }
    row <- data.frame(case = cs$name, copdens = t_cd, tll = if (is.finite(t_tll)) t_tll else NA,
                      fits = nrow(fit$path), lambda = fit$lambda, records = sum(fit$nrecords),
                      bin = fit$settings$bin, peak_mb = NA, rss_mb = NA, live_mb = NA,
                      arrays_mb = NA)
    if (memory) {
      # Two peaks of one call against the record arrays the routine reads plus the data passed
      # in. peak_mb: R's heap (what R allocates; the lambda search's grid array and workspace
      # live on the C heap, outside it). rss_mb: the process's resident set, its high-water
      # mark reset just before the call (Linux: "5" into /proc/self/clear_refs) less the
      # resident set then; it counts every heap, but only pages the process had not touched
      # yet, so memory that R or malloc freed earlier and the call reuses is not in it.
      # f's second call (R's JIT compiles a closure then) stays out of the measured one.
      rm(fit); fit <- f(); rm(fit); invisible(gc(reset = TRUE))
      # MB from gc()'s cell counts (its MB columns are rounded to 0.1 MB, an eighth of the
      # arrays at n = 200): cons cells of 56 bytes, vector cells of 8.
      heap_mb <- function(col) sum(gc()[, col] * c(56, 8)) / 2^20
      base <- heap_mb(1L)
      status_mb <- function(field) {
        l <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
        if (length(l)) as.numeric(gsub("[^0-9]", "", l)) / 1024 else NA_real_
      }
      reset <- tryCatch({ cat("5", file = "/proc/self/clear_refs"); TRUE },
                        error = function(e) FALSE, warning = function(w) FALSE)
      rss0 <- status_mb("VmRSS")
      fit <- f()
      row$rss_mb <- if (reset) status_mb("VmHWM") - rss0 else NA_real_
      row$peak_mb <- heap_mb(5L) - base
      ns <- asNamespace("copu2newton")
      basis <- ns$cd_basis(fit$settings$nbasis)
      if (cs$live) {
        # What the call holds at once: R's heap peak with the collector run at every
        # allocation (gctorture), so that garbage not yet collected is not in it, plus the
        # search's C-heap scratch (grid array and workspace) counted whole, although it is
        # released before the density state: an upper bound of the live peak.
        rm(fit); invisible(gc(reset = TRUE))
        base <- heap_mb(1L)
        gctorture(TRUE); fit <- f(); gctorture(FALSE)
        p <- list(ncoef = list(n = basis$ncoef), ngrid = list(n = fit$settings$ngrid),
                  kinds = list(a = list(n = 0), b = list(n = 0)), nreg = list(n = 1))
        scratch_mb <- 8 * (fit$settings$ngrid^2 * basis$ncoef + ns$workspace_length(p)) / 2^20
        row$live_mb <- heap_mb(5L) - base + scratch_mb
      }
      used <- fit$data[fit$data$weights > 0, , drop = FALSE]
      rec <- if (fit$settings$bin) ns$cd_bin(used, fit$settings$bin_width) else used
      data_mb <- as.numeric(object.size(if (cs$censor) s[1:2] else x)) / 2^20
      row$arrays_mb <- as.numeric(object.size(ns$cd_records(rec, basis, fit$settings$ngrid))) /
        2^20 + data_mb
    }
    res[[length(res) + 1L]] <- row
    rm(s, x, fit); invisible(gc())
  }
  q <- NULL
  if (queries) {
    x <- query_sample()
    fit <- copdens(x)
    tl <- if (has_tll) rvinecopulib::bicop(x, family_set = "tll")
    pts <- query_points()
    calls <- query_calls(pts, fit, tl)
    ours <- calls$ours; theirs <- calls$theirs
    q <- data.frame(query = names(ours), copdens = NA_real_, tll = NA_real_)
    # Ten calls per timing: the clock ticks in milliseconds.
    per_call <- function(f) system.time(for (k in 1:10) f())[["elapsed"]] / 10
    for (r in 1:3) for (i in seq_along(ours)) {
      q$copdens[i] <- min(q$copdens[i], per_call(ours[[i]]), na.rm = TRUE)
      if (has_tll) q$tll[i] <- min(q$tll[i], per_call(theirs[[i]]), na.rm = TRUE)
    }
  }
  saveRDS(list(cases = if (length(res)) do.call(rbind, res), queries = q), out)
  quit(save = "no")
}

# ---- the driver -----------------------------------------------------------------------------
# A busy loop on every core, in forked children whose ids this script keeps and ends.
start_load <- function() {
  n <- parallel::detectCores()
  lapply(seq_len(n), function(i) parallel::mcparallel({ x <- 0; repeat x <- x + 1 }, silent = TRUE))
}
stop_load <- function(jobs) {
  for (j in jobs) tools::pskill(j$pid)
  invisible(suppressWarnings(parallel::mccollect(jobs, wait = FALSE)))
}

run_worker <- function(session, which_cases, extra = character(0)) {
  out <- tempfile(fileext = ".rds")
  env <- if (session == "one thread") "OPENBLAS_NUM_THREADS=1" else character(0)
  rscript <- file.path(R.home("bin"), "Rscript")
  cmd <- c(env, shQuote(rscript), "--vanilla", shQuote(self), "--worker", "--out", out,
           "--cases", if (length(which_cases)) paste(which_cases, collapse = ",") else "none",
           extra, if (!large) "--no-large", if (!is.null(only)) c("--only", shQuote(paste(only, collapse = ","))))
  status <- system(paste(cmd, collapse = " "))
  if (status != 0 || !file.exists(out)) stop("the ", session, " session failed")
  r <- readRDS(out)
  unlink(out)
  r
}

# Default and one-thread sessions, alternating case by case (the machine's other load drifts
# between runs), in `rounds` rounds of each case with the order of the two flipped each round;
# the queries likewise; the peak memory in one more default session on the quiet machine.
measure <- function(load) {
  jobs <- if (load == "loaded") start_load()
  on.exit(if (!is.null(jobs)) stop_load(jobs))
  sessions <- c("default", "one thread")
  rounds <- ifelse(cases$n <= 2000, 3L, 2L)
  times <- list()
  for (k in seq_len(nrow(cases))) for (round in seq_len(rounds[k]))
    for (session in if (round %% 2) sessions else rev(sessions)) {
      r <- run_worker(session, k)
      times[[length(times) + 1L]] <- cbind(r$cases, session = session)
    }
  queries <- list()
  for (round in seq_len(if (is.null(only)) 3L else 0L)) for (session in if (round %% 2) sessions else rev(sessions))
    queries[[length(queries) + 1L]] <- cbind(run_worker(session, integer(0), "--queries")$queries,
                                             session = session)
  times <- do.call(rbind, times)
  queries <- if (length(queries)) do.call(rbind, queries)
  else data.frame(query = character(0), copdens = numeric(0), tll = numeric(0),
                  session = character(0))
  best <- function(tab, key, value, session) {
    t <- tab[tab$session == session, ]
    vapply(split(t[[value]], t[[key]]), function(v) if (all(is.na(v))) NA else min(v, na.rm = TRUE), 0)
  }
  mem <- if (load == "quiet" && (is.null(only) || memory_too)) run_worker("default", seq_len(nrow(cases)), "--memory")$cases
  first <- times[!duplicated(times$case), ]
  first <- first[match(cases$name, first$case), ]
  tab <- data.frame(case = cases$name,
                    default = best(times, "case", "copdens", "default")[cases$name],
                    one_thread = best(times, "case", "copdens", "one thread")[cases$name],
                    tll = pmin(best(times, "case", "tll", "default")[cases$name],
                               best(times, "case", "tll", "one thread")[cases$name]),
                    fits = first$fits, records = first$records,
                    peak_mb = if (is.null(mem)) NA else mem$peak_mb,
                    rss_mb = if (is.null(mem)) NA else mem$rss_mb,
                    live_mb = if (is.null(mem)) NA else mem$live_mb,
                    arrays_mb = if (is.null(mem)) NA else mem$arrays_mb)
  qn <- unique(queries$query)
  list(tab = tab,
       queries = data.frame(query = qn, default = best(queries, "query", "copdens", "default")[qn],
                            one_thread = best(queries, "query", "copdens", "one thread")[qn],
                            tll = pmin(best(queries, "query", "tll", "default")[qn],
                                       best(queries, "query", "tll", "one thread")[qn])),
       loadavg = tryCatch(strsplit(readLines("/proc/loadavg"), " ")[[1]][1], error = function(e) "?"))
}

targets <- c("n=200" = "<= TLL", "n=2000" = "<= TLL", "n=20000" = "<= TLL",
             "n=2000 cens" = "<= TLL at n=2000", "n=20000 cens" = "", "1e6 binned" = "<= 5 s",
             "1e6 binned cens" = "<= 10 s", "n=200 sharp tails" = "<= TLL")
report <- function(load, m) {
  t <- m$tab
  cat(sprintf("\n%s machine (load average %s at the end)\n", load, m$loadavg))
  tll2000 <- t$tll[t$case == "n=2000"]
  cat(sprintf("%-16s %9s %10s %7s %8s %9s %6s %8s %9s %8s %9s  %s\n", "case", "default", "1 thread",
              "ratio", "TLL", "vs TLL", "fits", "records", "peak/arr", "rss/arr", "live/arr", "target"))
  for (i in seq_len(nrow(t))) {
    ref <- if (t$case[i] == "n=2000 cens") tll2000 else t$tll[i]
    cat(sprintf("%-16s %8.4fs %9.4fs %7.2f %8s %9s %6d %8d %9s %8s %9s  %s\n", t$case[i], t$default[i],
                t$one_thread[i], t$default[i] / t$one_thread[i],
                if (is.na(t$tll[i])) "" else sprintf("%.4fs", t$tll[i]),
                if (!length(ref) || is.na(ref)) "" else sprintf("%.2fx", t$default[i] / ref), t$fits[i],
                t$records[i],
                if (is.na(t$peak_mb[i])) "" else sprintf("%.2f", t$peak_mb[i] / t$arrays_mb[i]),
                if (is.na(t$rss_mb[i])) "" else sprintf("%.2f", t$rss_mb[i] / t$arrays_mb[i]),
                if (is.na(t$live_mb[i])) "" else sprintf("%.2f", t$live_mb[i] / t$arrays_mb[i]),
                targets[[t$case[i]]]))
  }
  q <- m$queries
  cat(sprintf("queries on 10^4 points of the n = 2000 fit:\n%-6s %9s %10s %8s %9s\n", "query",
              "default", "1 thread", "TLL", "vs TLL"))
  for (i in seq_len(nrow(q)))
    cat(sprintf("%-6s %8.4fs %9.4fs %7.4fs %9.2fx\n", q$query[i], q$default[i], q$one_thread[i],
                q$tll[i], q$default[i] / q$tll[i]))
}

cat("copdens benchmark: default session (OPENBLAS_NUM_THREADS",
    if (nzchar(Sys.getenv("OPENBLAS_NUM_THREADS"))) paste("=", Sys.getenv("OPENBLAS_NUM_THREADS"))
    else "unset", ") against a one-thread session;", parallel::detectCores(), "cores\n")
if (!requireNamespace("rvinecopulib", quietly = TRUE))
  cat("rvinecopulib not found: the TLL columns stay empty (see ../shared/peers/README.md)\n")
for (load in c("quiet", "loaded")) report(load, measure(load))
