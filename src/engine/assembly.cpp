#include "engine/assembly.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "engine/grid_means.h"
#include "engine/objective.h"
#include "engine/outer_product_sum.h"
#include "engine/separable_grid.h"
#include "engine/separable_segments.h"
#include "kernels/blas.h"
#include "util/vector_utils.h"

namespace c2n {

namespace {

// The nodes of nonzero row scale of a segment record: `nodes` of them, all within
// [first, first + span). A censored record usually has them in one run (the nodes above its
// censoring value), so that span == nodes.
struct NodeRange {
  index first = 0, span = 0, nodes = 0;
};

NodeRange nonzero_nodes(index g, const double* root) {
  NodeRange r;
  index last = -1;
  r.first = g;
  for (index l = 0; l < g; ++l) {
    if (root[l] == 0.0) continue;
    r.first = std::min(r.first, l);
    last = l;
    ++r.nodes;
  }
  if (r.nodes == 0) r.first = 0;
  r.span = last + 1 - r.first;
  return r;
}

// The coefficients a segment record touches, for the local path below: the columns of its
// basis block (g x p, leading dimension g) with a nonzero (or NaN) value at some node of nonzero
// row scale, into `columns` (increasing, as doubles); returns their count. Each column's scan
// covers only the nodes' range and stops at its first such value, so a dense block costs one
// look per column; a basis of local support gives a few columns of many.
index touched_columns(index g, index p, const double* phi, const double* root,
                      const NodeRange& range, double* columns) {
  index m = 0;
  const index end = range.first + range.span;
  for (index j = 0; j < p; ++j) {
    const double* col = phi + j * g;
    index l = range.first;
    if (range.span == range.nodes) {
      while (l < end && col[l] == 0.0) ++l;
    } else {
      while (l < end && (col[l] == 0.0 || root[l] == 0.0)) ++l;
    }
    if (l < end) columns[m++] = static_cast<double>(j);
  }
  return m;
}

// Whether every value of the n-vector is finite, as far as its sum of magnitudes tells: a sum
// that overflows counts as not finite.
bool finite_values(index n, const double* x) {
  return std::isfinite(blas::asum(n, x));
}

// The Hessian term of one segment record on its m touched coefficients only:
// -node_scale * sum_l e_l v_l v_l' + wk * mean mean' restricted to those rows and columns,
// formed in `scratch` (an m x m triangle, then the packed rows of the `nodes` nodes of nonzero
// root) and added into hess. The entries left out are exact zeros of the full update, since the
// caller checked that every value they would multiply is finite. `root` holds
// sqrt(node_scale * e_l); the mean in tmp is gathered in place (tmp is free once the gradient
// has it).
void add_touched_block(index g, index p, const double* phi, const double* root,
                       const double* columns, index m, const NodeRange& range, double wk,
                       double* mean, double* scratch, double* hess) {
  const index nodes = range.nodes;
  double* t = scratch;
  double* rows = scratch + m * m;
  fill(m * m, 0.0, t);
  for (index c = 0; c < m; ++c) {
    const index j = static_cast<index>(columns[c]);
    const double* src = phi + j * g;
    double* dst = rows + c * nodes;
    if (range.span == nodes) {
      const index first = range.first;
      for (index l = 0; l < nodes; ++l) dst[l] = root[first + l] * src[first + l];
    } else {
      index r = 0;
      for (index l = range.first; l < range.first + range.span; ++l) {
        if (root[l] != 0.0) dst[r++] = root[l] * src[l];
      }
    }
    mean[c] = mean[j];
  }
  blas::syrk_upper_transposed(m, nodes, -1.0, rows, nodes, t, m);
  blas::syr_upper(m, wk, mean, t, m);
  for (index c = 0; c < m; ++c) {
    double* dst = hess + static_cast<index>(columns[c]) * p;
    const double* src = t + c * m;
    for (index r = 0; r <= c; ++r) dst[static_cast<index>(columns[r])] += src[r];
  }
}

// Where the segment records' scratch lives: the current record's mean and touched columns
// (ncoef each) and the packing buffer (`room` doubles, at least ncoef).
struct SegmentRoom {
  double* mean = nullptr;
  double* columns = nullptr;
  double* buffer = nullptr;
  index room = 0;
};

// Records of a set along the axis `axis` at first, switching when a record agrees with the
// other one instead; records after a run of failures that successes do not repay are no longer
// tried, so a set that does not factor costs a few checks, not one per record.
struct AxisTrial {
  int axis = 0;
  index passed = 0, failed = 0;

  bool worth_trying() const { return failed < 2 * passed + kSegmentTrials; }
  static constexpr index kSegmentTrials = 8;
};

// Whether the first record of either set factors along either axis: segments not on the grid's
// nodes leave the factored path's scratch to the packing buffer of the general one.
bool some_segment_factors(const Problem& pb, const SeparableSegments& ss, CallMemo* memo) {
  for (int set = 0; set < 2; ++set) {
    if (pb.seg[set].count == 0) continue;
    if (factoring_axis(pb, ss, pb.seg[set].phi, 0, memo, set, 0) >= 0) return true;
  }
  return false;
}

// Segment record k contributes (m/W) * mean to the negative gradient and
// -(m/W) * (sum_l e_l v_l v_l' / s - mean mean') to the Hessian. With nonnegative masses and
// multiplicity (every real record), a record whose values factor along a grid axis goes by the
// factors (ss, when given); otherwise the node rows go through row packing, and any other signs
// take the general per-node path. Where the record touches fewer coefficients than the basis
// has, or has nodes of zero mass, and every value is finite, only its touched block is updated.
void add_segment_records(const Problem& pb, Workspace& ws, int which, double inv_w,
                         const SeparableSegments* ss, AxisTrial& trial, const SegmentRoom& room,
                         RowOuterProductSum& rows) {
  const index p = pb.ncoef, g = pb.ngrid;
  const SegmentSet& set = pb.seg[which];
  const double* e = ws.ea[which];
  double* scale = ws.egnew;  // ngrid row scales of the current record
  double* mean = room.mean;
  double* columns = room.columns;
  for (index k = 0; k < set.count; ++k) {
    const double* ek = e + k * g;
    const double* phi = set.phi + k * g * p;
    const double s = blas::asum(g, ek);
    const double wk = set.mult.of(k) * inv_w;
    bool same_signs = !(wk < 0.0);
    for (index l = 0; l < g && same_signs; ++l) same_signs = !(ek[l] < 0.0);

    // Through the factors only with finite weights: an infinite or NaN one must spread over
    // every entry, as the plain sums spread it.
    const bool finite = s > 0.0 && s <= DBL_MAX && wk <= DBL_MAX && wk / s <= DBL_MAX;
    if (ss != nullptr && same_signs && finite && trial.worth_trying()) {
      const int axis = factoring_axis(pb, *ss, phi, trial.axis, ws.memo, which, k);
      if (axis >= 0) {
        add_segment_terms(pb, *ss, axis, ek, s, wk, ws.rhs, ws.hess);
        trial.axis = axis;
        ++trial.passed;
        continue;
      }
      ++trial.failed;
    }

    segment_mean(g, p, phi, ek, mean);
    blas::axpy(p, wk, mean, ws.rhs);
    const double node_scale = wk / s;
    if (same_signs) {
      for (index l = 0; l < g; ++l) scale[l] = std::sqrt(node_scale * ek[l]);
      const NodeRange range = nonzero_nodes(g, scale);
      const index m = touched_columns(g, p, phi, scale, range, columns);
      if ((m < p || range.nodes < g) && m * m + m * range.nodes <= room.room &&
          finite_values(g, scale) && finite_values(g * p, phi)) {
        rows.flush();  // the block takes the buffer
        add_touched_block(g, p, phi, scale, columns, m, range, wk, mean, room.buffer, ws.hess);
        continue;
      }
      rows.add_rows(phi, g, g, scale, true);
      rows.add(mean, wk);
      continue;
    }
    rows.flush();  // the general path packs columns into the same buffer
    ColumnOuterProductSum columns_sum(p, room.buffer, room.room / p, ws.hess);
    for (index l = 0; l < g; ++l) columns_sum.add(phi + l, g, -node_scale * ek[l]);
    columns_sum.add(mean, 1, wk);
    columns_sum.flush();
  }
}

// hess <- hess + sum_t w_t v_t v_t' (upper triangle) over the `count` columns of v, which are
// scaled in place. Weights of one sign (NaN counting as positive) share one rank-k update.
void add_mean_terms(index p, index count, double* v, const double* w, double* hess) {
  bool positive = true, negative = true;
  for (index t = 0; t < count; ++t) {
    positive = positive && !(w[t] < 0.0);
    negative = negative && w[t] < 0.0;
  }
  if (!positive && !negative) {
    for (index t = 0; t < count; ++t) blas::syr_upper(p, w[t], v + t * p, hess, p);
    return;
  }
  for (index t = 0; t < count; ++t) blas::scal(p, std::sqrt(std::fabs(w[t])), v + t * p);
  blas::syrk_upper(p, count, positive ? 1.0 : -1.0, v, p, hess, p);
}

// The gradient and rank-one Hessian terms of one block of grid records with weights c_k
// (m_k/W for rectangle records, -share_r for regions): rhs += sum c_k mean_k and
// hess += sum c_k mean_k mean_k'. With `node_weights`, also adds -c_k/s_k * w1_k w2_k' to the
// ngrid x ngrid node weights, from one product of the block's axis weights (the block's grid
// slices are free by then and hold the scaled first-axis weights).
void add_grid_block(const Problem& pb, Workspace& ws, const GridWeights& sets,
                    const GridBlockLayout& layout, index k0, index count, double* means,
                    const double* mass, const double* c, double* node_weights) {
  const index p = pb.ncoef, g = pb.ngrid;
  blas::gemv(false, p, count, 1.0, means, p, c, 1, 1.0, ws.rhs);
  if (node_weights != nullptr && g > 0) {
    double* u = layout.grids;
    for (index t = 0; t < count; ++t) {
      const double scale = -c[t] / mass[t];
      const double* w1 = sets.first(k0 + t, g);
      for (index i = 0; i < g; ++i) u[i + t * g] = scale * w1[i];
    }
    blas::gemm(false, true, g, g, count, 1.0, u, g, sets.second(k0, g), 2 * g, 1.0, node_weights,
               g);
  }
  add_mean_terms(p, count, means, c, ws.hess);
}

// Node weights of the grid sweep into ws.egnew, one record at a time, for a layout that keeps
// the grid slices in ws.egnew: q_n = -sum over grid records of c_k / s_k * w1_k(a) * w2_k(b).
void form_node_weights_per_record(const Problem& pb, Workspace& ws, double inv_w) {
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
}

// Mean terms of all grid records, and the node weights q_n (times eg_n) of the grid sweep in
// ws.egnew. Where cov holds a block's means and grid slices both, the node weights come out of
// the same pass; otherwise the slices take egnew and the node weights follow record by record.
void add_grid_records(const Problem& pb, Workspace& ws, double inv_w) {
  const index p = pb.ncoef, g = pb.ngrid;
  // Regions usually span whole axes; rectangle records often cover a window of the grid.
  GridBlockLayout rect_layout =
      shared_grid_layout(p, g, ws.cov, p * p, has_zero_second_weights(g, pb.rect));
  GridBlockLayout region_layout =
      shared_grid_layout(p, g, ws.cov, p * p, has_zero_second_weights(g, pb.regions));
  double* node_weights = ws.egnew;
  if (rect_layout.block < 1 || region_layout.block < 1) {
    rect_layout = region_layout = separate_grid_layout(p, g, ws.cov, ws.egnew);
    node_weights = nullptr;
  } else {
    fill(pb.nodes, 0.0, ws.egnew);
  }
  double c[kGridBlock];
  for_each_grid_mean_block(pb, ws.eg, pb.rect, rect_layout,
                           [&](index k0, index count, double* means, const double* mass) {
                             for (index t = 0; t < count; ++t) {
                               c[t] = pb.rect_mult.of(k0 + t) * inv_w;
                             }
                             add_grid_block(pb, ws, pb.rect, rect_layout, k0, count, means, mass, c,
                                            node_weights);
                           });
  for_each_grid_mean_block(pb, ws.eg, pb.regions, region_layout,
                           [&](index r0, index count, double* means, const double* mass) {
                             blas::copy(p * count, means, 1, ws.rmean + r0 * p);
                             for (index t = 0; t < count; ++t) c[t] = -pb.share[r0 + t];
                             add_grid_block(pb, ws, pb.regions, region_layout, r0, count, means,
                                            mass, c, node_weights);
                           });
  if (node_weights == nullptr) form_node_weights_per_record(pb, ws, inv_w);
  for (index n = 0; n < pb.nodes; ++n) ws.egnew[n] *= ws.eg[n];
}

// Where the grid basis factors by axis: its factor tables at the front of cov, the
// coefficients' parts in tmp, cnew and lgrad (none of them holds anything the assembly still
// needs), and the rest of cov for the passes.
struct SeparableAssembly {
  SeparableGrid sg;
  double* scratch = nullptr;
  index room = 0;
};

// Room for the mean pass and the second moments both.
index mean_and_moments_room(const Problem& pb, index first_count, index second_count) {
  return std::max(separable_mean_room(pb, first_count, second_count),
                  separable_moments_room(pb, first_count, second_count));
}

// The factors, when the basis has them, the exponentials and all grid weights are finite (eg
// nonnegative), and cov has room for the mean pass beside them. Without rectangle records the
// factors must serve the second moments too: the regions' means alone cost less than the check
// of the factors.
bool find_separable_assembly(const Problem& pb, Workspace& ws, SeparableAssembly& sa) {
  const index p = pb.ncoef;
  if (!separable_means_apply(pb, ws.eg, pb.rect) || !separable_means_apply(pb, ws.eg, pb.regions))
    return false;
  const RoomAfterTables mean_room = separable_mean_room;
  const RoomAfterTables needed = pb.rect.count > 0 ? mean_room : mean_and_moments_room;
  FactorCheck* known = ws.memo != nullptr ? &ws.memo->grid : nullptr;
  if (!find_separable_grid(pb, ws.cov, p * p, ws.tmp, ws.cnew, ws.lgrad, sa.sg, needed, known)) {
    return false;
  }
  sa.scratch = ws.cov + sa.sg.table_room;
  sa.room = p * p - sa.sg.table_room;
  return true;
}

// add_grid_records through the factors: the same terms, each block's means by axis sums.
void add_separable_grid_records(const Problem& pb, Workspace& ws, double inv_w,
                                const SeparableAssembly& sa) {
  const index p = pb.ncoef;
  fill(pb.nodes, 0.0, ws.egnew);
  double c[kGridBlock];
  for_each_separable_mean_block(
      pb, ws.eg, pb.rect, sa.sg, sa.scratch, sa.room,
      [&](index k0, index count, const GridBlockLayout& layout, const double* mass) {
        for (index t = 0; t < count; ++t) c[t] = pb.rect_mult.of(k0 + t) * inv_w;
        add_grid_block(pb, ws, pb.rect, layout, k0, count, layout.means, mass, c, ws.egnew);
      });
  for_each_separable_mean_block(
      pb, ws.eg, pb.regions, sa.sg, sa.scratch, sa.room,
      [&](index r0, index count, const GridBlockLayout& layout, const double* mass) {
        blas::copy(p * count, layout.means, 1, ws.rmean + r0 * p);
        for (index t = 0; t < count; ++t) c[t] = -pb.share[r0 + t];
        add_grid_block(pb, ws, pb.regions, layout, r0, count, layout.means, mass, c, ws.egnew);
      });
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

  // Where the grid basis factors, the segment records try its factors too: the factors are
  // sought first, and the segments' scratch follows the tables in cov (tmp, cnew and lgrad hold
  // the coefficients' parts until the grid pass). Otherwise the segments take tmp, lgrad and
  // all of cov, and the factors are sought after them.
  SeparableAssembly sa;
  bool separable = false, sought = false;
  SeparableSegments ss;
  const SeparableSegments* factored = nullptr;
  SegmentRoom room{ws.tmp, ws.lgrad, ws.cov, p * p};
  if (pb.seg[0].count + pb.seg[1].count > 0) {
    separable = find_separable_assembly(pb, ws, sa);
    sought = true;
    const index own = separable ? separable_segments_room(pb, sa.sg) + 2 * p : 0;
    if (separable && sa.room - own >= p) {
      make_separable_segments(pb, sa.sg, sa.scratch, ss);
      if (some_segment_factors(pb, ss, ws.memo)) {
        factored = &ss;
        double* rest = sa.scratch + separable_segments_room(pb, sa.sg);
        room = SegmentRoom{rest, rest + p, rest + 2 * p, sa.room - own};
      }
    }
    // Without factored segments the others need cov whole: seek the factors again after them.
    if (separable && factored == nullptr) sought = false;
  }
  RowOuterProductSum segment_rows(p, room.buffer, room.room / p, ws.hess);
  for (int set = 0; set < 2; ++set) {
    AxisTrial trial;
    trial.axis = set;  // set A usually runs along the first axis, set B along the second
    add_segment_records(pb, ws, set, inv_w, factored, trial, room, segment_rows);
  }
  segment_rows.flush();  // the grid means below take cov over

  // Mean terms of the grid records, then their second moments: by axis where the basis factors
  // (and the node weights came out finite, and cov holds the axis sums beside the factors),
  // otherwise in one sweep over the nodes.
  if (!sought) separable = find_separable_assembly(pb, ws, sa);
  if (separable) {
    add_separable_grid_records(pb, ws, inv_w, sa);
  } else {
    add_grid_records(pb, ws, inv_w);
  }
  if (separable && all_finite(pb.nodes, ws.egnew) && sa.room >= separable_moments_room(pb, sa.sg)) {
    add_separable_second_moments(pb, sa.sg, ws.egnew, sa.scratch, ws.hess);
  } else {
    ColumnOuterProductSum node_sum(p, ws.cov, p, ws.hess);
    for (index n = 0; n < pb.nodes; ++n) node_sum.add(pb.phig + n * p, 1, ws.egnew[n]);
    node_sum.flush();
  }

  blas::copy(p, ws.rhs, 1, ws.lgrad);
  add_penalty(pb, ws);
}

}  // namespace c2n
