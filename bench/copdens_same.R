# Whether two builds of the package give the same fits: every field of copdens()'s result on a
# set of fixtures (uncensored, censored, binned, truncated, weighted, fixed lambda, the other
# constant choice, no normalization, another basis size), compared bit for bit. The call is
# left out (it names the arguments only) and so is fit$blas (which BLAS answered); a function
# (the margins' transforms) is compared by its code and the values its environment holds.
#
#   R_LIBS=<library> Rscript --vanilla bench/copdens_same.R --out a.rds
#   Rscript --vanilla bench/copdens_same.R --compare a.rds b.rds
args <- commandArgs(TRUE)
arg <- function(flag) args[which(args == flag) + 1L]
if ("--compare" %in% args) {
  i <- which(args == "--compare")
  a <- readRDS(args[i + 1L]); b <- readRDS(args[i + 2L])
  stopifnot(identical(names(a), names(b)))
  bad <- 0L
  for (case in names(a)) {
    fa <- a[[case]]; fb <- b[[case]]
    fields <- union(names(fa), names(fb))
    diff <- fields[!vapply(fields, function(f) identical(fa[[f]], fb[[f]]), TRUE)]
    cat(sprintf("%-28s %2d fields, %s\n", case, length(fields),
                if (length(diff)) paste("differ:", paste(diff, collapse = ", ")) else "identical"))
    bad <- bad + length(diff)
  }
  quit(status = if (bad) 1L else 0L)
}

suppressPackageStartupMessages({ library(copu2newton); library(survival) })
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
for (helper in c("helper-copulas.R", "helper-copdens.R"))
  source(file.path(here, "..", "r", "tests", "testthat", helper))
pseudo <- function(x) apply(x, 2L, rank) / (nrow(x) + 1)
g200 <- pseudo(truth_sample("gauss", 200, FALSE, seed = 31)$pairs)
c300 <- pseudo(truth_sample("clayton", 300, FALSE, seed = 5)$pairs)
s400 <- truth_sample("gauss", 400, TRUE, seed = 7)
s2000 <- truth_sample("gauss", 2000, TRUE, seed = 34)
set.seed(3)
w <- sample(1:3, 200, replace = TRUE)
cases <- list(
  "n=200" = function() copdens(g200),
  "n=300 clayton" = function() copdens(c300),
  "n=400 censored" = function() copdens(s400[[1]], s400[[2]]),
  "n=2000 censored" = function() copdens(s2000[[1]], s2000[[2]]),
  "n=200 binned" = function() copdens(g200, bin = TRUE),
  "n=400 censored binned" = function() copdens(s400[[1]], s400[[2]], bin = TRUE),
  "n=200 weights" = function() copdens(g200, weights = w),
  "n=200 truncated" = function() copdens(g200, truncation = cbind(pmin(g200[, 1], 0.2), 0)),
  "n=200 lambda 0.1" = function() copdens(g200, lambda = 0.1),
  "n=200 rank, raw" = function() copdens(g200, constant = "rank", normalize = FALSE),
  "n=300 nbasis 6" = function() copdens(c300, nbasis = 6L, ngrid = 30L),
  "n=200 narrow range" = function() copdens(g200, lambda_range = c(1e-3, 1e-2)),
  # Negatively dependent: the penalty's band follows the other diagonal.
  "n=300 clayton turned" = function() copdens(cbind(c300[, 1], 1 - c300[, 2])))
plain <- function(x, depth = 0L) {
  if (is.function(x)) {
    e <- environment(x)
    held <- if (is.null(e) || isNamespace(e) || identical(e, globalenv()) || depth > 3L) NULL
            else lapply(as.list(e, all.names = TRUE, sorted = TRUE), plain, depth + 1L)
    return(list(code = deparse(x), held = held))
  }
  if (is.list(x)) {
    a <- attributes(x)
    x <- lapply(x, plain, depth)
    attributes(x) <- a
  }
  x
}
out <- lapply(cases, function(f) {
  fit <- suppressWarnings(f())
  fit$call <- NULL
  fit$fit$blas <- NULL
  plain(unclass(fit))
})
saveRDS(out, arg("--out"))
