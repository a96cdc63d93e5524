// Pivoted factor with rank truncation, and the Newton step solved from it.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/factor.h"

namespace c2n {
namespace {

// The arrays of a factorization of order n, outside any fit.
struct FactorFixture {
  // The body runs once all the vectors have their final size, so the pointers stored in ws stay
  // good only while no vector reallocates. Tests therefore assign contents of the same size, and a
  // copied fixture would still point into the original's arrays.
  explicit FactorFixture(index n, double eps = DBL_EPSILON)
      : hess(n * n, 0.0), rhs(n), tmp(n), cnew(n), coef(n, 0.0), pivot(n) {
    pb.ncoef = n;
    pb.eps = eps;
    ws.hess = hess.data();
    ws.rhs = rhs.data();
    ws.tmp = tmp.data();
    ws.cnew = cnew.data();
    ws.coef = coef.data();
    ws.pivot = pivot.data();
  }
  Problem pb;
  Workspace ws;
  std::vector<double> hess, rhs, tmp, cnew, coef;
  std::vector<int> pivot;
};

// x solving A x = b by Gaussian elimination with partial pivoting (A full, n x n).
std::vector<double> dense_solve(std::vector<double> a, std::vector<double> b) {
  // Both arguments are taken by value and overwritten, so the caller's matrix and right-hand side
  // survive. Storage is column-major: entry (i, j) is a[i + j * n]. A must be nonsingular, since
  // each pivot is divided by.
  const size_t n = b.size();
  for (size_t k = 0; k < n; ++k) {
    size_t piv = k;
    for (size_t i = k + 1; i < n; ++i) {
      if (std::fabs(a[i + k * n]) > std::fabs(a[piv + k * n])) piv = i;
    }
    for (size_t j = 0; j < n; ++j) std::swap(a[k + j * n], a[piv + j * n]);
    std::swap(b[k], b[piv]);
    for (size_t i = k + 1; i < n; ++i) {
      // The factor is taken before the inner loop, whose first pass (j = k) overwrites the entry
      // it comes from.
      const double f = a[i + k * n] / a[k + k * n];
      for (size_t j = k; j < n; ++j) a[i + j * n] -= f * a[k + j * n];
      b[i] -= f * b[k];
    }
  }
  // The index is unsigned, so it is tested before it is decremented: k runs from n - 1 down to 0
  // without wrapping.
  for (size_t k = n; k-- > 0;) {
    for (size_t j = k + 1; j < n; ++j) b[k] -= a[k + j * n] * b[j];
    b[k] /= a[k + k * n];
  }
  return b;
}

TEST(Factor, PositiveDefiniteKeepsFullRankAndGivesTheNewtonStep) {
  const index n = 7;
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // H = B'B + diag(1..n): positive definite with well separated pivots.
  std::vector<double> b(n * n), full(n * n, 0.0);
  for (double& x : b) x = u(rng);
  for (index i = 0; i < n; ++i) {
    for (index j = 0; j < n; ++j) {
      for (index k = 0; k < n; ++k) full[i + j * n] += b[k + i * n] * b[k + j * n];
    }
    full[i + i * n] += static_cast<double>(i + 1);
  }
  FactorFixture f(n);
  for (index j = 0; j < n; ++j) {
    // Only the upper triangle is filled and the lower one stays zero, while dense_solve below gets
    // the full symmetric matrix.
    for (index i = 0; i <= j; ++i) f.hess[i + j * n] = full[i + j * n];
    f.rhs[j] = u(rng);
    // A nonzero start makes the check below tell coef + step from the bare step.
    f.coef[j] = u(rng);
  }
  const std::vector<double> rhs = f.rhs;

  const index rank = factor_hessian(f.pb, f.ws);
  EXPECT_EQ(rank, n);

  solve_newton_step(f.pb, f.ws, rank, f.ws.rhs);
  EXPECT_EQ(f.rhs, rhs) << "the right-hand side is read only";
  const std::vector<double> step = dense_solve(full, rhs);
  for (index j = 0; j < n; ++j) {
    EXPECT_NEAR(f.cnew[j] - f.coef[j], step[j], 1e-12 * (1.0 + std::fabs(step[j]))) << j;
  }
}

// Worked through: R(1,1) = 1 and R(1,2) = 1 leave 1 - 1 * 1 = 0 for the second pivot, hence rank
// 1. The fixture's coef is zero, so cnew is the step itself.
TEST(Factor, AllOnesDropsTheZeroPivotAndItsDirection) {
  FactorFixture f(2);
  f.hess = {1.0, 0.0, 1.0, 1.0};  // upper triangle of [1 1; 1 1]
  f.rhs = {1.0, 2.0};
  const index rank = factor_hessian(f.pb, f.ws);
  EXPECT_EQ(rank, 1);
  EXPECT_EQ(f.hess[3], f.hess[0]) << "the dropped diagonal is rewritten as R(1,1)";
  EXPECT_EQ(f.hess[2], 1.0) << "R(1,2) keeps what the decomposition left";
  solve_newton_step(f.pb, f.ws, rank, f.ws.rhs);
  // Pivot entries count from 1. Both diagonal entries tie, so the test reads which coefficient was
  // dropped instead of assuming it.
  const int dropped = f.pivot[1] - 1;
  EXPECT_EQ(f.cnew[dropped], 0.0);
  EXPECT_EQ(f.cnew[1 - dropped], f.rhs[1 - dropped]) << "kept direction solves 1 * x = rhs";
}

// One matrix, stored column by column, with the eps given to the factorization and the rank
// expected from it.
struct RankCase {
  std::string name;
  std::vector<double> upper;  // n x n, upper triangle used
  double eps;
  index rank;
};

class Truncation : public ::testing::TestWithParam<RankCase> {};

TEST_P(Truncation, KeepsThePivotsAboveTheThreshold) {
  const RankCase& c = GetParam();
  // The order comes from the entry count: 4 entries give n = 2, so upper must hold a full square.
  const index n = static_cast<index>(std::lround(std::sqrt(c.upper.size())));
  FactorFixture f(n, c.eps);
  f.hess = c.upper;
  for (index j = 0; j < n; ++j) {
    f.rhs[j] = 1.0 + static_cast<double>(j);
    f.coef[j] = 0.5;
  }
  const index rank = factor_hessian(f.pb, f.ws);
  EXPECT_EQ(rank, c.rank);
  solve_newton_step(f.pb, f.ws, rank, f.ws.rhs);
  // The step may be huge but must not overflow: with a diagonal entry of 1e-300 and rhs 2 it is
  // about 2e300, still below the double limit near 1.8e308.
  for (index j = 0; j < n; ++j) EXPECT_TRUE(std::isfinite(f.cnew[j])) << j;
  if (rank == 0) {
    for (index j = 0; j < n; ++j) EXPECT_EQ(f.cnew[j], f.coef[j]) << "zero direction";
  }
}

// Pivots are square roots of what remains on the diagonal, and the threshold is sqrt(eps) times
// the first one. With eps = 4 and a leading entry of 2 it is 2 * 1.41 = 2.83, above the first
// pivot itself, so the expected rank is 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Truncation,
    ::testing::Values(
        RankCase{"one_positive_entry", {4.0}, DBL_EPSILON, 1},
        // Pivots 1 and 1e-10: the second is below sqrt(eps) = 1.5e-8 and dropped.
        RankCase{"tiny_second_pivot", {1.0, 0.0, 0.0, 1e-20}, DBL_EPSILON, 1},
        // A pivot exactly at the threshold stays: sqrt(eps) * 1 with eps = 2^-40.
        RankCase{"pivot_equal_to_threshold", {1.0, 0.0, 0.0, 0x1p-40}, 0x1p-40, 2},
        RankCase{"no_positive_diagonal", {-1.0, 0.0, 0.0, 0.0}, DBL_EPSILON, 0},
        RankCase{"eps_above_one_keeps_nothing", {2.0, 0.0, 0.0, 1.0}, 4.0, 0},
        RankCase{"zero_eps_keeps_every_positive_pivot", {1.0, 0.0, 0.0, 1e-300}, 0.0, 2},
        RankCase{"negative_eps_ends_the_scan_at_once", {1.0, 0.0, 0.0, 1e-30}, -1.0, 2}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace c2n
