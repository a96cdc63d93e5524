/* Record arrays in the routine's layout, from the B-spline values of the two axes (see
 * R/records.R). Tensor function c is B_fi[c](x) B_fj[c](y); every entry is that one product,
 * written straight into the array the routine reads, so that building a record array costs its
 * own size and no temporaries of it. */
#include <float.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>

#include <R.h>
#include <Rinternals.h>

typedef struct {
  int n, nb;
  const double* B; /* n x nb, column-major */
} spline_values;

static spline_values read_values(SEXP B, const char* what) {
  SEXP dim = getAttrib(B, R_DimSymbol);
  if (TYPEOF(B) != REALSXP || LENGTH(dim) != 2)
    error("copu2newton records: `%s` must be a real matrix", what);
  spline_values v = {INTEGER(dim)[0], INTEGER(dim)[1], REAL_RO(B)};
  return v;
}

/* Zero-based basis indices of the tensor functions, checked against both axes. */
static int* read_index(SEXP f, int nb, const char* what) {
  if (TYPEOF(f) != INTSXP) error("copu2newton records: `%s` must be integer", what);
  const int n = LENGTH(f);
  int* out = (int*)R_alloc((size_t)n + 1, sizeof(int));
  for (int c = 0; c < n; ++c) {
    out[c] = INTEGER_RO(f)[c] - 1;
    if (out[c] < 0 || out[c] >= nb)
      error("copu2newton records: `%s` indexes no basis function", what);
  }
  return out;
}

/* The grid layout, ncoef x (nx ny): [c, i + nx j] = Bx[i, fi[c]] By[j, fj[c]]. */
static void grid_products(const spline_values* x, const spline_values* y, const int* fi,
                          const int* fj, int ncoef, double* o) {
  for (int64_t j = 0; j < y->n; ++j)
    for (int64_t i = 0; i < x->n; ++i) {
      double* col = o + (i + j * x->n) * ncoef;
      for (int c = 0; c < ncoef; ++c)
        col[c] = x->B[i + (int64_t)fi[c] * x->n] * y->B[j + (int64_t)fj[c] * y->n];
    }
}

/* mode 0, pairs:    ncoef x n,           [c, k]    = Bx[k, fi[c]] By[k, fj[c]]  (points);
 * mode 1, grid:     ncoef x (nx ny),     [c, i + nx j] = Bx[i, fi[c]] By[j, fj[c]]  (grid nodes);
 * mode 2, segments: nx x ncoef x ny,     [l, c, k] = Bx[l, fi[c]] By[k, fj[c]]  (a segment
 *                   record k along the nodes l of x at the fixed value of y). */
SEXP copu2newton_tensor_records_call(SEXP Bx_, SEXP By_, SEXP fi_, SEXP fj_, SEXP mode_) {
  const spline_values x = read_values(Bx_, "Bx"), y = read_values(By_, "By");
  if (x.nb != y.nb) error("copu2newton records: the two axes' splines differ in number");
  const int ncoef = LENGTH(fi_);
  if (LENGTH(fj_) != ncoef) error("copu2newton records: `fi` and `fj` differ in length");
  const int *fi = read_index(fi_, x.nb, "fi"), *fj = read_index(fj_, y.nb, "fj");
  const int mode = asInteger(mode_);
  SEXP out;
  if (mode == 0) {
    if (x.n != y.n) error("copu2newton records: paired splines differ in number of rows");
    out = PROTECT(allocMatrix(REALSXP, ncoef, x.n));
    double* o = REAL(out);
    for (int64_t k = 0; k < x.n; ++k)
      for (int c = 0; c < ncoef; ++c)
        o[c + k * ncoef] = x.B[k + (int64_t)fi[c] * x.n] * y.B[k + (int64_t)fj[c] * y.n];
  } else if (mode == 1) {
    const int64_t nodes = (int64_t)x.n * y.n;
    if (nodes > INT_MAX) error("copu2newton records: too many grid nodes");
    out = PROTECT(allocMatrix(REALSXP, ncoef, (int)nodes));
    grid_products(&x, &y, fi, fj, ncoef, REAL(out));
  } else if (mode == 2) {
    out = PROTECT(alloc3DArray(REALSXP, x.n, ncoef, y.n));
    double* o = REAL(out);
    for (int64_t k = 0; k < y.n; ++k)
      for (int c = 0; c < ncoef; ++c) {
        double* col = o + (c + k * ncoef) * x.n;
        const double yk = y.B[k + (int64_t)fj[c] * y.n];
        const double* xc = x.B + (int64_t)fi[c] * x.n;
        for (int l = 0; l < x.n; ++l) col[l] = xc[l] * yk;
      }
  } else {
    error("copu2newton records: unknown layout %d", mode);
  }
  UNPROTECT(1);
  return out;
}

/* ngrid x n matrix of the length of each grid cell [(c - 1) / ngrid, c / ngrid] inside [lo[k],
 * hi[k]] (R's cd_cell_weights(), which adjusts the ends first). An interval narrower than a
 * cell's floating-point resolution gets max(hi - lo, DBL_MIN) in its own cell. */
SEXP copu2newton_cell_weights_call(SEXP lo_, SEXP hi_, SEXP ngrid_) {
  const int ngrid = asInteger(ngrid_);
  if (ngrid < 1 || ngrid == NA_INTEGER) error("copu2newton records: ngrid must be positive");
  if (TYPEOF(lo_) != REALSXP || TYPEOF(hi_) != REALSXP || XLENGTH(lo_) != XLENGTH(hi_))
    error("copu2newton records: the interval ends must be real vectors of one length");
  const R_xlen_t n = XLENGTH(lo_);
  if (n > INT_MAX) error("copu2newton records: too many intervals");
  const double *lo = REAL_RO(lo_), *hi = REAL_RO(hi_);
  double* left = (double*)R_alloc((size_t)ngrid, sizeof(double));
  double* right = (double*)R_alloc((size_t)ngrid, sizeof(double));
  for (int c = 0; c < ngrid; ++c) {
    left[c] = (double)c / ngrid;
    right[c] = (double)(c + 1) / ngrid;
  }
  SEXP out = PROTECT(allocMatrix(REALSXP, ngrid, (int)n));
  double* w = REAL(out);
  for (R_xlen_t k = 0; k < n; ++k) {
    double* col = w + k * ngrid;
    int any = 0;
    for (int c = 0; c < ngrid; ++c) {
      const double r = right[c] < hi[k] ? right[c] : hi[k];
      const double l = left[c] > lo[k] ? left[c] : lo[k];
      const double d = r - l;
      col[c] = d < 0 ? 0.0 : d;
      any |= col[c] > 0;
    }
    if (!any) {
      double cell = floor(lo[k] * ngrid);
      cell = cell < ngrid - 1 ? cell : ngrid - 1;
      const double d = hi[k] - lo[k];
      col[(int)cell] = d > DBL_MIN ? d : DBL_MIN;
    }
  }
  UNPROTECT(1);
  return out;
}

/* ---- the scratch of a lambda search ----------------------------------------------------------
 * The grid's record array and the routine's workspace, the two largest arrays a search's fits
 * share, live on the C heap for the search alone: on R's heap they would stay until R's next
 * full collection, so that each call of a session would touch fresh pages for them (most of
 * what a small fit allocates). An external pointer holds them; the search releases them when it
 * ends, and the finalizer does if it never gets there (an error, or a caller that keeps the
 * model). */

typedef struct {
  double* phig; /* ncoef x ngrid^2, the layout of the routine's phig */
  int64_t nphig;
  double* work; /* the routine's workspace */
  int64_t nwork;
} copu2newton_scratch;

static void scratch_free(SEXP ptr) {
  copu2newton_scratch* s = (copu2newton_scratch*)R_ExternalPtrAddr(ptr);
  if (!s) return;
  free(s->phig);
  free(s->work);
  free(s);
  R_ClearExternalPtr(ptr);
}

/* The scratch for the grid of Bmid's nodes on both axes (the grid layout above) and a workspace
 * of lwork doubles. */
SEXP copu2newton_fit_scratch_call(SEXP Bmid_, SEXP fi_, SEXP fj_, SEXP lwork_) {
  const spline_values x = read_values(Bmid_, "Bmid");
  const int ncoef = LENGTH(fi_);
  if (LENGTH(fj_) != ncoef) error("copu2newton records: `fi` and `fj` differ in length");
  const int *fi = read_index(fi_, x.nb, "fi"), *fj = read_index(fj_, x.nb, "fj");
  const double lwork = asReal(lwork_);
  const int64_t nodes = (int64_t)x.n * x.n;
  if (nodes > INT_MAX) error("copu2newton records: too many grid nodes");
  if (!(lwork >= 1 && lwork <= INT_MAX))
    error("copu2newton records: the workspace length must lie in [1, 2^31 - 1]");
  /* The pointer is made and protected first, so that the finalizer frees whatever the
   * allocations below leave behind if one of them fails. */
  copu2newton_scratch* s = (copu2newton_scratch*)calloc(1, sizeof(copu2newton_scratch));
  if (!s) error("copu2newton records: no memory for the search's scratch");
  SEXP ptr = PROTECT(R_MakeExternalPtr(s, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(ptr, scratch_free, TRUE);
  s->nphig = nodes * ncoef;
  s->nwork = (int64_t)lwork;
  s->phig = (double*)malloc((size_t)(s->nphig ? s->nphig : 1) * sizeof(double));
  s->work = (double*)malloc((size_t)s->nwork * sizeof(double));
  if (!s->phig || !s->work) error("copu2newton records: no memory for the search's scratch");
  grid_products(&x, &x, fi, fj, ncoef, s->phig);
  UNPROTECT(1);
  return ptr;
}

SEXP copu2newton_scratch_release_call(SEXP ptr) {
  if (TYPEOF(ptr) != EXTPTRSXP) error("copu2newton records: not a search's scratch");
  scratch_free(ptr);
  return R_NilValue;
}

/* One array of the scratch behind `x` (the grid's with `grid`, else the workspace) and its
 * length; NULL when x is not a scratch, an error once it was released. */
double* copu2newton_scratch_array(SEXP x, int grid, int64_t* n) {
  if (TYPEOF(x) != EXTPTRSXP) return NULL;
  const copu2newton_scratch* s = (const copu2newton_scratch*)R_ExternalPtrAddr(x);
  if (!s) error("copu2newton fit entry: the search's scratch was released");
  *n = grid ? s->nphig : s->nwork;
  return grid ? s->phig : s->work;
}
