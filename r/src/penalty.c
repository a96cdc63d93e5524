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

/* lambda * P + Q (Q NULL: lambda * P) with P's attributes: R's arithmetic to the bit, for a Q
 * whose attributes are P's (both penalties of one basis). */
SEXP copu2newton_scaled_sum_call(SEXP lambda_, SEXP P_, SEXP Q_) {
  if (TYPEOF(lambda_) != REALSXP || XLENGTH(lambda_) != 1 || TYPEOF(P_) != REALSXP ||
      (Q_ != R_NilValue && (TYPEOF(Q_) != REALSXP || XLENGTH(Q_) != XLENGTH(P_))))
    error("copu2newton penalty: `lambda` must be one real, `P` and `Q` real of one length");
  const double lambda = REAL(lambda_)[0];
  const R_xlen_t n = XLENGTH(P_);
  const double* P = REAL_RO(P_);
  SEXP out = PROTECT(allocVector(REALSXP, n));
  double* o = REAL(out);
  if (Q_ == R_NilValue) {
    for (R_xlen_t i = 0; i < n; ++i) o[i] = lambda * P[i];
  } else {
    const double* Q = REAL_RO(Q_);
    for (R_xlen_t i = 0; i < n; ++i) {
      const double scaled = lambda * P[i]; /* rounded first, as R's two operations do */
      o[i] = scaled + Q[i];
    }
  }
  DUPLICATE_ATTRIB(out, P_);
  UNPROTECT(1);
  return out;
}

/* c(sum |P - t(P)|, sum |P|) of a square real matrix, in one pass without the transposed,
 * differenced and absolute copies; summed in long double in R's order, as sum() does, so that
 * the symmetry check decides as before. */
SEXP copu2newton_asymmetry_call(SEXP P_) {
  SEXP d = getAttrib(P_, R_DimSymbol);
  if (TYPEOF(P_) != REALSXP || LENGTH(d) != 2 || INTEGER(d)[0] != INTEGER(d)[1])
    error("copu2newton penalty: a square real matrix is needed");
  const int64_t n = INTEGER(d)[0];
  const double* P = REAL_RO(P_);
  long double asym = 0.0, size = 0.0;
  for (int64_t j = 0; j < n; ++j)
    for (int64_t i = 0; i < n; ++i) asym += fabs(P[i + j * n] - P[j + i * n]);
  for (int64_t k = 0; k < n * n; ++k) size += fabs(P[k]);
  SEXP out = PROTECT(allocVector(REALSXP, 2));
  REAL(out)[0] = (double)asym;
  REAL(out)[1] = (double)size;
  UNPROTECT(1);
  return out;
}
