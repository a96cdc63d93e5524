// Segment records on the grid's nodes of one axis under a separable grid basis: which records
// are taken through the factors, that their terms are the plain per-record moments to rounding,
// and that assemblies mixing them with records that do not factor agree with the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "array_compare.h"
#include "copula_problem.h"
#include "engine/call_memo.h"
#include "engine/factor.h"
#include "engine/methods.h"
#include "engine/newton.h"
#include "engine/objective.h"
#include "engine/separable_grid.h"
#include "engine/separable_segments.h"
#include "kernels/blas.h"
#include "oracle/reference_methods.h"
#include "problem_data.h"

namespace c2n::testing {
namespace {

// 8 x 8 cubic splines on 24 nodes, 60 pairs censored in one coordinate (segments on the grid's
// nodes, weight 0 below the censoring value), 20 exact pairs.
CopulaShape segment_shape(bool on_grid) {
  CopulaShape s;
  s.pairs = 20;
  s.censored = 60;
  s.segments_on_grid = on_grid;
  return s;
}

// Coefficients off the uniform density, so that the node masses vary along every segment.
void move_off_uniform(ProblemData& d) {
  for (int j = 0; j < d.ncoef; ++j) d.coef[j] = 0.4 * std::sin(1.0 + 1.3 * j);
}

// Every third node weight of both sets set to zero.
void zero_every_third_weight(ProblemData& d) {
  for (std::size_t i = 0; i < d.wa.size(); i += 3) d.wa[i] = 0.0;
  for (std::size_t i = 0; i < d.wb.size(); i += 3) d.wb[i] = 0.0;
}

// What is done to the first record of the set under test.
enum class RecordSpoil {
  none,
  largest_value_off_by_1e12,     // relative
  value_outside_its_support,     // a zero made 1e-300
  nan_at_a_zero_weight_node,     // below the censoring value
  infinite_value_at_its_largest  // where g is read
};

struct RecordCase {
  const char* name;
  bool on_grid;
  bool zero_weights;
  int set;   // 0: set A (censored in u), 1: set B
  int axis;  // the axis the record is tried along
  RecordSpoil spoil;
  bool factors;
};

std::ostream& operator<<(std::ostream& os, const RecordCase& c) {
  return os << c.name;
}

const RecordCase kRecordCases[] = {
    {"set_a_along_the_first_axis", true, false, 0, 0, RecordSpoil::none, true},
    {"set_b_along_the_second_axis", true, false, 1, 1, RecordSpoil::none, true},
    {"zero_node_weights", true, true, 0, 0, RecordSpoil::none, true},
    {"set_a_along_the_second_axis", true, false, 0, 1, RecordSpoil::none, false},
    {"set_b_along_the_first_axis", true, false, 1, 0, RecordSpoil::none, false},
    {"nodes_of_their_own", false, false, 0, 0, RecordSpoil::none, false},
    {"largest_value_off_by_1e12", true, false, 0, 0, RecordSpoil::largest_value_off_by_1e12, false},
    {"value_outside_its_support", true, false, 1, 1, RecordSpoil::value_outside_its_support, false},
    {"nan_at_a_zero_weight_node", true, false, 0, 0, RecordSpoil::nan_at_a_zero_weight_node, false},
    {"infinite_value_at_its_largest", true, false, 1, 1, RecordSpoil::infinite_value_at_its_largest,
     false},
};

void spoil_record(ProblemData& d, int set, RecordSpoil how) {
  const index p = d.ncoef, g = d.ngrid;
  double* phi = set == 0 ? d.phia.data() : d.phib.data();
  const double* w = set == 0 ? d.wa.data() : d.wb.data();
  index largest = 0;
  for (index i = 0; i < g * p; ++i) {
    if (std::fabs(phi[i]) > std::fabs(phi[largest])) largest = i;
  }
  switch (how) {
    case RecordSpoil::none:
      return;
    case RecordSpoil::largest_value_off_by_1e12:
      phi[largest] *= 1.0 + 1e-12;
      return;
    case RecordSpoil::infinite_value_at_its_largest:
      phi[largest] = std::numeric_limits<double>::infinity();
      return;
    case RecordSpoil::value_outside_its_support:
    case RecordSpoil::nan_at_a_zero_weight_node:
      for (index i = 0; i < g * p; ++i) {
        const bool zero_weight = w[i % g] == 0.0;
        if (how == RecordSpoil::value_outside_its_support && phi[i] == 0.0 && !zero_weight) {
          phi[i] = 1e-300;
          return;
        }
        if (how == RecordSpoil::nan_at_a_zero_weight_node && zero_weight) {
          phi[i] = std::numeric_limits<double>::quiet_NaN();
          return;
        }
      }
      FAIL() << "no place to spoil";
  }
}

class FactoredSegment : public ::testing::TestWithParam<RecordCase> {};

// Each record of the set, tried alone: through the factors its terms are rhs += wk * mean and
// hess -= wk * cov of the plain moments; a record that does not factor leaves both untouched.
TEST_P(FactoredSegment, TakesExactlyTheRecordsThatFactor) {
  const RecordCase& c = GetParam();
  ProblemData d = copula_problem(segment_shape(c.on_grid), 5);
  if (c.zero_weights) zero_every_third_weight(d);
  spoil_record(d, c.set, c.spoil);
  d.reset();
  move_off_uniform(d);
  const Problem pb = d.problem();
  Workspace ws = d.workspace();
  reference_evaluate(pb, ws, ws.coef, ws.eg, false);
  const index p = pb.ncoef, g = pb.ngrid;

  // NaN in the scratch shows any read of a place not written first.
  std::vector<double> factors(p * p, std::numeric_limits<double>::quiet_NaN());
  std::vector<double> scale(p), first(p), second(p);
  SeparableGrid sg;
  ASSERT_TRUE(find_separable_grid(pb, factors.data(), p * p, scale.data(), first.data(),
                                  second.data(), sg));
  const index room = separable_segments_room(pb, sg);
  ASSERT_LE(sg.table_room + room, p * p);
  SeparableSegments ss;
  make_separable_segments(pb, sg, factors.data() + sg.table_room, ss);

  const SegmentSet& set = pb.seg[c.set];
  ASSERT_GE(set.count, 20);
  const double wk = 0.37;
  double worst_rhs = 0.0, worst_hess = 0.0;
  for (index k = 0; k < set.count; ++k) {
    const double* phi = set.phi + k * g * p;
    const double* e = ws.ea[c.set] + k * g;
    const double s = blas::asum(g, e);
    std::vector<double> rhs(p, 0.5), hess(p * p, 0.5);
    const bool taken = add_factored_segment(pb, ss, c.axis, phi, e, s, wk, rhs.data(), hess.data());
    const bool expected = k == 0 || c.spoil == RecordSpoil::none ? c.factors : true;
    ASSERT_EQ(taken, expected) << "record " << k;
    if (!taken) {
      for (double v : rhs) ASSERT_EQ(v, 0.5) << "record " << k << ": rhs written";
      for (double v : hess) ASSERT_EQ(v, 0.5) << "record " << k << ": hess written";
      continue;
    }
    std::vector<double> mean(p), cov(p * p, 0.0);
    reference_moments(p, g, e, phi, g, 1, mean.data(), cov.data());
    std::vector<double> want_rhs(p), want_hess(p * p, 0.5);
    for (index i = 0; i < p; ++i) want_rhs[i] = 0.5 + wk * mean[i];
    for (index j = 0; j < p; ++j) {
      for (index i = 0; i <= j; ++i) want_hess[i + p * j] -= wk * cov[i + p * j];
      for (index i = j + 1; i < p; ++i) {
        ASSERT_EQ(hess[i + p * j], 0.5) << "record " << k << ": lower triangle written";
      }
    }
    // Differences from the starting 0.5, so that the terms themselves are compared.
    for (double* v : {rhs.data(), want_rhs.data()}) {
      for (index i = 0; i < p; ++i) v[i] -= 0.5;
    }
    for (double* v : {hess.data(), want_hess.data()}) {
      for (index i = 0; i < p * p; ++i) v[i] -= 0.5;
    }
    worst_rhs = std::max(worst_rhs, relative_difference(rhs, want_rhs));
    worst_hess = std::max(worst_hess, relative_difference(upper_triangle(hess.data(), p),
                                                          upper_triangle(want_hess.data(), p)));
  }
  // Measured: at most 2.2e-15 (rhs) and 1.1e-14 (Hessian) relative over the records here; a
  // record's covariance is a difference of its second moments and its mean's square.
  EXPECT_LE(worst_rhs, 1e-13);
  EXPECT_LE(worst_hess, 1e-13);
}

INSTANTIATE_TEST_SUITE_P(SegmentRecords, FactoredSegment, ::testing::ValuesIn(kRecordCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Whole assemblies of censored tensor-spline problems against the reference, with records that
// go through the factors, records that do not, and bases that do not factor at all.
struct MixCase {
  const char* name;
  bool on_grid;
  bool zero_weights;
  index spoil_every;  // every n-th record of each set off by 1e-9 at its largest value (0: none)
  bool swap_sets;     // set A along the second axis, set B along the first
  bool spoil_basis;   // one grid function a sum of two products: no factors
  bool weighted;      // multiplicities 1..3
  bool mixed_axes = false;                      // every other record of the two sets exchanged
  RecordSpoil spoil_first = RecordSpoil::none;  // done to the first record of set A
};

std::ostream& operator<<(std::ostream& os, const MixCase& c) {
  return os << c.name;
}

const MixCase kMixCases[] = {
    {"both_sets_on_the_grid", true, false, 0, false, false, false},
    {"zero_node_weights", true, true, 0, false, false, false},
    {"records_that_do_not_factor_mixed_in", true, false, 4, false, false, false},
    {"no_record_factors", false, false, 0, false, false, false},
    {"sets_along_the_other_axes", true, false, 0, true, false, false},
    {"multiplicities", true, false, 3, false, false, true},
    {"basis_that_does_not_factor", true, false, 0, false, true, false},
    {"both_axes_in_each_set", true, false, 0, false, false, false, true},
};

void spoil_every(ProblemData& d, index every) {
  const index p = d.ncoef, g = d.ngrid;
  for (int set = 0; set < 2; ++set) {
    double* phi = set == 0 ? d.phia.data() : d.phib.data();
    const index count = set == 0 ? d.na : d.nb;
    for (index k = 1; k < count; k += every) {
      double* block = phi + k * g * p;
      index largest = 0;
      for (index i = 0; i < g * p; ++i) {
        if (std::fabs(block[i]) > std::fabs(block[largest])) largest = i;
      }
      block[largest] *= 1.0 + 1e-9;
    }
  }
}

void swap_sets(ProblemData& d) {
  std::swap(d.phia, d.phib);
  std::swap(d.wa, d.wb);
  std::swap(d.na, d.nb);
  std::swap(d.tota, d.totb);
  std::swap(d.cnta, d.cntb);
  std::swap(d.shape.na, d.shape.nb);
}

void weight_records(ProblemData& d) {
  d.cnta.assign(std::max(d.na, 1), 0);
  d.cntb.assign(std::max(d.nb, 1), 0);
  d.tota = d.totb = 0;
  for (int k = 0; k < d.na; ++k) d.tota += d.cnta[k] = 1 + k % 3;
  for (int k = 0; k < d.nb; ++k) d.totb += d.cntb[k] = 1 + (k + 1) % 3;
}

// Grid function 9 plus a quarter of function 18: a function of rank two in the axes.
void spoil_basis(ProblemData& d) {
  const index p = d.ncoef, nodes = static_cast<index>(d.ngrid) * d.ngrid;
  for (index n = 0; n < nodes; ++n) d.phig[9 + p * n] += 0.25 * d.phig[18 + p * n];
}

// Records 1, 3, 5, ... of set A change places with those of set B, so that the records of each
// set run along both axes in turn.
void mix_axes(ProblemData& d) {
  const index p = d.ncoef, g = d.ngrid, n = std::min(d.na, d.nb);
  for (index k = 1; k < n; k += 2) {
    std::swap_ranges(d.phia.begin() + k * g * p, d.phia.begin() + (k + 1) * g * p,
                     d.phib.begin() + k * g * p);
    std::swap_ranges(d.wa.begin() + k * g, d.wa.begin() + (k + 1) * g, d.wb.begin() + k * g);
  }
}

ProblemData mix_problem(const MixCase& c, int ngrid = 24) {
  CopulaShape shape = segment_shape(c.on_grid);
  shape.ngrid = ngrid;
  shape.censored = 80;
  shape.rectangles = 20;
  ProblemData d = copula_problem(shape, 9);
  if (c.zero_weights) zero_every_third_weight(d);
  if (c.spoil_every > 0) spoil_every(d, c.spoil_every);
  if (c.swap_sets) swap_sets(d);
  if (c.weighted) weight_records(d);
  if (c.spoil_basis) spoil_basis(d);
  if (c.mixed_axes) mix_axes(d);
  spoil_record(d, 0, c.spoil_first);
  d.reset();
  move_off_uniform(d);
  return d;
}

class FactoredSegmentAssembly : public ::testing::TestWithParam<MixCase> {};

TEST_P(FactoredSegmentAssembly, AgreesWithTheReference) {
  ProblemData fast = mix_problem(GetParam()), ref = mix_problem(GetParam());
  const Problem pf = fast.problem(), pr = ref.problem();
  Workspace wf = fast.workspace(), wr = ref.workspace();
  for (auto [pb, ws] : {std::pair{&pf, &wf}, std::pair{&pr, &wr}}) {
    form_point_sum(*pb, *ws);
    reference_evaluate(*pb, *ws, ws->coef, ws->eg, false);
  }
  fast_methods().assemble(pf, wf);
  reference_assemble(pr, wr);
  const index p = pr.ncoef;
  // Measured: at most 2.5e-15 (likelihood gradient), 5.6e-16 (region means) and 9.3e-17
  // (Hessian) relative over these cases.
  EXPECT_LE(relative_difference(std::vector<double>(wf.lgrad, wf.lgrad + p),
                                std::vector<double>(wr.lgrad, wr.lgrad + p)),
            1e-13);
  EXPECT_LE(relative_difference(std::vector<double>(wf.rmean, wf.rmean + p),
                                std::vector<double>(wr.rmean, wr.rmean + p)),
            1e-13);
  EXPECT_LE(relative_difference(upper_triangle(wf.hess, p), upper_triangle(wr.hess, p)), 1e-13);
  for (index j = 0; j < p; ++j) {
    for (index i = j + 1; i < p; ++i) EXPECT_EQ(wf.hess[i + p * j], 0.0) << "lower triangle";
  }
}

INSTANTIATE_TEST_SUITE_P(CensoredSplines, FactoredSegmentAssembly, ::testing::ValuesIn(kMixCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace c2n::testing

namespace c2n::testing {
namespace {

// The mixes above, and records whose values are not finite.
std::vector<MixCase> memo_cases() {
  std::vector<MixCase> cases(std::begin(kMixCases), std::end(kMixCases));
  MixCase nan = kMixCases[1], inf = kMixCases[0];  // NaN where a zero node weight hides it
  nan.name = "nan_in_a_record";
  nan.spoil_first = RecordSpoil::nan_at_a_zero_weight_node;
  inf.name = "infinite_value_in_a_record";
  inf.spoil_first = RecordSpoil::infinite_value_at_its_largest;
  cases.push_back(nan);
  cases.push_back(inf);
  return cases;
}

// Words of the memo: all of run_fit's, one (32 of the 80 records: the rest checked on every
// use), none.
const index kMemoSizes[] = {kMemoWords, 1, 0};

using MemoParam = std::tuple<MixCase, index>;

class CallMemoUse : public ::testing::TestWithParam<MemoParam> {};

// Equal, or both NaN.
bool same_value(double a, double b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}

void expect_same(const double* a, const double* b, index n, const char* what) {
  index differ = 0;
  for (index i = 0; i < n; ++i) differ += same_value(a[i], b[i]) ? 0 : 1;
  EXPECT_EQ(differ, 0) << what;
}

// |a - b| / |b| over the whole vectors, 0 where they are the same values, NaN included.
double difference(const double* a, const double* b, index n) {
  double diff = 0.0, size = 0.0;
  for (index i = 0; i < n; ++i) {
    if (same_value(a[i], b[i])) continue;
    diff += (a[i] - b[i]) * (a[i] - b[i]);
    size += b[i] * b[i];
  }
  return diff == 0.0 ? 0.0 : std::sqrt(diff / size);
}

// Assemblies that read the kept outcomes are those that check every record afresh, bit for bit,
// and what the memo keeps of a record is what its checks say; an evaluation that takes the
// kept records' eta from their factors agrees with the plain products to rounding.
TEST_P(CallMemoUse, AssembliesAreTheSameAndEvaluationsAgree) {
  const auto& [c, words] = GetParam();
  // 40 nodes a side, as the package's grids have: egnew then holds the factors beside the trace
  // term's centres.
  ProblemData with = mix_problem(c, 40), without = mix_problem(c, 40);
  const Problem pw = with.problem(), po = without.problem();
  Workspace ww = with.workspace(), wo = without.workspace();
  std::vector<std::uint64_t> storage(std::max<index>(words, 1), ~std::uint64_t{0});
  CallMemo memo(pw, storage.data(), words);
  ww.memo = &memo;
  const index p = pw.ncoef, g = pw.ngrid;
  for (auto [pb, ws] : {std::pair{&pw, &ww}, std::pair{&po, &wo}}) {
    form_point_sum(*pb, *ws);
    fast_methods().evaluate(*pb, *ws, ws->coef, ws->eg, false);
  }
  // The evaluation with the memo checked the records and took eta from their factors; the
  // assemblies start from the same exponentials. The first reads what the evaluation kept and
  // keeps the rest, the second reads it all.
  std::copy(ww.ea[0], ww.ea[0] + g * pw.seg[0].count, wo.ea[0]);
  std::copy(ww.ea[1], ww.ea[1] + g * pw.seg[1].count, wo.ea[1]);
  for (int round = 0; round < 2; ++round) {
    fast_methods().assemble(pw, ww);
    fast_methods().assemble(po, wo);
    expect_same(ww.rhs, wo.rhs, p, "rhs");
    expect_same(ww.lgrad, wo.lgrad, p, "lgrad");
    expect_same(ww.hess, wo.hess, p * p, "hess");
    expect_same(ww.rmean, wo.rmean, p * pw.nreg(), "rmean");
  }

  // Every outcome kept is that of the checks themselves.
  EXPECT_EQ(memo.grid, c.spoil_basis ? FactorCheck::failed : FactorCheck::passed);
  std::vector<double> factors(p * p), scale(p), first(p), second(p);
  SeparableGrid sg;
  index kept = 0, kept_factoring = 0;
  if (find_separable_grid(pw, factors.data(), p * p, scale.data(), first.data(), second.data(),
                          sg)) {
    SeparableSegments ss;
    make_separable_segments(pw, sg, factors.data() + sg.table_room, ss);
    for (int set = 0; set < 2; ++set) {
      for (index k = 0; k < pw.seg[set].count; ++k) {
        const double* phi = pw.seg[set].phi + k * g * p;
        bool known = false;
        for (int axis = 0; axis < 2; ++axis) {
          const FactorCheck outcome = memo.along(set, k, axis);
          if (outcome == FactorCheck::unknown) continue;
          known = true;
          const bool factors = segment_factors(pw, ss, axis, phi);
          EXPECT_EQ(outcome, factors ? FactorCheck::passed : FactorCheck::failed)
              << "set " << set << " record " << k << " axis " << axis;
        }
        kept += known ? 1 : 0;
        kept_factoring += memo.known_axis(set, k) >= 0 ? 1 : 0;
      }
    }
  }
  const index records = pw.seg[0].count + pw.seg[1].count;
  if (words == 0 || c.spoil_basis) {
    EXPECT_EQ(kept, 0);
  }
  // Where every record factors and the memo holds them all, it holds every one's outcome.
  if (words == kMemoWords && c.on_grid && !c.spoil_basis && c.spoil_every == 0 &&
      c.spoil_first == RecordSpoil::none) {
    EXPECT_EQ(kept, records);
  }

  // An evaluation at other coefficients.
  std::vector<double> moved(p);
  for (index j = 0; j < p; ++j) moved[j] = ww.coef[j] + 0.1 * std::cos(0.7 * j);
  const Evaluation ew = fast_methods().evaluate(pw, ww, moved.data(), ww.egnew, false);
  const Evaluation eo = fast_methods().evaluate(po, wo, moved.data(), wo.egnew, false);
  expect_same(ww.egnew, wo.egnew, pw.nodes, "grid exponentials");
  const bool factored = memo.some_segment_factors();
  EXPECT_EQ(factored, kept_factoring > 0);
  if (words > 0 && c.on_grid && !c.spoil_basis) {
    EXPECT_TRUE(factored);
  }
  const double bound = factored ? 1e-14 : 0.0;
  for (int set = 0; set < 2; ++set) {
    EXPECT_LE(difference(ww.ea[set], wo.ea[set], g * pw.seg[set].count), bound) << "set " << set;
  }
  // Measured: at most 2.1e-16 relative (a set's exponentials) and 0 (the objective) over these
  // cases.
  if (!same_value(ew.value, eo.value)) {
    EXPECT_LE(std::fabs(ew.value - eo.value), bound * (std::fabs(eo.value) + 1.0));
  }

  // The trace term from the same exponentials and factor, its segment means from the kept
  // records' factors against their products with the basis blocks.
  std::copy(ww.ea[0], ww.ea[0] + g * pw.seg[0].count, wo.ea[0]);
  std::copy(ww.ea[1], ww.ea[1] + g * pw.seg[1].count, wo.ea[1]);
  const index rank = factor_hessian(pw, ww);
  std::copy(ww.hess, ww.hess + p * p, wo.hess);
  std::copy(ww.pivot, ww.pivot + p, wo.pivot);
  const double tw = fast_methods().trace_term(pw, ww, rank);
  const double to = fast_methods().trace_term(po, wo, rank);
  // Measured: at most 4.1e-16 relative.
  if (!same_value(tw, to)) {
    EXPECT_LE(std::fabs(tw - to), (factored ? 1e-14 : 0.0) * std::fabs(to));
  }
}

INSTANTIATE_TEST_SUITE_P(CensoredSplines, CallMemoUse,
                         ::testing::Combine(::testing::ValuesIn(memo_cases()),
                                            ::testing::ValuesIn(kMemoSizes)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_words_" +
                                  std::to_string(std::get<1>(info.param));
                         });

// Whole fits with run_fit's memo against fits that check on every use: the same status, and
// density, data term and trace term equal to rounding (the evaluations take the factored
// records' eta from their factors) or, where that rounding changes a step, to the fit's
// convergence.
struct MemoFitCase {
  const char* name;
  CopulaShape shape;
  RecordSpoil spoil;  // done to the first record of set A
};

std::ostream& operator<<(std::ostream& os, const MemoFitCase& c) {
  return os << c.name;
}

CopulaShape both_axes_censored() {
  CopulaShape s;
  s.pairs = 98;
  s.censored = 84;
  s.rectangles = 18;
  s.segments_on_grid = true;
  return s;
}

const MemoFitCase kMemoFitCases[] = {
    {"censored_in_either_or_both", both_axes_censored(), RecordSpoil::none},
    {"two_regions",
     [] {
       CopulaShape s = both_axes_censored();
       s.two_regions = true;
       return s;
     }(),
     RecordSpoil::none},
    {"a_record_off_by_1e12", both_axes_censored(), RecordSpoil::largest_value_off_by_1e12},
    {"segments_of_their_own_nodes", segment_shape(false), RecordSpoil::none},
};

class MemoFit : public ::testing::TestWithParam<MemoFitCase> {};

TEST_P(MemoFit, MatchesTheFitThatChecksEveryUse) {
  ProblemData with = copula_problem(GetParam().shape, 21);
  spoil_record(with, 0, GetParam().spoil);
  ProblemData without = with;
  with.reset();
  without.reset();
  const Problem pw = with.problem(), po = without.problem();
  Workspace ww = with.workspace(), wo = without.workspace();
  const FitSummary sw = run_fit(pw, ww, fast_methods());
  const FitSummary so = run_fit(po, wo, fast_methods(), nullptr);
  EXPECT_EQ(ww.memo, nullptr) << "run_fit's memo outlived it";
  ASSERT_EQ(status_code(sw.status), status_code(so.status));
  // The objective is flat along the constant, so the coefficients may differ along it; the
  // fitted density on the grid may not.
  auto density = [&](const Workspace& ws) {
    double total = 0.0;
    for (index n = 0; n < pw.nodes; ++n) total += ws.eg[n];
    std::vector<double> d(ws.eg, ws.eg + pw.nodes);
    for (double& v : d) v /= total;
    return d;
  };
  const double d_density = relative_difference(density(ww), density(wo));
  const double d_data = std::fabs(ww.xsum[0] - wo.xsum[0]) / (std::fabs(wo.xsum[0]) + 1.0);
  const double d_trace = std::fabs(ww.xsum[1] - wo.xsum[1]) / std::fabs(wo.xsum[1]);
  // Measured: at most 2.5e-14 (density), 1.0e-14 (data term) and 5.4e-15 (trace term)
  // relative where both fits take the same steps, 0 where no record factors. Where the rounding
  // of an evaluation makes the last step of one fit take another halving (two_regions with the
  // one-thread BLAS: 9 evaluations against 10), they differ within the convergence tolerance:
  // 1.9e-8, 2.2e-10 and 2.5e-9.
  EXPECT_LE(d_density, 1e-7);
  EXPECT_LE(d_data, 1e-9);
  EXPECT_LE(d_trace, 1e-8);
}

INSTANTIATE_TEST_SUITE_P(CensoredSplines, MemoFit, ::testing::ValuesIn(kMemoFitCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace c2n::testing
