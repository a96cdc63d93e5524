// Bindings to the two LINPACK routines that the host's R shared library exports.
#pragma once

#include "kernels/blas.h"

extern "C" {
void dchdc_(double* a, const int* lda, const int* p, double* work, int* jpvt, const int* job,
            int* info);
void dtrsl_(const double* t, const int* ldt, const int* n, double* b, const int* job, int* info);
}

namespace c2n::linpack {

// Pivoted Cholesky of the symmetric matrix in the upper triangle of `a` (order n): overwrites
// that triangle with R such that P'AP = R'R on the leading block it reaches. Every index is
// free to move (jpvt must hold zeros), each step pivots on the largest remaining diagonal
// entry, and the decomposition stops at the first pivot that is not positive. Returns how many
// positive pivots it took; jpvt(k) is then the original index placed at position k. `work`
// (n entries) is overwritten; the strict lower triangle of `a` is not referenced.
inline index cholesky_pivoted(double* a, index n, double* work, int* jpvt) {
  const int nn = blas::narrow(n), job = 1;
  int info = 0;
  dchdc_(a, &nn, &nn, work, jpvt, &job, &info);
  return info;
}

// Solves R'x = b (transposed) or Rx = b in place in b, for the leading n x n upper triangle R
// of `t` (leading dimension ldt). Every diagonal entry must be nonzero: the routine leaves b
// as it was otherwise.
inline void solve_upper(const double* t, index ldt, index n, double* b, bool transposed) {
  const int ld = blas::narrow(ldt), nn = blas::narrow(n), job = transposed ? 11 : 1;
  int info = 0;
  dtrsl_(t, &ld, &nn, b, &job, &info);
}

}  // namespace c2n::linpack
