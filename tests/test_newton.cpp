// The Newton driver's transitions and step halving, on scripted one-coefficient objectives
// where every candidate and every outcome is known in advance.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <set>
#include <vector>

#include "engine/newton.h"

namespace c2n {
namespace {

// A one-coefficient objective with its derivatives, and the candidates whose grid guard trips
// (numbered from 1 over the whole fit). The fake methods below read it through `active`.
struct Script {
  std::function<double(double)> value;
  std::function<double(double)> gradient;
  std::function<double(double)> curvature;
  std::set<int> tripping;
  std::vector<double> candidates;    // every guarded evaluation, in order
  std::vector<double> assembled_at;  // coefficient of every assembly
};

thread_local Script* active = nullptr;

constexpr double kTraceMarker = 0.25;

Evaluation scripted_evaluate(const Problem&, Workspace&, const double* c, double* grid,
                             bool guarded) {
  grid[0] = 1.0;  // a grid that never changes: convergence rests on the other measures
  if (guarded) {
    active->candidates.push_back(c[0]);
    if (active->tripping.count(static_cast<int>(active->candidates.size()))) {
      return {std::nan(""), true};
    }
  }
  return {active->value(c[0]), false};
}

void scripted_assemble(const Problem&, Workspace& ws) {
  active->assembled_at.push_back(ws.coef[0]);
  ws.rhs[0] = -active->gradient(ws.coef[0]);
  ws.lgrad[0] = ws.rhs[0];
  ws.hess[0] = active->curvature(ws.coef[0]);
}

double scripted_trace(const Problem&, Workspace&, index) {
  return kTraceMarker;
}

constexpr FitMethods kScripted{scripted_evaluate, scripted_assemble, scripted_trace};

// One coefficient, one grid node, one point record with basis value 0 (so W = 1 and the zero
// evaluation gives 0), no penalty.
class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    pb.ncoef = 1;
    pb.npen = 0;
    pb.ngrid = 1;
    pb.nodes = 1;
    pb.nx = 1;
    pb.phix = &phix;
    pb.total_weight = 1.0;
    pb.eps = DBL_EPSILON;
    pb.tol = 1e-20;
    pb.maxit = 30;
    ws.coef = &coef;
    ws.xsum = xsum;
    ws.lgrad = &lgrad;
    ws.eg = &eg;
    ws.rhs = &rhs;
    ws.tmp = &tmp;
    ws.hess = &hess;
    ws.cov = &cov;
    ws.cnew = &cnew;
    ws.egnew = &egnew;
    ws.pivot = &pivot;
    active = &script;
  }
  void TearDown() override { active = nullptr; }

  // A(c) = ((c - 1)^2 - 1) / 2, zero at zero as the zero evaluation says, with the curvature
  // scaled by `curvature` (1 is exact Newton).
  void quadratic(double curvature = 1.0) {
    script.value = [](double c) { return 0.5 * (c - 1.0) * (c - 1.0) - 0.5; };
    script.gradient = [](double c) { return c - 1.0; };
    script.curvature = [curvature](double) { return curvature; };
  }

  FitSummary fit(double start) {
    coef = start;
    xsum[0] = xsum[1] = -7.0;  // overwritten by the point sum, then by the diagnostics
    return run_fit(pb, ws, kScripted);
  }

  Problem pb;
  Workspace ws;
  Script script;
  double phix = 0.0, coef = 0.0, xsum[2] = {0, 0}, lgrad = 0, eg = 0, rhs = 0, tmp = 0, hess = 0,
         cov = 0, cnew = 0, egnew = 0;
  int pivot = 0;
};

TEST_F(Driver, ConvergesInTheFirstPass) {
  quadratic();
  const FitSummary s = fit(5.0);
  EXPECT_EQ(s.status, Status::converged);
  EXPECT_FALSE(s.restarted);
  EXPECT_EQ(coef, 1.0);
  EXPECT_EQ(cnew, coef);
  EXPECT_EQ(xsum[0], -0.5) << "data term: the objective at the fit";
  EXPECT_EQ(xsum[1], kTraceMarker);
}

TEST_F(Driver, GuardTripInTheFirstPassRestartsFromZero) {
  quadratic();
  script.tripping = {1};
  const FitSummary s = fit(5.0);
  EXPECT_EQ(s.status, Status::converged);
  EXPECT_TRUE(s.restarted);
  ASSERT_GE(script.assembled_at.size(), 2u);
  EXPECT_EQ(script.assembled_at[0], 5.0);
  EXPECT_EQ(script.assembled_at[1], 0.0) << "the second pass starts at zero";
  EXPECT_EQ(coef, 1.0);
}

TEST_F(Driver, IterationLimitInTheFirstPassRestartsAndConvergesInTheSecond) {
  // Steps a quarter of the way far from the optimum, exact Newton steps near it: the first
  // pass from 1000 runs out of iterations, the second from zero converges.
  quadratic();
  script.curvature = [](double c) { return std::fabs(c - 1.0) > 2.0 ? 4.0 : 1.0; };
  pb.maxit = 3;
  const FitSummary s = fit(1000.0);
  EXPECT_EQ(s.status, Status::converged);
  EXPECT_TRUE(s.restarted);
  EXPECT_EQ(script.assembled_at[3], 0.0);
  EXPECT_EQ(s.iterations, 3 + 2);
  EXPECT_EQ(coef, 1.0);
}

TEST_F(Driver, GuardTripInTheSecondPassEndsWithStatusOneAndKeepsThePointSum) {
  quadratic();
  script.tripping = {1, 2};
  const FitSummary s = fit(5.0);
  EXPECT_EQ(s.status, Status::guard_in_restart);
  EXPECT_EQ(coef, 0.0) << "no step of the second pass was accepted";
  EXPECT_EQ(xsum[0], 0.0) << "xsum still holds the point sum";
  EXPECT_EQ(xsum[1], -7.0) << "nothing beyond the point sum is written";
}

TEST_F(Driver, GuardTripLaterInTheSecondPassReturnsTheLastAcceptedIterate) {
  quadratic(4.0);  // quarter steps: 0 -> 0.25 -> 0.4375 -> ...
  script.tripping = {1, 4};
  const FitSummary s = fit(5.0);
  EXPECT_EQ(s.status, Status::guard_in_restart);
  EXPECT_EQ(coef, 0.4375);
}

TEST_F(Driver, IterationLimitInTheSecondPassEndsWithStatusTwoAndDiagnostics) {
  quadratic(4.0);
  pb.maxit = 1;  // one accepted step per pass
  const FitSummary s = fit(5.0);
  EXPECT_EQ(s.status, Status::limit_in_restart);
  EXPECT_TRUE(s.restarted);
  EXPECT_EQ(s.iterations, 2);
  EXPECT_EQ(coef, 0.25);
  EXPECT_EQ(cnew, coef);
  EXPECT_EQ(xsum[0], script.value(0.25));
  EXPECT_EQ(xsum[1], kTraceMarker);
}

TEST_F(Driver, ZeroRightHandSideConvergesAtOnce) {
  quadratic();
  const FitSummary s = fit(1.0);
  EXPECT_EQ(s.status, Status::converged);
  EXPECT_EQ(s.iterations, 1);
  EXPECT_EQ(s.evaluations, 2);
}

TEST_F(Driver, HalvingStopsAtTheFirstNegligibleStepAndAcceptsIt) {
  // The direction points uphill: no candidate decreases the objective. With eps = 2^-52 the
  // ratio 2^-h first falls below 10 eps at h = 49, so 49 candidates are evaluated, the last at
  // 2^-48 of the full step, and that one is accepted.
  script.value = [](double c) { return c; };
  script.gradient = [](double) { return -1.0; };
  script.curvature = [](double) { return 1.0; };
  pb.eps = 0x1p-52;
  pb.maxit = 1;
  fit(1.0);
  ASSERT_GE(script.candidates.size(), 49u);
  for (int h = 0; h < 49; ++h) EXPECT_EQ(script.candidates[h], 1.0 + std::ldexp(1.0, -h)) << h;
  ASSERT_GE(script.assembled_at.size(), 2u);
  EXPECT_EQ(script.assembled_at[1], 0.0) << "maxit 1: the second pass starts at zero";
  EXPECT_EQ(script.candidates.size(), 2 * 49u);
}

struct EndlessCase {
  const char* name;
  double eps;
  double gradient;
};

class EndlessHalving : public Driver, public ::testing::WithParamInterface<EndlessCase> {};

// Settings under which the halving tests alone would never end: every call still returns.
TEST_P(EndlessHalving, EveryCallReturns) {
  const EndlessCase& c = GetParam();
  const double g = c.gradient;
  script.value = [](double x) { return std::fabs(x) + 1.0; };  // never decreases enough
  script.gradient = [g](double) { return g; };
  script.curvature = [](double) { return 1.0; };
  pb.eps = c.eps;
  pb.maxit = 2;
  const FitSummary s = fit(0.0);
  // Exact halving of a finite step reaches zero within about 2100 halvings per iteration.
  EXPECT_LE(s.evaluations, 2 + 2 * 2 * 2200);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndlessHalving,
                         ::testing::Values(EndlessCase{"zero_eps", 0.0, -1.0},
                                           EndlessCase{"negative_eps", -1.0, 3.0},
                                           EndlessCase{"nan_gradient", DBL_EPSILON, std::nan("")},
                                           EndlessCase{"infinite_gradient", DBL_EPSILON, -INFINITY},
                                           EndlessCase{"zero_gradient_zero_eps", 0.0, 0.0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct NonFiniteCase {
  const char* name;
  double value;  // the objective everywhere
};

class NeverConvergesOnNonFinite : public Driver,
                                  public ::testing::WithParamInterface<NonFiniteCase> {};

// Objectives that are NaN or infinite make every convergence measure vanish or be skipped;
// such a fit must end through the iteration limit, not report success.
TEST_P(NeverConvergesOnNonFinite, EndsWithTheIterationLimit) {
  const double v = GetParam().value;
  script.value = [v](double) { return v; };
  script.gradient = [](double) { return 0.0; };
  script.curvature = [](double) { return 1.0; };
  pb.maxit = 3;
  const FitSummary s = fit(0.0);
  EXPECT_EQ(s.status, Status::limit_in_restart);
  EXPECT_EQ(s.iterations, 6);
}

INSTANTIATE_TEST_SUITE_P(Cases, NeverConvergesOnNonFinite,
                         ::testing::Values(NonFiniteCase{"nan", std::nan("")},
                                           NonFiniteCase{"minus_infinity", -INFINITY},
                                           NonFiniteCase{"plus_infinity", INFINITY}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace c2n
