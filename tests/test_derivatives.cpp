// The assembled gradient and Hessian are the derivatives of the objective: checked against
// central differences of the objective itself.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/assembly.h"
#include "engine/objective.h"
#include "problem_data.h"

namespace c2n::testing {
namespace {

double norm(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

double distance(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (size_t i = 0; i < a.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(s);
}

class Derivatives : public ::testing::TestWithParam<ProblemShape> {
 protected:
  // Objective at c, leaving eg and ea at c (the state the assembly reads).
  double objective_at(const Problem& pb, Workspace& ws, const std::vector<double>& c) {
    for (index j = 0; j < pb.ncoef; ++j) ws.coef[j] = c[j];
    return evaluate_objective(pb, ws, ws.coef, ws.eg, false).value;
  }
  // Gradient of the objective at c: minus the assembled rhs.
  std::vector<double> gradient_at(const Problem& pb, Workspace& ws, const std::vector<double>& c,
                                  std::vector<double>* hess = nullptr) {
    objective_at(pb, ws, c);
    assemble_derivatives(pb, ws);
    if (hess) hess->assign(ws.hess, ws.hess + pb.ncoef * pb.ncoef);
    std::vector<double> g(pb.ncoef);
    for (index j = 0; j < pb.ncoef; ++j) g[j] = -ws.rhs[j];
    return g;
  }
};

TEST_P(Derivatives, MatchCentralDifferencesOfTheObjective) {
  ProblemShape shape = GetParam();
  shape.start_scale = 0.5;  // away from zero, where every term is curved
  ProblemData d = random_problem(shape, 21);
  d.reset();
  const Problem pb = d.problem();
  Workspace ws = d.workspace();
  form_point_sum(pb, ws);
  const index p = pb.ncoef;
  const std::vector<double> c0 = d.start;

  std::vector<double> hess;
  const std::vector<double> grad = gradient_at(pb, ws, c0, &hess);

  // Step h: truncation error ~ h^2 * |A'''|, rounding ~ eps * |A| / h; both near 1e-10 here,
  // far below the tolerance of 1e-6 relative to the norms.
  const double h = 1e-5;
  std::vector<double> fd_grad(p), fd_hess(p * p);
  for (index j = 0; j < p; ++j) {
    std::vector<double> up = c0, down = c0;
    up[j] += h;
    down[j] -= h;
    fd_grad[j] = (objective_at(pb, ws, up) - objective_at(pb, ws, down)) / (2 * h);
    const std::vector<double> gu = gradient_at(pb, ws, up), gd = gradient_at(pb, ws, down);
    for (index i = 0; i < p; ++i) fd_hess[i + j * p] = (gu[i] - gd[i]) / (2 * h);
  }
  EXPECT_LT(distance(grad, fd_grad), 1e-6 * norm(fd_grad)) << shape;

  // Only the upper triangle is assembled; the strict lower triangle stays zero.
  std::vector<double> upper(p * p, 0.0), fd_upper(p * p, 0.0);
  for (index j = 0; j < p; ++j) {
    for (index i = 0; i < p; ++i) {
      if (i <= j) {
        upper[i + j * p] = hess[i + j * p];
        fd_upper[i + j * p] = 0.5 * (fd_hess[i + j * p] + fd_hess[j + i * p]);
      } else {
        EXPECT_EQ(hess[i + j * p], 0.0) << "lower entry " << i << "," << j;
      }
    }
  }
  EXPECT_LT(distance(upper, fd_upper), 1e-6 * norm(fd_upper)) << shape;
}

// Six coefficients on a 7 x 7 grid, the penalty on five of them.
ProblemShape shape(int nx, int na, int nb, int nr, int nreg, bool mult) {
  ProblemShape s = record_shape(6, 7, nx, na, nb, nr, nreg, mult);
  s.npen = 5;
  return s;
}

INSTANTIATE_TEST_SUITE_P(RecordKinds, Derivatives,
                         ::testing::Values(shape(9, 0, 0, 0, 1, false), shape(0, 5, 0, 0, 1, true),
                                           shape(0, 0, 4, 0, 2, false), shape(0, 0, 0, 6, 1, true),
                                           shape(8, 4, 3, 5, 1, false),
                                           shape(8, 4, 3, 5, 2, true)));

}  // namespace
}  // namespace c2n::testing
