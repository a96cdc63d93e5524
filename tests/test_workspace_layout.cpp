// The flat workspace of copu2newton_ is cut into the twelve segments at the tabled offsets,
// and the status codes of the public header each have their message.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "boundary/workspace_layout.h"
#include "copu2newton.h"
#include "problem_data.h"

namespace c2n::testing {
namespace {

// 1-based starts for ncoef = 3, ngrid = 2, na = 1, nb = 2, nreg = 1, in storage order:
// xsum lgrad eg ea eb rhs tmp hess cov cnew rmean egnew; the last element is 50.
constexpr int kStarts[12] = {1, 4, 7, 11, 13, 17, 20, 23, 32, 41, 44, 47};
constexpr int kTotal = 50;

TEST(WorkspaceLayout, OffsetsOfTheSmallExample) {
  const WorkspaceLayout l = workspace_layout(3, 2, 1, 2, 1);
  const index got[12] = {l.xsum, l.lgrad, l.eg,  l.ea,   l.eb,    l.rhs,
                         l.tmp,  l.hess,  l.cov, l.cnew, l.rmean, l.egnew};
  for (int s = 0; s < 12; ++s) EXPECT_EQ(got[s] + 1, kStarts[s]) << "segment " << s;
  EXPECT_EQ(l.total, kTotal);
}

TEST(WorkspaceLayout, SizesBeyond32BitsDoNotWrap) {
  // ncoef^2 alone exceeds 2^31: the offsets must stay exact.
  const index ncoef = 50000, ngrid = 40000;
  const WorkspaceLayout l = workspace_layout(ncoef, ngrid, 3, 0, 2);
  EXPECT_EQ(l.cov - l.hess, ncoef * ncoef);
  EXPECT_EQ(l.hess, 4 * ncoef + ngrid * ngrid + ngrid * 3) << "the factor's offset in the header";
  EXPECT_EQ(l.total, 2 * ncoef * ncoef + 5 * ncoef + 2 * ngrid * ngrid + ngrid * 3 + ncoef * 2);
}

// Both entry points on the same problem: the flat one, and the segmented one with every
// segment cut by hand from the table above. Results must agree bit for bit, and nothing may be
// written past the last workspace element.
TEST(WorkspaceLayout, FlatAndSegmentedEntryPointsAgreeAndStayInside) {
  ProblemShape shape;
  shape.ncoef = 3;
  shape.npen = 3;
  shape.ngrid = 2;
  shape.nx = 4;
  shape.na = 1;
  shape.nb = 2;
  shape.nr = 1;
  shape.nreg = 1;
  shape.multiplicities = true;
  ProblemData flat = random_problem(shape, 7);
  ProblemData split = random_problem(shape, 7);
  ASSERT_EQ(static_cast<int>(flat.work.size()), kTotal);

  const double canary = -12345.678;
  const int guard = 16;
  std::vector<double> work(kTotal + guard, canary);
  flat.coef = flat.start;
  int status_flat = -1;
  copu2newton_(flat.coef.data(), &flat.ncoef, flat.pen.data(), &flat.npen, flat.phix.data(),
               &flat.nx, &flat.totx, flat.cntx.data(), flat.phig.data(), &flat.ngrid,
               flat.phia.data(), flat.wa.data(), &flat.na, &flat.tota, flat.cnta.data(),
               flat.phib.data(), flat.wb.data(), &flat.nb, &flat.totb, flat.cntb.data(),
               flat.wr.data(), &flat.nr, &flat.totr, flat.cntr.data(), &flat.nreg,
               flat.share.data(), flat.wreg.data(), flat.regof.data(), &flat.tol, &flat.maxit,
               &flat.eps, flat.pivot.data(), work.data(), &status_flat);
  for (int i = kTotal; i < kTotal + guard; ++i) EXPECT_EQ(work[i], canary) << "element " << i;

  std::vector<double> w2(kTotal + guard, canary);
  double* seg[12];
  for (int s = 0; s < 12; ++s) seg[s] = w2.data() + kStarts[s] - 1;
  split.coef = split.start;
  int status_split = -1;
  copu2newton1_(split.coef.data(), &split.ncoef, split.pen.data(), &split.npen, split.phix.data(),
                &split.nx, &split.totx, split.cntx.data(), split.phig.data(), &split.ngrid,
                split.phia.data(), split.wa.data(), &split.na, &split.tota, split.cnta.data(),
                split.phib.data(), split.wb.data(), &split.nb, &split.totb, split.cntb.data(),
                split.wr.data(), &split.nr, &split.totr, split.cntr.data(), &split.nreg,
                split.share.data(), split.wreg.data(), split.regof.data(), &split.tol, &split.maxit,
                &split.eps, seg[0], seg[1], seg[2], seg[3], seg[4], seg[5], seg[6], seg[7], seg[8],
                split.pivot.data(), seg[9], seg[10], seg[11], &status_split);

  EXPECT_GE(status_flat, 0);
  EXPECT_LE(status_flat, 2);
  EXPECT_EQ(status_flat, status_split);
  EXPECT_EQ(0, std::memcmp(flat.coef.data(), split.coef.data(), 3 * sizeof(double)));
  EXPECT_EQ(0, std::memcmp(work.data(), w2.data(), (kTotal + guard) * sizeof(double)));
  EXPECT_EQ(flat.pivot, split.pivot);
}

TEST(StatusCodes, EachCodeHasItsOwnMessageAndNothingElseHasOne) {
  const std::string other = copu2newton_status_message(-1);
  std::set<std::string> seen{other};
  for (int code :
       {COPU2NEWTON_CONVERGED, COPU2NEWTON_GUARD_IN_RESTART, COPU2NEWTON_LIMIT_IN_RESTART}) {
    EXPECT_TRUE(seen.insert(copu2newton_status_message(code)).second) << code;
  }
  EXPECT_EQ(copu2newton_status_message(COPU2NEWTON_LIMIT_IN_RESTART + 1), other);
  EXPECT_EQ(copu2newton_status_message(COPU2NEWTON_CONVERGED - 1), other);
}

}  // namespace
}  // namespace c2n::testing
