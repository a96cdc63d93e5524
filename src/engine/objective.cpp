#include "engine/objective.h"

#include <cmath>

#include "engine/call_memo.h"
#include "engine/grid_means.h"
#include "engine/separable_grid.h"
#include "engine/separable_segments.h"
#include "kernels/blas.h"
#include "util/vector_utils.h"

namespace c2n {

void form_point_sum(const Problem& pb, Workspace& ws) {
  fill(pb.ncoef, 0.0, ws.xsum);
  for (index i = 0; i < pb.nx; ++i) {
    blas::axpy(pb.ncoef, pb.point_mult.of(i), pb.phix + i * pb.ncoef, ws.xsum);
  }
}

double penalty_half(const Problem& pb, const double* c, double* pc) {
  if (pb.npen <= 0) return 0.0;
  blas::symv_upper(pb.npen, 1.0, pb.pen, pb.npen, c, 0.0, pc);
  return 0.5 * blas::dot(pb.npen, c, 1, pc, 1);
}

void segment_mean(index ngrid, index ncoef, const double* phi, const double* e, double* mean) {
  const double s = blas::asum(ngrid, e);
  blas::gemv(true, ngrid, ncoef, 1.0, phi, ngrid, e, 1, 0.0, mean);
  for (index j = 0; j < ncoef; ++j) mean[j] /= s;
}

double grid_mass(index ngrid, const double* grid, const double* w1, const double* w2) {
  double t = 0.0;
  for (index j = 0; j < ngrid; ++j) t += w2[j] * blas::dot(ngrid, grid + j * ngrid, 1, w1, 1);
  return t;
}

double grid_mass_magnitude(index ngrid, const double* grid, const double* w1, const double* w2) {
  double t = 0.0;
  for (index j = 0; j < ngrid; ++j) {
    const double* col = grid + j * ngrid;
    double inner = 0.0;
    for (index i = 0; i < ngrid; ++i) inner += std::fabs(col[i]) * std::fabs(w1[i]);
    t += std::fabs(w2[j]) * inner;
  }
  return t;
}

namespace {

// Grid exponentials at c. With the guard, stops at the first node whose log-density exceeds
// it; the rest of `grid` then holds log-densities, which nothing reads.
bool fill_grid_exponentials(const Problem& pb, const double* c, double* grid, bool guarded) {
  if (pb.nodes == 0) return false;
  blas::gemv(true, pb.ncoef, pb.nodes, 1.0, pb.phig, pb.ncoef, c, 1, 0.0, grid);
  for (index n = 0; n < pb.nodes; ++n) {
    if (guarded && grid[n] > kGridLogDensityGuard) return true;
    grid[n] = std::exp(grid[n]);
  }
  return false;
}

// Below this eta, exp(eta) is finite, so that exp(eta) * w is w itself where w is a zero.
constexpr double kFiniteExpBound = 709.0;

// eta <- exp(eta) * w over the nodes of a segment record. Where the node weight is a zero (a
// censored record's nodes below its censoring value, a third of them or more) and exp(eta) is
// finite, the product is that zero, sign included, and exp is not called; otherwise (a NaN or
// large eta among them) the product is formed, so that NaN and infinities spread as they do.
void weight_exponentials(index g, const double* w, double* eta) {
  for (index l = 0; l < g; ++l) {
    eta[l] = w[l] == 0.0 && eta[l] <= kFiniteExpBound ? w[l] : std::exp(eta[l]) * w[l];
  }
}

// Records of a set whose checks the evaluation makes, as the assembly tries them: along the
// axis that passed last, first; after a run of failures that successes do not repay, no more
// are checked, so a set that does not factor costs a few checks once per call.
struct EvaluationTrial {
  int axis = 0;
  index passed = 0, failed = 0;
  bool worth_trying() const { return failed < 2 * passed + 8; }
};

// -sum_k m_k log(sum_l |e(l,k)|) over one segment set, refreshing e = exp(eta) * w. With `ss`,
// a record known to factor along an axis takes eta from its factors, and a record the memo
// holds but has not seen yet is checked first (the check reads the record once, as the product
// would, and its outcome serves the rest of the call); the others take one product with their
// basis block.
double segment_terms(const Problem& pb, const Workspace& ws, int which, const double* c,
                     const SeparableSegments* ss) {
  const index g = pb.ngrid;
  const SegmentSet& set = pb.seg[which];
  double* e = ws.ea[which];
  double s = 0.0;
  EvaluationTrial trial;
  trial.axis = which;  // set A usually runs along the first axis, set B along the second
  for (index k = 0; k < set.count; ++k) {
    double* ek = e + k * g;
    const double* wk = set.w + k * g;
    const double* phi = set.phi + k * g * pb.ncoef;
    int axis = -1;
    if (ss != nullptr) {
      // Known outcomes count as the checks would, so that a set that does not factor stops
      // being checked after its first few records in every evaluation.
      CallMemo& memo = *ws.memo;
      axis = memo.known_axis(which, k);
      const bool unknown = memo.along(which, k, 0) == FactorCheck::unknown ||
                           memo.along(which, k, 1) == FactorCheck::unknown;
      if (axis >= 0) {
        segment_scales(pb, *ss, axis, phi);
      } else if (unknown && memo.holds(which, k) && trial.worth_trying()) {
        axis = factoring_axis(pb, *ss, phi, trial.axis, &memo, which, k);
      }
      if (axis >= 0) {
        trial.axis = axis;
        ++trial.passed;
      } else if (!unknown || memo.holds(which, k)) {
        ++trial.failed;
      }
    }
    if (axis >= 0) {
      factored_segment_eta(pb, *ss, axis, c, ek);
    } else {
      blas::gemv(false, g, pb.ncoef, 1.0, phi, g, c, 1, 0.0, ek);
    }
    weight_exponentials(g, wk, ek);
    s -= set.mult.of(k) * std::log(blas::asum(g, ek));
  }
  return s;
}

}  // namespace

Evaluation evaluate_objective(const Problem& pb, Workspace& ws, const double* c, double* grid,
                              bool guarded) {
  Evaluation ev;
  if (fill_grid_exponentials(pb, c, grid, guarded)) {
    ev.guard_tripped = true;
    ev.value = std::nan("");
    return ev;
  }
  const index g = pb.ngrid;
  double s = pb.nx > 0 ? -blas::dot(pb.ncoef, ws.xsum, 1, c, 1) : 0.0;
  // cov is free until the grid records' masses: the grid basis's factors go there, for the
  // segment records that factor too.
  SeparableSegments ss;
  const bool factored = pb.seg[0].count + pb.seg[1].count > 0 &&
                        find_segment_factors(pb, ws.memo, true, ws.cov, pb.ncoef * pb.ncoef, ss);
  for (int set = 0; set < 2; ++set) {
    s += segment_terms(pb, ws, set, c, factored ? &ss : nullptr);
  }
  // cov is free between assemblies: it holds the products behind the grid records' masses.
  const index room = pb.ncoef * pb.ncoef;
  for_each_grid_mass(g, grid, pb.rect, ws.cov, room,
                     [&](index k, double mass) { s -= pb.rect_mult.of(k) * std::log(mass); });
  s /= pb.total_weight;
  for_each_grid_mass(g, grid, pb.regions, ws.cov, room,
                     [&](index r, double mass) { s += pb.share[r] * std::log(mass); });
  ev.value = penalty_half(pb, c, ws.tmp) + s;
  return ev;
}

double evaluate_at_zero(const Problem& pb, Workspace& ws) {
  const index g = pb.ngrid;
  fill(pb.ncoef, 0.0, ws.coef);
  fill(pb.nodes, 1.0, ws.eg);
  double s = 0.0;
  for (int set = 0; set < 2; ++set) {
    const SegmentSet& sg = pb.seg[set];
    if (sg.count > 0) blas::copy(g * sg.count, sg.w, 1, ws.ea[set]);
    for (index k = 0; k < sg.count; ++k) s -= sg.mult.of(k) * std::log(blas::asum(g, sg.w + k * g));
  }
  for (index k = 0; k < pb.rect.count; ++k) {
    s -= pb.rect_mult.of(k) *
         std::log(blas::asum(g, pb.rect.first(k, g)) * blas::asum(g, pb.rect.second(k, g)));
  }
  s /= pb.total_weight;
  for (index r = 0; r < pb.nreg(); ++r) {
    s += pb.share[r] *
         std::log(blas::asum(g, pb.regions.second(r, g)) * blas::asum(g, pb.regions.first(r, g)));
  }
  return s;
}

}  // namespace c2n
