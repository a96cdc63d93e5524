/*
 * Builds complete synthetic problems from a seed. Cubic B-splines, multiplied across two axes,
 * give the basis values at the Gauss-Legendre grid nodes and at simulated correlated pairs pushed
 * through the normal distribution function. One generator serves the exact pairs, then the
 * censored pairs, then the rectangles, so changing an earlier count shifts every later draw. The
 * first axis runs fastest in both coefficient and node numbering. Counts of censored records are
 * known only after the draws, so the sizes that depend on them are set last.
 */
#include "copula_problem.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>

namespace c2n::testing {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Keeps the top 53 bits and adds half a step, so the smallest result is 2^-54 rather than 0 and
// the logarithm in correlated_normals stays finite.
double uniform(std::mt19937_64& gen) {
  return (static_cast<double>(gen() >> 11) + 0.5) * 0x1.0p-53;
}

// Going through erfc keeps relative accuracy for very negative z, where 1 + erf would cancel.
double normal_cdf(double z) {
  return 0.5 * std::erfc(-z / std::sqrt(2.0));
}

// A pair of standard normals with correlation rho, by the Box-Muller transform.
void correlated_normals(std::mt19937_64& gen, double rho, double& z1, double& z2) {
  const double r = std::sqrt(-2.0 * std::log(uniform(gen))), a = 2.0 * kPi * uniform(gen);
  const double x = r * std::cos(a), y = r * std::sin(a);
  z1 = x;
  z2 = rho * x + std::sqrt(1.0 - rho * rho) * y;
}

// out(a + s * b) = B_a(u) * B_b(v) with `stride` between consecutive coefficients.
void tensor_values(int s, double u, double v, double* out, index stride) {
  std::vector<double> bu(s), bv(s);
  cubic_bsplines(s, u, bu.data());
  cubic_bsplines(s, v, bv.data());
  for (int b = 0; b < s; ++b) {
    for (int a = 0; a < s; ++a) out[(a + index{s} * b) * stride] = bu[a] * bv[b];
  }
}

}  // namespace

// Newton's method on the Legendre polynomial of degree n, evaluated by its three-term recurrence
// from a cosine starting guess. Roots come out in descending order on (-1, 1), so they are stored
// from the back to leave the nodes ascending on (0, 1).
void gauss_legendre(int n, std::vector<double>& nodes, std::vector<double>& weights) {
  nodes.assign(n, 0.0);
  weights.assign(n, 0.0);
  for (int i = 0; i < n; ++i) {
    double x = std::cos(kPi * (i + 0.75) / (n + 0.5)), dp = 1.0;
    for (int it = 0; it < 100; ++it) {
      double p0 = 1.0, p1 = x;
      for (int k = 2; k <= n; ++k) {
        const double p2 = ((2.0 * k - 1.0) * x * p1 - (k - 1.0) * p0) / k;
        p0 = p1;
        p1 = p2;
      }
      dp = n * (x * p1 - p0) / (x * x - 1.0);
      const double step = p1 / dp;
      x -= step;
      if (std::fabs(step) < 1e-16) break;
    }
    nodes[n - 1 - i] = 0.5 * (1.0 + x);
    // The usual weight on [-1, 1] has a 2 on top; halving the interval leaves 1, so the weights
    // sum to 1. For n = 2 both are 0.5.
    weights[n - 1 - i] = 1.0 / ((1.0 - x * x) * dp * dp);
  }
}

// Evaluates by the Cox-de Boor recurrence the four splines that can be nonzero at t and zeroes the
// rest. Needs count >= 4, or there is no interval. With count = 5 and t = 0.75, cell is 1 and
// out[1] to out[4] are written.
void cubic_bsplines(int count, double t, double* out) {
  const int intervals = count - 3;
  // Knots 0 (four times), 1/intervals, ..., 1 (four times); t lies in [knot(span), knot(span+1)).
  auto knot = [&](int i) { return std::clamp(static_cast<double>(i - 3) / intervals, 0.0, 1.0); };
  // The clamp puts t = 1 in the last interval, since the half-open cells would otherwise leave it
  // outside.
  const int cell = std::clamp(static_cast<int>(t * intervals), 0, intervals - 1);
  const int span = cell + 3;
  double b[4] = {1.0, 0.0, 0.0, 0.0}, left[4] = {0.0}, right[4] = {0.0};
  for (int j = 1; j <= 3; ++j) {
    left[j] = t - knot(span + 1 - j);
    right[j] = knot(span + j) - t;
    double saved = 0.0;
    for (int r = 0; r < j; ++r) {
      const double temp = b[r] / (right[r + 1] + left[j - r]);
      b[r] = saved + right[r + 1] * temp;
      saved = left[j - r] * temp;
    }
    b[j] = saved;
  }
  std::fill(out, out + count, 0.0);
  for (int r = 0; r < 4; ++r) out[cell + r] = b[r];
}

ProblemData copula_problem(const CopulaShape& shape, std::uint64_t rng_state) {
  std::mt19937_64 gen(rng_state);
  const int s = shape.splines, g = shape.ngrid;
  ProblemData d;
  d.ncoef = d.npen = s * s;
  d.ngrid = g;
  d.nx = shape.pairs;
  d.nreg = 1;
  d.maxit = 50;
  d.tol = 1e-10;
  d.eps = DBL_EPSILON;
  d.shape = record_shape(d.ncoef, g, d.nx, 0, 0, 0, 1);
  d.shape.penalty_weight = shape.lambda;
  const index p = d.ncoef, nodes = index{g} * g;

  // lambda * (P2 (x) I + I (x) P2), P2 = D'D for the second differences D of one axis.
  std::vector<double> p2(static_cast<std::size_t>(s) * s, 0.0);
  // Each second difference adds its outer product, so p2 is banded; for s = 4 its diagonal is 1,
  // 5, 5, 1.
  for (int r = 0; r + 2 < s; ++r) {
    const double c[3] = {1.0, -2.0, 1.0};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) p2[(r + i) + s * (r + j)] += c[i] * c[j];
    }
  }
  d.pen.assign(static_cast<std::size_t>(p * p), 0.0);
  for (int b = 0; b < s; ++b) {
    for (int a = 0; a < s; ++a) {
      for (int a2 = 0; a2 < s; ++a2) {
        d.pen[(a + s * b) + p * (a2 + s * b)] += shape.lambda * p2[a + s * a2];
      }
    }
  }
  // Couples coefficients that share a, as the loop above did for those sharing b. Both reach the
  // diagonal, hence the accumulation: for s = 4, entry a = 1, b = 0 gets lambda * (5 + 1).
  for (int a = 0; a < s; ++a) {
    for (int b = 0; b < s; ++b) {
      for (int b2 = 0; b2 < s; ++b2) {
        d.pen[(a + s * b) + p * (a + s * b2)] += shape.lambda * p2[b + s * b2];
      }
    }
  }

  std::vector<double> x, w;
  gauss_legendre(g, x, w);
  d.phig.assign(static_cast<std::size_t>(p * nodes), 0.0);
  for (int j = 0; j < g; ++j) {
    for (int i = 0; i < g; ++i) tensor_values(s, x[i], x[j], d.phig.data() + p * (i + g * j), 1);
  }
  d.nreg = shape.two_regions ? 2 : 1;
  d.share.assign(d.nreg, 1.0 / d.nreg);
  d.wreg.assign(2 * g * d.nreg, 0.0);
  for (int r = 0; r < d.nreg; ++r) {
    double* first = d.wreg.data() + 2 * g * r;
    // The second region keeps only first-axis nodes above 0.5, so it overlaps the first region
    // there; the second axis keeps its full weights in both.
    for (int i = 0; i < g; ++i) first[i] = (r == 0 || x[i] > 0.5) ? w[i] : 0.0;
    std::copy(w.begin(), w.end(), first + g);
  }

  d.phix.assign(static_cast<std::size_t>(std::max<index>(p * d.nx, 1)), 0.0);
  for (int i = 0; i < d.nx; ++i) {
    double z1, z2;
    correlated_normals(gen, shape.rho, z1, z2);
    tensor_values(s, normal_cdf(z1), normal_cdf(z2), d.phix.data() + p * i, 1);
  }

  // Censored pairs: the censored coordinate is known only to exceed a uniform fraction of its
  // value, so it lies in [c, 1]; set A holds those censored in u, set B those censored in v.
  struct Censored {
    double exact, lo;
  };
  std::vector<Censored> in_u, in_v;
  for (int i = 0; i < shape.censored; ++i) {
    double z1, z2;
    correlated_normals(gen, shape.rho, z1, z2);
    const double u = normal_cdf(z1), v = normal_cdf(z2);
    const bool censor_u = uniform(gen) < 0.5;
    // The bound is a fraction of the censored value itself, so it never exceeds it: u = 0.8 with a
    // draw of 0.5 gives c = 0.4.
    const double c = (censor_u ? u : v) * uniform(gen);
    (censor_u ? in_u : in_v).push_back({censor_u ? v : u, c});
  }
  auto fill_set = [&](const std::vector<Censored>& set, bool along_u, std::vector<double>& phi,
                      std::vector<double>& wt) {
    const index n = static_cast<index>(set.size());
    phi.assign(static_cast<std::size_t>(std::max<index>(g * p * n, 1)), 0.0);
    wt.assign(static_cast<std::size_t>(std::max<index>(g * n, 1)), 0.0);
    for (index k = 0; k < n; ++k) {
      const double lo = set[k].lo, len = 1.0 - lo;
      for (int l = 0; l < g; ++l) {
        // Off the grid the nodes are squeezed into [lo, 1], so lo = 0.4 sends node 0.5 to 0.7, and
        // the weights shrink by len to match. On the grid the nodes stay put and those below lo
        // get weight 0.
        const double t = shape.segments_on_grid ? x[l] : lo + len * x[l];
        // Each record is a g x p block with the node index fastest, so consecutive coefficients
        // lie g apart, unlike phig and phix.
        double* out = phi.data() + l + g * p * k;
        if (along_u) {
          tensor_values(s, t, set[k].exact, out, g);
        } else {
          tensor_values(s, set[k].exact, t, out, g);
        }
        // On the grid, the top node always counts, so that no segment is left without mass.
        const double from = std::min(lo, x[g - 1]);
        wt[l + g * k] = shape.segments_on_grid ? (x[l] >= from ? w[l] : 0.0) : len * w[l];
      }
    }
  };
  d.na = static_cast<int>(in_u.size());
  d.nb = static_cast<int>(in_v.size());
  fill_set(in_u, true, d.phia, d.wa);
  fill_set(in_v, false, d.phib, d.wb);
  d.shape.na = d.na;
  d.shape.nb = d.nb;

  // Pairs censored in both coordinates, each at a uniform fraction of its value: the grid's
  // weights at the nodes from the censoring value up (the top node always counts).
  d.nr = shape.rectangles;
  d.shape.nr = d.nr;
  d.wr.assign(std::max<std::size_t>(2 * static_cast<std::size_t>(g) * d.nr, 1), 0.0);
  for (int k = 0; k < d.nr; ++k) {
    double z1, z2;
    correlated_normals(gen, shape.rho, z1, z2);
    const double lo[2] = {normal_cdf(z1) * uniform(gen), normal_cdf(z2) * uniform(gen)};
    for (int axis = 0; axis < 2; ++axis) {
      const double from = std::min(lo[axis], x[g - 1]);
      double* wk = d.wr.data() + 2 * static_cast<std::size_t>(g) * k + axis * g;
      for (int l = 0; l < g; ++l) wk[l] = x[l] >= from ? w[l] : 0.0;
    }
  }
  d.shape.nreg = d.nreg;

  d.cntx.assign(std::max(d.nx, 1), 1);
  d.cnta.assign(std::max(d.na, 1), 1);
  d.cntb.assign(std::max(d.nb, 1), 1);
  d.cntr.assign(std::max(d.nr, 1), 1);
  const int records = d.nx + d.na + d.nb + d.nr;
  d.regof.assign(std::max(records, 1), 1);
  // Region numbers are 1-based and cycle over one running count of all records, so two regions
  // alternate 1, 2, 1, 2.
  for (int k = 0; k < records; ++k) d.regof[k] = 1 + k % d.nreg;
  d.start.assign(static_cast<std::size_t>(p), 0.0);
  d.coef = d.start;
  d.pivot.assign(static_cast<std::size_t>(p), 0);
  // The length depends on na, nb and nreg, so this must follow the draws that settle them.
  d.work.assign(static_cast<std::size_t>(workspace_length(p, g, d.na, d.nb, d.nreg)), 0.0);
  return d;
}

}  // namespace c2n::testing
