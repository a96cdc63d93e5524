// The objective's own rules: the grid guard, the total weight, and the zero evaluation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/objective.h"
#include "problem_data.h"
#include "util/vector_utils.h"

namespace c2n::testing {
namespace {

ProblemShape all_kinds(bool multiplicities, int nreg) {
  ProblemShape s = record_shape(5, 6, 7, 3, 2, 4, nreg, multiplicities);
  s.npen = 4;
  return s;
}

// One coefficient and one grid node with basis value 1: eta at the node is the coefficient.
TEST(GridGuard, ExactlyTheGuardPassesTheNextDoubleTrips) {
  ProblemShape s;
  s.ncoef = 1;
  s.npen = 1;
  s.ngrid = 1;
  s.nx = 1;
  ProblemData d = random_problem(s, 3);
  d.phig[0] = 1.0;
  const Problem pb = d.problem();
  Workspace ws = d.workspace();
  form_point_sum(pb, ws);

  double c = kGridLogDensityGuard;
  EXPECT_FALSE(evaluate_objective(pb, ws, &c, ws.egnew, true).guard_tripped);
  EXPECT_EQ(ws.egnew[0], std::exp(300.0));

  c = std::nextafter(kGridLogDensityGuard, 1000.0);
  EXPECT_TRUE(evaluate_objective(pb, ws, &c, ws.egnew, true).guard_tripped);
  // The starting evaluation has no guard.
  EXPECT_FALSE(evaluate_objective(pb, ws, &c, ws.eg, false).guard_tripped);
  // A NaN log-density does not trip it.
  c = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(evaluate_objective(pb, ws, &c, ws.egnew, true).guard_tripped);
}

TEST(TotalWeight, NoRecordsGiveANaNObjective) {
  ProblemShape s;
  s.ncoef = 3;
  s.npen = 3;
  s.ngrid = 4;
  ProblemData d = random_problem(s, 5);
  const Problem pb = d.problem();
  ASSERT_EQ(pb.total_weight, 0.0);
  Workspace ws = d.workspace();
  form_point_sum(pb, ws);
  EXPECT_TRUE(std::isnan(evaluate_objective(pb, ws, ws.coef, ws.eg, false).value));
  EXPECT_TRUE(std::isnan(evaluate_at_zero(pb, ws)));
}

TEST(TotalWeight, NonzeroTotalsAreTrustedNotRecomputed) {
  ProblemShape s;
  s.ncoef = 3;
  s.npen = 3;
  s.ngrid = 4;
  s.nx = 3;
  s.nr = 2;
  ProblemData d = random_problem(s, 9);
  d.totx = 5;  // the counts say 3
  d.cntx.assign(d.cntx.size(), 1);
  EXPECT_EQ(d.problem().total_weight, 5.0 + 2.0);
}

class ZeroEvaluation : public ::testing::TestWithParam<ProblemShape> {};

// At zero coefficients the starting evaluation and the zero evaluation compute the same sums
// in different orders, and leave the same exponentials behind.
TEST_P(ZeroEvaluation, AgreesWithTheStartingEvaluationAtZero) {
  ProblemData d = random_problem(GetParam(), 11);
  const Problem pb = d.problem();
  Workspace ws = d.workspace();
  form_point_sum(pb, ws);
  fill(pb.ncoef, 0.0, ws.coef);
  const double at_start = evaluate_objective(pb, ws, ws.coef, ws.eg, false).value;
  const std::vector<double> ea(ws.ea[0], ws.ea[0] + pb.ngrid * pb.seg[0].count);

  fill(pb.ncoef, 1.0, ws.coef);  // the zero evaluation must set it back itself
  const double at_zero = evaluate_at_zero(pb, ws);
  EXPECT_NEAR(at_zero, at_start, 4 * std::numeric_limits<double>::epsilon() * std::fabs(at_start));
  for (index j = 0; j < pb.ncoef; ++j) EXPECT_EQ(ws.coef[j], 0.0);
  for (index n = 0; n < pb.nodes; ++n) EXPECT_EQ(ws.eg[n], 1.0);
  for (size_t l = 0; l < ea.size(); ++l) EXPECT_EQ(ws.ea[0][l], ea[l]);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ZeroEvaluation,
                         ::testing::Values(all_kinds(false, 1), all_kinds(true, 1),
                                           all_kinds(true, 2)));

}  // namespace
}  // namespace c2n::testing
