# Copulas with known densities, censored samples of them, the peer's fits, the error measures
# and the model settings compared by bench/accuracy.R. Sourced by the benchmark scripts only.

# Command-line options --name=value (the last one given wins).
opt <- function(name, default) {
  a <- grep(paste0("^--", name, "="), commandArgs(TRUE), value = TRUE)
  if (length(a)) sub(paste0("^--", name, "="), "", a[length(a)]) else default
}
list_opt <- function(name, default) strsplit(opt(name, default), ",")[[1]]

# --- Copulas --------------------------------------------------------------------------------
# Samplers by conditional inversion (Clayton, Frank), the normal construction (Gaussian) and
# the frailty construction with a positive stable mixing variable (Gumbel).
acc_r_clayton <- function(n, theta) {
  u <- runif(n); w <- runif(n)
  cbind(u, ((w^(-theta / (1 + theta)) - 1) * u^(-theta) + 1)^(-1 / theta))
}
acc_r_frank <- function(n, theta) {
  u <- runif(n); w <- runif(n)
  cbind(u, -log1p(w * expm1(-theta) / (w + (1 - w) * exp(-theta * u))) / theta)
}
acc_r_gauss <- function(n, r) {
  z <- rnorm(n)
  cbind(pnorm(z), pnorm(r * z + sqrt(1 - r^2) * rnorm(n)))
}
# Stable variable S with E exp(-s S) = exp(-s^a) (Kanter's representation); then
# U = exp(-(E / S)^a), E standard exponential, has the Gumbel copula with theta = 1 / a.
acc_r_gumbel <- function(n, theta) {
  a <- 1 / theta
  th <- runif(n, 0, pi); w <- rexp(n)
  s <- (sin(a * th) / sin(th)^(1 / a)) * (sin((1 - a) * th) / w)^((1 - a) / a)
  cbind(exp(-(rexp(n) / s)^a), exp(-(rexp(n) / s)^a))
}

acc_d_clayton <- function(u, v, theta)
  (1 + theta) * (u * v)^(-theta - 1) * (u^-theta + v^-theta - 1)^(-2 - 1 / theta)
acc_d_frank <- function(u, v, theta) {
  e <- -expm1(-theta)
  theta * e * exp(-theta * (u + v)) / (e - expm1(-theta * u) * expm1(-theta * v))^2
}
acc_d_gauss <- function(u, v, r) {
  x <- qnorm(u); y <- qnorm(v)
  exp(-(r^2 * (x^2 + y^2) - 2 * r * x * y) / (2 * (1 - r^2))) / sqrt(1 - r^2)
}
acc_d_gumbel <- function(u, v, theta) {
  x <- -log(u); y <- -log(v)
  A <- x^theta + y^theta
  Ath <- A^(1 / theta)
  exp(-Ath) / (u * v) * A^(-2 + 2 / theta) * (x * y)^(theta - 1) * (1 + (theta - 1) * A^(-1 / theta))
}

acc_copulas <- list(
  "Clayton 2" = list(r = function(n) acc_r_clayton(n, 2), d = function(u, v) acc_d_clayton(u, v, 2)),
  "Frank 5" = list(r = function(n) acc_r_frank(n, 5), d = function(u, v) acc_d_frank(u, v, 5)),
  "Gaussian 0.5" = list(r = function(n) acc_r_gauss(n, 0.5), d = function(u, v) acc_d_gauss(u, v, 0.5)),
  "Gaussian 0.8" = list(r = function(n) acc_r_gauss(n, 0.8), d = function(u, v) acc_d_gauss(u, v, 0.8)),
  "Gumbel 2" = list(r = function(n) acc_r_gumbel(n, 2), d = function(u, v) acc_d_gumbel(u, v, 2)))

# --- Samples --------------------------------------------------------------------------------
# Each coordinate an exponential time, censored by an independent exponential time of rate
# p / (1 - p): a share p of each coordinate censored.
acc_sample <- function(copula, n, censored, seed) {
  set.seed(seed)
  x <- acc_copulas[[copula]]$r(n)
  t <- qexp(x)
  if (censored > 0) {
    c <- matrix(rexp(2 * n, censored / (1 - censored)), n)
  } else c <- matrix(Inf, n, 2)
  list(time = pmin(t, c), status = t <= c, pairs = x)
}

# --- Error measures on [0.05, 0.95]^2 (midpoint rule on m x m cells) -------------------------
acc_eval_grid <- function(m = 90L) {
  s <- 0.05 + (seq_len(m) - 0.5) * 0.9 / m
  list(g = cbind(rep(s, m), rep(s, each = m)), w = (0.9 / m)^2)
}
# ISE, and the Kullback-Leibler divergence of the estimate from the truth, both densities
# renormalized to integrate to one on the square.
acc_errors <- function(est, truth, w) {
  p <- truth / sum(truth * w); q <- pmax(est, 1e-300) / sum(est * w)
  c(ise = sum((est - truth)^2) * w, kl = sum(p * log(p / q)) * w)
}

# --- The peer -------------------------------------------------------------------------------
acc_tll <- function(u) rvinecopulib::bicop(u, family_set = "tll")
acc_pobs <- function(x) apply(x, 2L, function(c) rank(c) / (length(c) + 1))

source(file.path(here, "evidence.R"))

# --- Models ---------------------------------------------------------------------------------
# A model is copdens() with some settings. "default" is the package as installed, "plain" the
# model before the penalty by band (acc_model_plain); the others
# set nbasis (growing with n as nb + nb_slope * log10(n / 200), at most nb_max), ngrid, gamma and
# the basis's knot tail, penalty order, lambda-scaled main effects' weight (margin) and fixed
# main effects' weight (fixed), e.g. "nb=10,nb_slope=2,ngrid=40,gamma=1.4,tail=0.05,order=2";
# evidence=1 chooses lambda by the marginal likelihood (bench/evidence.R) in place of CV;
# scores=1 frees the normal-score directions z(u) z(v), z(u)^2, z(v)^2 of the penalty (scores=2
# z(u) z(v) alone), z(u) = qnorm(eps + (1 - 2 eps) u) (see cd_score_directions()); divided=w
# takes the differences on the splines' positions on a scale between their index (w = 0) and
# normal scores (w = 1) (cd_divided()), local=1 with each difference charged as a plain one on
# its stretch; region=NAME,kappa=K weights the interaction's differences in a region by K
# (cd_region_weights(): edge, rim, smooth, diag, corners, cross, rotated; band for diag or
# corners by the sign of the pairs' correlation, cd_band()); big_n=N,big_nb=B,big_ngrid=G,big_gamma=g take B
# splines on G cells and CV's gamma g from N pairs on (a step, in place of nb_slope's growth);
# pick=SETTING (a setting with ':' for ',') also fits that model and keeps the fit
# of lower CV.
acc_model_baseline <- "nb=8,ngrid=40,gamma=1,tail=0.5,order=2,margin=1,fixed=0,scores=0"
# Knots crowded towards the edges, third-order differences, a heavier trace term: the candidate
# bench/README.md calls "new default".
acc_model_crowded <- "nb=8,ngrid=40,gamma=1.7,tail=0.1,order=3,margin=1,fixed=0,scores=0"
# The model before the penalty by band: plain differences, gamma 1.7.
acc_model_plain <- "region=none,gamma=1.7"
acc_parse_model <- function(setting) {
  if (setting == "default") return(list())
  if (setting == "plain") setting <- acc_model_plain
  if (setting == "baseline") setting <- acc_model_baseline
  if (setting == "crowded") setting <- acc_model_crowded
  parts <- strsplit(setting, ",")[[1]]
  pick <- grep("^pick=", parts, value = TRUE)
  parts <- setdiff(parts, pick)
  kv <- strsplit(parts, "=")
  # Values are numbers, but for the penalty's region (a name).
  out <- setNames(lapply(kv, function(p) if (p[1] == "region") p[2] else as.numeric(p[2])),
                  vapply(kv, `[`, "", 1))
  if (length(pick)) attr(out, "pick") <- gsub(":", ",", sub("^pick=", "", pick))
  out
}
# Fit a model's copdens() to censored times; basis settings are set in the namespace for the
# duration of the call. Further arguments go to copdens() (NULL ones are left out).
acc_copdens <- function(setting, time, status, ...) {
  m <- acc_parse_model(setting)
  ns <- asNamespace("copu2newton")
  set <- c(tail = ".basis_tail", order = ".basis_order", margin = ".basis_margin",
           map = ".basis_map", fixed = ".basis_fixed", scores = ".basis_scores",
           eps = ".basis_eps", divided = ".basis_divided", local = ".basis_local",
           region = ".basis_region", kappa = ".basis_kappa")
  old <- lapply(set, function(v) get(v, ns))
  on.exit(for (k in names(set)) assignInNamespace(set[[k]], old[[k]], "copu2newton"))
  if (!is.null(m$evidence) && m$evidence != 0) {
    fit_at <- get("cd_fit_at", ns)
    assignInNamespace("cd_fit_at", acc_evidence_fit_at(fit_at), "copu2newton")
    on.exit(assignInNamespace("cd_fit_at", fit_at, "copu2newton"), add = TRUE)
  }
  for (k in intersect(names(m), names(set))) {
    val <- switch(k, order = as.integer(m[[k]]), map = m[[k]] != 0, local = m[[k]] != 0, m[[k]])
    assignInNamespace(set[[k]], val, "copu2newton")
  }
  args <- list(survival::Surv(time[, 1], status[, 1]), survival::Surv(time[, 2], status[, 2]))
  n <- nrow(time)
  if (!is.null(m$nb)) {
    # nb + nb_slope * log10(n / 200), at most nb_max.
    slope <- if (is.null(m$nb_slope)) 0 else m$nb_slope
    top <- if (is.null(m$nb_max)) Inf else m$nb_max
    args$nbasis <- as.integer(min(top, round(m$nb + slope * log10(n / 200))))
  }
  if (!is.null(m$ngrid)) args$ngrid <- as.integer(m$ngrid)
  # A step in place of the slope: from big_n pairs on, big_nb splines on big_ngrid cells.
  if (!is.null(m$big_n) && n >= m$big_n) {
    if (!is.null(m$big_nb)) args$nbasis <- as.integer(m$big_nb)
    if (!is.null(m$big_ngrid)) args$ngrid <- as.integer(m$big_ngrid)
  }
  if (!is.null(m$gamma)) args$gamma <- m$gamma
  if (!is.null(m$big_n) && n >= m$big_n && !is.null(m$big_gamma)) args$gamma <- m$big_gamma
  extra <- list(...)
  extra <- extra[!vapply(extra, is.null, TRUE)]
  fit <- suppressWarnings(do.call(copu2newton::copdens, c(args, extra)))
  if (!is.null(attr(m, "pick"))) {
    other <- acc_copdens(attr(m, "pick"), time, status, ...)
    if (is.finite(other$cv) && (!is.finite(fit$cv) || other$cv < fit$cv)) fit <- other
  }
  # choose=1: also fit nb splines and keep the fit of lower CV.
  if (!is.null(m$choose) && m$choose != 0 && fit$settings$nbasis != m$nb) {
    args$nbasis <- as.integer(m$nb)
    small <- suppressWarnings(do.call(copu2newton::copdens, c(args, extra)))
    if (is.finite(small$cv) && (!is.finite(fit$cv) || small$cv < fit$cv)) fit <- small
  }
  fit
}

# --- Fixed-path scripts (bench/accuracy_local.R, bench/accuracy_grow.R) ----------------------
# Cells "Copula:n,..." at one censoring share.
acc_path_cells <- function(cell_names, censored)
  do.call(rbind, lapply(strsplit(cell_names, ":"), function(p)
    data.frame(copula = p[1], n = as.integer(p[2]), censored = censored,
               stringsAsFactors = FALSE)))
# Seeds apart from bench/accuracy.R's, so that a setting is not chosen on the benchmark's own
# samples; the seed follows the copula, n and censoring, so that runs over other cell lists see
# the same samples.
acc_seed_apart <- function(cs, rep)
  sum(utf8ToInt(cs$copula)) * 7919L + cs$n + round(100 * cs$censored) * 13L + rep + 100000L
# one(cell, rep) for every cell and replicate first..first + reps - 1 on `cores` workers (a
# failed sample reported and left out), the rows saved to out_file; or with `from` (files,
# comma-separated) the saved rows of earlier runs, pooled.
acc_fixed_paths <- function(one, ncells, reps, first, cores, out_file, from) {
  if (nzchar(from)) return(do.call(rbind, lapply(strsplit(from, ",")[[1]], readRDS)))
  tasks <- expand.grid(cell = seq_len(ncells), rep = first - 1L + seq_len(reps))
  started <- Sys.time()
  res <- do.call(rbind, parallel::mclapply(seq_len(nrow(tasks)), function(k) {
    r <- tryCatch(one(tasks$cell[k], tasks$rep[k]), error = function(e) e)
    if (inherits(r, "error")) {
      message(sprintf("cell %d rep %d: %s", tasks$cell[k], tasks$rep[k], conditionMessage(r)))
      NULL
    } else r
  }, mc.cores = cores, mc.preschedule = FALSE))
  saveRDS(res, out_file)
  cat(sprintf("%.1f min on %d workers; results in %s\n",
              as.numeric(difftime(Sys.time(), started, units = "mins")), cores, out_file))
  res
}
# A setting's fits of sample s at each lambda, from the largest down, each started from the
# last converged one's coefficients: per fit its ISE against the truth on the evaluation grid
# ev, the two terms of the CV score, edf, seconds and whether it passes the fine-grid check.
acc_fit_path <- function(setting, s, truth, lambdas, ev) {
  start <- NULL
  rows <- NULL
  for (l in lambdas) {
    t <- system.time(f <- tryCatch(acc_copdens(setting, s$time, s$status, lambda = l,
                                               coef = start),
                                   error = function(e) NULL))[["elapsed"]]
    if (is.null(f) || f$status != 0L) next
    start <- f$coef
    e <- acc_errors(dcopdens(ev$g, f), truth, ev$w)
    rows <- rbind(rows, data.frame(lambda = l, ise = e[["ise"]], data_term = f$fit$data_term,
                                   trace_term = f$fit$trace_term, edf = f$edf, seconds = t,
                                   fine_ok = abs(f$fine_check) <= 0.01))
  }
  rows
}
# A fixed-path script's sample of cell cs, replicate rep: the sample, the truth on ev's grid,
# TLL's ISE (on the complete pairs when censored) and the installed default's fit and ISE.
acc_path_sample <- function(cs, rep, ev) {
  copu2newton:::blas_threads(1L)
  s <- acc_sample(cs$copula, cs$n, cs$censored, seed = acc_seed_apart(cs, rep))
  truth <- acc_copulas[[cs$copula]]$d(ev$g[, 1], ev$g[, 2])
  x <- if (cs$censored > 0) s$time[s$status[, 1] & s$status[, 2], , drop = FALSE] else s$time
  tll <- acc_errors(predict(acc_tll(acc_pobs(x)), ev$g, what = "pdf"), truth, ev$w)[["ise"]]
  d <- acc_copdens("default", s$time, s$status)
  list(s = s, truth = truth, tll = tll, fit = d,
       default = acc_errors(dcopdens(ev$g, d), truth, ev$w)[["ise"]])
}
