# The formula interface of copdens(), and the variables' names a fit keeps for its plots.
#
#   copdens(~ x + y, data = d)                        two columns on the copula scale
#   copdens(Surv(t1, s1) ~ Surv(t2, s2), data = d)    two right-censored times
#
# Each side is evaluated in `data`, then in the formula's environment; so are `status` and
# `weights` when given. Surv() is found in the survival package when the caller has not
# attached it.

cd_formula_copdens <- function(call, formula, data, env) {
  if (!inherits(formula, "formula"))
    fail("`data` is read only with a formula as first argument, e.g. copdens(~ x + y, data = d)")
  vars <- cd_formula_terms(formula)
  if (!is.null(data) && !is.list(data))
    fail("`data` must be a data frame or list holding the formula's variables; given %s",
         dims_of(data))
  fenv <- environment(formula)
  if (is.null(fenv)) fenv <- env
  if (!exists("Surv", envir = fenv, mode = "function") &&
      requireNamespace("survival", quietly = TRUE)) {
    fenv <- new.env(parent = fenv)
    assign("Surv", getExportedValue("survival", "Surv"), envir = fenv)
  }
  value <- function(expr, what) tryCatch(eval(expr, if (is.null(data)) fenv else data, fenv),
    error = function(e) fail("%s `%s` could not be evaluated: %s", what,
                             paste(deparse(expr), collapse = " "), conditionMessage(e)))
  args <- as.list(call)[-1L]
  if (!is.null(args$v))
    fail("`v` must not be given with a formula: the formula names both variables")
  args$u <- NULL; args$data <- NULL
  for (a in names(args))
    args[a] <- list(if (a %in% c("status", "weights")) value(args[[a]], sprintf("`%s`:", a))
                    else eval(args[[a]], env))
  fit <- do.call(copdens, c(list(u = value(vars[[1]], "the formula's term"),
                                 v = value(vars[[2]], "the formula's term")), args))
  fit$call <- call
  fit$names <- vapply(vars, cd_axis_name, "", default = "")
  fit
}

# The formula's two variables as expressions: lhs ~ rhs, or ~ a + b.
cd_formula_terms <- function(formula) {
  plus <- function(e) is.call(e) && identical(e[[1]], as.name("+")) && length(e) == 3L
  single <- function(e) !plus(e) && !(is.call(e) && identical(e[[1]], as.name("|")))
  if (length(formula) == 3L) {
    if (!single(formula[[2]]) || !single(formula[[3]]))
      fail("`u`: a two-sided formula names one variable on each side, e.g. Surv(t1, s1) ~ Surv(t2, s2); given %s",
           paste(deparse(formula), collapse = " "))
    return(list(formula[[2]], formula[[3]]))
  }
  rhs <- formula[[2]]
  if (!plus(rhs) || !single(rhs[[2]]) || !single(rhs[[3]]))
    fail("`u`: a one-sided formula names two variables, ~ x + y; given %s",
         paste(deparse(formula), collapse = " "))
  list(rhs[[2]], rhs[[3]])
}

# A short name for the variable an argument was written as: the name itself, the time of a
# Surv() call, a short expression; `default` for anything else (values passed by do.call).
cd_axis_name <- function(expr, default) {
  if (is.call(expr) && identical(expr[[1]], as.name("Surv")) && length(expr) >= 2L)
    expr <- expr[[2]]
  if (is.name(expr)) return(as.character(expr))
  if (is.call(expr)) {
    s <- paste(deparse(expr, width.cutoff = 60L), collapse = " ")
    if (nchar(s) <= 30L) return(s)
  }
  default
}

# The fit's axis labels: its variables' names where it has them, else u and v.
cd_axis_labels <- function(fit) {
  nm <- fit$names
  if (is.null(nm) || length(nm) != 2L) nm <- c("", "")
  nm[!nzchar(nm)] <- c("u", "v")[!nzchar(nm)]
  if (identical(fit$margins, "Kaplan-Meier")) paste(nm, "(Kaplan-Meier scale)") else nm
}

# The names of copdens()'s two variables, from the expressions u and v were written as; the
# column names of a two-column u.
cd_input_names <- function(u_expr, v_expr, u, v) {
  if (is.null(v) && !is.null(colnames(u)) && length(colnames(u)) == 2L)
    return(ifelse(nzchar(colnames(u)), colnames(u), c("u", "v")))
  c(cd_axis_name(u_expr, "u"), cd_axis_name(v_expr, "v"))
}
