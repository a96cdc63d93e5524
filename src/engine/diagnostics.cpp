#include "engine/diagnostics.h"

#include <algorithm>
#include <cmath>

#include "engine/grid_means.h"
#include "engine/objective.h"
#include "kernels/blas.h"

namespace c2n {

namespace {

// Sum of squared half-solved scores. Each record's score is centred, gathered into pivot order
// and scaled in one pass into a column of a block in ws.cov; one triangular solve with many
// right-hand sides then serves the whole block.
class ScoreSum {
 public:
  ScoreSum(const Problem& pb, Workspace& ws, index rank)
      : pb_(pb), ws_(ws), rank_(rank), capacity_(std::max<index>(1, pb.ncoef)) {}

  // Adds the score v (ncoef values, not modified; not in ws.cov) of the record with running
  // index `record`, the k-th of its kind.
  void add(const double* v, index record, const Multiplicity& mult, index k) {
    if (pending_ == capacity_) flush();
    prepare(v, ws_.cov + pending_ * pb_.ncoef, record, mult, k);
    ++pending_;
  }

  // Scores that already fill a block of `count` columns in ws.cov: prepared and solved now.
  void add_block(double* block, index first_record, const Multiplicity& mult, index k0,
                 index count) {
    const index p = pb_.ncoef;
    for (index t = 0; t < count; ++t) {
      blas::copy(p, block + t * p, 1, ws_.tmp);
      prepare(ws_.tmp, block + t * p, first_record + t, mult, k0 + t);
    }
    solve_and_sum(block, count);
  }

  void flush() {
    solve_and_sum(ws_.cov, pending_);
    pending_ = 0;
  }

  double value() const {
    if (region_out_of_range_) return std::nan("");
    const double w = pb_.total_weight;
    return acc_ / w / (w - 1.0);
  }

 private:
  // out(k) <- sqrt(m) * (v - rmean(., region) - lgrad)(pivot(k)): centred, in pivot order,
  // scaled by the square root of the multiplicity where the kind has multiplicities.
  void prepare(const double* v, double* out, index record, const Multiplicity& mult, index k) {
    const index p = pb_.ncoef, nreg = pb_.nreg();
    const double* region_mean = nullptr;
    if (nreg >= 2) {
      const int r = pb_.regof[record];
      if (r >= 1 && r <= nreg) {
        region_mean = ws_.rmean + (r - 1) * p;
      } else {
        region_out_of_range_ = true;
      }
    } else if (nreg == 1) {
      region_mean = ws_.rmean;
    }
    const double scale = mult.weighted() ? std::sqrt(mult.of(k)) : 1.0;
    const int* pivot = ws_.pivot;
    for (index i = 0; i < p; ++i) {
      const index j = pivot[i] - 1;
      double x = v[j];
      if (region_mean) x -= region_mean[j];
      x -= ws_.lgrad[j];
      out[i] = mult.weighted() ? scale * x : x;
    }
  }

  // Only the kept leading components are solved and summed: the dropped ones are zero.
  void solve_and_sum(double* block, index count) {
    const index p = pb_.ncoef;
    if (count == 0 || rank_ == 0) return;
    blas::solve_upper_transposed(rank_, count, ws_.hess, p, block, p);
    for (index t = 0; t < count; ++t) acc_ += blas::dot(rank_, block + t * p, 1, block + t * p, 1);
  }

  const Problem& pb_;
  Workspace& ws_;
  index rank_;
  index capacity_;
  index pending_ = 0;
  double acc_ = 0.0;
  bool region_out_of_range_ = false;
};

}  // namespace

double trace_term(const Problem& pb, Workspace& ws, index rank) {
  const index p = pb.ncoef, g = pb.ngrid;
  ScoreSum scores(pb, ws, rank);
  for (index i = 0; i < pb.nx; ++i) scores.add(pb.phix + i * p, i, pb.point_mult, i);
  index record = pb.nx;
  for (int set = 0; set < 2; ++set) {
    const SegmentSet& sg = pb.seg[set];
    for (index k = 0; k < sg.count; ++k, ++record) {
      const double* ek = ws.ea[set] + k * g;
      segment_mean(g, p, sg.phi + k * g * p, ek, ws.tmp);
      scores.add(ws.tmp, record, sg.mult, k);
    }
  }
  scores.flush();  // the rectangle means below take ws.cov over
  for_each_grid_mean_block(pb, ws, pb.rect, [&](index k0, index count, double* means) {
    scores.add_block(means, record + k0, pb.rect_mult, k0, count);
  });
  return scores.value();
}

void write_diagnostics(const Problem& pb, Workspace& ws, double objective, double trace) {
  const double data_term = objective - penalty_half(pb, ws.cnew, ws.tmp);
  ws.xsum[0] = data_term;
  ws.xsum[1] = trace;
}

}  // namespace c2n
