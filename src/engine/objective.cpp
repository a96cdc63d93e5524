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

// -sum_k m_k log(sum_l |e(l,k)|) over one segment set, refreshing e = exp(eta) * w. A record the
// memo knows to factor along an axis takes eta from its factors (with `ss`), the others one
// product with their basis block.
double segment_terms(const Problem& pb, const Workspace& ws, int which, const double* c,
                     const SeparableSegments* ss) {
  const index g = pb.ngrid;
  const SegmentSet& set = pb.seg[which];
  double* e = ws.ea[which];
  double s = 0.0;
  for (index k = 0; k < set.count; ++k) {
    double* ek = e + k * g;
    const double* wk = set.w + k * g;
    const double* phi = set.phi + k * g * pb.ncoef;
    const int axis = ss != nullptr ? ws.memo->known_axis(which, k) : -1;
    if (axis >= 0) {
      segment_scales(pb, *ss, axis, phi);
      factored_segment_eta(pb, *ss, axis, c, ek);
    } else {
      blas::gemv(false, g, pb.ncoef, 1.0, phi, g, c, 1, 0.0, ek);
    }
    for (index l = 0; l < g; ++l) ek[l] = std::exp(ek[l]) * wk[l];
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
  // cov is free until the grid records' masses: the factors of the segment records the memo
  // knows to factor go there.
  SeparableSegments ss;
  const bool factored = pb.seg[0].count + pb.seg[1].count > 0 &&
                        find_known_segment_factors(pb, ws.memo, ws.cov, pb.ncoef * pb.ncoef, ss);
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
