# Progress of the many-fit functions through progressr, when it is installed: one step per
# task, signalled inside the task, wherever the plan runs it. progressr reports only where the
# user asks for it (with_progress(), or handlers(global = TRUE)); otherwise nothing is shown.

# A progressor of n steps that ends with the caller's frame, or NULL without progressr.
cd_progressor <- function(n, envir = parent.frame()) {
  if (!requireNamespace("progressr", quietly = TRUE)) return(NULL)
  progressr::progressor(steps = n, envir = envir)
}
