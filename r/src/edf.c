/* Effective degrees of freedom of a fit of the lambda search (see R/smoothing.R, cd_edf()),
 * from the pivoted factor the routine returns: with R1 the leading r x r block of the factor
 * (R1^T R1 = H[piv, piv] on the kept pivots) and each penalty P,
 *   edf = r - trace(R1^-1 R1^-T P[piv, piv]),
 * the traces from one inverse of R1, shared by every penalty. The sizes are those of a basis
 * (tens of coefficients), so plain loops serve and no BLAS call is made. */
#include <stdint.h>
#include <stdlib.h>

#include <R.h>
#include <Rinternals.h>

/* The upper-triangular inverse V of the upper-triangular r x r block of R (leading dimension
 * n), column by column: V[, j] solves R1 V[, j] = e_j. Each entry's sum runs over ascending l as
 * in a plain back substitution; the sums of four columns are formed side by side, so that the
 * four chains of additions overlap instead of each waiting on its own last addition. */
#define EDF_BLOCK 4
static void upper_inverse(const double* R, int n, int r, double* V) {
  for (int64_t k = 0; k < (int64_t)r * r; ++k) V[k] = 0.0;
  for (int j0 = 0; j0 < r; j0 += EDF_BLOCK) {
    const int nc = r - j0 < EDF_BLOCK ? r - j0 : EDF_BLOCK;
    double* v[EDF_BLOCK];
    for (int c = 0; c < nc; ++c) {
      const int j = j0 + c;
      v[c] = V + (int64_t)j * r;
      v[c][j] = 1.0 / R[j + (int64_t)j * n];
      /* Rows inside the block: only the columns to their right, one at a time. */
      for (int i = j - 1; i >= j0; --i) {
        double s = 0.0;
        for (int l = i + 1; l <= j; ++l) s += R[i + (int64_t)l * n] * v[c][l];
        v[c][i] = -s / R[i + (int64_t)i * n];
      }
    }
    for (int i = j0 - 1; i >= 0; --i) {
      double s[EDF_BLOCK] = {0.0, 0.0, 0.0, 0.0};
      const double* Ri = R + i;
      int l = i + 1;
      if (nc == EDF_BLOCK) {
        for (; l <= j0; ++l) {
          const double a = Ri[(int64_t)l * n];
          s[0] += a * v[0][l];
          s[1] += a * v[1][l];
          s[2] += a * v[2][l];
          s[3] += a * v[3][l];
        }
      } else {
        for (; l <= j0; ++l) {
          const double a = Ri[(int64_t)l * n];
          for (int c = 0; c < nc; ++c) s[c] += a * v[c][l];
        }
      }
      for (int c = 1; c < nc; ++c)
        for (int m = j0 + 1; m <= j0 + c; ++m) s[c] += Ri[(int64_t)m * n] * v[c][m];
      for (int c = 0; c < nc; ++c) v[c][i] = -s[c] / R[i + (int64_t)i * n];
    }
  }
}

/* sum over the columns v of V of v^T Q v, Q = P[piv, piv] (P of order n), where column l of
 * the upper-triangular V is nonzero in its first l + 1 entries only: per column the sum over j
 * of v[j] (2 off_j + v[j] Q[j, j]), off_j = sum over i < j of v[i] Q[i, j], in that order. The
 * off_j of four j at a time are summed side by side. */
static double trace_term(const double* V, const double* P, int n, const int* piv, int r) {
  double tr = 0.0;
  for (int l = 0; l < r; ++l) {
    const double* v = V + (int64_t)l * r;
    double q = 0.0;
    for (int j0 = 0; j0 <= l; j0 += EDF_BLOCK) {
      const int nc = l + 1 - j0 < EDF_BLOCK ? l + 1 - j0 : EDF_BLOCK;
      double off[EDF_BLOCK] = {0.0, 0.0, 0.0, 0.0};
      const double* qc[EDF_BLOCK];
      for (int c = 0; c < nc; ++c) qc[c] = P + (int64_t)(piv[j0 + c] - 1) * n;
      if (nc == EDF_BLOCK) {
        for (int i = 0; i < j0; ++i) {
          const double a = v[i];
          const int k = piv[i] - 1;
          off[0] += a * qc[0][k];
          off[1] += a * qc[1][k];
          off[2] += a * qc[2][k];
          off[3] += a * qc[3][k];
        }
      } else {
        for (int i = 0; i < j0; ++i)
          for (int c = 0; c < nc; ++c) off[c] += v[i] * qc[c][piv[i] - 1];
      }
      for (int c = 1; c < nc; ++c)
        for (int i = j0; i < j0 + c; ++i) off[c] += v[i] * qc[c][piv[i] - 1];
      for (int c = 0; c < nc; ++c) {
        const int j = j0 + c;
        q += v[j] * (2.0 * off[c] + v[j] * qc[c][piv[j] - 1]);
      }
    }
    tr += q;
  }
  return tr;
}

/* edf(factor, pivot, rank, pens, scales): one value per penalty of the list `pens`, each an n x n
 * matrix with n the factor's order, counted at `scales` times its size (lambda P from P without
 * forming it); NA for every one when the kept block is not finite. */
SEXP copu2newton_edf_call(SEXP factor_, SEXP pivot_, SEXP rank_, SEXP pens_, SEXP scales_) {
  SEXP dim = getAttrib(factor_, R_DimSymbol);
  if (TYPEOF(factor_) != REALSXP || LENGTH(dim) != 2 || INTEGER(dim)[0] != INTEGER(dim)[1])
    error("copu2newton edf: the factor must be a square real matrix");
  const int n = INTEGER(dim)[0];
  const int r = asInteger(rank_);
  if (r == NA_INTEGER || r < 1 || r > n) error("copu2newton edf: the rank must lie in 1..n");
  if (TYPEOF(pivot_) != INTSXP || LENGTH(pivot_) < r)
    error("copu2newton edf: the pivot must be integer, at least rank long");
  if (TYPEOF(pens_) != VECSXP) error("copu2newton edf: the penalties must be a list");
  const int npen = LENGTH(pens_);
  if (TYPEOF(scales_) != REALSXP || LENGTH(scales_) != npen)
    error("copu2newton edf: one real scale per penalty is needed");
  const int* piv = INTEGER_RO(pivot_);
  for (int i = 0; i < r; ++i)
    if (piv[i] < 1 || piv[i] > n) error("copu2newton edf: a pivot indexes no coefficient");
  for (int p = 0; p < npen; ++p) {
    SEXP P = VECTOR_ELT(pens_, p);
    SEXP d = getAttrib(P, R_DimSymbol);
    if (TYPEOF(P) != REALSXP || LENGTH(d) != 2 || INTEGER(d)[0] != n || INTEGER(d)[1] != n)
      error("copu2newton edf: every penalty must be a real matrix of the factor's order");
  }
  SEXP out = PROTECT(allocVector(REALSXP, npen));
  double* edf = REAL(out);
  const double* R = REAL_RO(factor_);
  int finite = 1;
  for (int j = 0; j < r && finite; ++j)
    for (int i = 0; i <= j; ++i)
      if (!R_FINITE(R[i + (int64_t)j * n])) finite = 0;
  if (!finite) {
    for (int p = 0; p < npen; ++p) edf[p] = NA_REAL;
    UNPROTECT(1);
    return out;
  }
  /* From the C heap and freed below (nothing in between raises an R error): one fit's inverse
   * is not left in R's heap for the rest of a lambda search. */
  double* V = (double*)malloc((size_t)r * r * sizeof(double));
  if (!V) error("copu2newton edf: no memory for the factor's inverse");
  upper_inverse(R, n, r, V);
  for (int p = 0; p < npen; ++p)
    edf[p] = r - REAL_RO(scales_)[p] * trace_term(V, REAL_RO(VECTOR_ELT(pens_, p)), n, piv, r);
  free(V);
  UNPROTECT(1);
  return out;
}
