# simulate() for copdens fits: nsim samples of pairs from the fitted copula, each of the fit's
# size unless n says otherwise, on the copula scale.

simulate.copdens <- function(object, nsim = 1, seed = NULL, n = NULL, ...) {
  cd_scalar(nsim, "nsim", integer = TRUE, lower = 1, upper = 1e6)
  if (is.null(n)) n <- object$n
  cd_scalar(n, "n", integer = TRUE, lower = 1)
  if (nsim * n > .int_max)
    fail("`nsim` x `n` = %.0f pairs are more than 2^31 - 1", nsim * n)
  # The seed handling of stats::simulate(): the RNG state before the draws is returned, and a
  # given seed leaves the caller's stream as it was.
  if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)) runif(1)
  if (is.null(seed)) {
    rng <- get(".Random.seed", envir = .GlobalEnv)
  } else {
    old <- get(".Random.seed", envir = .GlobalEnv)
    on.exit(assign(".Random.seed", old, envir = .GlobalEnv))
    set.seed(seed)
    rng <- structure(seed, kind = as.list(RNGkind()))
  }
  z <- rcopdens(nsim * n, object)
  out <- data.frame(sim = rep(seq_len(nsim), each = n), u = z[, "u"], v = z[, "v"])
  attr(out, "seed") <- rng
  out
}
