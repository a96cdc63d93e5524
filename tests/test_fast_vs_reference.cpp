// The library's fast objective, assembly and trace term against the plain per-record loops of
// the oracle, piece by piece on identical inputs and as whole fits, over every record kind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "copula_problem.h"
#include "engine/factor.h"
#include "engine/grid_means.h"
#include "engine/methods.h"
#include "engine/newton.h"
#include "engine/objective.h"
#include "oracle/reference_methods.h"
#include "problem_data.h"

namespace c2n::testing {
namespace {

struct Case {
  const char* name;
  ProblemShape shape;
  std::uint64_t rng_state;
  // What the caller's workspace holds before the call; NaN shows any read before a write and
  // any leak of cov's unwritten lower triangle into hess.
  double work_fill = 0.0;
  // Whether the whole fit is well posed: without a region nothing normalizes the density.
  bool fits = true;
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
  return os << c.name << " " << c.shape << " rng_state=" << c.rng_state
            << " work_fill=" << c.work_fill;
}

ProblemShape with_npen(ProblemShape s, int npen) {
  s.npen = npen;
  return s;
}

// A one-node grid cannot normalize the density: the penalty alone holds the fit.
ProblemShape with_strong_penalty(ProblemShape s) {
  s.penalty_weight = 1.0;
  return s;
}

ProblemShape with_nan_below_pen_diagonal(ProblemShape s) {
  s.nan_below_pen_diagonal = true;
  return s;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

const Case kCases[] = {
    {"points", record_shape(8, 6, 60, 0, 0, 0, 1, false), 11},
    {"points_weighted", record_shape(8, 6, 60, 0, 0, 0, 1, true), 12},
    {"set_a", record_shape(8, 7, 0, 40, 0, 0, 1, false), 13},
    {"set_a_weighted", record_shape(8, 7, 0, 40, 0, 0, 1, true), 14},
    {"set_b", record_shape(8, 7, 0, 0, 40, 0, 1, false), 15},
    {"set_b_weighted_two_regions", record_shape(8, 7, 0, 0, 40, 0, 2, true), 16},
    {"rectangles", record_shape(8, 8, 0, 0, 0, 40, 1, false), 17},
    {"rectangles_weighted", record_shape(8, 8, 0, 0, 0, 40, 1, true), 18},
    {"mixed", record_shape(10, 8, 30, 15, 15, 15, 1, false), 19},
    {"mixed_two_regions", record_shape(10, 8, 30, 15, 15, 15, 2, false), 20},
    {"mixed_weighted_two_regions", record_shape(12, 9, 30, 15, 15, 15, 2, true), 21},
    {"mixed_weighted_garbage_workspace", record_shape(10, 8, 30, 15, 15, 15, 2, true), 22, kNaN},
    {"mixed_partial_penalty", with_npen(record_shape(10, 8, 40, 10, 10, 10, 2, true), 4), 23},
    {"mixed_pen_lower_triangle_unread",
     with_nan_below_pen_diagonal(record_shape(10, 8, 30, 10, 10, 10, 1, false)), 24},
    {"mixed_no_regions", record_shape(10, 8, 30, 15, 15, 15, 0, true), 28, 0.0, false},
    // Blocks of many grid records with several grid slices per product, several blocks.
    {"mixed_wide_blocks", record_shape(48, 10, 200, 40, 40, 100, 2, true), 29},
    {"one_node_grid", with_strong_penalty(record_shape(5, 1, 20, 10, 10, 10, 2, true)), 25},
    {"one_coefficient", record_shape(1, 6, 20, 10, 10, 10, 2, true), 26},
    {"one_coefficient_one_node", with_strong_penalty(record_shape(1, 1, 5, 3, 3, 3, 1, false)), 27},
};

// |a - b| relative to |b|, the size of each vector taken as a whole.
double relative_difference(const double* a, const double* b, index n) {
  double diff = 0.0, size = 0.0;
  for (index i = 0; i < n; ++i) {
    diff += (a[i] - b[i]) * (a[i] - b[i]);
    size += b[i] * b[i];
  }
  if (size == 0.0) return std::sqrt(diff);
  return std::sqrt(diff / size);
}

// Same value, both NaN, or both the same infinity; finite values within `tol` relative.
bool same_value(double got, double want, double tol) {
  if (std::isnan(want) || std::isnan(got)) return std::isnan(want) && std::isnan(got);
  if (std::isinf(want) || std::isinf(got)) return got == want;
  return std::fabs(got - want) <= tol * (std::fabs(want) + 1e-300);
}

std::vector<double> upper_triangle(const double* h, index n) {
  std::vector<double> u;
  for (index j = 0; j < n; ++j) {
    for (index i = 0; i <= j; ++i) u.push_back(h[i + n * j]);
  }
  return u;
}

// Entries below the diagonal that are not exactly zero.
index nonzero_below_diagonal(const double* h, index n) {
  index count = 0;
  for (index j = 0; j < n; ++j) {
    for (index i = j + 1; i < n; ++i) count += h[i + n * j] != 0.0;
  }
  return count;
}

// Two copies of one problem, one for each method set, so that every piece runs on its own
// workspace from identical inputs.
class FastVsReference : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    fast_ = random_problem(GetParam().shape, GetParam().rng_state);
    ref_ = random_problem(GetParam().shape, GetParam().rng_state);
    fast_.reset(GetParam().work_fill);
    ref_.reset(GetParam().work_fill);
    pb_fast_ = fast_.problem();
    pb_ref_ = ref_.problem();
    ws_fast_ = fast_.workspace();
    ws_ref_ = ref_.workspace();
  }

  // Both workspaces at coefficients start * scale, with the reference evaluation's exponentials
  // and the point sum in place: identical inputs for the assembly.
  void prepare_point(double scale) {
    for (Side side : {Side{&fast_, &pb_fast_, &ws_fast_}, Side{&ref_, &pb_ref_, &ws_ref_}}) {
      for (index j = 0; j < side.d->ncoef; ++j) side.d->coef[j] = side.d->start[j] * scale;
      form_point_sum(*side.pb, *side.ws);
      reference_evaluate(*side.pb, *side.ws, side.ws->coef, side.ws->eg, false);
    }
  }

  index ncoef() const { return pb_ref_.ncoef; }

  struct Side {
    ProblemData* d;
    Problem* pb;
    Workspace* ws;
  };

  ProblemData fast_, ref_;
  Problem pb_fast_, pb_ref_;
  Workspace ws_fast_, ws_ref_;
};

// Start and a point with a markedly non-uniform density (log-density varying by several units).
const double kPointScales[] = {1.0, 60.0};

TEST_P(FastVsReference, ObjectiveAndExponentialsAgree) {
  const index nodes = pb_ref_.nodes, g = pb_ref_.ngrid;
  for (double scale : kPointScales) {
    SCOPED_TRACE("coefficients scaled by " + std::to_string(scale));
    prepare_point(scale);
    const Evaluation want = reference_evaluate(pb_ref_, ws_ref_, ws_ref_.coef, ws_ref_.egnew, true);
    const Evaluation got =
        fast_methods().evaluate(pb_fast_, ws_fast_, ws_fast_.coef, ws_fast_.egnew, true);
    ASSERT_FALSE(want.guard_tripped);
    EXPECT_FALSE(got.guard_tripped);
    EXPECT_LE(std::fabs(got.value - want.value), 1e-13 * (std::fabs(want.value) + 1.0))
        << "fast " << got.value << " reference " << want.value;
    EXPECT_LE(relative_difference(ws_fast_.egnew, ws_ref_.egnew, nodes), 1e-13);
    EXPECT_LE(relative_difference(ws_fast_.ea[0], ws_ref_.ea[0], g * pb_ref_.seg[0].count), 1e-13);
    EXPECT_LE(relative_difference(ws_fast_.ea[1], ws_ref_.ea[1], g * pb_ref_.seg[1].count), 1e-13);
    EXPECT_LE(relative_difference(ws_fast_.tmp, ws_ref_.tmp, pb_ref_.npen), 1e-13);
  }
}

TEST_P(FastVsReference, GuardTripsForBoth) {
  // Coefficients along the basis vector of the grid node where it is longest, scaled so that
  // this node's log-density is 400.
  prepare_point(1.0);
  const index p = ncoef();
  index node = 0;
  double longest = 0.0;
  for (index n = 0; n < pb_ref_.nodes; ++n) {
    double sq = 0.0;
    for (index j = 0; j < p; ++j) sq += pb_ref_.phig[j + p * n] * pb_ref_.phig[j + p * n];
    if (sq > longest) {
      longest = sq;
      node = n;
    }
  }
  ASSERT_GT(longest, 0.0);
  std::vector<double> c(p);
  for (index j = 0; j < p; ++j) c[j] = 400.0 * pb_ref_.phig[j + p * node] / longest;
  EXPECT_TRUE(reference_evaluate(pb_ref_, ws_ref_, c.data(), ws_ref_.egnew, true).guard_tripped);
  EXPECT_TRUE(
      fast_methods().evaluate(pb_fast_, ws_fast_, c.data(), ws_fast_.egnew, true).guard_tripped);
}

TEST_P(FastVsReference, AssemblyAgrees) {
  const index p = ncoef();
  for (double scale : kPointScales) {
    SCOPED_TRACE("coefficients scaled by " + std::to_string(scale));
    prepare_point(scale);
    fast_methods().assemble(pb_fast_, ws_fast_);
    reference_assemble(pb_ref_, ws_ref_);

    EXPECT_LE(relative_difference(ws_fast_.rhs, ws_ref_.rhs, p), 1e-12);
    EXPECT_LE(relative_difference(ws_fast_.lgrad, ws_ref_.lgrad, p), 1e-12);
    EXPECT_LE(relative_difference(ws_fast_.rmean, ws_ref_.rmean, p * pb_ref_.nreg()), 1e-12);
    const std::vector<double> hf = upper_triangle(ws_fast_.hess, p);
    const std::vector<double> hr = upper_triangle(ws_ref_.hess, p);
    EXPECT_LE(relative_difference(hf.data(), hr.data(), static_cast<index>(hr.size())), 1e-12);
    EXPECT_EQ(nonzero_below_diagonal(ws_fast_.hess, p), 0);
    EXPECT_EQ(nonzero_below_diagonal(ws_ref_.hess, p), 0);
  }
}

TEST_P(FastVsReference, TraceTermAgrees) {
  // One assembly and one factor, copied to both sides, so that only the trace term differs.
  prepare_point(60.0);
  reference_assemble(pb_ref_, ws_ref_);
  index rank = factor_hessian(pb_ref_, ws_ref_);
  if (rank == 0) {
    // Without a region the Hessian is negative definite; its negative serves as well here.
    reference_assemble(pb_ref_, ws_ref_);
    for (index e = 0; e < ncoef() * ncoef(); ++e) ws_ref_.hess[e] = -ws_ref_.hess[e];
    rank = factor_hessian(pb_ref_, ws_ref_);
  }
  ASSERT_GE(rank, 1);
  const index wlen = static_cast<index>(ref_.work.size());
  std::copy(ref_.work.begin(), ref_.work.begin() + wlen, fast_.work.begin());
  fast_.pivot = ref_.pivot;

  // Full rank, and a truncation that drops trailing pivots (when there are any to drop).
  for (index kept : {rank, std::max<index>(1, rank / 2)}) {
    SCOPED_TRACE("rank " + std::to_string(kept));
    const double want = reference_trace_term(pb_ref_, ws_ref_, kept);
    const double got = fast_methods().trace_term(pb_fast_, ws_fast_, kept);
    ASSERT_TRUE(std::isfinite(want));
    // Measured: within 1e-14 relative on every case here.
    EXPECT_LE(std::fabs(got - want), 1e-12 * std::fabs(want))
        << "fast " << got << " reference " << want;
  }

  // Factors with a few and with many small trailing pivots, which the fast term solves score by
  // score or block by block instead of squaring: the kept rows of R scaled down, which leaves
  // a valid factor of another matrix. Measured: at most 1.3e-15 relative.
  for (index small : {index{2}, index{8}}) {
    const index rows = std::min(small, rank - 1);
    if (rows < 1) continue;
    SCOPED_TRACE(std::to_string(rows) + " small pivots");
    const index p = ncoef();
    std::vector<double> saved(ws_ref_.hess, ws_ref_.hess + p * p);
    for (Workspace* ws : {&ws_ref_, &ws_fast_}) {
      for (index k = rank - rows; k < rank; ++k) {
        for (index j = k; j < p; ++j) ws->hess[k + j * p] *= 1e-3;
      }
    }
    const double want = reference_trace_term(pb_ref_, ws_ref_, rank);
    const double got = fast_methods().trace_term(pb_fast_, ws_fast_, rank);
    EXPECT_LE(std::fabs(got - want), 1e-12 * std::fabs(want))
        << "fast " << got << " reference " << want;
    std::copy(saved.begin(), saved.end(), ws_ref_.hess);
    std::copy(saved.begin(), saved.end(), ws_fast_.hess);
  }

  if (pb_ref_.nreg() >= 2) {
    // A record whose region lies outside 1..nreg makes the term NaN for both.
    for (int bad : {0, static_cast<int>(pb_ref_.nreg()) + 1}) {
      const index last = pb_ref_.nrecords() - 1;
      ref_.regof[last] = fast_.regof[last] = bad;
      EXPECT_TRUE(std::isnan(reference_trace_term(pb_ref_, ws_ref_, rank))) << "region " << bad;
      EXPECT_TRUE(std::isnan(fast_methods().trace_term(pb_fast_, ws_fast_, rank)))
          << "region " << bad;
    }
  }
}

TEST_P(FastVsReference, WholeFitsAgree) {
  if (!GetParam().fits) GTEST_SKIP() << "no normalizing region: the fit diverges";
  const FitSummary got = run_fit(pb_fast_, ws_fast_, fast_methods());
  const FitSummary want = run_fit(pb_ref_, ws_ref_, reference_methods());
  ASSERT_EQ(got.status, want.status);
  EXPECT_EQ(want.status, Status::converged) << "the test problems are meant to be well posed";
  const index p = ncoef();
  EXPECT_LE(relative_difference(fast_.coef.data(), ref_.coef.data(), p), 1e-9);
  if (want.status != Status::guard_in_restart) {
    EXPECT_LE(std::fabs(ws_fast_.xsum[0] - ws_ref_.xsum[0]),
              1e-9 * (std::fabs(ws_ref_.xsum[0]) + 1.0))
        << "data term";
    EXPECT_LE(std::fabs(ws_fast_.xsum[1] - ws_ref_.xsum[1]), 1e-9 * std::fabs(ws_ref_.xsum[1]))
        << "trace term";
  }

  // The exported routine on the same arrays gives the same fit.
  ProblemData exported = random_problem(GetParam().shape, GetParam().rng_state);
  exported.reset(GetParam().work_fill);
  EXPECT_EQ(exported.call(), status_code(want.status));
  EXPECT_LE(relative_difference(exported.coef.data(), ref_.coef.data(), p), 1e-9);
  if (want.status != Status::guard_in_restart) {
    EXPECT_LE(std::fabs(exported.work[1] - ws_ref_.xsum[1]), 1e-9 * std::fabs(ws_ref_.xsum[1]));
  }
}

INSTANTIATE_TEST_SUITE_P(RecordKinds, FastVsReference, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// A fit of the package's own shape whose objective is flat along the constant direction (the
// B-splines sum to one on each axis and the difference penalty ignores constants): the last
// pivot of the factor is rounding noise just above the truncation threshold. The centred scores
// have no component along that direction, so the trace term must not depend on whether the
// pivot is kept, and must match the per-record half solves.
struct FlatCase {
  const char* name;
  CopulaShape shape;
};

std::ostream& operator<<(std::ostream& os, const FlatCase& c) {
  return os << c.name << " pairs=" << c.shape.pairs << " censored=" << c.shape.censored;
}

CopulaShape with_censored(int pairs, int censored) {
  CopulaShape s;
  s.pairs = pairs;
  s.censored = censored;
  return s;
}

const FlatCase kFlatCases[] = {
    {"observed_pairs", with_censored(135, 0)},
    {"half_censored", with_censored(67, 68)},
};

class NearSingularFactor : public ::testing::TestWithParam<FlatCase> {};

TEST_P(NearSingularFactor, TraceTermIsThatOfTheHalfSolves) {
  ProblemData d = copula_problem(GetParam().shape, 1);
  d.reset();
  const Problem pb = d.problem();
  Workspace ws = d.workspace();
  ASSERT_EQ(run_fit(pb, ws, reference_methods()).status, Status::converged);

  // The factor at the fitted coefficients, as the last iteration leaves it.
  const index p = pb.ncoef;
  form_point_sum(pb, ws);
  reference_evaluate(pb, ws, ws.coef, ws.eg, false);
  reference_assemble(pb, ws);
  const index rank = factor_hessian(pb, ws);
  ASSERT_EQ(rank, p) << "the near-null pivot must be kept for the case to show anything";
  const double last = ws.hess[(p - 1) * (p + 1)];
  ASSERT_LT(last, 1e-6 * ws.hess[0]) << "the objective is meant to be flat along one direction";

  const double want = reference_trace_term(pb, ws, rank);
  const double kept = fast_methods().trace_term(pb, ws, rank);
  const double dropped = fast_methods().trace_term(pb, ws, rank - 1);
  // Measured: 1.6e-15 and 2.1e-16 relative to the reference with the pivot kept; 1.4e-14 and
  // 3.3e-15 between kept and dropped (the reference itself: 1.4e-14 and 2.5e-15). Squaring every
  // component of the scores before the solve (one scatter matrix) was 2.1e-3 and 5.2e-3 off.
  EXPECT_LE(std::fabs(kept - want), 1e-13 * want) << "kept " << kept << " reference " << want;
  EXPECT_LE(std::fabs(dropped - kept), 1e-12 * want) << "dropped " << dropped << " kept " << kept;

  // The exported routine's fit against the half solves on the state it ends in: its last
  // factor (the truncated pivots read back from the rewritten diagonal), lgrad, rmean and
  // exponentials. The fits themselves wander along the flat direction, so their coefficients
  // are not compared. Measured: 2.0e-15 and 2.3e-15 relative (both fits end with the pivot
  // dropped).
  ProblemData exported = copula_problem(GetParam().shape, 1);
  exported.reset();
  ASSERT_EQ(exported.call(), status_code(Status::converged));
  Workspace end = exported.workspace();
  const Problem pe = exported.problem();
  index end_rank = p;
  while (end_rank > 1 && end.hess[(end_rank - 1) * (p + 1)] == end.hess[0]) --end_rank;
  const double reported = exported.work[1];
  const double end_want = reference_trace_term(pe, end, end_rank);
  EXPECT_LE(std::fabs(reported - end_want), 1e-13 * end_want)
      << "reported " << reported << " half solves " << end_want << " at rank " << end_rank;
}

INSTANTIATE_TEST_SUITE_P(FlatObjective, NearSingularFactor, ::testing::ValuesIn(kFlatCases),
                         [](const ::testing::TestParamInfo<FlatCase>& info) {
                           return std::string(info.param.name);
                         });

// Segment records of a basis with local support touch only some coefficients; the assembly
// then updates only their block of the Hessian. The skipped entries are zeros of the full
// update only while every value they multiply is finite: a non-finite basis value or mass
// anywhere in a record must still spoil its whole row and column, as in the plain sum.
struct SupportCase {
  const char* name;
  bool zero_node_weights;  // every third node of every segment gets weight 0
  bool on_grid;            // segments on the grid's nodes, weight 0 below the censoring value
  double phi_value;        // written at an untouched place of set A's first record; 0 leaves it
  double mass_value;       // written into one node mass of set B's first record; 0 leaves it
};

std::ostream& operator<<(std::ostream& os, const SupportCase& c) {
  return os << c.name;
}

const double kInf = std::numeric_limits<double>::infinity();

const SupportCase kSupportCases[] = {
    {"local_support", false, false, 0.0, 0.0},
    {"zero_node_weights", true, false, 0.0, 0.0},
    {"grid_segments", false, true, 0.0, 0.0},
    {"nan_basis_value_outside_support", false, false, kNaN, 0.0},
    {"infinite_basis_value_at_zero_weight", true, false, kInf, 0.0},
    {"nan_basis_value_below_censoring", false, true, kNaN, 0.0},
    {"infinite_mass", false, false, 0.0, kInf},
};

class SegmentSupport : public ::testing::TestWithParam<SupportCase> {};

TEST_P(SegmentSupport, AssemblyAgreesWithTheFullUpdate) {
  const SupportCase& c = GetParam();
  CopulaShape shape;
  shape.pairs = 20;
  shape.censored = 60;
  shape.segments_on_grid = c.on_grid;
  ProblemData fast = copula_problem(shape, 5), ref = copula_problem(shape, 5);
  const index p = fast.ncoef, g = fast.ngrid;
  for (ProblemData* d : {&fast, &ref}) {
    if (c.zero_node_weights) {
      for (std::size_t i = 0; i < d->wa.size(); i += 3) d->wa[i] = 0.0;
      for (std::size_t i = 0; i < d->wb.size(); i += 3) d->wb[i] = 0.0;
    }
    if (c.phi_value != 0.0) {
      // An entry that is zero in set A's first record: at a node of zero weight when the
      // weights have zeros, else in a column the record does not touch.
      std::size_t at = 0;
      for (std::size_t i = 0; i < static_cast<std::size_t>(g * p); ++i) {
        const bool zero_weight = d->wa[i % g] == 0.0;
        if (d->phia[i] == 0.0 && (zero_weight || !(c.zero_node_weights || c.on_grid))) at = i;
      }
      d->phia[at] = c.phi_value;
    }
    d->reset();
    d->coef[0] = 0.3;  // off the uniform density
    d->coef[p - 1] = -0.2;
  }
  ASSERT_GE(fast.na, 1);
  ASSERT_GE(fast.nb, 1);
  Problem pb_fast = fast.problem(), pb_ref = ref.problem();
  Workspace ws_fast = fast.workspace(), ws_ref = ref.workspace();
  for (auto [pb, ws] : {std::pair{&pb_fast, &ws_fast}, std::pair{&pb_ref, &ws_ref}}) {
    form_point_sum(*pb, *ws);
    reference_evaluate(*pb, *ws, ws->coef, ws->eg, false);
    if (c.mass_value != 0.0) ws->ea[1][3] = c.mass_value;
  }
  fast_methods().assemble(pb_fast, ws_fast);
  reference_assemble(pb_ref, ws_ref);

  const std::vector<double> hf = upper_triangle(ws_fast.hess, p);
  const std::vector<double> hr = upper_triangle(ws_ref.hess, p);
  bool finite = true;
  for (double h : hr) finite = finite && std::isfinite(h);
  EXPECT_EQ(finite, c.phi_value == 0.0 && c.mass_value == 0.0);
  if (finite) {
    // Measured: 2e-16 to 4e-16 relative.
    EXPECT_LE(relative_difference(hf.data(), hr.data(), static_cast<index>(hr.size())), 1e-13);
    EXPECT_LE(relative_difference(ws_fast.rhs, ws_ref.rhs, p), 1e-13);
    return;
  }
  for (std::size_t e = 0; e < hr.size(); ++e) {
    EXPECT_TRUE(same_value(hf[e], hr[e], 1e-12))
        << "entry " << e << ": fast " << hf[e] << ", reference " << hr[e];
  }
}

INSTANTIATE_TEST_SUITE_P(BasisSupport, SegmentSupport, ::testing::ValuesIn(kSupportCases),
                         [](const ::testing::TestParamInfo<SupportCase>& info) {
                           return std::string(info.param.name);
                         });

// The grid mean pass leaves a rectangle record out of the slices where its second-axis weight
// is zero. That is exact only while its terms there are exact zeros: a non-finite grid value or
// basis value anywhere must still reach every record, as it does through the plain sum over
// all nodes. One node outside record 0's window is spoiled in each case.
struct SpoiledNode {
  const char* name;
  double eg_value;    // written into eg at the node; 1.0 leaves the evaluation's value
  double phig_value;  // written into the node's first basis value; 1.0 leaves it
};

std::ostream& operator<<(std::ostream& os, const SpoiledNode& c) {
  return os << c.name;
}

const SpoiledNode kSpoiledNodes[] = {
    {"none", 1.0, 1.0},
    {"infinite_grid_value", std::numeric_limits<double>::infinity(), 1.0},
    {"nan_grid_value", kNaN, 1.0},
    {"nan_basis_value", 1.0, kNaN},
};

class GridMeanPass : public ::testing::TestWithParam<SpoiledNode> {};

TEST_P(GridMeanPass, AgreesWithThePlainSumOverAllNodes) {
  ProblemData d = random_problem(record_shape(6, 8, 0, 0, 0, 12, 1), 31);
  d.reset();
  const Problem pb = d.problem();
  Workspace ws = d.workspace();
  const index p = pb.ncoef, g = pb.ngrid;
  reference_evaluate(pb, ws, ws.coef, ws.eg, false);
  ASSERT_TRUE(has_zero_second_weights(g, pb.rect)) << "the records must be windows";

  index column = -1;
  for (index j = 0; j < g && column < 0; ++j) {
    if (pb.rect.second(0, g)[j] == 0.0) column = j;
  }
  ASSERT_GE(column, 0);
  const index node = column * g;  // first-axis position 0
  if (GetParam().eg_value != 1.0) ws.eg[node] = GetParam().eg_value;
  if (GetParam().phig_value != 1.0)
    d.phig[static_cast<std::size_t>(node * p)] = GetParam().phig_value;

  std::vector<double> want(static_cast<std::size_t>(p * pb.rect.count));
  std::vector<double> masses(static_cast<std::size_t>(pb.nodes));
  for (index k = 0; k < pb.rect.count; ++k) {
    for (index b = 0; b < g; ++b) {
      for (index a = 0; a < g; ++a) {
        masses[a + g * b] = ws.eg[a + g * b] * pb.rect.first(k, g)[a] * pb.rect.second(k, g)[b];
      }
    }
    reference_moments(p, pb.nodes, masses.data(), pb.phig, 1, p, want.data() + k * p, nullptr);
  }

  std::vector<double> scratch(4096), grids(static_cast<std::size_t>(pb.nodes));
  const struct {
    const char* name;
    GridBlockLayout layout;
  } layouts[] = {
      {"skipping", shared_grid_layout(p, g, scratch.data(), 4096, true)},
      {"every slice", shared_grid_layout(p, g, scratch.data(), 4096, false)},
      {"separate", separate_grid_layout(p, g, scratch.data(), grids.data())},
  };
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    ASSERT_GE(l.layout.block, 1);
    index seen = 0;
    for_each_grid_mean_block(pb, ws.eg, pb.rect, l.layout,
                             [&](index k0, index count, double* means, const double*) {
                               for (index e = 0; e < count * p; ++e) {
                                 const double w = want[static_cast<std::size_t>(k0 * p + e)];
                                 EXPECT_TRUE(same_value(means[e], w, 1e-12))
                                     << "record " << k0 + e / p << " component " << e % p
                                     << ": pass " << means[e] << ", plain sum " << w;
                               }
                               seen += count;
                             });
    EXPECT_EQ(seen, pb.rect.count);
  }
}

INSTANTIATE_TEST_SUITE_P(SpoiledNodes, GridMeanPass, ::testing::ValuesIn(kSpoiledNodes),
                         [](const ::testing::TestParamInfo<SpoiledNode>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace c2n::testing
