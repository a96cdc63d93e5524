/* Cubic B-spline values on a knot vector, written straight into the arrays that need them (see
 * cd_spline_values() and cd_point_records() in R/records.R). The values are those of
 * splines::splineDesign(knots, x, ord = 4) to the bit: the same interval search (the first knot
 * above x, the last legitimate interval at the right end) and the same triangular recursion in
 * the same order of operations, so that fits built on either are the same fits. Points outside
 * [knots[4], knots[nk - 3]], non-finite points and unsorted knots are left to splineDesign()
 * itself: the callers get NULL and take that path. */
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <R.h>
#include <Rinternals.h>

#define ORDER 4

typedef struct {
  const double* t;
  int nk; /* knots */
  int nb; /* basis functions, nk - ORDER */
} knot_vector;

/* Knots the fast path takes: sorted, finite, at least two cubic pieces' worth. */
static int read_knots(SEXP knots_, knot_vector* kv) {
  if (TYPEOF(knots_) != REALSXP) error("copu2newton splines: `knots` must be real");
  const int nk = LENGTH(knots_);
  const double* t = REAL_RO(knots_);
  if (nk < 2 * ORDER) return 0;
  for (int i = 0; i < nk; ++i)
    if (!R_FINITE(t[i]) || (i > 0 && t[i] < t[i - 1])) return 0;
  kv->t = t;
  kv->nk = nk;
  kv->nb = nk - ORDER;
  return 1;
}

/* Whether every point lies where the fast path evaluates it as splineDesign() does. */
static int inside(const knot_vector* kv, const double* x, R_xlen_t n) {
  const double lo = kv->t[ORDER - 1], hi = kv->t[kv->nk - ORDER];
  for (R_xlen_t k = 0; k < n; ++k)
    if (!(x[k] >= lo && x[k] <= hi)) return 0;
  return 1;
}

/* The four nonzero values at x (inside the knots' range) into b[0..3]; returns the zero-based
 * index of the basis function b[0] belongs to. */
static int spline_row(const knot_vector* kv, double x, double* b) {
  const double* t = kv->t;
  int curs = -1;
  for (int i = 0; i < kv->nk; ++i) {
    if (t[i] >= x) curs = i;
    if (t[i] > x) break;
  }
  const int last = kv->nk - ORDER;
  if (curs > last && x == t[last]) curs = last;
  double rdel[ORDER - 1], ldel[ORDER - 1];
  for (int i = 0; i < ORDER - 1; ++i) {
    rdel[i] = t[curs + i] - x;
    ldel[i] = x - t[curs - (i + 1)];
  }
  b[0] = 1.0;
  for (int j = 1; j < ORDER; ++j) {
    double saved = 0.0;
    for (int r = 0; r < j; ++r) {
      const double den = rdel[r] + ldel[j - 1 - r];
      if (den != 0) {
        const double term = b[r] / den;
        b[r] = saved + rdel[r] * term;
        saved = ldel[j - 1 - r] * term;
      } else {
        if (r != 0 || rdel[r] != 0.0) b[r] = saved;
        saved = 0.0;
      }
    }
    b[j] = saved;
  }
  return curs - ORDER;
}

/* length(x) x nb matrix of the B-spline values at x, as splineDesign(knots, x, ord = 4,
 * outer.ok = TRUE) gives it; NULL where that function must decide. */
SEXP copu2newton_spline_values_call(SEXP knots_, SEXP x_) {
  knot_vector kv;
  if (TYPEOF(x_) != REALSXP) error("copu2newton splines: `x` must be real");
  const R_xlen_t n = XLENGTH(x_);
  const double* x = REAL_RO(x_);
  if (!read_knots(knots_, &kv) || n > INT_MAX || !inside(&kv, x, n)) return R_NilValue;
  SEXP out = PROTECT(allocMatrix(REALSXP, (int)n, kv.nb));
  double* o = REAL(out);
  memset(o, 0, sizeof(double) * (size_t)n * (size_t)kv.nb);
  double b[ORDER];
  for (R_xlen_t k = 0; k < n; ++k) {
    const int first = spline_row(&kv, x[k], b);
    for (int i = 0; i < ORDER; ++i) o[k + (int64_t)(first + i) * n] = b[i];
  }
  UNPROTECT(1);
  return out;
}

/* ncoef x n point records, [c, k] = B_fi[c](x[k]) B_fj[c](y[k]), the products the records'
 * tensor layout takes from the two axes' spline rows, without forming those rows; NULL where
 * splineDesign() must decide. `fi` and `fj` are one-based basis indices. */
SEXP copu2newton_point_records_call(SEXP knots_, SEXP x_, SEXP y_, SEXP fi_, SEXP fj_) {
  knot_vector kv;
  if (TYPEOF(x_) != REALSXP || TYPEOF(y_) != REALSXP || XLENGTH(x_) != XLENGTH(y_))
    error("copu2newton splines: `x` and `y` must be real vectors of one length");
  if (TYPEOF(fi_) != INTSXP || TYPEOF(fj_) != INTSXP || LENGTH(fi_) != LENGTH(fj_))
    error("copu2newton splines: `fi` and `fj` must be integer vectors of one length");
  const R_xlen_t n = XLENGTH(x_);
  const double *x = REAL_RO(x_), *y = REAL_RO(y_);
  if (!read_knots(knots_, &kv) || n > INT_MAX || !inside(&kv, x, n) || !inside(&kv, y, n))
    return R_NilValue;
  const int ncoef = LENGTH(fi_);
  const int *fi = INTEGER_RO(fi_), *fj = INTEGER_RO(fj_);
  for (int c = 0; c < ncoef; ++c)
    if (fi[c] < 1 || fi[c] > kv.nb || fj[c] < 1 || fj[c] > kv.nb)
      error("copu2newton splines: `fi` or `fj` indexes no basis function");
  SEXP out = PROTECT(allocMatrix(REALSXP, ncoef, (int)n));
  double* o = REAL(out);
  double* bx = (double*)R_alloc((size_t)kv.nb, sizeof(double));
  double* by = (double*)R_alloc((size_t)kv.nb, sizeof(double));
  double b[ORDER];
  for (R_xlen_t k = 0; k < n; ++k) {
    /* The full rows of this pair, zeros included, so that each product is the one the
     * two-step build forms (a zero factor times any value is the same zero). */
    memset(bx, 0, sizeof(double) * (size_t)kv.nb);
    memset(by, 0, sizeof(double) * (size_t)kv.nb);
    int first = spline_row(&kv, x[k], b);
    for (int i = 0; i < ORDER; ++i) bx[first + i] = b[i];
    first = spline_row(&kv, y[k], b);
    for (int i = 0; i < ORDER; ++i) by[first + i] = b[i];
    double* col = o + (int64_t)k * ncoef;
    for (int c = 0; c < ncoef; ++c) col[c] = bx[fi[c] - 1] * by[fj[c] - 1];
  }
  UNPROTECT(1);
  return out;
}
