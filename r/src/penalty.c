/* The basis's penalty matrices formed in one allocation each (R/basis.R's cd_kron_sum()). R's
 * indexing and arithmetic form the same numbers through a temporary per operand and per operation,
 * garbage that stays in R's heap until the next collection; each entry here is the same one product
 * or the same product and sum. */
#include <math.h>
#include <stdint.h>

#include <R.h>
#include <Rinternals.h>

/* The order of the real square matrix A (which must be n when n >= 0). */
static int64_t square_order(SEXP A_, int64_t n) {
  SEXP d = getAttrib(A_, R_DimSymbol);
  if (TYPEOF(A_) != REALSXP || LENGTH(d) != 2 || INTEGER(d)[0] != INTEGER(d)[1] ||
      (n >= 0 && INTEGER(d)[0] != n))
    error("copu2newton penalty: the factors must be real square matrices of one order");
  return INTEGER(d)[0];
}

/* The big and small factor indices (zero-based) of kronecker()'s one-based index
 * k = (big - 1) * n + small, for each kept index, checked. */
static void kept_factors(SEXP keep_, int64_t n, int** big, int** small) {
  if (TYPEOF(keep_) != INTSXP) error("copu2newton penalty: `keep` must be integer");
  const int m = LENGTH(keep_);
  const int* keep = INTEGER_RO(keep_);
  *big = (int*)R_alloc((size_t)m + 1, sizeof(int));
  *small = (int*)R_alloc((size_t)m + 1, sizeof(int));
  for (int i = 0; i < m; ++i) {
    if (keep[i] < 1 || keep[i] > n * n) error("copu2newton penalty: `keep` indexes no entry");
    (*big)[i] = (keep[i] - 1) / (int)n;
    (*small)[i] = (keep[i] - 1) % (int)n;
  }
}

/* kronecker(A, B)[keep, keep] + kronecker(C, D)[keep, keep], plus s * M when M is not NULL
 * (M m x m over the kept indices): R's A[big, big] * B[small, small] + C[big, big] * D[small,
 * small] + s * M, one rounding per operation in R's order (products through volatiles, so that none
 * is fused into a sum), in one allocation instead of R's five. */
SEXP copu2newton_kron_sum_call(SEXP A_, SEXP B_, SEXP C_, SEXP D_, SEXP keep_, SEXP s_, SEXP M_) {
  const int64_t n = square_order(A_, -1);
  square_order(B_, n);
  square_order(C_, n);
  square_order(D_, n);
  int *big, *small;
  kept_factors(keep_, n, &big, &small);
  const int64_t m = LENGTH(keep_);
  const int scaled = M_ != R_NilValue;
  if (scaled &&
      (TYPEOF(M_) != REALSXP || XLENGTH(M_) != m * m || TYPEOF(s_) != REALSXP || XLENGTH(s_) != 1))
    error("copu2newton penalty: `M` must be a real matrix over the kept indices, `s` a number");
  const double *A = REAL_RO(A_), *B = REAL_RO(B_), *C = REAL_RO(C_), *D = REAL_RO(D_);
  const double s = scaled ? REAL_RO(s_)[0] : 0.0;
  const double* M = scaled ? REAL_RO(M_) : NULL;
  SEXP out = PROTECT(allocMatrix(REALSXP, (int)m, (int)m));
  double* o = REAL(out);
  for (int64_t j = 0; j < m; ++j)
    for (int64_t i = 0; i < m; ++i) {
      volatile double ab = A[big[i] + big[j] * n] * B[small[i] + small[j] * n];
      volatile double cd = C[big[i] + big[j] * n] * D[small[i] + small[j] * n];
      double v = ab + cd;
      if (scaled) {
        volatile double sm = s * M[i + j * m];
        v = v + sm;
      }
      o[i + j * m] = v;
    }
  UNPROTECT(1);
  return out;
}
