# Kaplan-Meier margins: right-censored times to the copula scale.
#
# With F the Kaplan-Meier distribution function (right-continuous, deaths before censorings at
# a tied time), an observed time t maps to the middle of F's jump at t, (F(t-) + F(t)) / 2,
# which lies strictly inside (0, 1); tied observed times share that value. A censored time t
# maps to F(t), the lower end of where its unseen value lies: a censoring tied with deaths is
# placed after them, and stays at risk at their time. So F reaches 1 only at a time where every
# pair still at risk dies: a censored time, the largest included, maps below 1 and is an
# ordinary segment (a value censored at 1 arises only from input on the copula scale).
cd_km_margin <- function(time, status, weights) {
  ut <- sort(unique(time))
  at <- match(time, ut)
  deaths <- tabulate_w(at[status == 1], weights[status == 1], length(ut))
  leaving <- tabulate_w(at, weights, length(ut))
  at_risk <- rev(cumsum(rev(leaving)))
  surv <- cumprod(ifelse(at_risk > 0, 1 - deaths / at_risk, 1))
  F_at <- 1 - surv
  F_before <- c(0, F_at[-length(F_at)])
  value <- ifelse(status == 1, (F_before[at] + F_at[at]) / 2, F_at[at])
  pmin(pmax(value, 0), 1)
}

# Total weight at each of the positions 1..n given by index.
tabulate_w <- function(index, w, n) {
  out <- numeric(n)
  if (length(index)) out[sort(unique(index))] <- rowsum(as.double(w), index)[, 1L]
  out
}

# A right-censored Surv object: its times and statuses, checked.
cd_surv_parts <- function(s, name) {
  type <- attr(s, "type")
  if (!identical(type, "right"))
    fail("`%s` must be a right-censored Surv object (Surv(time, status)); given type \"%s\"",
         name, if (is.null(type)) "unknown" else type)
  m <- unclass(s)
  time <- as.double(m[, 1L])
  status <- as.double(m[, 2L])
  if (any(!is.finite(time)) || any(!is.finite(status)))
    fail("`%s` has missing or non-finite times or statuses (first at position %d)", name,
         which(!is.finite(time) | !is.finite(status))[1])
  list(time = time, status = status == 1)
}
