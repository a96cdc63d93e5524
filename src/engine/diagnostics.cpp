#include "engine/diagnostics.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "engine/grid_means.h"
#include "engine/objective.h"
#include "engine/separable_grid.h"
#include "engine/separable_segments.h"
#include "kernels/blas.h"
#include "util/vector_utils.h"

namespace c2n {

namespace {

// Centres, gathers and scales the scores of the records: the kept leading `rank` components of
// sqrt(m) * P'(v - rmean(., region) - lgrad), and notes any record whose region lies outside
// 1..nreg. When `scratch` has room, lgrad and the region means are gathered into pivot order
// once, so that a record's pass gathers only its own score.
class ScorePreparer {
 public:
  ScorePreparer(const Problem& pb, const Workspace& ws, index rank, double* scratch, index length)
      : pb_(pb), ws_(ws), rank_(rank) {
    const index means = pb.nreg();
    if (scratch == nullptr || (means + 1) * rank > length) return;
    gathered_ = scratch;
    for (index r = 0; r <= means; ++r) {
      const double* src = r == 0 ? ws.lgrad : ws.rmean + (r - 1) * pb.ncoef;
      double* dst = gathered_ + r * rank;
      for (index i = 0; i < rank; ++i) dst[i] = src[ws.pivot[i] - 1];
    }
  }

  // out(0..rank-1) from the score v (ncoef values) of the record with running index
  // `record`, the k-th of its kind. out may not overlap v.
  void prepare(const double* v, double* out, index record, const Multiplicity& mult, index k) {
    const index nreg = pb_.nreg();
    index region = -1;  // 0-based region whose mean centres the score; -1 for none
    if (nreg >= 2) {
      const int r = pb_.regof[record];
      if (r >= 1 && r <= nreg) {
        region = r - 1;
      } else {
        region_out_of_range_ = true;
      }
    } else if (nreg == 1) {
      region = 0;
    }
    const int* pivot = ws_.pivot;
    if (gathered_ != nullptr) {
      const double* lgrad = gathered_;
      if (region >= 0) {
        const double* mean = gathered_ + (region + 1) * rank_;
        for (index i = 0; i < rank_; ++i) out[i] = (v[pivot[i] - 1] - mean[i]) - lgrad[i];
      } else {
        for (index i = 0; i < rank_; ++i) out[i] = v[pivot[i] - 1] - lgrad[i];
      }
    } else if (region >= 0) {
      const double* mean = ws_.rmean + region * pb_.ncoef;
      for (index i = 0; i < rank_; ++i) {
        const index j = pivot[i] - 1;
        out[i] = (v[j] - mean[j]) - ws_.lgrad[j];
      }
    } else {
      for (index i = 0; i < rank_; ++i) {
        const index j = pivot[i] - 1;
        out[i] = v[j] - ws_.lgrad[j];
      }
    }
    if (mult.weighted()) {
      const double scale = std::sqrt(mult.of(k));
      for (index i = 0; i < rank_; ++i) out[i] *= scale;
    }
  }

  bool region_out_of_range() const { return region_out_of_range_; }

 private:
  const Problem& pb_;
  const Workspace& ws_;
  index rank_;
  double* gathered_ = nullptr;  // lgrad, then each region mean, in pivot order
  bool region_out_of_range_ = false;
};

// The scatter matrix S = sum_t y_t y_t' of order n of the leading components of the prepared
// scores, kept in
// n(n+1)/2 doubles: with n1 = n/2 and n2 = n - n1, a block of leading dimension n1 + 1 holds
// S22 in its upper triangle and S11 as a lower triangle below its diagonal, and S12
// (n1 x n2) follows. Each block of scores is added by two rank-k updates and one product.
class PackedScatter {
 public:
  static index size(index n) { return n * (n + 1) / 2; }

  PackedScatter(index n, double* store)
      : n1_(n / 2), n2_(n - n / 2), ld_(n / 2 + 1), tri_(store), off_(store + (n / 2 + 1) * n2_) {
    fill(size(n), 0.0, store);
  }

  // S <- S + Y Y' for the n x count block Y (leading dimension ldy).
  void add(const double* y, index ldy, index count) {
    if (count == 0) return;
    blas::syrk_lower(n1_, count, 1.0, y, ldy, tri_ + 1, ld_);
    blas::syrk_upper(n2_, count, 1.0, y + n1_, ldy, tri_, ld_);
    blas::gemm(false, true, n1_, n2_, count, 1.0, y, ldy, y + n1_, ldy, 1.0, off_, n1_);
  }

  // x' S x for x whose components beyond the first m are zero (only those m are read).
  double quadratic(const double* x, index m) const {
    const index m1 = std::min(m, n1_), m2 = m - m1;
    const double* x2 = x + n1_;
    double q = 0.0;
    for (index c = 0; c < m1; ++c) {
      const double* col = tri_ + 1 + c * ld_;  // S11(., c), rows c..n1-1
      double below = 0.0;
      for (index r = c + 1; r < m1; ++r) below += col[r] * x[r];
      q += x[c] * (col[c] * x[c] + 2.0 * below);
    }
    for (index c = 0; c < m2; ++c) {
      const double* col = tri_ + c * ld_;  // S22(., c), rows 0..c
      const double* off = off_ + c * n1_;  // S12(., c)
      double above = 0.0, cross = 0.0;
      for (index r = 0; r < c; ++r) above += col[r] * x2[r];
      for (index r = 0; r < m1; ++r) cross += off[r] * x[r];
      q += x2[c] * (col[c] * x2[c] + 2.0 * (above + cross));
    }
    return q;
  }

 private:
  index n1_, n2_, ld_;
  double* tri_;
  double* off_;
};

// trace(R^{-T} S R^{-1}) over the leading n x n block R of the factor (leading dimension ld):
// the sum over j of x' S x with x = R^{-1} e_j, which is zero beyond its first j + 1 entries.
double transformed_trace(const PackedScatter& scatter, const double* r, index ld, index n,
                         double* x) {
  double acc = 0.0;
  for (index j = 0; j < n; ++j) {
    fill(j + 1, 0.0, x);
    x[j] = 1.0;
    for (index i = j; i >= 0; --i) {
      x[i] /= r[i + i * ld];
      const double xi = x[i];
      const double* col = r + i * ld;
      for (index l = 0; l < i; ++l) x[l] -= xi * col[l];
    }
    acc += scatter.quadratic(x, j + 1);
  }
  return acc;
}

// Fills blocks of prepared scores (columns of length rank, leading dimension `ld`) and hands
// each full block to `sink`.
template <class Sink>
class ScoreBlocks {
 public:
  ScoreBlocks(ScorePreparer& preparer, double* block, index ld, index capacity, Sink& sink)
      : preparer_(preparer), block_(block), ld_(ld), capacity_(capacity), sink_(sink) {}

  void add(const double* v, index record, const Multiplicity& mult, index k) {
    preparer_.prepare(v, block_ + pending_ * ld_, record, mult, k);
    if (++pending_ == capacity_) flush();
  }

  void flush() {
    sink_(block_, ld_, pending_);
    pending_ = 0;
  }

 private:
  ScorePreparer& preparer_;
  double* block_;
  index ld_;
  index capacity_;
  Sink& sink_;
  index pending_ = 0;
};

// Calls add(v, record, mult, k) with the score of every point and segment record in running
// order; segment means pass through ws.tmp. With `ss`, a segment record that the memo knows to
// factor along an axis takes its mean from the factors (where its node masses have a finite,
// positive sum of magnitudes), the others one product with their basis block.
template <class Add>
void visit_point_and_segment_scores(const Problem& pb, Workspace& ws, const SeparableSegments* ss,
                                    Add&& add) {
  const index p = pb.ncoef, g = pb.ngrid;
  for (index i = 0; i < pb.nx; ++i) add(pb.phix + i * p, i, pb.point_mult, i);
  index record = pb.nx;
  for (int set = 0; set < 2; ++set) {
    const SegmentSet& sg = pb.seg[set];
    for (index k = 0; k < sg.count; ++k, ++record) {
      const double* phi = sg.phi + k * g * p;
      const double* e = ws.ea[set] + k * g;
      const int axis = ss != nullptr ? ws.memo->known_axis(set, k) : -1;
      const double s = axis >= 0 ? blas::asum(g, e) : 0.0;
      if (axis >= 0 && s > 0.0 && s <= DBL_MAX) {
        segment_scales(pb, *ss, axis, phi);
        factored_segment_mean(pb, *ss, axis, e, s, ws.tmp);
      } else {
        segment_mean(g, p, phi, e, ws.tmp);
      }
      add(ws.tmp, record, sg.mult, k);
    }
  }
}

// Calls add_block(means, first_record, k0, count) for the blocks of rectangle means of a grid
// pass with the given layout; means is free for add_block to overwrite. Where the grid basis
// factors by axis and `spare` (room doubles, free for the pass) holds the factors and one
// record's axis products, the means come from the factors instead.
template <class AddBlock>
void visit_rectangle_means(const Problem& pb, Workspace& ws, const GridBlockLayout& layout,
                           double* spare, index room, AddBlock&& add_block) {
  const index p = pb.ncoef;
  const index first = pb.nx + pb.seg[0].count + pb.seg[1].count;
  SeparableGrid sg;
  if (pb.rect.count > 0 && room > 3 * p && separable_means_apply(pb, ws.eg, pb.rect) &&
      find_separable_grid(pb, spare + 3 * p, room - 3 * p, spare, spare + p, spare + 2 * p, sg,
                          separable_mean_room, ws.memo != nullptr ? &ws.memo->grid : nullptr)) {
    for_each_separable_mean_block(
        pb, ws.eg, pb.rect, sg, spare + 3 * p + sg.table_room, room - 3 * p - sg.table_room,
        [&](index k0, index count, const GridBlockLayout& blocks, const double*) {
          add_block(blocks.means, first + k0, k0, count);
        });
    return;
  }
  for_each_grid_mean_block(pb, ws.eg, pb.rect, layout,
                           [&](index k0, index count, double* means, const double*) {
                             add_block(means, first + k0, k0, count);
                           });
}

double finish(const Problem& pb, double acc, bool region_out_of_range) {
  if (region_out_of_range) return std::nan("");
  const double w = pb.total_weight;
  return acc / w / (w - 1.0);
}

// Rectangle means of a block are prepared in place, column by column through ws.tmp.
void prepare_in_place(ScorePreparer& preparer, Workspace& ws, index p, double* means,
                      index first_record, const Multiplicity& mult, index k0, index count) {
  for (index t = 0; t < count; ++t) {
    blas::copy(p, means + t * p, 1, ws.tmp);
    preparer.prepare(ws.tmp, means + t * p, first_record + t, mult, k0 + t);
  }
}

// Leading pivots at least this fraction of the largest go through the scatter matrix: squaring
// the scores before the solve amplifies their rounding by about the square of the pivot ratio
// there (256 at most), against its first power in a solve.
// The trailing ones, the near-null directions of a flat objective among them, are solved
// record by record, which squares only the solved components.
constexpr double kScatterPivotRatio = 1.0 / 16.0;
// Up to this many trailing components are solved score by score rather than by block products.
constexpr index kFewTrailing = 4;

// The sum over records of |y|^2 with y = R^{-T} x for the leading n x n block R of the factor
// and the prepared scores x, split at n1: R = [R11 R12; 0 R22]. The leading components
// y1 = R11^{-T} x1 add up through the scatter matrix of x1, trace(R11^{-T} S11 R11^{-1}); the
// trailing y2 = R22^{-T} (x2 - X' x1) with X = R11^{-1} R12 are solved block by block.
class SplitTrace {
 public:
  // Doubles of cov the split keeps for itself, in front of the blocks.
  static index size(index n, index n1) { return PackedScatter::size(n1) + n1 * (n - n1); }

  SplitTrace(const double* r, index ldr, index n, index n1, double* store)
      : r_(r),
        ldr_(ldr),
        n1_(n1),
        n2_(n - n1),
        scatter_(n1, store),
        x_(store + PackedScatter::size(n1)) {
    if (n1_ == 0 || n2_ == 0) return;
    for (index j = 0; j < n2_; ++j) blas::copy(n1_, r + (n1_ + j) * ldr, 1, x_ + j * n1_);
    blas::solve_upper(n1_, n2_, r, ldr, x_, n1_);
  }

  // Adds the `count` scores of the block (n rows, leading dimension ld), which it overwrites.
  void add(double* y, index ld, index count) {
    if (count == 0) return;
    if (n1_ > 0) scatter_.add(y, ld, count);
    if (n2_ == 0) return;
    double* y2 = y + n1_;
    if (n2_ <= kFewTrailing) {
      // A product with so few rows would cost the BLAS more in packing the block than in
      // arithmetic: y2 <- y2 - X' y1 row by row, then each score's few substitution steps.
      for (index i = 0; i < n2_ && n1_ > 0; ++i) {
        blas::gemv(true, n1_, count, -1.0, y, ld, x_ + i * n1_, 1, 1.0, y2 + i, ld);
      }
      for (index t = 0; t < count; ++t) solved_ += trailing_norm(y2 + t * ld);
      return;
    }
    if (n1_ > 0) blas::gemm(true, false, n2_, count, n1_, -1.0, x_, n1_, y, ld, 1.0, y2, ld);
    blas::solve_upper_transposed(n2_, count, r_ + n1_ * (ldr_ + 1), ldr_, y2, ld);
    for (index t = 0; t < count; ++t) solved_ += blas::dot(n2_, y2 + t * ld, 1, y2 + t * ld, 1);
  }

  // |R22^{-T} z|^2 for the n2 trailing components z of one score, overwritten: the last steps of
  // the score's own forward substitution.
  double trailing_norm(double* z) const {
    double sum = 0.0;
    for (index i = 0; i < n2_; ++i) {
      const index col = n1_ + i;
      double v = z[i];
      for (index k = 0; k < i; ++k) v -= r_[(n1_ + k) + col * ldr_] * z[k];
      z[i] = v / r_[col * (ldr_ + 1)];
      sum += z[i] * z[i];
    }
    return sum;
  }

  // The sum, with `work` (n1 doubles) for the columns of R11^{-1}.
  double total(double* work) const {
    return solved_ + (n1_ > 0 ? transformed_trace(scatter_, r_, ldr_, n1_, work) : 0.0);
  }

 private:
  const double* r_;
  index ldr_, n1_, n2_;
  PackedScatter scatter_;
  double* x_;  // X = R11^{-1} R12, n1 x n2
  double solved_ = 0.0;
};

}  // namespace

double trace_term(const Problem& pb, Workspace& ws, index rank) {
  const index p = pb.ncoef, g = pb.ngrid, nreg = pb.nreg();
  if (rank == 0) {
    // Nothing is kept, so every score contributes zero; only the regions can still matter.
    bool out_of_range = false;
    if (nreg >= 2) {
      for (index k = 0; k < pb.nrecords(); ++k) {
        out_of_range = out_of_range || pb.regof[k] < 1 || pb.regof[k] > nreg;
      }
    }
    return finish(pb, 0.0, out_of_range);
  }
  const index n = rank;
  const double* r = ws.hess;
  index n1 = 0;
  while (n1 < n && r[n1 * (p + 1)] >= kScatterPivotRatio * r[0]) ++n1;

  // cov holds the split's scatter matrix and X, then the blocks of scores, which the grid pass
  // takes over. Where that leaves too little room, every component is solved (n1 = 0) and the
  // blocks take all of cov; where cov cannot hold a grid block even so, the pass needs egnew
  // too, and the centres are gathered per record instead.
  const bool skipping = has_zero_second_weights(g, pb.rect);
  GridBlockLayout layout;
  index used = 0;
  for (;;) {
    used = SplitTrace::size(n, n1);
    layout = shared_grid_layout(p, g, ws.cov + used, p * p - used, skipping);
    const bool fits = (p * p - used) / n >= 1 && (pb.rect.count == 0 || layout.block >= 1);
    if (fits || n1 == 0) break;
    n1 = 0;
  }
  const bool shared = pb.rect.count == 0 || layout.block >= 1;
  if (!shared) layout = separate_grid_layout(p, g, ws.cov, ws.egnew);
  ScorePreparer preparer(pb, ws, rank, shared ? ws.egnew : nullptr, pb.nodes);
  // Beside the preparer's centres in egnew, the factors of the segment records the memo knows
  // to factor, when they fit.
  SeparableSegments ss;
  const index centres = (nreg + 1) * rank;
  const bool factored =
      shared && pb.seg[0].count + pb.seg[1].count > 0 && centres < pb.nodes &&
      find_segment_factors(pb, ws.memo, false, ws.egnew + centres, pb.nodes - centres, ss);

  SplitTrace split(r, p, n, n1, ws.cov);
  auto add_block = [&](double* block, index ld, index count) { split.add(block, ld, count); };
  ScoreBlocks<decltype(add_block)> blocks(preparer, ws.cov + used, n, (p * p - used) / n,
                                          add_block);
  visit_point_and_segment_scores(pb, ws, factored ? &ss : nullptr,
                                 [&](const double* v, index record, const Multiplicity& mult,
                                     index k) { blocks.add(v, record, mult, k); });
  blocks.flush();  // the grid pass takes the blocks' scratch over
  // After the blocks, cov beyond the split's own part is free unless the plain pass needs it.
  double* spare = ws.cov + used;
  const index room = shared ? p * p - used : 0;
  visit_rectangle_means(pb, ws, layout, spare, room,
                        [&](double* means, index first, index k0, index count) {
                          prepare_in_place(preparer, ws, p, means, first, pb.rect_mult, k0, count);
                          split.add(means, p, count);
                        });
  return finish(pb, split.total(ws.tmp), preparer.region_out_of_range());
}

void write_diagnostics(const Problem& pb, Workspace& ws, double objective, double trace) {
  const double data_term = objective - penalty_half(pb, ws.cnew, ws.tmp);
  ws.xsum[0] = data_term;
  ws.xsum[1] = trace;
}

}  // namespace c2n
