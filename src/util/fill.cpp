/*
 * Stores the value at every incx-th place, a unit stride taking its own plain loop.
 */
#include "util/vector_utils.h"

namespace c2n {

void fill(index n, double value, double* dx, index incx) {
  if (n <= 0 || incx <= 0) return;
  if (incx == 1) {
    for (index k = 0; k < n; ++k) dx[k] = value;
    return;
  }
  for (index k = 0, at = 0; k < n; ++k, at += incx) dx[at] = value;
}

}  // namespace c2n
