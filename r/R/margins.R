# Margins: times on their own scale to the copula scale, by the product-limit estimate (right
# censoring, with or without delayed entry) or by the nonparametric maximum-likelihood estimate
# of Turnbull (left and interval censoring, exact times and right censoring mixed).
#
# With F the estimated distribution function, an exactly observed time t maps to the middle of
# F's jump at t, (F(t-) + F(t)) / 2, which lies strictly inside (0, 1); tied observed times
# share that value. A time known to lie in (L, R] maps to [F(L), F(R)]: right censoring at t is
# (t, Inf], [F(t), 1]; left censoring at t is (-Inf, t], [0, F(t)]. An entry time s (the pair
# is seen only because its time exceeds s) maps to the truncation bound F(s).

# The product-limit estimate from right-censored times with optional entry times: a pair is
# at risk at t when entry < t <= time. One sort of the times. Returns the distinct times, F at
# each, and the position of every time among them.
cd_pl_fit <- function(time, status, weights, entry = NULL) {
  n <- length(time)
  o <- order(time)
  ts <- time[o]
  first <- c(TRUE, ts[-1L] != ts[-n])
  group <- cumsum(first)
  ends <- c(which(first)[-1L] - 1L, n)
  ws <- as.double(weights[o])
  # Weights are whole numbers, so these differences of cumulative sums are exact group sums.
  deaths <- diff(c(0, cumsum(ws * (status[o] == 1))[ends]))
  leaving <- diff(c(0, cumsum(ws)[ends]))
  at_risk <- rev(cumsum(rev(leaving)))
  ut <- ts[first]
  if (!is.null(entry)) {
    oe <- order(entry)
    below <- c(0, cumsum(as.double(weights[oe])))[findInterval(ut, entry[oe], left.open = TRUE) + 1L]
    at_risk <- at_risk - (sum(as.double(weights)) - below)
  }
  surv <- cumprod(ifelse(at_risk > 0, 1 - deaths / at_risk, 1))
  at <- integer(n)
  at[o] <- group
  list(time = ut, F = 1 - surv, at = at, deaths = deaths)
}

# Kaplan-Meier margin (deaths before censorings at a tied time): an observed time to the middle
# of its jump, a censored one to F(t), the lower end of where its unseen value lies. A censoring
# tied with deaths stays at risk at their time, so F reaches 1 only at a time where every pair
# still at risk dies: a censored time, the largest included, maps below 1.
cd_km_margin <- function(time, status, weights, entry = NULL) {
  fit <- cd_pl_fit(time, status, weights, entry)
  F_at <- fit$F
  F_before <- c(0, F_at[-length(F_at)])
  value <- ifelse(status == 1, (F_before[fit$at] + F_at[fit$at]) / 2, F_at[fit$at])
  pmin(pmax(value, 0), 1)
}

# Turnbull's estimate from intervals (lo, hi] (lo == hi: observed exactly; -Inf and Inf for
# left and right censoring). The innermost intervals are the places where, with every end
# sorted, a left end is followed at once by a right end; at a tied value the exact times' left
# ends come first, then the right ends (an interval (L, t] holds t), then the left ends (an
# interval (t, R] does not). Every observation's interval holds whole innermost intervals
# only, so the masses on them determine [F(L), F(R)] for every observation whatever the mass
# does inside an innermost interval: F(L) is the mass of the innermost intervals below L, F(R)
# that of those up to R. The masses come from the self-consistency (EM) iteration with squared
# extrapolation steps; every step costs O(n) on the observations' ranges of innermost intervals.
# The iteration stops when no innermost interval could take more mass: with d_j the EM's
# multiplier of interval j (the gradient of the log-likelihood along it, over W), the
# log-likelihood is within W * (max d_j - 1) of its maximum, here at most 1e-7 W.
.tb_gap <- 1e-7
.tb_maxit <- 20000L

cd_turnbull <- function(lo, hi, weights) {
  n <- length(lo)
  exact <- lo == hi
  value <- c(lo, hi)
  class <- c(ifelse(exact, 0L, 2L), rep(1L, n))
  right <- c(rep(FALSE, n), rep(TRUE, n))
  o <- order(value, class)
  vs <- value[o]; cls <- class[o]; N <- 2L * n
  key <- cumsum(c(TRUE, vs[-1L] != vs[-N] | cls[-1L] != cls[-N]))
  rank <- integer(2L * n)
  rank[o] <- key
  r_sorted <- right[o]
  inner <- which(!r_sorted[-length(o)] & r_sorted[-1L])
  q <- key[inner]; p <- key[inner + 1L]
  q_val <- value[o][inner]; p_val <- value[o][inner + 1L]
  m <- length(inner)
  a <- findInterval(rank[seq_len(n)] - 0.5, q) + 1L       # first innermost interval inside
  b <- findInterval(rank[n + seq_len(n)], p)                 # last one inside
  w <- as.double(weights)
  W <- sum(w)
  at_a <- cd_group_sums(a, m + 1L)
  at_b <- cd_group_sums(b + 1L, m + 1L)
  multiplier <- function(s) {
    cs <- c(0, cumsum(s))
    r <- w / (cs[b + 1L] - cs[a])
    r[w == 0] <- 0
    cumsum(at_a(r) - at_b(r))[seq_len(m)] / W
  }
  em <- function(s) s * multiplier(s)
  s <- rep(1 / m, m)
  it <- 0L
  repeat {
    d <- multiplier(s)
    if (max(d) - 1 < .tb_gap) break
    s1 <- s * d; s2 <- em(s1)
    it <- it + 2L
    r <- s1 - s; v <- s2 - 2 * s1 + s
    alpha <- -sqrt(sum(r^2)) / sqrt(sum(v^2))
    s_new <- if (is.finite(alpha) && alpha < -1) {
      # A mass the step would end at zero keeps a small part of its own: EM never revives a
      # zero mass.
      x <- pmax(s - 2 * alpha * r + alpha^2 * v, s * 1e-3)
      em(x / sum(x))
    } else s2
    s <- s_new
    if (it >= .tb_maxit) break
  }
  cs <- c(0, cumsum(s))
  list(lower = q_val, upper = p_val, mass = s, F_lo = cs[a], F_hi = cs[b + 1L],
       converged = it < .tb_maxit)
}

# One margin on its own scale to the copula scale. `axis` holds lo, hi (data scale, lo == hi for
# an exact time, -Inf/Inf for open ends) and entry (NULL or the entry times). Returns the records'
# ends on the copula scale, the truncation bounds, the support's upper end, the estimate's name
# and the distribution function for new times.
cd_margin_map <- function(axis, weights) {
  lo <- axis$lo; hi <- axis$hi
  exact <- lo == hi
  if (all(exact | hi == Inf)) {
    if (is.null(axis$entry)) {
      # Without entry times: one pass in compiled code over R's order of the times, writing
      # the records' ends directly (the same sums and products as cd_pl_fit()).
      km <- .Call(C_km_margin, as.double(lo), exact, as.double(weights), order(lo))
      u_lo <- km$lo; u_hi <- km$hi
      F <- cd_step_cdf(km$time, km$F)
      support <- if (!is.na(km$last_death)) F(km$last_death, "right") else 0
    } else {
      status <- as.double(exact)
      fit <- cd_pl_fit(lo, status, weights, axis$entry)
      F_at <- fit$F
      F_before <- c(0, F_at[-length(F_at)])
      at <- fit$at
      mid <- pmin(pmax((F_before[at] + F_at[at]) / 2, 0), 1)
      cens <- which(!exact)
      u_lo <- mid
      u_lo[cens] <- pmin(pmax(F_at[at[cens]], 0), 1)
      u_hi <- mid
      u_hi[cens] <- 1
      F <- cd_step_cdf(fit$time, F_at)
      deaths <- fit$time[fit$deaths > 0]
      support <- if (length(deaths)) F(max(deaths), "right") else 0
    }
    trunc <- if (is.null(axis$entry)) 0 else pmin(pmax(F(axis$entry, "right"), 0), 1)
    name <- if (is.null(axis$entry)) "Kaplan-Meier" else "product-limit with delayed entry"
  } else {
    tb <- cd_turnbull(lo, hi, weights)
    if (!tb$converged)
      warning("copdens: Turnbull's estimate of a margin stopped at its iteration limit, its log-likelihood possibly more than 1e-7 per unit weight below the maximum",
              call. = FALSE)
    u_lo <- ifelse(exact, (tb$F_lo + tb$F_hi) / 2, tb$F_lo)
    u_hi <- ifelse(exact, u_lo, tb$F_hi)
    u_lo <- pmin(pmax(u_lo, 0), 1); u_hi <- pmin(pmax(u_hi, 0), 1)
    F <- cd_turnbull_cdf(tb)
    ends <- c(hi[is.finite(hi)], lo[is.finite(lo)])
    support <- if (length(ends)) F(max(ends), "right") else 0
    trunc <- 0
    name <- "Turnbull"
  }
  list(lo = u_lo, hi = u_hi, trunc = trunc, support = min(max(support, 0), 1), name = name,
       cdf = F)
}

# F of a step estimate at new times; jump = "mid" gives the middle of a jump at a jump time,
# as observed times are mapped.
cd_step_cdf <- function(time, F_at) {
  force(time)
  # F from 0 on, formed once rather than at every call.
  F0 <- c(0, F_at)
  rm(F_at)
  function(t, jump = c("mid", "right")) {
    jump <- match.arg(jump)
    k <- findInterval(t, time)
    after <- F0[k + 1L]
    if (jump == "right") return(after)
    before <- F0[findInterval(t, time, left.open = TRUE) + 1L]
    (before + after) / 2
  }
}

# F of Turnbull's estimate at new times: linear across an innermost interval of positive length
# (where the estimate does not say how its mass spreads), a jump at an exact one.
cd_turnbull_cdf <- function(tb) {
  lower <- tb$lower; upper <- tb$upper; cs <- c(0, cumsum(tb$mass))
  function(t, jump = c("mid", "right")) {
    jump <- match.arg(jump)
    k <- findInterval(t, upper)                  # innermost intervals wholly at or below t
    out <- cs[k + 1L]
    nxt <- pmin(k + 1L, length(upper))
    inside <- k < length(upper) & t > lower[nxt] & is.finite(lower[nxt]) & is.finite(upper[nxt])
    out[inside] <- out[inside] + tb$mass[nxt[inside]] *
      (t[inside] - lower[nxt[inside]]) / (upper[nxt[inside]] - lower[nxt[inside]])
    if (jump == "mid") {
      at <- k >= 1L & lower[pmax(k, 1L)] == upper[pmax(k, 1L)] & upper[pmax(k, 1L)] == t
      out[at] <- out[at] - tb$mass[k[at]] / 2
    }
    out
  }
}

# A function summing its argument over the positions 1..n given by index, sorted once.
cd_group_sums <- function(index, n) {
  o <- order(index)
  k <- index[o]
  last <- c(k[-1L] != k[-length(k)], TRUE)
  pos <- k[last]
  function(x) {
    out <- numeric(n)
    if (length(o)) out[pos] <- diff(c(0, cumsum(x[o])[last]))
    out
  }
}

# Total weight at each of the positions 1..n given by index.
tabulate_w <- function(index, w, n) {
  out <- numeric(n)
  if (length(index)) out[sort(unique(index))] <- rowsum(as.double(w), index)[, 1L]
  out
}
