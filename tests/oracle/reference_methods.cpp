/*
 * Evaluates a penalised negative log-likelihood, its derivatives and a trace term by direct
 * summation, so each result can be checked by eye. Evaluation leaves exponentials at the nodes;
 * assembly turns them into weighted means and covariances of the basis vectors and combines these
 * into the right-hand side and Hessian. The trace term then needs the exponentials, region means
 * and gradient from that assembly, plus a pivoted factor in place of the Hessian. The steps share
 * one workspace, so they must run in that order at the same coefficients.
 */
#include "oracle/reference_methods.h"

#include <cmath>
#include <limits>
#include <vector>

#include "kernels/linpack.h"
#include "util/vector_utils.h"

namespace c2n::testing {

namespace {

// Largest log-density let through at a grid node; exp(300) is about 2e130, still well within
// double range.
constexpr double kGuard = 300.0;

// y <- P*x for the symmetric P of order n whose upper triangle is stored (leading dimension n).
void symmetric_product(index n, const double* pen, const double* x, double* y) {
  // Entries below the diagonal are read from their mirror image, (2,0) from (0,2), so a NaN stored
  // there has no effect.
  for (index i = 0; i < n; ++i) {
    double sum = 0.0;
    for (index j = 0; j < n; ++j) {
      sum += (i <= j ? pen[i + n * j] : pen[j + n * i]) * x[j];
    }
    y[i] = sum;
  }
}

// Only x is strided: a segment's basis values lie node by node within each coefficient, so incx =
// ngrid picks out one node's row.
double plain_dot(index n, const double* x, index incx, const double* y) {
  double sum = 0.0;
  for (index k = 0; k < n; ++k) sum += x[k * incx] * y[k];
  return sum;
}

double sum_of_magnitudes(index n, const double* x) {
  double sum = 0.0;
  for (index k = 0; k < n; ++k) sum += std::fabs(x[k]);
  return sum;
}

// Sum over the grid of exp(eta) times the product of the two axis weights: the second-axis
// weight times the first-axis weighted column, column by column.
double grid_integral(index ngrid, const double* grid, const double* first, const double* second) {
  double total = 0.0;
  for (index j = 0; j < ngrid; ++j) {
    total += second[j] * plain_dot(ngrid, first, 1, grid + ngrid * j);
  }
  return total;
}

// The weighted grid of a rectangle record or region: eg x first-axis x second-axis weight.
void weighted_grid(index ngrid, const double* eg, const double* first, const double* second,
                   double* out) {
  for (index b = 0; b < ngrid; ++b) {
    for (index a = 0; a < ngrid; ++a) out[a + ngrid * b] = eg[a + ngrid * b] * first[a] * second[b];
  }
}

// One record's or region's moments, added into the assembly as rhs += scale*mean and
// hess += -scale*cov over all ncoef^2 entries (the strict lower triangle of cov included).
void add_moments(const Problem& pb, Workspace& ws, double rhs_scale, double hess_scale) {
  // Reads the mean and covariance that reference_moments last left in ws.tmp and ws.cov, so it
  // must follow that call directly.
  const index n = pb.ncoef;
  for (index i = 0; i < n; ++i) ws.rhs[i] += rhs_scale * ws.tmp[i];
  for (index e = 0; e < n * n; ++e) ws.hess[e] += hess_scale * ws.cov[e];
}

}  // namespace

void reference_moments(index ncoef, index nnodes, const double* p, const double* v, index vstride,
                       index nstride, double* mean, double* cov) {
  // With masses 1 and 3 at values 0 and 2, s is 4, the mean 6/4 = 1.5 and the variance 12/4 -
  // 1.5^2 = 0.75.
  const double s = sum_of_magnitudes(nnodes, p);
  std::vector<double> pv(static_cast<std::size_t>(ncoef));
  for (index i = 0; i < ncoef; ++i) mean[i] = 0.0;
  if (cov != nullptr) {
    for (index j = 0; j < ncoef; ++j) {
      for (index i = 0; i <= j; ++i) cov[i + ncoef * j] = 0.0;
    }
  }
  // Node by node, so that every entry accumulates its terms (p_n v_n(i)) v_n(j) in node order.
  for (index nd = 0; nd < nnodes; ++nd) {
    const double* vn = v + nd * nstride;
    for (index i = 0; i < ncoef; ++i) {
      pv[i] = p[nd] * vn[i * vstride];
      mean[i] += pv[i];
    }
    if (cov == nullptr) continue;
    for (index j = 0; j < ncoef; ++j) {
      const double vj = vn[j * vstride];
      for (index i = 0; i <= j; ++i) cov[i + ncoef * j] += pv[i] * vj;
    }
  }
  for (index i = 0; i < ncoef; ++i) mean[i] /= s;
  if (cov == nullptr) return;
  // The means must already be divided by s here, since their product is subtracted from the scaled
  // second moment.
  for (index j = 0; j < ncoef; ++j) {
    for (index i = 0; i <= j; ++i) cov[i + ncoef * j] = cov[i + ncoef * j] / s - mean[i] * mean[j];
  }
}

Evaluation reference_evaluate(const Problem& pb, Workspace& ws, const double* c, double* grid,
                              bool guarded) {
  const index nc = pb.ncoef, ng = pb.ngrid;
  Evaluation ev;
  for (index nd = 0; nd < pb.nodes; ++nd) {
    const double eta = plain_dot(nc, pb.phig + nc * nd, 1, c);
    // A NaN eta compares false and passes on into the grid. On a trip, later grid nodes and all of
    // ws.ea keep their old contents.
    if (guarded && eta > kGuard) {
      ev.guard_tripped = true;
      ev.value = std::numeric_limits<double>::quiet_NaN();
      return ev;
    }
    grid[nd] = std::exp(eta);
  }

  // s collects the negative log-likelihood: a point record contributes its linear predictor, a
  // censored one the log of an integral.
  double s = 0.0;
  for (index i = 0; i < pb.nx; ++i)
    s -= pb.point_mult.of(i) * plain_dot(nc, pb.phix + nc * i, 1, c);

  for (int set = 0; set < 2; ++set) {
    const SegmentSet& seg = pb.seg[set];
    for (index k = 0; k < seg.count; ++k) {
      double* e = ws.ea[set] + ng * k;
      for (index l = 0; l < ng; ++l) {
        // The quadrature weight is stored into ws.ea with the exponential, so assembly uses these
        // values as masses directly. The grid is kept unweighted because rectangles and regions
        // weight it differently.
        e[l] = std::exp(plain_dot(nc, seg.phi + l + ng * nc * k, ng, c)) * seg.w[l + ng * k];
      }
      s -= seg.mult.of(k) * std::log(sum_of_magnitudes(ng, e));
    }
  }

  for (index k = 0; k < pb.rect.count; ++k) {
    const double t = grid_integral(ng, grid, pb.rect.first(k, ng), pb.rect.second(k, ng));
    s -= pb.rect_mult.of(k) * std::log(t);
  }

  // Only the record sum is averaged; the region terms below carry their own shares. Without
  // records this is 0/0, which makes the value NaN.
  s /= pb.total_weight;

  for (index r = 0; r < pb.nreg(); ++r) {
    const double g = grid_integral(ng, grid, pb.regions.first(r, ng), pb.regions.second(r, ng));
    s += pb.share[r] * std::log(g);
  }

  // The penalty reaches only the first npen coefficients; the rest enter through the likelihood
  // alone.
  symmetric_product(pb.npen, pb.pen, c, ws.tmp);
  ev.value = 0.5 * plain_dot(pb.npen, c, 1, ws.tmp) + s;
  return ev;
}

void reference_point_sum(const Problem& pb, double* out) {
  const index nc = pb.ncoef;
  for (index j = 0; j < nc; ++j) {
    double sum = 0.0;
    for (index i = 0; i < pb.nx; ++i) sum += pb.point_mult.of(i) * pb.phix[j + nc * i];
    out[j] = sum;
  }
}

void reference_assemble(const Problem& pb, Workspace& ws) {
  const index nc = pb.ncoef, ng = pb.ngrid;
  reference_point_sum(pb, ws.rhs);
  for (index e = 0; e < nc * nc; ++e) ws.hess[e] = 0.0;

  for (int set = 0; set < 2; ++set) {
    const SegmentSet& seg = pb.seg[set];
    for (index k = 0; k < seg.count; ++k) {
      // Strides (ng, 1) suit segment storage, with nodes fastest; the grid calls below use (1, nc)
      // because there coefficients run fastest.
      reference_moments(nc, ng, ws.ea[set] + ng * k, seg.phi + ng * nc * k, ng, 1, ws.tmp, ws.cov);
      const double m = seg.mult.of(k);
      add_moments(pb, ws, m, -m);
    }
  }

  for (index k = 0; k < pb.rect.count; ++k) {
    // Overwrites ws.egnew, so a candidate grid held there does not survive assembly.
    weighted_grid(ng, ws.eg, pb.rect.first(k, ng), pb.rect.second(k, ng), ws.egnew);
    reference_moments(nc, pb.nodes, ws.egnew, pb.phig, 1, nc, ws.tmp, ws.cov);
    const double m = pb.rect_mult.of(k);
    add_moments(pb, ws, m, -m);
  }

  // Must come before the region terms, whose shares are already fractions and would otherwise be
  // divided by the weight too.
  const double inv_w = 1.0 / pb.total_weight;
  for (index i = 0; i < nc; ++i) ws.rhs[i] *= inv_w;
  for (index e = 0; e < nc * nc; ++e) ws.hess[e] *= inv_w;

  for (index r = 0; r < pb.nreg(); ++r) {
    weighted_grid(ng, ws.eg, pb.regions.first(r, ng), pb.regions.second(r, ng), ws.egnew);
    reference_moments(nc, pb.nodes, ws.egnew, pb.phig, 1, nc, ws.tmp, ws.cov);
    // Kept for the trace term, which centres each record on its own region's mean.
    for (index i = 0; i < nc; ++i) ws.rmean[i + nc * r] = ws.tmp[i];
    add_moments(pb, ws, -pb.share[r], pb.share[r]);
  }

  // Copied before the penalty is subtracted: lgrad is the likelihood part alone, while rhs ends as
  // the negative gradient of the whole objective.
  for (index i = 0; i < nc; ++i) ws.lgrad[i] = ws.rhs[i];

  const index np = pb.npen;
  std::vector<double> pc(static_cast<std::size_t>(np));
  symmetric_product(np, pb.pen, ws.coef, pc.data());
  for (index i = 0; i < np; ++i) ws.rhs[i] -= pc[i];
  for (index j = 0; j < np; ++j) {
    // The two leading dimensions differ: pen is npen wide, hess ncoef wide.
    for (index i = 0; i <= j; ++i) ws.hess[i + nc * j] += pb.pen[i + np * j];
  }

  // The flat updates carried whatever cov held below its diagonal; the contract is zero there.
  for (index j = 0; j < nc; ++j) {
    for (index i = j + 1; i < nc; ++i) ws.hess[i + nc * j] = 0.0;
  }
}

double reference_trace_term(const Problem& pb, Workspace& ws, index rank) {
  const index nc = pb.ncoef, ng = pb.ngrid, nreg = pb.nreg();
  // With fewer than two regions regof is never read, so its contents do not matter.
  if (nreg >= 2) {
    for (index k = 0; k < pb.nrecords(); ++k) {
      if (pb.regof[k] < 1 || pb.regof[k] > nreg) return std::numeric_limits<double>::quiet_NaN();
    }
  }

  double acc = 0.0;
  double* v = ws.tmp;
  // Steps shared by every record once its score is in v: centre, permute, weight, half solve.
  auto add_record = [&](index running, const Multiplicity& mult, index k) {
    if (nreg >= 1) {
      // Regions are numbered from 1 in regof but from 0 in rmean.
      const index g = nreg >= 2 ? pb.regof[running] - 1 : 0;
      for (index i = 0; i < nc; ++i) v[i] -= ws.rmean[i + nc * g];
    }
    for (index i = 0; i < nc; ++i) v[i] -= ws.lgrad[i];
    permute(v, nc, ws.pivot, Permutation::forward);
    if (mult.weighted()) {
      // The root is enough because v is squared below: multiplicity 4 doubles v and counts its
      // square four times.
      const double root = std::sqrt(mult.of(k));
      for (index i = 0; i < nc; ++i) v[i] *= root;
    }
    // The factor belongs to the pivoted matrix, so v has to be permuted before this solve.
    linpack::solve_upper(ws.hess, nc, nc, v, true);
    // Components beyond the rank are dropped whatever the solve left there; rank 0 gives a sum of
    // zero.
    for (index i = rank; i < nc; ++i) v[i] = 0.0;
    acc += plain_dot(nc, v, 1, v);
  };

  // Counts across all kinds in the order regof uses: points, both segment sets, then rectangles.
  // Changing the loop order would pair records with the wrong region.
  index running = 0;
  for (index i = 0; i < pb.nx; ++i, ++running) {
    for (index j = 0; j < nc; ++j) v[j] = pb.phix[j + nc * i];
    add_record(running, pb.point_mult, i);
  }
  for (int set = 0; set < 2; ++set) {
    const SegmentSet& seg = pb.seg[set];
    for (index k = 0; k < seg.count; ++k, ++running) {
      // A null cov skips the covariance, leaving only the mean, which serves as the censored
      // record's score.
      reference_moments(nc, ng, ws.ea[set] + ng * k, seg.phi + ng * nc * k, ng, 1, v, nullptr);
      add_record(running, seg.mult, k);
    }
  }
  for (index k = 0; k < pb.rect.count; ++k, ++running) {
    weighted_grid(ng, ws.eg, pb.rect.first(k, ng), pb.rect.second(k, ng), ws.egnew);
    reference_moments(nc, pb.nodes, ws.egnew, pb.phig, 1, nc, v, nullptr);
    add_record(running, pb.rect_mult, k);
  }

  const double w = pb.total_weight;
  return acc / w / (w - 1.0);
}

const FitMethods& reference_methods() {
  static const FitMethods methods{reference_evaluate, reference_assemble, reference_trace_term};
  return methods;
}

}  // namespace c2n::testing
