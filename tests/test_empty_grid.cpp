// A fit must depend only on its inputs, never on what the caller's workspace held before.
#include <gtest/gtest.h>

#include <cstring>

#include "problem_data.h"

namespace c2n::testing {
namespace {

// With no grid nodes a segment record's mean is an empty sum: the BLAS would leave the mean's
// scratch as it was, and the caller's leftovers would steer the fit.
TEST(WorkspaceContents, AnEmptyGridFitDoesNotReadTheWorkspaceBeforeWritingIt) {
  ProblemShape s;
  s.ncoef = 2;
  s.npen = 1;
  s.ngrid = 0;
  s.nx = 3;
  s.na = 1;
  s.nreg = 0;
  ProblemData d = random_problem(s, 7);
  d.reset(0.0);
  d.call();
  const ProblemData zero_fill = d;
  d.reset(0.5);
  d.call();
  EXPECT_EQ(d.status, zero_fill.status);
  EXPECT_EQ(0, std::memcmp(d.coef.data(), zero_fill.coef.data(), sizeof(double) * d.coef.size()));
  EXPECT_EQ(d.pivot, zero_fill.pivot);
  EXPECT_EQ(0, std::memcmp(d.work.data(), zero_fill.work.data(), 2 * sizeof(double)));
}

}  // namespace
}  // namespace c2n::testing
