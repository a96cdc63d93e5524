// Every call returns, whatever the settings and numbers: a table of hostile settings with the
// status each must end in and the objective evaluations it took, against the bound that holds
// for any input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "engine/newton.h"
#include "problem_data.h"

namespace c2n::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Halvings of one iteration before its rhs is exactly zero: |rhs| < 2^1024, each halving maps
// n units of the smallest subnormal 2^-1074 to at most ceil(n/2) units, so after 2098 halvings
// at most one unit is left and the next halving rounds it to zero. A zero rhs ends the halving
// at the latest, a NaN or infinite one at once.
constexpr index kMaxHalvings = 2099;

// The starting and the zero evaluation, and in each of the two passes max(maxit, 1) iterations
// of at most one candidate per halving plus the full step.
index evaluation_bound(int maxit) {
  return 2 + 2 * index{std::max(maxit, 1)} * (kMaxHalvings + 1);
}

enum class Expect {
  any_status,        // 0, 1 or 2
  no_convergence,    // 1 or 2: the objective is never finite, or never settles
  limit_each_pass,   // 2 after exactly max(maxit, 1) accepted steps in each pass
  guard_in_restart,  // 1
};

struct Case {
  const char* name;
  ProblemShape shape;
  std::function<void(ProblemData&)> change;
  Expect expect;
  // At least this many evaluations: the setting did make the halving run long.
  index min_evaluations = 0;
};

// Every record kind and two regions: a fit that converges in a few steps when left alone.
ProblemShape all_kinds() {
  ProblemShape s;
  s.ncoef = 4;
  s.npen = 4;
  s.ngrid = 6;
  s.nx = 20;
  s.na = 3;
  s.nb = 3;
  s.nr = 3;
  s.nreg = 2;
  s.maxit = 30;
  return s;
}

ProblemShape no_records() {
  ProblemShape s = all_kinds();
  s.nx = s.na = s.nb = s.nr = 0;
  return s;
}

// One coefficient whose basis value at every point record (3) exceeds its largest value on
// the grid (about 1.39), and no penalty: the objective falls without bound as the coefficient
// grows, so Newton steps grow until the grid's log-density passes the guard, in both passes.
ProblemShape diverging() {
  ProblemShape s;
  s.ncoef = 1;
  s.npen = 1;
  s.ngrid = 8;
  s.nx = 5;
  s.nreg = 1;
  s.penalty_weight = 0.0;
  s.maxit = INT_MAX;
  return s;
}

// Negative region shares and a negated penalty: the Hessian is negative semidefinite, its
// factor has rank 0 and every direction is zero.
void no_positive_diagonal(ProblemData& d) {
  for (double& s : d.share) s = -s;
  for (double& p : d.pen) p = -p;
}

const Case kCases[] = {
    {"well posed", all_kinds(), [](ProblemData&) {}, Expect::any_status},
    {"tol = 0", all_kinds(), [](ProblemData& d) { d.tol = 0.0; }, Expect::limit_each_pass},
    {"tol < 0", all_kinds(), [](ProblemData& d) { d.tol = -1.0; }, Expect::limit_each_pass},
    {"tol NaN", all_kinds(), [](ProblemData& d) { d.tol = kNaN; }, Expect::limit_each_pass},
    {"eps = 0", all_kinds(), [](ProblemData& d) { d.eps = 0.0; }, Expect::any_status},
    {"eps < 0", all_kinds(), [](ProblemData& d) { d.eps = -1.0; }, Expect::any_status},
    {"eps NaN", all_kinds(), [](ProblemData& d) { d.eps = kNaN; }, Expect::any_status},
    {"eps > 1", all_kinds(), [](ProblemData& d) { d.eps = 4.0; }, Expect::any_status},
    // No candidate passes a zero margin once the objective stops falling: every iteration
    // halves until rhs underflows to zero.
    {"eps = 0, tol = 0", all_kinds(), [](ProblemData& d) { d.eps = d.tol = 0.0; },
     Expect::limit_each_pass, 2 * 30 * 100},
    {"maxit = 0, tol = 0", all_kinds(), [](ProblemData& d) { d.maxit = 0, d.tol = 0.0; },
     Expect::limit_each_pass},
    {"maxit < 0, tol = 0", all_kinds(), [](ProblemData& d) { d.maxit = INT_MIN, d.tol = 0.0; },
     Expect::limit_each_pass},
    {"maxit = INT_MAX, diverging", diverging(),
     [](ProblemData& d) { std::fill(d.phix.begin(), d.phix.end(), 3.0); },
     Expect::guard_in_restart},
    {"Hessian without a positive diagonal entry", all_kinds(), no_positive_diagonal,
     Expect::limit_each_pass},
    // The zero direction leaves the objective where it was, which a zero margin rejects.
    {"Hessian without a positive diagonal entry, eps = 0", all_kinds(),
     [](ProblemData& d) {
       no_positive_diagonal(d);
       d.eps = 0.0;
     },
     Expect::limit_each_pass, 2 * 30 * 1000},
    {"NaN in phig", all_kinds(), [](ProblemData& d) { d.phig[7] = kNaN; }, Expect::no_convergence},
    {"Inf in phig", all_kinds(), [](ProblemData& d) { d.phig[7] = kInf; }, Expect::any_status},
    {"NaN in phia", all_kinds(), [](ProblemData& d) { d.phia[3] = kNaN; }, Expect::no_convergence},
    {"Inf in phia", all_kinds(), [](ProblemData& d) { d.phia[3] = -kInf; }, Expect::any_status},
    {"NaN in wr", all_kinds(), [](ProblemData& d) { d.wr[2] = kNaN; }, Expect::no_convergence},
    {"Inf in wr", all_kinds(), [](ProblemData& d) { d.wr[2] = kInf; }, Expect::no_convergence},
    {"NaN in pen", all_kinds(), [](ProblemData& d) { d.pen[5] = kNaN; }, Expect::no_convergence},
    {"Inf in pen", all_kinds(), [](ProblemData& d) { d.pen[5] = kInf; }, Expect::no_convergence},
    {"NaN in pen, eps = 0", all_kinds(), [](ProblemData& d) { d.pen[5] = kNaN, d.eps = 0.0; },
     Expect::no_convergence},
    {"no records (W = 0)", no_records(), [](ProblemData&) {}, Expect::no_convergence},
    {"everything NaN", all_kinds(),
     [](ProblemData& d) {
       for (auto* v : {&d.start, &d.pen, &d.phix, &d.phig, &d.phia, &d.wa, &d.phib, &d.wb, &d.wr,
                       &d.share, &d.wreg}) {
         std::fill(v->begin(), v->end(), kNaN);
       }
       d.tol = d.eps = kNaN;
     },
     Expect::no_convergence},
};

void check_status(const Case& c, const FitSummary& s, int maxit) {
  switch (c.expect) {
    case Expect::any_status:
      break;
    case Expect::no_convergence:
      EXPECT_NE(s.status, Status::converged);
      break;
    case Expect::limit_each_pass:
      EXPECT_EQ(s.status, Status::limit_in_restart);
      EXPECT_EQ(s.iterations, 2 * index{std::max(maxit, 1)});
      break;
    case Expect::guard_in_restart:
      EXPECT_EQ(s.status, Status::guard_in_restart);
      EXPECT_TRUE(s.restarted);
      break;
  }
}

TEST(BoundedWork, EveryHostileSettingReturnsWithinTheEvaluationBound) {
  std::printf("%-50s %6s %10s %12s %14s\n", "setting", "status", "iterations", "evaluations",
              "bound");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ProblemData d = random_problem(c.shape, 2024);
    c.change(d);

    d.reset(0.0);
    const Problem pb = d.problem();
    Workspace ws = d.workspace();
    const FitSummary s = run_fit(pb, ws, fast_methods());
    const std::vector<double> engine_coef = d.coef;

    check_status(c, s, d.maxit);
    EXPECT_GE(s.evaluations, std::max<index>(c.min_evaluations, 2));
    EXPECT_LE(s.evaluations, evaluation_bound(d.maxit));

    // The exported routine does the same work on the same arrays.
    d.reset(0.0);
    EXPECT_EQ(d.call(), status_code(s.status));
    EXPECT_EQ(0, std::memcmp(d.coef.data(), engine_coef.data(), sizeof(double) * d.coef.size()));

    std::printf("%-50s %6d %10lld %12lld %14lld\n", c.name, status_code(s.status),
                static_cast<long long>(s.iterations), static_cast<long long>(s.evaluations),
                static_cast<long long>(evaluation_bound(d.maxit)));
  }
}

}  // namespace
}  // namespace c2n::testing
