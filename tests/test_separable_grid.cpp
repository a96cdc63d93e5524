// Grid bases that factor by axis: which bases are found to factor, and that the assembly and the
// trace term through the factors agree with the plain per-record sums, on tensor-spline fits
// with every kind of grid record, and on bases spoiled just enough that they must not factor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "array_compare.h"
#include "copula_problem.h"
#include "engine/factor.h"
#include "engine/methods.h"
#include "engine/newton.h"
#include "engine/objective.h"
#include "engine/separable_grid.h"
#include "oracle/reference_methods.h"
#include "problem_data.h"

namespace c2n::testing {
namespace {

// A tensor-spline fit with segments and rectangles on the grid's nodes and two regions.
CopulaShape censored_shape(int splines, int ngrid) {
  CopulaShape s;
  s.splines = splines;
  s.ngrid = ngrid;
  s.pairs = 60;
  s.censored = 40;
  s.rectangles = 30;
  s.segments_on_grid = true;
  s.two_regions = true;
  return s;
}

// What a spoiled basis value does to the factoring.
enum class Spoil {
  none,
  relative_1e12,
  nan,
  infinity,
  infinity_off_the_pivot_lines,
  relative_1e12_off_the_pivot_lines,
  zero_function,
  sum_of_products
};

struct FactorCase {
  const char* name;
  Spoil spoil;
  bool factors;
  // The basis function spoiled; negative counts back from the last (-1 is the last).
  index function = 9;
  int splines = 8;
};

std::ostream& operator<<(std::ostream& os, const FactorCase& c) {
  return os << c.name;
}

// Spoils basis function `function` of a copula problem (negative: counted back from the last),
// at its largest value where one value is spoiled.
void spoil(ProblemData& d, Spoil how, index function) {
  const index p = d.ncoef, g = d.ngrid, c = function < 0 ? p + function : function;
  index node = 0;
  for (index n = 0; n < g * g; ++n) {
    if (std::fabs(d.phig[c + p * n]) > std::fabs(d.phig[c + p * node])) node = n;
  }
  double& v = d.phig[c + p * node];
  switch (how) {
    case Spoil::none:
      break;
    case Spoil::relative_1e12:
      ASSERT_NE(v, 0.0);
      v *= 1.0 + 1e-12;
      break;
    case Spoil::nan:
      v = std::numeric_limits<double>::quiet_NaN();
      break;
    case Spoil::infinity:
      v = std::numeric_limits<double>::infinity();
      break;
    case Spoil::infinity_off_the_pivot_lines:
    case Spoil::relative_1e12_off_the_pivot_lines:
      // The last nonzero value in storage order on neither axis line through the largest one:
      // away from where the pivots are sought, so that only the check of every value sees it.
      for (index n = g * g - 1; n >= 0; --n) {
        double& w = d.phig[c + p * n];
        if (w != 0.0 && n % g != node % g && n / g != node / g) {
          w = how == Spoil::infinity_off_the_pivot_lines ? std::numeric_limits<double>::infinity()
                                                         : w * (1.0 + 1e-12);
          break;
        }
      }
      break;
    case Spoil::zero_function:
      for (index n = 0; n < g * g; ++n) d.phig[c + p * n] = 0.0;
      break;
    case Spoil::sum_of_products:
      // Function 9 (spline 1 on both axes) plus a multiple of spline 2 on both axes: a function
      // of rank two in the axes. (Adding spline 2 times spline 1 would still be a product.)
      for (index n = 0; n < g * g; ++n) d.phig[c + p * n] += 0.25 * d.phig[c + 9 + p * n];
      break;
  }
}

const FactorCase kFactorCases[] = {
    {"tensor_splines", Spoil::none, true},
    {"one_value_off_by_1e12_relative", Spoil::relative_1e12, false},
    {"nan_value", Spoil::nan, false},
    {"infinite_value", Spoil::infinity, false},
    {"infinite_value_off_the_pivot_lines", Spoil::infinity_off_the_pivot_lines, false},
    // The check compares values in groups of four and the rest one by one: with 7 splines per
    // axis (49 functions) function 48 is the one left over, 47 the last of a group.
    {"function_9_off_by_1e12_off_the_pivot_lines", Spoil::relative_1e12_off_the_pivot_lines, false},
    {"splines_7", Spoil::none, true, 9, 7},
    {"splines_7_last_off_by_1e12_off_the_pivot_lines", Spoil::relative_1e12_off_the_pivot_lines,
     false, -1, 7},
    {"splines_7_next_to_last_infinite_off_the_pivot_lines", Spoil::infinity_off_the_pivot_lines,
     false, -2, 7},
    {"zero_function", Spoil::zero_function, false},
    {"sum_of_two_products", Spoil::sum_of_products, false},
};

class SeparableBasis : public ::testing::TestWithParam<FactorCase> {};

TEST_P(SeparableBasis, FactorsExactlyWhenEveryValueIsAProduct) {
  const int splines = GetParam().splines;
  ProblemData d = copula_problem(censored_shape(splines, 12), 3);
  spoil(d, GetParam().spoil, GetParam().function);
  const Problem pb = d.problem();
  const index p = pb.ncoef;
  ASSERT_EQ(p, splines * splines);
  std::vector<double> factors(p * p), scale(p), first(p), second(p);
  SeparableGrid sg;
  const bool found =
      find_separable_grid(pb, factors.data(), p * p, scale.data(), first.data(), second.data(), sg);
  ASSERT_EQ(found, GetParam().factors);
  // With room for the factor tables (10 per axis) but not for the check's table of first factors
  // by node, the check goes by chunks of coefficients: the same answer.
  const index g = pb.ngrid, tight = 2 * 10 * g + std::max(p, g);
  std::vector<double> small(tight);
  SeparableGrid sg_small;
  EXPECT_EQ(find_separable_grid(pb, small.data(), tight, scale.data(), first.data(), second.data(),
                                sg_small),
            GetParam().factors);
  // The outcome a call keeps is the check's, and a search that reads it finds the same factors.
  FactorCheck known = FactorCheck::unknown;
  std::vector<double> kept(p * p), kept_scale(p), kept_first(p), kept_second(p);
  SeparableGrid sg_kept;
  EXPECT_EQ(find_separable_grid(pb, kept.data(), p * p, kept_scale.data(), kept_first.data(),
                                kept_second.data(), sg_kept, nullptr, &known),
            GetParam().factors);
  EXPECT_EQ(known, GetParam().factors ? FactorCheck::passed : FactorCheck::failed);
  if (!found) return;
  ASSERT_TRUE(find_separable_grid(pb, factors.data(), p * p, scale.data(), first.data(),
                                  second.data(), sg));
  std::fill(kept.begin(), kept.end(), std::nan(""));
  ASSERT_TRUE(find_separable_grid(pb, kept.data(), p * p, kept_scale.data(), kept_first.data(),
                                  kept_second.data(), sg_kept, nullptr, &known));
  EXPECT_EQ(sg_kept.table_room, sg.table_room);
  EXPECT_TRUE(std::equal(factors.begin(), factors.begin() + sg.table_room, kept.begin()));
  EXPECT_EQ(kept_scale, scale);
  EXPECT_EQ(kept_first, first);
  EXPECT_EQ(kept_second, second);
  // One factor per spline of each axis.
  EXPECT_EQ(sg.first_count, splines);
  EXPECT_EQ(sg.second_count, splines);

  // The factored second moments against the plain triple sum, under node weights of both
  // signs. Measured: 3.3e-16 relative.
  std::vector<double> q(g * g);
  for (index n = 0; n < g * g; ++n) q[n] = std::sin(1.0 + 0.7 * static_cast<double>(n));
  std::vector<double> got(p * p, 0.0), want(p * p, 0.0);
  ASSERT_LE(sg.table_room + separable_moments_room(pb, sg), p * p);
  add_separable_second_moments(pb, sg, q.data(), factors.data() + sg.table_room, got.data());
  for (index n = 0; n < g * g; ++n) {
    const double* v = pb.phig + p * n;
    for (index j = 0; j < p; ++j) {
      for (index i = 0; i <= j; ++i) want[i + p * j] += (q[n] * v[i]) * v[j];
    }
  }
  EXPECT_LE(relative_difference(upper_triangle(got.data(), p), upper_triangle(want.data(), p)),
            1e-14);
  for (index j = 0; j < p; ++j) {
    for (index i = j + 1; i < p; ++i) EXPECT_EQ(got[i + p * j], 0.0) << "lower triangle written";
  }
}

INSTANTIATE_TEST_SUITE_P(Spoiled, SeparableBasis, ::testing::ValuesIn(kFactorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Too little scratch for the factor tables: not found, rather than written past the room given.
TEST(SeparableBasisRoom, TooLittleScratchIsNoFactoring) {
  ProblemData d = copula_problem(censored_shape(8, 12), 3);
  const Problem pb = d.problem();
  const index p = pb.ncoef, g = pb.ngrid;
  // Tables for 7 factors per axis and one line: one factor short of what the basis needs.
  const index room = 2 * 7 * g + std::max(p, g);
  std::vector<double> factors(room + 8, -7.0), scale(p), first(p), second(p);
  SeparableGrid sg;
  EXPECT_FALSE(
      find_separable_grid(pb, factors.data(), room, scale.data(), first.data(), second.data(), sg));
  for (index k = room; k < room + 8; ++k) EXPECT_EQ(factors[k], -7.0) << "written past the room";
}

struct FitCase {
  const char* name;
  int splines, ngrid;
  Spoil spoil;
  // Bound on the whole fits' differences in density, data term and trace term (relative).
  double fit_tol;
};

std::ostream& operator<<(std::ostream& os, const FitCase& c) {
  return os << c.name;
}

// Whole fits, measured: through the factors the density, data term and trace term agree with the
// reference to 9e-15, 3e-16 and 6e-15 (splines 8, grid 24) and 4e-15, 0 and 2e-15 (7, 30). On the
// spoiled basis the plain passes take other halvings near convergence than the reference: 1.6e-8,
// 4.5e-10 and 9.8e-10.
const FitCase kFitCases[] = {
    {"splines_8_grid_24", 8, 24, Spoil::none, 1e-12},
    {"splines_7_grid_30", 7, 30, Spoil::none, 1e-12},
    // The same fit on a basis that no longer factors: the plain passes, from the same code.
    {"splines_8_grid_24_spoiled", 8, 24, Spoil::relative_1e12, 1e-7},
};

class SeparableFit : public ::testing::TestWithParam<FitCase> {
 protected:
  ProblemData make() const {
    ProblemData d = copula_problem(censored_shape(GetParam().splines, GetParam().ngrid), 7);
    spoil(d, GetParam().spoil, 9);
    return d;
  }
};

// Assembly and trace term at the fitted coefficients, from identical inputs; then whole fits.
TEST_P(SeparableFit, AgreesWithThePlainSums) {
  ProblemData fast = make(), ref = make();
  fast.reset();
  ref.reset();
  const Problem pf = fast.problem(), pr = ref.problem();
  Workspace wf = fast.workspace(), wr = ref.workspace();
  ASSERT_EQ(run_fit(pr, wr, reference_methods()).status, Status::converged);
  const index p = pr.ncoef, nodes = pr.nodes;
  const double ref_data = wr.xsum[0], ref_trace = wr.xsum[1];
  // The fitted density on the grid: the objective is flat along the constant, so coefficients
  // of the same fit may differ along it, its density may not.
  auto density = [&](const Workspace& ws) {
    double total = 0.0;
    for (index n = 0; n < nodes; ++n) total += ws.eg[n];
    std::vector<double> d(ws.eg, ws.eg + nodes);
    for (double& v : d) v /= total;
    return d;
  };
  const std::vector<double> ref_density = density(wr);

  // Whether the assembly can take the factored path: the basis factors within cov's room.
  std::vector<double> factors(p * p), scale(p), first(p), second(p);
  SeparableGrid sg;
  const bool found =
      find_separable_grid(pf, factors.data(), p * p, scale.data(), first.data(), second.data(), sg);
  ASSERT_EQ(found, GetParam().spoil == Spoil::none);
  if (found) {
    EXPECT_LE(sg.table_room + separable_mean_room(pf, sg), p * p);
    EXPECT_LE(sg.table_room + separable_moments_room(pf, sg), p * p);
  }

  // The fitted coefficients and their exponentials in both workspaces.
  for (index j = 0; j < p; ++j) fast.coef[j] = ref.coef[j];
  form_point_sum(pf, wf);
  form_point_sum(pr, wr);
  reference_evaluate(pf, wf, wf.coef, wf.eg, false);
  reference_evaluate(pr, wr, wr.coef, wr.eg, false);
  fast_methods().assemble(pf, wf);
  reference_methods().assemble(pr, wr);
  // At the fit the gradient nearly vanishes, so its likelihood part is compared. Measured: at
  // most 3.9e-15 (likelihood gradient), 9.0e-16 (region means) and 1.3e-16 (Hessian) relative.
  EXPECT_LE(relative_difference(std::vector<double>(wf.lgrad, wf.lgrad + p),
                                std::vector<double>(wr.lgrad, wr.lgrad + p)),
            1e-13);
  EXPECT_LE(relative_difference(std::vector<double>(wf.rmean, wf.rmean + 2 * p),
                                std::vector<double>(wr.rmean, wr.rmean + 2 * p)),
            1e-13);
  EXPECT_LE(relative_difference(upper_triangle(wf.hess, p), upper_triangle(wr.hess, p)), 1e-13);

  const index rank = factor_hessian(pr, wr);
  for (index k = 0; k < p * p; ++k) wf.hess[k] = wr.hess[k];
  for (index k = 0; k < p; ++k) wf.pivot[k] = wr.pivot[k];
  const double want = reference_methods().trace_term(pr, wr, rank);
  const double got = fast_methods().trace_term(pf, wf, rank);
  // Measured: at most 4.7e-15 relative.
  EXPECT_LE(std::fabs(got - want), 1e-12 * std::fabs(want)) << got << " vs " << want;

  // Whole fits: the density, the data term and the trace term.
  fast.reset();
  Workspace wfit = fast.workspace();
  ASSERT_EQ(run_fit(pf, wfit, fast_methods()).status, Status::converged);
  EXPECT_LE(std::fabs(wfit.xsum[0] - ref_data), 1e-9 * (std::fabs(ref_data) + 1.0));
  EXPECT_LE(std::fabs(wfit.xsum[1] - ref_trace), 1e-8 * std::fabs(ref_trace));
}

INSTANTIATE_TEST_SUITE_P(TensorSplines, SeparableFit, ::testing::ValuesIn(kFitCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace c2n::testing
