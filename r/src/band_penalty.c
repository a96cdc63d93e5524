/* The interaction's penalty with each difference weighted (R/basis.R, cd_region_penalty()):
 *   P = crossprod(kronecker(H, D) * sqrt(w_u)) + crossprod(kronecker(D, H) * sqrt(w_v)),
 * kept rows and columns only, plus s * M. R forms the two Kronecker products through outer()
 * and aperm() and a weighted copy of each, about 0.2 ms of a 0.3 ms basis at 8 x 8 splines;
 * here each product entry is the same single rounding of H[i, k] * D[r, l] * sqrt(w), the
 * cross products come from the BLAS's dsyrk as crossprod()'s do, and the sum, the selection and
 * the scaled addition are R's operations in R's order, so that the matrix is R's to the bit. */
#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include <R.h>
#include <R_ext/BLAS.h>
#include <Rinternals.h>

#ifndef FCONE
#define FCONE
#endif

static const double* real_matrix(SEXP x, int* nr, int* nc, const char* what) {
  SEXP d = getAttrib(x, R_DimSymbol);
  if (TYPEOF(x) != REALSXP || LENGTH(d) != 2)
    error("copu2newton penalty: `%s` must be a real matrix", what);
  *nr = INTEGER(d)[0];
  *nc = INTEGER(d)[1];
  return REAL_RO(x);
}

/* The upper triangle of crossprod(M) for the m x n matrix M, mirrored as crossprod() mirrors it. */
static void gram(const double* M, int m, int n, double* Z) {
  const double one = 1.0, zero = 0.0;
  F77_CALL(dsyrk)("U", "T", &n, &m, &one, M, &m, &zero, Z, &n FCONE FCONE);
  for (int i = 1; i < n; ++i)
    for (int j = 0; j < i; ++j) Z[i + (int64_t)n * j] = Z[j + (int64_t)n * i];
}

/* D (nd x nb) the differences along one axis, H (nb x nb) the centring, w (nd x nb) the
 * weights of the differences along u (those along v take its transpose), keep the kept tensor
 * functions (one-based), s and M (kept x kept) the scaled addition or M = NULL. */
SEXP copu2newton_band_penalty_call(SEXP D_, SEXP H_, SEXP w_, SEXP keep_, SEXP s_, SEXP M_) {
  int nd, nb, hr, hc, wr, wc;
  const double* D = real_matrix(D_, &nd, &nb, "D");
  const double* H = real_matrix(H_, &hr, &hc, "H");
  const double* w = real_matrix(w_, &wr, &wc, "w");
  if (hr != nb || hc != nb || wr != nd || wc != nb || nd < 1)
    error("copu2newton penalty: `D`, `H` and `w` do not fit one basis");
  if (TYPEOF(keep_) != INTSXP) error("copu2newton penalty: `keep` must be integer");
  const int n = nb * nb, rows = nd * nb, m = LENGTH(keep_);
  const int* keep = INTEGER_RO(keep_);
  for (int i = 0; i < m; ++i)
    if (keep[i] < 1 || keep[i] > n) error("copu2newton penalty: `keep` indexes no entry");
  const int scaled = M_ != R_NilValue;
  if (scaled && (TYPEOF(M_) != REALSXP || XLENGTH(M_) != (R_xlen_t)m * m || TYPEOF(s_) != REALSXP ||
                 XLENGTH(s_) != 1))
    error("copu2newton penalty: `M` must be a real matrix over the kept indices, `s` a number");

  SEXP out = PROTECT(allocMatrix(REALSXP, m, m));
  double* o = REAL(out);
  /* Scratch from malloc, back before the call returns (R_alloc's would stay in R's heap until
   * its next collection); nothing between the allocation and the release raises an R error. */
  const size_t nm = (size_t)rows * n, nz = (size_t)n * n;
  double* Mu = (double*)malloc((2 * nm + 2 * nz) * sizeof(double));
  if (!Mu)
    error("copu2newton penalty: cannot allocate %.0f bytes of scratch",
          (double)(2 * nm + 2 * nz) * sizeof(double));
  double *Mv = Mu + nm, *Zu = Mv + nm, *Zv = Zu + nz;
  /* kronecker(H, D)[r + nd i, l + nb k] = H[i, k] D[r, l], weighted by sqrt(w[r, i]);
   * kronecker(D, H)[i + nb r, k + nb l] = D[r, l] H[i, k], weighted by sqrt(w[r, i]) too,
   * c(t(w)) running over i fastest. */
  for (int i = 0; i < nb; ++i)
    for (int r = 0; r < nd; ++r) {
      const double sw = sqrt(w[r + (int64_t)nd * i]);
      const int64_t ru = r + (int64_t)nd * i, rv = i + (int64_t)nb * r;
      for (int k = 0; k < nb; ++k)
        for (int l = 0; l < nb; ++l) {
          volatile double p = H[i + (int64_t)nb * k] * D[r + (int64_t)nd * l];
          Mu[ru + (int64_t)rows * (l + (int64_t)nb * k)] = p * sw;
          Mv[rv + (int64_t)rows * (k + (int64_t)nb * l)] = p * sw;
        }
    }
  gram(Mu, rows, n, Zu);
  gram(Mv, rows, n, Zv);

  const double s = scaled ? REAL_RO(s_)[0] : 0.0;
  const double* M = scaled ? REAL_RO(M_) : NULL;
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < m; ++i) {
      const int64_t at = (keep[i] - 1) + (int64_t)n * (keep[j] - 1);
      double v = Zu[at] + Zv[at];
      /* The selection is symmetric, so R's (P + t(P)) / 2 gives P itself. */
      if (scaled) {
        volatile double sm = s * M[i + (int64_t)m * j];
        v = v + sm;
      }
      o[i + (int64_t)m * j] = v;
    }
  free(Mu);
  UNPROTECT(1);
  return out;
}
