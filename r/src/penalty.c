/* Penalty matrices formed in one allocation each (R/basis.R's cd_kron(), the lambda-scaled
 * penalty of each fit in R/smoothing.R). R's indexing and arithmetic form the same numbers
 * through a temporary per operand and per operation, garbage that stays in R's heap until the
 * next collection; each entry here is the same one product or the same product and sum. */
#include <math.h>
#include <stdint.h>

#include <R.h>
#include <Rinternals.h>

/* A[big, big] * B[small, small] with big and small the factors of kronecker(A, B)'s index
 * k = (big - 1) * n + small over the kept indices `keep` (one-based), A and B n x n; like R's
 * indexing of matrices without dimnames, the result has none. */
SEXP copu2newton_kron_call(SEXP A_, SEXP B_, SEXP keep_) {
  if (TYPEOF(A_) != REALSXP || TYPEOF(B_) != REALSXP || TYPEOF(keep_) != INTSXP)
    error("copu2newton penalty: `A` and `B` must be real, `keep` integer");
  SEXP dA = getAttrib(A_, R_DimSymbol), dB = getAttrib(B_, R_DimSymbol);
  if (LENGTH(dA) != 2 || LENGTH(dB) != 2 || INTEGER(dA)[0] != INTEGER(dA)[1] ||
      INTEGER(dB)[0] != INTEGER(dA)[0] || INTEGER(dB)[1] != INTEGER(dA)[0])
    error("copu2newton penalty: `A` and `B` must be square matrices of one order");
  const int64_t n = INTEGER(dA)[0];
  const int m = LENGTH(keep_);
  const int* keep = INTEGER_RO(keep_);
  int* big = (int*)R_alloc((size_t)m + 1, sizeof(int));
  int* small = (int*)R_alloc((size_t)m + 1, sizeof(int));
  for (int i = 0; i < m; ++i) {
    if (keep[i] < 1 || keep[i] > n * n) error("copu2newton penalty: `keep` indexes no entry");
    big[i] = (keep[i] - 1) / (int)n;
    small[i] = (keep[i] - 1) % (int)n;
  }
  const double *A = REAL_RO(A_), *B = REAL_RO(B_);
  SEXP out = PROTECT(allocMatrix(REALSXP, m, m));
  double* o = REAL(out);
  for (int64_t j = 0; j < m; ++j)
    for (int64_t i = 0; i < m; ++i)
      o[i + j * m] = A[big[i] + big[j] * n] * B[small[i] + small[j] * n];
  UNPROTECT(1);
  return out;
}
