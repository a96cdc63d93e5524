#include "engine/diagnostics.h"

#include <cmath>

#include "engine/factor.h"
#include "engine/grid_means.h"
#include "engine/objective.h"
#include "kernels/blas.h"

namespace c2n {

namespace {

// Accumulates the squared half-solved centred scores of the records.
class ScoreSum {
 public:
  ScoreSum(const Problem& pb, Workspace& ws, index rank) : pb_(pb), ws_(ws), rank_(rank) {}

  // v (ncoef values, overwritten) is the score of the record with running index `record`.
  void add(double* v, index record, const Multiplicity& mult, index k) {
    const index p = pb_.ncoef, nreg = pb_.nreg();
    if (nreg >= 2) {
      const int r = pb_.regof[record];
      if (r < 1 || r > nreg) {
        region_out_of_range_ = true;
        return;
      }
      blas::axpy(p, -1.0, ws_.rmean + (r - 1) * p, v);
    } else if (nreg == 1) {
      blas::axpy(p, -1.0, ws_.rmean, v);
    }
    blas::axpy(p, -1.0, ws_.lgrad, v);
    half_solve(pb_, ws_, rank_, v, mult.weighted() ? std::sqrt(mult.of(k)) : 1.0);
    acc_ += blas::dot(p, v, 1, v, 1);
  }

  double value() const {
    if (region_out_of_range_) return std::nan("");
    const double w = pb_.total_weight;
    return acc_ / w / (w - 1.0);
  }

 private:
  const Problem& pb_;
  Workspace& ws_;
  index rank_;
  double acc_ = 0.0;
  bool region_out_of_range_ = false;
};

}  // namespace

double trace_term(const Problem& pb, Workspace& ws, index rank) {
  const index p = pb.ncoef, g = pb.ngrid;
  ScoreSum scores(pb, ws, rank);
  for (index i = 0; i < pb.nx; ++i) {
    blas::copy(p, pb.phix + i * p, 1, ws.tmp);
    scores.add(ws.tmp, i, pb.point_mult, i);
  }
  index record = pb.nx;
  for (int set = 0; set < 2; ++set) {
    const SegmentSet& sg = pb.seg[set];
    for (index k = 0; k < sg.count; ++k, ++record) {
      const double* ek = ws.ea[set] + k * g;
      blas::gemv(true, g, p, 1.0 / blas::asum(g, ek), sg.phi + k * g * p, g, ek, 1, 0.0, ws.tmp);
      scores.add(ws.tmp, record, sg.mult, k);
    }
  }
  for_each_grid_mean(pb, ws, pb.rect,
                     [&](index k, double* mean) { scores.add(mean, record + k, pb.rect_mult, k); });
  return scores.value();
}

void write_diagnostics(const Problem& pb, Workspace& ws, double objective, double trace) {
  const double data_term = objective - penalty_half(pb, ws.cnew, ws.tmp);
  ws.xsum[0] = data_term;
  ws.xsum[1] = trace;
}

}  // namespace c2n
