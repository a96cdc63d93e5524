#include "boundary/arguments.h"

namespace c2n {

namespace {

// A kind's share of the total weight: its trusted total, or its record count when the total
// is 0. Summed in 64 bits so that large totals cannot wrap.
index kind_weight(int total, index count) {
  return total != 0 ? total : count;
}

}  // namespace

Problem problem_from_arguments(const ProblemArguments& a) {
  Problem pb;
  pb.ncoef = *a.ncoef;
  pb.npen = *a.npen;
  pb.ngrid = *a.ngrid;
  pb.nodes = pb.ngrid * pb.ngrid;
  pb.pen = a.pen;
  pb.phix = a.phix;
  pb.nx = *a.nx;
  pb.point_mult = {*a.totx, a.cntx};
  pb.phig = a.phig;
  pb.seg[0] = {a.phia, a.wa, *a.na, {*a.tota, a.cnta}};
  pb.seg[1] = {a.phib, a.wb, *a.nb, {*a.totb, a.cntb}};
  pb.rect = {a.wr, *a.nr};
  pb.rect_mult = {*a.totr, a.cntr};
  pb.regions = {a.wreg, *a.nreg};
  pb.share = a.share;
  pb.regof = a.regof;
  pb.tol = *a.tol;
  pb.maxit = *a.maxit;
  pb.eps = *a.eps;
  pb.total_weight = static_cast<double>(
      kind_weight(*a.totx, pb.nx) + kind_weight(*a.tota, pb.seg[0].count) +
      kind_weight(*a.totb, pb.seg[1].count) + kind_weight(*a.totr, pb.rect.count));
  return pb;
}

}  // namespace c2n
