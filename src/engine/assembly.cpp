#include "engine/assembly.h"

#include <cmath>

#include "engine/grid_means.h"
#include "engine/objective.h"
#include "engine/outer_product_sum.h"
#include "engine/row_outer_product_sum.h"
#include "kernels/blas.h"
#include "util/vector_utils.h"

namespace c2n {

namespace {

// Segment record k contributes (m/W) * mean to the negative gradient and
// -(m/W) * (sum_l e_l v_l v_l' / s - mean mean') to the Hessian. With nonnegative masses and
// multiplicity (every real record) the node rows go through row packing; any other signs take
// the general per-node path.
void add_segment_records(const Problem& pb, Workspace& ws, const SegmentSet& set, const double* e,
                         double inv_w, RowOuterProductSum& rows) {
  const index p = pb.ncoef, g = pb.ngrid;
  double* scale = ws.egnew;  // ngrid row scales of the current record
  for (index k = 0; k < set.count; ++k) {
    const double* ek = e + k * g;
    const double* phi = set.phi + k * g * p;
    const double s = blas::asum(g, ek);
    segment_mean(g, p, phi, ek, ws.tmp);
    const double wk = set.mult.of(k) * inv_w;
    blas::axpy(p, wk, ws.tmp, ws.rhs);

    const double node_scale = wk / s;
    bool same_signs = !(wk < 0.0);
    for (index l = 0; l < g && same_signs; ++l) same_signs = !(ek[l] < 0.0);
    if (same_signs) {
      for (index l = 0; l < g; ++l) scale[l] = std::sqrt(node_scale * ek[l]);
      rows.subtract_rows(phi, g, g, scale);
      rows.add_row(ws.tmp, std::sqrt(wk));
      continue;
    }
    rows.flush();  // the general path packs columns into the same buffer
    OuterProductSum columns(p, ws.cov, p, ws.hess);
    for (index l = 0; l < g; ++l) columns.add(phi + l, g, -node_scale * ek[l]);
    columns.add(ws.tmp, 1, wk);
    columns.flush();
  }
}

// Node weights of the grid sweep into ws.egnew: q_n = eg_n * sum over grid records of
// c_k / s_k * w1_k(a) * w2_k(b), with c_k = -m_k/W for rectangle records and share_r for
// regions.
void form_node_weights(const Problem& pb, Workspace& ws, double inv_w) {
  const index g = pb.ngrid;
  fill(pb.nodes, 0.0, ws.egnew);
  if (pb.nodes == 0) return;
  for (index k = 0; k < pb.rect.count; ++k) {
    const double* w1 = pb.rect.first(k, g);
    const double* w2 = pb.rect.second(k, g);
    const double s = grid_mass_magnitude(g, ws.eg, w1, w2);
    blas::ger(g, g, -pb.rect_mult.of(k) * inv_w / s, w1, 1, w2, 1, ws.egnew, g);
  }
  for (index r = 0; r < pb.nreg(); ++r) {
    const double* w1 = pb.regions.first(r, g);
    const double* w2 = pb.regions.second(r, g);
    const double s = grid_mass_magnitude(g, ws.eg, w1, w2);
    blas::ger(g, g, pb.share[r] / s, w1, 1, w2, 1, ws.egnew, g);
  }
  for (index n = 0; n < pb.nodes; ++n) ws.egnew[n] *= ws.eg[n];
}

void add_penalty(const Problem& pb, Workspace& ws) {
  const index q = pb.npen, p = pb.ncoef;
  if (q <= 0) return;
  blas::symv_upper(q, -1.0, pb.pen, q, ws.coef, 1.0, ws.rhs);
  for (index j = 0; j < q; ++j) {
    for (index i = 0; i <= j; ++i) ws.hess[i + j * p] += pb.pen[i + j * q];
  }
}

}  // namespace

void assemble_derivatives(const Problem& pb, Workspace& ws) {
  const index p = pb.ncoef;
  const double inv_w = 1.0 / pb.total_weight;
  blas::copy(p, ws.xsum, 1, ws.rhs);
  blas::scal(p, inv_w, ws.rhs);
  fill(p * p, 0.0, ws.hess);

  RowOuterProductSum segment_rows(p, ws.cov, p, ws.hess);
  for (int set = 0; set < 2; ++set) {
    add_segment_records(pb, ws, pb.seg[set], ws.ea[set], inv_w, segment_rows);
  }
  segment_rows.flush();  // the grid means below take cov over

  // Mean parts of the grid records: gradient terms and rank-one Hessian terms.
  for_each_grid_mean(pb, ws, pb.rect, [&](index k, const double* mean) {
    const double wk = pb.rect_mult.of(k) * inv_w;
    blas::axpy(p, wk, mean, ws.rhs);
    blas::syr_upper(p, wk, mean, ws.hess, p);
  });
  for_each_grid_mean(pb, ws, pb.regions, [&](index r, const double* mean) {
    blas::copy(p, mean, 1, ws.rmean + r * p);
    blas::axpy(p, -pb.share[r], mean, ws.rhs);
    blas::syr_upper(p, -pb.share[r], mean, ws.hess, p);
  });

  // Second moments of all grid records in one sweep over the nodes.
  form_node_weights(pb, ws, inv_w);
  OuterProductSum node_sum(p, ws.cov, p, ws.hess);
  for (index n = 0; n < pb.nodes; ++n) node_sum.add(pb.phig + n * p, 1, ws.egnew[n]);
  node_sum.flush();

  blas::copy(p, ws.rhs, 1, ws.lgrad);
  add_penalty(pb, ws);
}

}  // namespace c2n
