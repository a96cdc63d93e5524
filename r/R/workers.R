# Many independent fits through the future framework: the plan the user set (sequential when
# none is set) decides where each task runs; future.apply's per-element random streams make
# the results the same on every backend.
#
# A worker must fit with one BLAS thread, or k workers on k cores run k times the BLAS's
# threads. copu2newton() sees to that itself: each fit runs with the thread count of the option
# copu2newton.blas_threads (default 1), set through the loaded BLAS's own control functions where
# it has them (see ?copu2newton). For a BLAS without them, the count comes from the environment
# the worker process was started with, read once before any R code runs: the variables below
# must then be in it (local workers inherit the session's; copdens_rscript() puts them on the
# worker's command line; a plan's rscript_envs sets them too late). Each task also sets them
# while it runs, and reports the count its fits ran with, so that a plan that leaves several
# threads to its fits can be named in a warning.
.one_thread_env <- c(OPENBLAS_NUM_THREADS = "1", OMP_NUM_THREADS = "1", MKL_NUM_THREADS = "1")

copdens_rscript <- function(rscript = "*")
  c("env", paste0(names(.one_thread_env), "=", .one_thread_env), rscript)

# The thread count OpenBLAS takes from the environment this process was started with
# (OPENBLAS_NUM_THREADS, else GOTO_NUM_THREADS, else OMP_NUM_THREADS; "" when none is set).
# Where the start environment cannot be read, the current one stands in.
cd_start_threads <- function() {
  env <- tryCatch({
    raw <- readBin("/proc/self/environ", "raw", 1e7)
    strsplit(rawToChar(replace(raw, raw == as.raw(0L), as.raw(10L))), "\n")[[1]]
  }, error = function(e) NULL, warning = function(w) NULL)
  get <- function(name) {
    if (is.null(env)) return(Sys.getenv(name))
    hit <- env[startsWith(env, paste0(name, "="))]
    if (length(hit)) sub("^[^=]*=", "", hit[1]) else ""
  }
  for (name in c("OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS")) {
    v <- get(name)
    if (nzchar(v)) return(v)
  }
  ""
}

# The BLAS thread count this process's fits run with: the count in effect where the loaded BLAS
# reports it (a task holds it at the package's setting, see cd_local_threads()), else the count
# the process was started with.
cd_fit_threads <- function() {
  now <- blas_threads()
  if (now$blas != "none" && !is.na(now$threads)) return(as.character(now$threads))
  cd_start_threads()
}

# Runs FUN(X[[k]], ...) for every k where the plan says. Each result is a list: value (NULL
# after an error), error (its message, or NA), warnings (their messages, muffled), pid and
# threads (cd_fit_threads() of the process).
cd_future_map <- function(X, FUN, ..., seed = TRUE) {
  progress <- cd_progressor(length(X))
  future.apply::future_lapply(X, cd_task, .f = FUN, ..., .progress = progress,
                              future.seed = seed, future.packages = "copu2newton")
}

cd_task <- function(x, .f, ..., .progress = NULL) {
  cd_local_threads()
  threads <- cd_fit_threads()
  old <- Sys.getenv(names(.one_thread_env), unset = NA)
  do.call(Sys.setenv, as.list(.one_thread_env))
  on.exit({
    set <- !is.na(old)
    if (any(set)) do.call(Sys.setenv, as.list(old[set]))
    if (any(!set)) Sys.unsetenv(names(old)[!set])
  }, add = TRUE)
  if (!is.null(.progress)) on.exit(.progress(), add = TRUE)
  warnings <- character(0)
  value <- tryCatch(
    withCallingHandlers(.f(x, ...), warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }),
    error = function(e) e)
  error <- NA_character_
  if (inherits(value, "error")) {
    error <- conditionMessage(value)
    value <- NULL
  }
  list(value = value, error = error, warnings = warnings, pid = Sys.getpid(),
       threads = threads)
}

# f(value) of every task's result, `na` (which also fixes the type) where the task failed.
cd_task_values <- function(res, f, na)
  vapply(res, function(r) if (is.null(r$value)) na else f(r$value), na)

# What the tasks saw of their processes: one row per task.
cd_worker_table <- function(res) {
  data.frame(pid = vapply(res, `[[`, 0L, "pid"),
             blas_threads = vapply(res, `[[`, "", "threads"),
             stringsAsFactors = FALSE)
}

# Warns when tasks ran in processes other than this one whose fits ran on more than one BLAS
# thread (or an unknown number), with this BLAS being one that reads the setting.
cd_check_workers <- function(workers, caller) {
  blas <- tryCatch(extSoftVersion()[["BLAS"]], error = function(e) "")
  if (!grepl("openblas", blas, ignore.case = TRUE)) return(invisible(FALSE))
  other <- workers$pid != Sys.getpid()
  bad <- other & workers$blas_threads != "1"
  if (any(bad))
    warning(sprintf("%s: the fits of %d worker process(es) ran without the BLAS fixed to one thread (option copu2newton.blas_threads, or OPENBLAS_NUM_THREADS=1 at the worker's start), so each may run on several BLAS threads; start them with it, e.g. plan(multisession, workers = 4, rscript = copdens_rscript()) (see ?copdens_rscript)",
                    caller, length(unique(workers$pid[bad]))), call. = FALSE)
  invisible(any(bad))
}

# The current plan as its class and number of workers, e.g. "multisession, 4 workers".
cd_plan_name <- function() {
  n <- nbrOfWorkers()
  cls <- setdiff(class(plan()), "FutureStrategy")
  sprintf("%s, %s worker%s", cls[1], format(n), if (n == 1) "" else "s")
}
