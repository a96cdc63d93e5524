# What the pairs' shape asks of the model: which diagonal the band follows (or both), and
# whether the tails are sharp enough for the larger basis. The diagonals are read from the
# records observed on both axes (censored ones do not say where in the square they lie), the
# tails from every record that lies wholly inside a corner's strips; both with the weights.

# The diagonals are read only from at least this many points observed on both axes, carrying
# at least .shape_min_share of the total weight; otherwise the band follows the diagonal the
# correlation's sign gives. At 100 points the folded correlation's standard deviation under
# independence is about 0.1, half the threshold below. Under censoring the points are not a
# fair sample of the square (early times are observed more often, crowding the points towards
# one corner): at 60% censoring the points of Clayton's copula at n = 5000 showed dependence
# along both diagonals in 77 of 100 samples.
.shape_min_points <- 100L
.shape_min_share <- 0.9

# The tails are read from every record, where at least this many points are observed on both
# axes (and the strips hold .tail_min_mass). At 200 pairs with 60% of the values censored
# (44 to 50 points) a guard of 100 points kept the smaller basis on every sample; at 40, on
# 150 samples each, the larger one took Clayton's copula of theta 5 from 1.43 times the peer's
# error to 1.10 and theta 8 from 1.85 to 1.52 (97 and 126 samples took it), at a cost to
# theta 2, where 16 samples took it (0.50 to 0.54). A higher threshold for so few points
# (0.8) kept less of the gain (1.22 and 1.64; theta 2 0.52).
.tail_min_points <- 40L

# The band turns into the cross (distance from the nearer diagonal) when the folded correlation,
# cor(|2u - 1|, |2v - 1|), exceeds the square of the correlation by more than this. Dependence
# along one diagonal puts both into step (Gaussian 0.8: 0.50 and 0.61, Clayton 2: 0.36 and 0.46,
# the t copula of rho 0.5 and 4 df: 0.28 and 0.22); along both diagonals the correlation cancels
# and the folded one stays (the equal mixture of the Gaussians of rho 0.8 and -0.8: 0.51 and 0,
# never below 0.35 in 200 samples of 200 pairs). bench/README.md, "The pairs' shape", has what
# the rule gives.
.cross_excess <- 0.2

# Side of the corner squares of cd_shape()'s `tail`.
.tail_side <- 0.1

# Summaries of the records, weighted. Of the points observed on both axes: their number (of
# positive weight) `n`, the covariance's sign-bearing sum `cov`, the correlation `cor` and the
# folded correlation `fold` (NA where the diagonals are not read). Of all records, `tail`: the
# largest mass of a corner square of side .tail_side over the geometric mean of the masses of
# the two strips of that width that meet in it, each counting the records whose intervals lie
# wholly inside (an empirical tail-dependence coefficient: near one where the pairs hug a
# diagonal into that corner; 0.34 for the Gaussian copula of rho 0.5 and 0.71 for Clayton's of
# theta 2; NA below .tail_min_points points), and `tail_shrunk`, its value shrunk by the
# strips' mass. Over the strips' masses rather than over the total weight times the side, the
# margins' own scatter cancels (on 1000 pairs of Clayton's copula of theta 5, uniform margins
# not ranked, the plain share ranged 0.65-0.92 over ten seeds, this one 0.82-0.86). A censored record lies wholly inside a strip only when its interval does, so
# under censoring `tail` errs low where the censored values fall (the upper corners under right
# censoring: Gumbel's copula of theta 4, 0.82 uncensored, reads 0.63 at 30%), and stays close
# where they do not (Clayton's of theta 5, lower corner: 0.87, 0.85 and 0.81 at 0, 30% and 60%).
cd_shape <- function(data) {
  # Without censoring every record is a point (kind code 1), and with one weight for all the
  # weights drop out: neither column is then passed (compact ones would be expanded). The
  # table's own factor goes in as its codes.
  own <- is.factor(data$kind) && identical(levels(data$kind), .record_kinds)
  kind <- if (cd_range(data$kind)[2] == 1) NULL
          else if (own) data$kind
          else as.integer(cd_exact(data, "u") & cd_exact(data, "v"))
  point_code <- if (own) match("point", .record_kinds) else 1L
  wr <- cd_range(data$weights)
  w <- if (wr[1] == wr[2]) NULL else as.double(data$weights)
  s <- .Call(C_shape_sums, kind, point_code, as.double(data$u_lo), as.double(data$u_hi),
             as.double(data$v_lo), as.double(data$v_hi), w, .tail_side)
  # With one weight for all, a weight of zero leaves nothing to read.
  if (is.null(w) && !(wr[1] > 0)) s[] <- 0
  n <- s[1]; sw <- s[2]; total <- s[13]
  centred <- function(xy, x, y) xy - x * y / sw
  cov <- centred(s[7], s[3], s[4])
  out <- list(n = n, cov = cov, cor = NA_real_, fold = NA_real_, tail = NA_real_,
              tail_shrunk = NA_real_)
  if (n < .tail_min_points) return(out)
  tail <- cd_tail_statistic(s[14:17], s[18:21])
  out$tail <- tail[1]; out$tail_shrunk <- tail[2]
  if (n < .shape_min_points || !(sw / total >= .shape_min_share)) return(out)
  corr <- function(xy, xx, yy, x, y)
    centred(xy, x, y) / sqrt(centred(xx, x, x) * centred(yy, y, y))
  out$cor <- corr(s[7], s[5], s[6], s[3], s[4])
  out$fold <- corr(s[12], s[10], s[11], s[8], s[9])
  out
}

# cd_shape()'s `tail` t from the strips' masses (u low, u high, v low, v high) and the
# corners' (both low, both high, u low and v high, u high and v low), and t shrunk towards one
# half, (t m + 1) / (m + 2) with m the strips' geometric mean mass, so that a corner holding
# all of a few records does not read as certain; NA below .tail_min_mass.
cd_tail_statistic <- function(strips, corners) {
  a <- strips[c(1, 2, 1, 2)]; b <- strips[c(3, 4, 4, 3)]
  m <- sqrt(a * b)
  t <- ifelse(m > 0, pmin(corners / m, 1), 0)
  j <- which.max(t)
  if (m[j] < .tail_min_mass) return(c(t[j], NA_real_))
  c(t[j], (t[j] * m[j] + 1) / (m[j] + 2))
}

# Strips of less mass than this do not bound the tail.
.tail_min_mass <- 10

# The region for a fit to data of shape `shape` (cd_shape()): .basis_region itself, but for
# "band", which follows the dependence: "diag" (distance from the diagonal) where the points
# are positively correlated (or too few to tell), "corners" (distance from the other diagonal)
# where negatively, and "cross" (distance from the nearer one) where the folded correlation
# shows dependence along both (.cross_excess) in at least .cross_min_points points.
cd_band <- function(shape, region = .basis_region) {
  if (region != "band") return(region)
  if (shape$n < 3L) return("diag")
  if (cd_two_diagonals(shape) && shape$n >= .cross_min_points) return("cross")
  if (shape$cov >= 0) "diag" else "corners"
}

# Whether the points show dependence along both diagonals (.cross_excess).
cd_two_diagonals <- function(shape)
  !is.null(shape) && is.finite(shape$fold) && is.finite(shape$cor) &&
    shape$fold - shape$cor^2 > .cross_excess

# The cross needs at least this many points; fewer keep the band along the diagonal the
# correlation's sign gives (both with the larger basis, cd_model_size()). On the mixtures of
# the Gaussian copulas of rho 0.8 and -0.8 (200 samples each, 12 splines on 80 cells) the
# band's error was 0.87 and 0.92 times the peer's at n = 200 and 300 for the equal mixture, the
# cross's 0.91 and 0.90; for the 70:30 mixture 0.93 and 0.86 against 1.10 and 0.99. At 500 the
# equal mixture needs the cross (1.12 against 0.97, 100 samples).
.cross_min_points <- 400L

# Whether the pairs' tails ask for the larger basis: cd_shape()'s `tail_shrunk` at least the
# threshold of the model's size class (.model_sizes). At 200 pairs (about 20 records in a
# strip) the statistic is noisy: on Clayton's copula of theta 2 with 60% of the values
# censored it ranged 0.41-0.79, and the larger basis there costs accuracy (1.24 times the
# peer's error against 0.75). On 16 samples per cell (Clayton 2, 3, 5, 8; n = 200, 1000;
# 0, 30%, 60% censored) the shrunk statistic fired on none of those and kept nearly all the
# gain of the plain one (Clayton 5 at n = 200: 0.80 against 0.77; the 8-spline basis 1.23);
# subtracting its standard error as well lost half the gain there (0.99).
cd_sharp_tails <- function(shape, threshold)
  !is.na(shape$tail_shrunk) && shape$tail_shrunk >= threshold

# The penalty's forms by the names copdens()'s `penalty` takes: the distance weighting from
# the diagonal u = v, from u + v = 1, from the nearer of the two, or none (the plain
# difference penalty).
.penalty_regions <- c(diagonal = "diag", antidiagonal = "corners", both = "cross", none = "none")

# The region for copdens()'s `penalty`: the one named, or with NULL the one the pairs' shape
# gives (cd_band()).
cd_region <- function(penalty, shape) {
  if (is.null(penalty)) return(cd_band(shape))
  if (!is.character(penalty) || length(penalty) != 1L || is.na(penalty) ||
      !(penalty %in% names(.penalty_regions)))
    fail("`penalty` must be NULL (chosen from the pairs) or one of %s; given %s",
         paste0("\"", names(.penalty_regions), "\"", collapse = ", "), describe_value(penalty))
  .penalty_regions[[penalty]]
}

# copdens()'s name of a region, NULL for the forms only the benchmarks set.
cd_penalty_name <- function(region) {
  k <- match(region, .penalty_regions)
  if (is.na(k)) NULL else names(.penalty_regions)[k]
}
