// Whole fits: the minimizer is reached, and the diagnostics weigh records as they should.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/diagnostics.h"
#include "engine/newton.h"
#include "problem_data.h"

namespace c2n::testing {
namespace {

// x solving A x = b (A symmetric positive definite, full storage) by Cholesky.
std::vector<double> spd_solve(std::vector<double> a, std::vector<double> b) {
  const size_t n = b.size();
  for (size_t j = 0; j < n; ++j) {
    for (size_t k = 0; k < j; ++k) a[j + j * n] -= a[j + k * n] * a[j + k * n];
    a[j + j * n] = std::sqrt(a[j + j * n]);
    for (size_t i = j + 1; i < n; ++i) {
      for (size_t k = 0; k < j; ++k) a[i + j * n] -= a[i + k * n] * a[j + k * n];
      a[i + j * n] /= a[j + j * n];
    }
  }
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < i; ++k) b[i] -= a[i + k * n] * b[k];
    b[i] /= a[i + i * n];
  }
  for (size_t i = n; i-- > 0;) {
    for (size_t k = i + 1; k < n; ++k) b[i] -= a[k + i * n] * b[k];
    b[i] /= a[i + i * n];
  }
  return b;
}

// Point records and one region: A(c) = -(1/W) sum_i m_i c'x_i + share log(sum_n q_n e^{c'g_n})
// + c'Pc/2, written out directly; returns the gradient and (full) Hessian through the pointers.
double convex_objective(const ProblemData& d, const std::vector<double>& c,
                        std::vector<double>* grad, std::vector<double>* hess) {
  const int p = d.ncoef, g = d.ngrid, nodes = g * g;
  const double w = d.totx != 0 ? d.totx : d.nx;
  std::vector<double> gr(p, 0.0), h(p * p, 0.0), mean(p, 0.0);
  double a = 0.0;
  for (int i = 0; i < d.nx; ++i) {
    const double m = d.totx != 0 ? d.cntx[i] : 1.0;
    for (int j = 0; j < p; ++j) {
      a -= m * c[j] * d.phix[j + i * p] / w;
      gr[j] -= m * d.phix[j + i * p] / w;
    }
  }
  double mass = 0.0;
  std::vector<double> second(p * p, 0.0);
  for (int n = 0; n < nodes; ++n) {
    const int i1 = n % g, i2 = n / g;
    double eta = 0.0;
    for (int j = 0; j < p; ++j) eta += c[j] * d.phig[j + n * p];
    const double q = std::exp(eta) * d.wreg[i1] * d.wreg[g + i2];
    mass += q;
    for (int j = 0; j < p; ++j) {
      mean[j] += q * d.phig[j + n * p];
      for (int k = 0; k < p; ++k) second[j + k * p] += q * d.phig[j + n * p] * d.phig[k + n * p];
    }
  }
  a += d.share[0] * std::log(mass);
  for (int j = 0; j < p; ++j) {
    gr[j] += d.share[0] * mean[j] / mass;
    for (int k = 0; k < p; ++k) {
      h[j + k * p] += d.share[0] * (second[j + k * p] / mass - mean[j] * mean[k] / (mass * mass));
    }
  }
  for (int j = 0; j < d.npen; ++j) {
    for (int k = 0; k < d.npen; ++k) {
      const double pjk = j <= k ? d.pen[j + k * d.npen] : d.pen[k + j * d.npen];
      a += 0.5 * c[j] * pjk * c[k];
      gr[j] += pjk * c[k];
      h[j + k * p] += pjk;
    }
  }
  if (grad) *grad = gr;
  if (hess) *hess = h;
  return a;
}

double norm(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

TEST(Fit, ReachesTheMinimizerOfAConvexProblem) {
  ProblemShape shape;
  shape.ncoef = 8;
  shape.npen = 8;
  shape.ngrid = 12;
  shape.nx = 60;
  shape.multiplicities = true;
  shape.tol = 1e-14;
  ProblemData d = random_problem(shape, 33);
  ASSERT_EQ(d.call(), 0);

  // Plain Newton with a dense solve, from zero, to full convergence.
  std::vector<double> c(d.ncoef, 0.0), grad, hess;
  for (int it = 0; it < 50; ++it) {
    convex_objective(d, c, &grad, &hess);
    const std::vector<double> step = spd_solve(hess, grad);
    for (int j = 0; j < d.ncoef; ++j) c[j] -= step[j];
    if (norm(step) < 1e-15 * (1.0 + norm(c))) break;
  }
  std::vector<double> diff(d.ncoef);
  for (int j = 0; j < d.ncoef; ++j) diff[j] = d.coef[j] - c[j];
  EXPECT_LT(norm(diff), 1e-8 * norm(c));

  convex_objective(d, d.coef, &grad, nullptr);
  EXPECT_LT(norm(grad), 1e-9);
  // The data term is the objective less the penalty half.
  const double a = convex_objective(d, d.coef, nullptr, nullptr);
  double half = 0.0;
  for (int j = 0; j < d.npen; ++j) {
    for (int k = 0; k < d.npen; ++k) {
      half +=
          0.5 * d.coef[j] * d.coef[k] * (j <= k ? d.pen[j + k * d.npen] : d.pen[k + j * d.npen]);
    }
  }
  EXPECT_NEAR(d.work[0], a - half, 1e-12 * (1.0 + std::fabs(a)));
}

enum class Kind { point, set_a, set_b, rectangle };

struct MultiplicityCase {
  const char* name;
  Kind kind;
};

class TraceWeights : public ::testing::TestWithParam<MultiplicityCase> {};

// With the factor, lgrad and region means of a finished fit held fixed, a record's
// contribution to the trace term scales with its multiplicity: m = 4 adds four times what
// m = 1 adds over m = 0.
TEST_P(TraceWeights, ContributionScalesWithTheMultiplicity) {
  ProblemShape shape;
  shape.ncoef = 6;
  shape.npen = 6;
  shape.ngrid = 6;
  shape.nx = 5;
  shape.na = 4;
  shape.nb = 4;
  shape.nr = 4;
  shape.nreg = 2;
  shape.multiplicities = true;
  ProblemData d = random_problem(shape, 8);
  d.reset();
  Problem pb = d.problem();
  Workspace ws = d.workspace();
  const FitSummary s = run_fit(pb, ws, fast_methods());
  ASSERT_NE(s.status, Status::guard_in_restart);
  const index rank = pb.ncoef;  // any fixed rank will do: the factor stays as it is

  std::vector<int>* counts = nullptr;
  switch (GetParam().kind) {
    case Kind::point:
      counts = &d.cntx;
      break;
    case Kind::set_a:
      counts = &d.cnta;
      break;
    case Kind::set_b:
      counts = &d.cntb;
      break;
    case Kind::rectangle:
      counts = &d.cntr;
      break;
  }
  double t[3];
  const int m[3] = {0, 1, 4};
  for (int i = 0; i < 3; ++i) {
    (*counts)[1] = m[i];  // the kind's total, and so W, stay as they were
    t[i] = trace_term(pb, ws, rank);
  }
  EXPECT_GT(t[1], t[0]);
  EXPECT_NEAR(t[2] - t[0], 4.0 * (t[1] - t[0]), 1e-10 * std::fabs(t[2]));
}

INSTANTIATE_TEST_SUITE_P(Kinds, TraceWeights,
                         ::testing::Values(MultiplicityCase{"point", Kind::point},
                                           MultiplicityCase{"set_a", Kind::set_a},
                                           MultiplicityCase{"set_b", Kind::set_b},
                                           MultiplicityCase{"rectangle", Kind::rectangle}),
                         [](const auto& info) { return std::string(info.param.name); });

// Components beyond the rank take no part: whatever the factor holds in its dropped rows, the
// trace term is the same.
TEST(TraceTerm, DroppedComponentsNeverContribute) {
  ProblemShape shape;
  shape.ncoef = 5;
  shape.npen = 5;
  shape.ngrid = 6;
  shape.nx = 6;
  shape.nr = 3;
  ProblemData d = random_problem(shape, 12);
  d.reset();
  Problem pb = d.problem();
  Workspace ws = d.workspace();
  run_fit(pb, ws, fast_methods());
  const index p = pb.ncoef, rank = p - 2;
  const double before = trace_term(pb, ws, rank);
  for (index l = rank; l < p; ++l) {
    for (index i = 0; i <= l; ++i) ws.hess[i + l * p] = std::nan("");
  }
  const double after = trace_term(pb, ws, rank);
  EXPECT_TRUE(std::isfinite(before));
  EXPECT_EQ(before, after);
  EXPECT_TRUE(std::isnan(trace_term(pb, ws, rank + 1))) << "one more row would be seen";
}

}  // namespace
}  // namespace c2n::testing
