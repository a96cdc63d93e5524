// The exported vector utilities: pivot permutation and strided fill.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "copu2newton.h"

namespace {

// Checks two routines that work in place on raw arrays and take their scalars by pointer: dprmut_,
// which reorders a vector by a 1-based pivot, and dset_, which writes one value at a stride. Each
// table row becomes one test, which copies the row's input, calls the routine once and compares
// the whole buffer, so a stray write fails as surely as a missing one. A separate round trip runs
// dprmut_ forward and then inverse on the same array.
struct PermuteCase {
  const char* name;
  std::vector<int> pivot;
  // Zero gathers, new x[k] = old x[pivot[k]-1]; nonzero scatters, new x[pivot[k]-1] = old x[k].
  // With pivot {2,3,1}, {10,20,30} becomes {20,30,10} or {30,10,20}.
  int job;
  std::vector<double> x;
  std::vector<double> expected;
};

class Permute : public ::testing::TestWithParam<PermuteCase> {};

TEST_P(Permute, MovesValuesAndRestoresPivot) {
  const PermuteCase& c = GetParam();
  std::vector<double> x = c.x;
  std::vector<int> pivot = c.pivot;
  const int n = static_cast<int>(x.size());
  dprmut_(x.data(), &n, pivot.data(), &c.job);
  // Exact equality is right here because values are only moved, with no arithmetic to round them.
  EXPECT_EQ(x, c.expected);
  EXPECT_EQ(pivot, c.pivot);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Permute,
    ::testing::Values(
        PermuteCase{"cycle_forward", {2, 3, 1}, 0, {10, 20, 30}, {20, 30, 10}},
        PermuteCase{"cycle_inverse_undoes_forward", {2, 3, 1}, 1, {20, 30, 10}, {10, 20, 30}},
        PermuteCase{"cycle_inverse", {2, 3, 1}, 1, {10, 20, 30}, {30, 10, 20}},
        PermuteCase{"swap_forward", {2, 1}, 0, {1, 2}, {2, 1}},
        PermuteCase{"swap_inverse", {2, 1}, 1, {1, 2}, {2, 1}},
        PermuteCase{"identity_forward", {1, 2, 3}, 0, {4, 5, 6}, {4, 5, 6}},
        PermuteCase{"identity_inverse", {1, 2, 3}, 1, {4, 5, 6}, {4, 5, 6}},
        PermuteCase{"any_nonzero_job_is_inverse", {2, 3, 1}, 5, {10, 20, 30}, {30, 10, 20}},
        PermuteCase{"negative_job_is_inverse", {2, 3, 1}, -1, {10, 20, 30}, {30, 10, 20}},
        PermuteCase{"two_cycles", {3, 4, 1, 2, 5}, 0, {1, 2, 3, 4, 5}, {3, 4, 1, 2, 5}},
        PermuteCase{"one_element_any_pivot", {7}, 0, {3.5}, {3.5}},
        // Not permutations: nothing moves, the pivot is left as it was.
        PermuteCase{"duplicate_entry", {1, 1, 2}, 0, {1, 2, 3}, {1, 2, 3}},
        PermuteCase{"entry_above_n", {2, 4, 1}, 1, {1, 2, 3}, {1, 2, 3}},
        PermuteCase{"zero_entry", {0, 1, 2}, 0, {1, 2, 3}, {1, 2, 3}},
        PermuteCase{"negative_entry", {-2, 1, 3}, 1, {1, 2, 3}, {1, 2, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Permute, ForwardThenInverseRestoresEveryBit) {
  const int n = 9;
  // Cycles of length four (1,4,7,3), three (2,9,5) and two (6,8), so several cycles must be
  // followed in one call.
  std::vector<int> pivot = {4, 9, 1, 7, 2, 8, 3, 6, 5};
  std::vector<double> x = {0.1, -2.5e-300, 3e300, -0.0, 5.0 / 3.0, 1e-310, 7, 8, 9};
  const std::vector<double> original = x;
  const int forward = 0, inverse = 1;
  dprmut_(x.data(), &n, pivot.data(), &forward);
  for (int k = 0; k < n; ++k) EXPECT_EQ(x[k], original[pivot[k] - 1]);
  dprmut_(x.data(), &n, pivot.data(), &inverse);
  // Bytes are compared because == treats -0.0 and 0.0 as equal and would miss a lost sign.
  EXPECT_EQ(0, std::memcmp(x.data(), original.data(), n * sizeof(double)));
}

struct FillCase {
  const char* name;
  int n;
  int incx;
  std::vector<int> set;  // 0-based positions expected to hold the value
};

class Fill : public ::testing::TestWithParam<FillCase> {};

TEST_P(Fill, WritesExactlyTheStridedElements) {
  const FillCase& c = GetParam();
  // The highest index a row writes is 9 (four elements at stride 3), so the last two stay -1.0 and
  // reveal an overrun.
  std::vector<double> dx(12, -1.0);
  const double value = 2.5;
  dset_(&c.n, &value, dx.data(), &c.incx);
  std::vector<double> expected(12, -1.0);
  for (int k : c.set) expected[k] = value;
  EXPECT_EQ(dx, expected);
}

// Written positions are k * incx for k below n.
INSTANTIATE_TEST_SUITE_P(
    Cases, Fill,
    ::testing::Values(FillCase{"seven_unit_stride", 7, 1, {0, 1, 2, 3, 4, 5, 6}},
                      FillCase{"five_unit_stride", 5, 1, {0, 1, 2, 3, 4}},
                      FillCase{"three_stride_two", 3, 2, {0, 2, 4}},
                      FillCase{"four_stride_three", 4, 3, {0, 3, 6, 9}},
                      FillCase{"zero_count", 0, 1, {}},
                      FillCase{"negative_count_any_stride", -3, 0, {}},
                      // Outside the contract: nothing is written rather than running backwards.
                      FillCase{"zero_stride", 4, 0, {}}, FillCase{"negative_stride", 4, -2, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
