// Comparisons of the engine's arrays for the tests that hold two results against each other.
#pragma once

#include <cmath>
#include <vector>

#include "util/index.h"

namespace c2n::testing {

// |a - b| relative to |b|, each vector taken as a whole.
inline double relative_difference(const std::vector<double>& a, const std::vector<double>& b) {
  double diff = 0.0, size = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff += (a[i] - b[i]) * (a[i] - b[i]);
    size += b[i] * b[i];
  }
  return std::sqrt(diff / size);
}

// The upper triangle of the n x n matrix h (diagonal included), column by column.
inline std::vector<double> upper_triangle(const double* h, index n) {
  std::vector<double> u;
  for (index j = 0; j < n; ++j) {
    for (index i = 0; i <= j; ++i) u.push_back(h[i + n * j]);
  }
  return u;
}

}  // namespace c2n::testing
