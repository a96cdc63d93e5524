# A copula density for the times to vision loss of the treated and the untreated eye of each
# patient in the diabetic retinopathy study (data `diabetic` of the survival package).
#
# Each margin is mapped to the unit interval by its Kaplan-Meier estimate. A pair with both
# times observed is a point record; a pair with one time censored is a segment record along the
# censored coordinate, from the censored time's image up to 1 (set A when the treated eye is
# censored, set B when the untreated eye is); a pair with both censored is a rectangle record.
# The log-density is a tensor product of cubic B-splines with a second-order difference penalty
# along each axis, normalized over the whole square. Writes copula-density.png into the working
# directory (or the file named by the first command-line argument).

suppressPackageStartupMessages({
  library(copu2newton)
  library(survival)
  library(splines)
})

out_file <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(out_file)) out_file <- "copula-density.png"

# ---- the data: one row per patient, treated eye first ----------------------------------------
d <- survival::diabetic
treated <- d[d$trt == 1, ]
untreated <- d[d$trt == 0, ]
treated <- treated[order(treated$id), ]
untreated <- untreated[order(untreated$id), ]
stopifnot(identical(treated$id, untreated$id))

# Kaplan-Meier image of each time in (0, 1): an observed time maps to the middle of the
# estimate's jump at it; a censored time t to F(t), the lower end of where its image lies.
km_map <- function(time, status) {
  km <- survfit(Surv(time, status) ~ 1)
  F_at <- stepfun(km$time, c(0, 1 - km$surv))
  F_before <- function(t) F_at(t - 1e-9 * max(time))
  ifelse(status == 1, (F_before(time) + F_at(time)) / 2, F_at(time))
}
u <- km_map(treated$time, treated$status)
v <- km_map(untreated$time, untreated$status)
obs_u <- treated$status == 1
obs_v <- untreated$status == 1

# ---- basis: tensor-product cubic B-splines; the grid is the midpoint rule on [0, 1]^2 ---------
nk <- 7                                     # B-splines per axis
knots <- c(rep(0, 4), seq(0, 1, length.out = nk - 2)[-c(1, nk - 2)], rep(1, 4))
bs1 <- function(x) splineDesign(knots, x, ord = 4, outer.ok = TRUE)   # length(x) x nk
# The B-splines sum to 1, so the constant lies in their span and would leave one direction of
# the coefficients free (the density does not change when a constant is added to the
# log-density). The last tensor function is dropped to fix it: every density of the full span
# is still reached, and the difference penalty, blind to constants, is unchanged.
drop_last <- nk * nk
tensor <- function(x, y) {
  Bx <- bs1(x); By <- bs1(y)
  t(Bx[, rep(seq_len(nk), nk)] * By[, rep(seq_len(nk), each = nk)])[-drop_last, , drop = FALSE]
}
ncoef <- nk * nk - 1

ngrid <- 40
mid <- (seq_len(ngrid) - 0.5) / ngrid
phig <- tensor(rep(mid, ngrid), rep(mid, each = ngrid))    # first grid index fastest
cell_weights <- function(lo) {                 # length of each grid cell inside [lo, 1]
  left <- (seq_len(ngrid) - 1) / ngrid
  pmax(0, pmin(left + 1 / ngrid, 1) - pmax(left, lo))
}
wreg <- matrix(1 / ngrid, ngrid, 2)           # one region: the whole square

gauss_legendre <- function(n, lo, hi) {       # Golub-Welsch
  k <- seq_len(n - 1)
  J <- matrix(0, n, n)
  J[cbind(k, k + 1)] <- J[cbind(k + 1, k)] <- k / sqrt(4 * k^2 - 1)
  e <- eigen(J, symmetric = TRUE)
  o <- order(e$values)
  list(x = lo + (hi - lo) * (e$values[o] + 1) / 2, w = (hi - lo) * e$vectors[1, o]^2)
}
segments <- function(lo, fixed, along_first) {
  n <- length(lo)
  phi <- array(0, c(ngrid, ncoef, n)); w <- matrix(0, ngrid, n)
  for (k in seq_len(n)) {
    gl <- gauss_legendre(ngrid, lo[k], 1)
    pts <- if (along_first) tensor(gl$x, rep(fixed[k], ngrid)) else tensor(rep(fixed[k], ngrid), gl$x)
    phi[, , k] <- t(pts)
    w[, k] <- gl$w
  }
  list(phi = phi, w = w)
}

# ---- records ---------------------------------------------------------------------------------
pt <- obs_u & obs_v
sa <- !obs_u & obs_v                          # treated eye censored: along the first coordinate
sb <- obs_u & !obs_v                          # untreated eye censored: along the second
re <- !obs_u & !obs_v
A <- segments(u[sa], v[sa], along_first = TRUE)
B <- segments(v[sb], u[sb], along_first = FALSE)
wr <- array(0, c(ngrid, 2, sum(re)))
for (k in seq_len(sum(re))) {
  wr[, 1, k] <- cell_weights(u[re][k])
  wr[, 2, k] <- cell_weights(v[re][k])
}

D <- diff(diag(nk), differences = 2)
P1 <- crossprod(D)
pen <- (kronecker(diag(nk), P1) + kronecker(P1, diag(nk)))[-drop_last, -drop_last]
lambda <- 0.01

# ---- the fit ---------------------------------------------------------------------------------
elapsed <- system.time(
  fit <- copu2newton(phig = phig, wreg = wreg, phix = tensor(u[pt], v[pt]),
                     phia = A$phi, wa = A$w, phib = B$phi, wb = B$w, wr = wr,
                     pen = lambda * pen)
)[["elapsed"]]

cat("Copula density of the times to vision loss, treated vs untreated eye (", nrow(treated),
    " patients)\n", sep = "")
cat(sprintf("  records: %d point (both observed), %d segment along the treated eye's axis (treated censored),\n",
            fit$nrecords[["point"]], fit$nrecords[["segment_a"]]))
cat(sprintf("           %d segment along the untreated eye's axis (untreated censored), %d rectangle (both censored)\n",
            fit$nrecords[["segment_b"]], fit$nrecords[["rectangle"]]))
cat(sprintf("  basis: %d x %d cubic B-splines less one (%d coefficients), penalty weight %g; %d x %d grid\n",
            nk, nk, ncoef, lambda, ngrid, ngrid))
cat(sprintf("  status %d: %s\n", fit$status, fit$message))
cat(sprintf("  data term %.6f, trace term %.6f, penalized objective %.6f, rank %s of %d\n",
            fit$data_term, fit$trace_term, fit$objective, format(fit$rank), ncoef))
cat(sprintf("  fit took %.2f s\n", elapsed))

# ---- the picture -----------------------------------------------------------------------------
np <- 101
xs <- seq(0, 1, length.out = np)
eta <- drop(crossprod(tensor(rep(xs, np), rep(xs, each = np)), fit$coef))
logG <- log(sum(exp(drop(crossprod(phig, fit$coef)))) / ngrid^2)
dens <- matrix(exp(eta - logG), np, np)

# cairo draws without a display; otherwise whatever PNG device this R has.
if (!capabilities("cairo") && !capabilities("png")) stop("this R has no PNG device")
png_type <- if (capabilities("cairo")) "cairo" else getOption("bitmapType")
png(out_file, width = 1400, height = 1200, res = 200, type = png_type)
filled.contour(xs, xs, dens, color.palette = function(n) hcl.colors(n, "YlOrRd", rev = TRUE),
  xlab = "treated eye (Kaplan-Meier scale)", ylab = "untreated eye (Kaplan-Meier scale)",
  main = "Fitted copula density (survival::diabetic)", cex.main = 1,
  plot.axes = {
    axis(1); axis(2)
    contour(xs, xs, dens, add = TRUE, drawlabels = FALSE, col = "grey35", lwd = 0.6)
    points(u[pt], v[pt], pch = 19, cex = 0.6)
    legend("topleft", legend = "both times observed", pch = 19, pt.cex = 0.6,
           bg = "white", cex = 0.7)
  })
invisible(dev.off())
cat("  density plot written to ", normalizePath(out_file), "\n", sep = "")
