#include "engine/diagnostics.h"

#include <cmath>

#include "engine/grid_means.h"
#include "engine/objective.h"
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
// order; segment means pass through ws.tmp.
template <class Add>
void visit_point_and_segment_scores(const Problem& pb, Workspace& ws, Add&& add) {
  const index p = pb.ncoef, g = pb.ngrid;
  for (index i = 0; i < pb.nx; ++i) add(pb.phix + i * p, i, pb.point_mult, i);
  index record = pb.nx;
  for (int set = 0; set < 2; ++set) {
    const SegmentSet& sg = pb.seg[set];
    for (index k = 0; k < sg.count; ++k, ++record) {
      segment_mean(g, p, sg.phi + k * g * p, ws.ea[set] + k * g, ws.tmp);
      add(ws.tmp, record, sg.mult, k);
    }
  }
}

// Calls add_block(means, first_record, k0, count) for the blocks of rectangle means of a grid
// pass with the given layout; means is free for add_block to overwrite.
template <class AddBlock>
void visit_rectangle_means(const Problem& pb, Workspace& ws, const GridBlockLayout& layout,
                           AddBlock&& add_block) {
  const index first = pb.nx + pb.seg[0].count + pb.seg[1].count;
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

// Sum of |R^{-T} y_t|^2 over the `count` columns y_t of the block (leading dimension ldy),
// which the solve overwrites, against the leading n x n block of the factor (leading dimension
// ldr). Each score is solved on its own, as a per-record half solve would: the sum of squares
// is formed only after the solve, so directions of small pivots keep the accuracy the solve
// gives them instead of losing it to the squaring.
double half_solved_norms(index n, index count, const double* r, index ldr, double* y, index ldy) {
  if (count == 0) return 0.0;
  blas::solve_upper_transposed(n, count, r, ldr, y, ldy);
  double acc = 0.0;
  for (index t = 0; t < count; ++t) acc += blas::dot(n, y + t * ldy, 1, y + t * ldy, 1);
  return acc;
}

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
  // The blocks of scores, and afterwards the grid pass, take all of cov. Where cov cannot hold
  // a grid block the pass needs egnew too, and the centres are gathered per record instead.
  GridBlockLayout layout =
      shared_grid_layout(p, g, ws.cov, p * p, has_zero_second_weights(g, pb.rect));
  const bool shared = pb.rect.count == 0 || layout.block >= 1;
  if (!shared) layout = separate_grid_layout(p, g, ws.cov, ws.egnew);
  ScorePreparer preparer(pb, ws, rank, shared ? ws.egnew : nullptr, pb.nodes);

  double acc = 0.0;
  auto solve_and_sum = [&](double* block, index ld, index count) {
    acc += half_solved_norms(rank, count, ws.hess, p, block, ld);
  };
  ScoreBlocks<decltype(solve_and_sum)> blocks(preparer, ws.cov, rank, p * p / rank, solve_and_sum);
  visit_point_and_segment_scores(
      pb, ws, [&](const double* v, index record, const Multiplicity& mult, index k) {
        blocks.add(v, record, mult, k);
      });
  blocks.flush();  // the grid pass takes cov over
  visit_rectangle_means(pb, ws, layout, [&](double* means, index first, index k0, index count) {
    prepare_in_place(preparer, ws, p, means, first, pb.rect_mult, k0, count);
    solve_and_sum(means, p, count);
  });
  return finish(pb, acc, preparer.region_out_of_range());
}
void write_diagnostics(const Problem& pb, Workspace& ws, double objective, double trace) {
  const double data_term = objective - penalty_half(pb, ws.cnew, ws.tmp);
  ws.xsum[0] = data_term;
  ws.xsum[1] = trace;
}

}  // namespace c2n
