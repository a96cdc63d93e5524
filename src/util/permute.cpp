#include <cstdlib>

#include "util/vector_utils.h"

namespace c2n {

namespace {

// True when pivot holds each of 1..n exactly once. Uses the signs of pivot as visit marks and
// restores them, so it needs no storage of its own.
bool is_permutation(index n, int* pivot) {
  bool ok = true;
  for (index i = 0; i < n; ++i) {
    if (pivot[i] < 1 || pivot[i] > n) return false;
  }
  index marked = 0;
  for (; marked < n; ++marked) {
    const index j = std::abs(pivot[marked]) - 1;
    if (pivot[j] < 0) {
      ok = false;
      break;
    }
    pivot[j] = -pivot[j];
  }
  for (index i = 0; i < n; ++i) pivot[i] = std::abs(pivot[i]);
  return ok;
}

}  // namespace

void permute(double* x, index n, int* pivot, Permutation direction) {
  if (n < 2 || !is_permutation(n, pivot)) return;
  // 1-based views, so the cycle walks read as the index formulas they implement.
  double* xv = x - 1;
  int* pv = pivot - 1;
  for (index i = 1; i <= n; ++i) pv[i] = -pv[i];
  if (direction == Permutation::forward) {
    for (index i = 1; i <= n; ++i) {
      if (pv[i] > 0) continue;
      index j = i;
      pv[j] = -pv[j];
      index k = pv[j];
      while (pv[k] < 0) {
        const double t = xv[j];
        xv[j] = xv[k];
        xv[k] = t;
        pv[k] = -pv[k];
        j = k;
        k = pv[k];
      }
    }
  } else {
    for (index i = 1; i <= n; ++i) {
      if (pv[i] > 0) continue;
      pv[i] = -pv[i];
      index j = pv[i];
      while (j != i) {
        const double t = xv[i];
        xv[i] = xv[j];
        xv[j] = t;
        pv[j] = -pv[j];
        j = pv[j];
      }
    }
  }
}

}  // namespace c2n
