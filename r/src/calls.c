/* The package's .Call entries: the fit, the BLAS thread control, and a one-pass range scan for
 * the R checks.
 *
 * The fit: the routine reads the R vectors' own storage for every read-only
 * argument; only what it writes (coef, pivot, work, status) is allocated here. The R code checks
 * the problem and says what is wrong; this entry verifies again every type, length and region
 * number the routine relies on, so that a wrong call from R is an R error, never a read or a
 * write past an array. */
#define _GNU_SOURCE /* RTLD_DEFAULT */
#if defined(__unix__) || defined(__APPLE__)
#include <dlfcn.h>
#endif
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <R.h>
#include <Rinternals.h>

#include "copu2newton.h"

/* records.c: an array of a lambda search's scratch (its grid array or workspace). */
double* copu2newton_scratch_array(SEXP x, int grid, int64_t* n);

/* ---- BLAS threads ----------------------------------------------------------------------------
 * Every call the routine makes into the BLAS is small, so extra BLAS threads gain nothing
 * consistent and add their start-up and contention to a fit (measured in bench/README.md). The
 * thread count is set and read through the loaded BLAS's own control functions, looked up in
 * the process at each call (nothing is cached between calls); a BLAS with none of them, or a
 * platform without dlsym, is left as it is. */

typedef int (*threads_getter)(void);
typedef void (*threads_setter)(int);

typedef struct {
  const char* name;
  threads_getter get;
  threads_setter set;
} blas_control;

/* FlexiBLAS first: it forwards to whichever BLAS it has loaded, which may export its own. */
static const char* const control_symbols[][3] = {
    {"flexiblas", "flexiblas_get_num_threads", "flexiblas_set_num_threads"},
    {"openblas", "openblas_get_num_threads", "openblas_set_num_threads"},
    {"mkl", "MKL_Get_Max_Threads", "MKL_Set_Num_Threads"},
};

static blas_control find_blas_control(void) {
  blas_control c = {"none", NULL, NULL};
#ifdef RTLD_DEFAULT
  for (size_t k = 0; k < sizeof control_symbols / sizeof control_symbols[0]; ++k) {
    void* get = dlsym(RTLD_DEFAULT, control_symbols[k][1]);
    void* set = dlsym(RTLD_DEFAULT, control_symbols[k][2]);
    if (get && set) {
      c.name = control_symbols[k][0];
      /* POSIX guarantees that a data pointer from dlsym converts to a function pointer. */
      memcpy(&c.get, &get, sizeof get);
      memcpy(&c.set, &set, sizeof set);
      break;
    }
  }
#endif
  return c;
}

/* ---- argument checks ------------------------------------------------------------------------- */

/* Workspace length of the routine (see include/copu2newton.h), in double so that no product of
 * sizes can overflow; the routine indexes it in 32 bits, which the callers check. */
static double workspace_elements(double ncoef, double ngrid, double na, double nb, double nreg) {
  return 2.0 * ncoef * ncoef + 5.0 * ncoef + 2.0 * ngrid * ngrid + ngrid * (na + nb) + ncoef * nreg;
}

/* a * b, or INT64_MAX when it does not fit: no R vector is that long, so the length check fails. */
static int64_t times(int64_t a, int64_t b) {
  if (a < 0 || b < 0) return -1;
  if (a != 0 && b > INT64_MAX / a) return INT64_MAX;
  return a * b;
}

static int scalar_int(SEXP x, const char* name, int lower) {
  if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1 || INTEGER(x)[0] == NA_INTEGER ||
      INTEGER(x)[0] < lower)
    error("copu2newton fit entry: `%s` must be one integer >= %d", name, lower);
  return INTEGER(x)[0];
}

static double scalar_real(SEXP x, const char* name) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != 1)
    error("copu2newton fit entry: `%s` must be one double", name);
  return REAL(x)[0];
}

/* The storage of a double array of exactly n elements. A length-0 array, which the routine does
 * not read, still needs a valid address: `empty`. */
static const double* real_array(SEXP x, const char* name, int64_t n, const double* empty) {
  if (TYPEOF(x) != REALSXP) error("copu2newton fit entry: `%s` must be a double array", name);
  if ((int64_t)XLENGTH(x) != n)
    error("copu2newton fit entry: `%s` has %lld elements; its sizes give %lld", name,
          (long long)XLENGTH(x), (long long)n);
  return n ? REAL_RO(x) : empty;
}

/* Counts of one record kind: n of them when `tot` is nonzero, else n or none (unread). */
static const int* count_array(SEXP x, const char* name, int n, int tot, const int* empty) {
  if (TYPEOF(x) != INTSXP) error("copu2newton fit entry: `%s` must be an integer vector", name);
  const int64_t len = XLENGTH(x);
  if (len != n && (tot != 0 || len != 0))
    error("copu2newton fit entry: `%s` has %lld elements; expected %d", name, (long long)len, n);
  return len ? INTEGER_RO(x) : empty;
}

/* The region of each record, read by the routine only with two regions or more: then every one
 * must lie in 1..nreg, since it indexes the region means. */
static const int* region_array(SEXP x, int64_t nrec, int nreg, const int* empty) {
  if (TYPEOF(x) != INTSXP) error("copu2newton fit entry: `regof` must be an integer vector");
  const int64_t len = XLENGTH(x);
  if (len != nrec && (nreg >= 2 || len != 0))
    error("copu2newton fit entry: `regof` has %lld elements; expected %lld", (long long)len,
          (long long)nrec);
  const int* r = len ? INTEGER_RO(x) : empty;
  for (int64_t k = 0; k < len; ++k)
    if (r[k] < 1 || r[k] > nreg)
      error("copu2newton fit entry: `regof[%lld]` = %d is not a region in 1..%d",
            (long long)(k + 1), r[k], nreg);
  return r;
}

/* ---- the entry ------------------------------------------------------------------------------- */

/* Arguments 1 to 31 of copu2newton_ in its order (scalars as length-1 vectors), then the BLAS
 * thread count for the call (NA or 0: leave it). Returns list(coef, pivot, factor,
 * diagnostics, status, blas_threads, blas): the factor and c(data term, trace term) cut from the
 * workspace, then the thread count in effect during the call (NA when unknown) and the control
 * functions used. */
enum { FIT_ARGS = 32 };

/* The fit from its FIT_ARGS arguments; `work_` is a double vector of at least the workspace's
 * length that the fit may overwrite (the workspace of a lambda search, reused by every fit of
 * it), or R_NilValue for a workspace of this call's own. Either way it is zeroed first. */
static SEXP fit_entry(SEXP const* a, SEXP work_) {
  SEXP coef_ = a[0], ncoef_ = a[1], pen_ = a[2], npen_ = a[3], phix_ = a[4], nx_ = a[5],
       totx_ = a[6], cntx_ = a[7], phig_ = a[8], ngrid_ = a[9], phia_ = a[10], wa_ = a[11],
       na_ = a[12], tota_ = a[13], cnta_ = a[14], phib_ = a[15], wb_ = a[16], nb_ = a[17],
       totb_ = a[18], cntb_ = a[19], wr_ = a[20], nr_ = a[21], totr_ = a[22], cntr_ = a[23],
       nreg_ = a[24], share_ = a[25], wreg_ = a[26], regof_ = a[27], tol_ = a[28], maxit_ = a[29],
       eps_ = a[30], threads_ = a[31];
  static const double no_real = 0.0;
  static const int no_int = 0;

  const int ncoef = scalar_int(ncoef_, "ncoef", 1);
  const int npen = scalar_int(npen_, "npen", 1);
  const int nx = scalar_int(nx_, "nx", 0);
  const int totx = scalar_int(totx_, "totx", 0);
  const int ngrid = scalar_int(ngrid_, "ngrid", 1);
  const int na = scalar_int(na_, "na", 0);
  const int tota = scalar_int(tota_, "tota", 0);
  const int nb = scalar_int(nb_, "nb", 0);
  const int totb = scalar_int(totb_, "totb", 0);
  const int nr = scalar_int(nr_, "nr", 0);
  const int totr = scalar_int(totr_, "totr", 0);
  const int nreg = scalar_int(nreg_, "nreg", 1);
  const double tol = scalar_real(tol_, "tol");
  const int maxit = scalar_int(maxit_, "maxit", 1);
  const double eps = scalar_real(eps_, "eps");
  if (TYPEOF(threads_) != INTSXP || XLENGTH(threads_) != 1)
    error("copu2newton fit entry: `blas_threads` must be one integer or NA");
  const int want_threads = INTEGER(threads_)[0];
  if (npen > ncoef) error("copu2newton fit entry: npen = %d exceeds ncoef = %d", npen, ncoef);

  const double lwork_exact = workspace_elements(ncoef, ngrid, na, nb, nreg);
  if (lwork_exact > INT_MAX)
    error("copu2newton fit entry: the workspace of %.0f elements exceeds 2^31 - 1", lwork_exact);
  const int64_t lwork = (int64_t)lwork_exact;
  const int64_t grid = (int64_t)ngrid * ngrid;

  const double* pen = real_array(pen_, "pen", times(npen, npen), &no_real);
  const double* phix = real_array(phix_, "phix", times(ncoef, nx), &no_real);
  const int* cntx = count_array(cntx_, "cntx", nx, totx, &no_int);
  /* The grid's array may be a search's scratch (records.c) rather than an R array. */
  int64_t nsg = 0;
  const double* sg = copu2newton_scratch_array(phig_, 1, &nsg);
  if (sg && nsg != times(ncoef, grid))
    error("copu2newton fit entry: the scratch's `phig` has %lld elements; its sizes give %lld",
          (long long)nsg, (long long)times(ncoef, grid));
  const double* phig = sg ? sg : real_array(phig_, "phig", times(ncoef, grid), &no_real);
  const double* phia = real_array(phia_, "phia", times(times(ngrid, ncoef), na), &no_real);
  const double* wa = real_array(wa_, "wa", times(ngrid, na), &no_real);
  const int* cnta = count_array(cnta_, "cnta", na, tota, &no_int);
  const double* phib = real_array(phib_, "phib", times(times(ngrid, ncoef), nb), &no_real);
  const double* wb = real_array(wb_, "wb", times(ngrid, nb), &no_real);
  const int* cntb = count_array(cntb_, "cntb", nb, totb, &no_int);
  const double* wr = real_array(wr_, "wr", times(2 * (int64_t)ngrid, nr), &no_real);
  const int* cntr = count_array(cntr_, "cntr", nr, totr, &no_int);
  const double* share = real_array(share_, "share", nreg, &no_real);
  const double* wreg = real_array(wreg_, "wreg", times(2 * (int64_t)ngrid, nreg), &no_real);
  const int* regof = region_array(regof_, (int64_t)nx + na + nb + nr, nreg, &no_int);
  const double* coef_in = real_array(coef_, "coef", ncoef, &no_real);

  /* Everything that can raise an R error happens before the thread count is changed, so the
   * count is always restored. */
  const char* names[] = {"coef",   "pivot",        "factor", "diagnostics",
                         "status", "blas_threads", "blas",   ""};
  SEXP out = PROTECT(mkNamed(VECSXP, names));
  SEXP coef = allocVector(REALSXP, ncoef);
  SET_VECTOR_ELT(out, 0, coef);
  memcpy(REAL(coef), coef_in, (size_t)ncoef * sizeof(double));
  SEXP pivot = allocVector(INTSXP, ncoef);
  SET_VECTOR_ELT(out, 1, pivot);
  memset(INTEGER(pivot), 0, (size_t)ncoef * sizeof(int));
  /* A search's own workspace (a double vector or the search's scratch), checked before
   * anything is allocated. */
  int64_t nws = 0;
  double* const ws = copu2newton_scratch_array(work_, 0, &nws);
  if (ws ? nws < lwork
         : work_ != R_NilValue && (TYPEOF(work_) != REALSXP || (int64_t)XLENGTH(work_) < lwork))
    error("copu2newton fit entry: the workspace must be a double vector of at least %lld elements",
          (long long)lwork);
  SEXP status = allocVector(INTSXP, 1);
  SET_VECTOR_ELT(out, 4, status);
  SEXP threads = allocVector(INTSXP, 1);
  SET_VECTOR_ELT(out, 5, threads);
  const blas_control blas = find_blas_control();
  SET_VECTOR_ELT(out, 6, mkString(blas.name));
  SEXP diag = allocVector(REALSXP, 2);
  SET_VECTOR_ELT(out, 3, diag);
  SEXP factor = allocMatrix(REALSXP, ncoef, ncoef);
  SET_VECTOR_ELT(out, 2, factor);
  /* Zeroed, so that nothing the routine leaves unwritten is read back as a result (nor a value
   * of the search's previous fit). A lambda search passes one workspace for all its fits; a
   * single fit's own lives for the routine's call alone: taken from the C heap after every R
   * allocation and given back before the return (no R error can skip the free), so that it is
   * not left in R's heap until the next garbage collection. */
  double* own = NULL;
  double* work;
  if (work_ == R_NilValue) {
    work = own = (double*)calloc((size_t)lwork, sizeof(double));
    if (!own)
      error("copu2newton fit entry: no memory for the workspace of %.0f elements", lwork_exact);
  } else {
    work = ws ? ws : REAL(work_);
    memset(work, 0, (size_t)lwork * sizeof(double));
  }

  const int before = blas.get ? blas.get() : NA_INTEGER;
  const int change =
      blas.set && want_threads != NA_INTEGER && want_threads > 0 && want_threads != before;
  if (change) blas.set(want_threads);
  INTEGER(threads)[0] = blas.get ? blas.get() : NA_INTEGER;

  copu2newton_(REAL(coef), &ncoef, pen, &npen, phix, &nx, &totx, cntx, phig, &ngrid, phia, wa, &na,
               &tota, cnta, phib, wb, &nb, &totb, cntb, wr, &nr, &totr, cntr, &nreg, share, wreg,
               regof, &tol, &maxit, &eps, INTEGER(pivot), work, INTEGER(status));

  if (change) blas.set(before);

  /* The results the workspace carries (see include/copu2newton.h), cut here so that the
   * layout is read in one place: the data and trace terms (NA with status 1, which writes
   * neither), and the factor, its strict lower triangle zero. */
  const int written = INTEGER(status)[0] != 1;
  REAL(diag)[0] = written ? work[0] : NA_REAL;
  REAL(diag)[1] = written ? work[1] : NA_REAL;
  const int64_t at = 4 * (int64_t)ncoef + grid + (int64_t)ngrid * ((int64_t)na + nb);
  double* f = REAL(factor);
  for (int64_t j = 0; j < ncoef; ++j)
    for (int64_t i = 0; i < ncoef; ++i) f[i + j * ncoef] = i <= j ? work[at + i + j * ncoef] : 0.0;
  free(own);
  UNPROTECT(1);
  return out;
}

SEXP copu2newton_fit_call(SEXP coef_, SEXP ncoef_, SEXP pen_, SEXP npen_, SEXP phix_, SEXP nx_,
                          SEXP totx_, SEXP cntx_, SEXP phig_, SEXP ngrid_, SEXP phia_, SEXP wa_,
                          SEXP na_, SEXP tota_, SEXP cnta_, SEXP phib_, SEXP wb_, SEXP nb_,
                          SEXP totb_, SEXP cntb_, SEXP wr_, SEXP nr_, SEXP totr_, SEXP cntr_,
                          SEXP nreg_, SEXP share_, SEXP wreg_, SEXP regof_, SEXP tol_, SEXP maxit_,
                          SEXP eps_, SEXP threads_) {
  SEXP const a[FIT_ARGS] = {coef_, ncoef_, pen_,  npen_,  phix_, nx_,    totx_, cntx_,
                            phig_, ngrid_, phia_, wa_,    na_,   tota_,  cnta_, phib_,
                            wb_,   nb_,    totb_, cntb_,  wr_,   nr_,    totr_, cntr_,
                            nreg_, share_, wreg_, regof_, tol_,  maxit_, eps_,  threads_};
  return fit_entry(a, R_NilValue);
}

/* One fit of a lambda search: `args` the list of the FIT_ARGS arguments as routine_arguments()
 * gives them, made once per search, with `coef` and `pen` in place of its first and third;
 * `work` the search's workspace (see fit_entry()). The arguments are checked again on every
 * call, as by copu2newton_fit_call(). */
SEXP copu2newton_fit_reuse_call(SEXP args, SEXP coef_, SEXP pen_, SEXP work_) {
  if (TYPEOF(args) != VECSXP || XLENGTH(args) != FIT_ARGS)
    error("copu2newton fit entry: `args` must be a list of the routine's %d arguments", FIT_ARGS);
  SEXP a[FIT_ARGS];
  for (int k = 0; k < FIT_ARGS; ++k) a[k] = VECTOR_ELT(args, k);
  a[0] = coef_;
  a[2] = pen_;
  return fit_entry(a, work_);
}

/* lambda * P + F (F NULL: lambda * P) written into `out`, the penalty buffer of a lambda search,
 * which every fit of the search overwrites: R's own `lambda * P + F`, one rounding per operation
 * (the product goes through a volatile so that no compiler fuses it into the sum), without the
 * two matrices R would allocate per fit. Returns `out`. */
SEXP copu2newton_scale_penalty_call(SEXP out, SEXP P_, SEXP lambda_, SEXP F_) {
  const R_xlen_t n = XLENGTH(P_);
  if (TYPEOF(out) != REALSXP || TYPEOF(P_) != REALSXP || XLENGTH(out) != n ||
      (F_ != R_NilValue && (TYPEOF(F_) != REALSXP || XLENGTH(F_) != n)))
    error("copu2newton penalty: the buffer and the penalties must be double arrays of one size");
  const double lambda = scalar_real(lambda_, "lambda");
  const double* P = REAL_RO(P_);
  double* o = REAL(out);
  if (F_ == R_NilValue) {
    for (R_xlen_t k = 0; k < n; ++k) o[k] = lambda * P[k];
  } else {
    const double* F = REAL_RO(F_);
    for (R_xlen_t k = 0; k < n; ++k) {
      volatile double scaled = lambda * P[k];
      o[k] = scaled + F[k];
    }
  }
  return out;
}

/* c(sum |P - t(P)|, sum |P|) of a square double matrix, in R's order of summation and its
 * extended accumulator, without the two matrices R would form for it. */
SEXP copu2newton_asymmetry_call(SEXP P_) {
  SEXP dim = getAttrib(P_, R_DimSymbol);
  if (TYPEOF(P_) != REALSXP || LENGTH(dim) != 2 || INTEGER(dim)[0] != INTEGER(dim)[1])
    error("copu2newton asymmetry: a square double matrix is needed");
  const int64_t n = INTEGER(dim)[0];
  const double* P = REAL_RO(P_);
  long double diff = 0.0, size = 0.0;
  for (int64_t j = 0; j < n; ++j)
    for (int64_t i = 0; i < n; ++i) {
      diff += fabs(P[i + j * n] - P[j + i * n]);
      size += fabs(P[i + j * n]);
    }
  SEXP out = PROTECT(allocVector(REALSXP, 2));
  REAL(out)[0] = (double)diff;
  REAL(out)[1] = (double)size;
  UNPROTECT(1);
  return out;
}

/* The loaded BLAS's thread control, for tests and benchmarks: list(blas, threads). With `n` a
 * positive integer the count is set to n first. */
SEXP copu2newton_blas_threads_call(SEXP n) {
  const blas_control blas = find_blas_control();
  if (TYPEOF(n) == INTSXP && XLENGTH(n) == 1 && INTEGER(n)[0] != NA_INTEGER && INTEGER(n)[0] > 0 &&
      blas.set)
    blas.set(INTEGER(n)[0]);
  const char* names[] = {"blas", "threads", ""};
  SEXP out = PROTECT(mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, mkString(blas.name));
  SET_VECTOR_ELT(out, 1, ScalarInteger(blas.get ? blas.get() : NA_INTEGER));
  UNPROTECT(1);
  return out;
}

/* Sets the BLAS thread count to `n` (a positive integer) for the R-level work of one of the
 * package's functions. Returns the count it replaced, so that the caller can put it back, or NA
 * when nothing changed: the count was already n, `n` asks to leave it, or the BLAS has no
 * control. A nested call therefore finds the count set and restores nothing. */
SEXP copu2newton_blas_swap_call(SEXP n) {
  if (TYPEOF(n) != INTSXP || XLENGTH(n) != 1 || INTEGER(n)[0] == NA_INTEGER || INTEGER(n)[0] < 1)
    return ScalarInteger(NA_INTEGER);
  const blas_control blas = find_blas_control();
  if (!blas.set) return ScalarInteger(NA_INTEGER);
  const int before = blas.get();
  if (before == INTEGER(n)[0]) return ScalarInteger(NA_INTEGER);
  blas.set(INTEGER(n)[0]);
  return ScalarInteger(before);
}

/* ---- queries of a fitted density ---------------------------------------------------------------
 * The density state of R/density.R, evaluated point by point: f(u, v) = a(u) b(v) exp(eta(u, v))
 * / K with eta(u, v) = B(u)^T C B(v), B the cubic B-splines of the knots, a and b piecewise
 * linear between the cell midpoints. The integrals use the state's own rules: whole cells by
 * their fine nodes (.gl_nodes Gauss-Legendre nodes on each half cell), the part of a cell below
 * a query by the same rule on [cell start, min(x, mid)] and [mid, max(x, mid)]. These are the
 * R-level formulas, moved here because a query in R builds arrays of nodes by basis functions
 * that cost far more than the sums.
 *
 * On each pair of knot intervals eta is a bicubic polynomial. The state holds its 16
 * coefficients in the two intervals' local coordinates, so that eta at a point is one bicubic,
 * and along a line of fixed x it is one cubic per knot interval of the other axis. */

#define QNODES 4  /* Gauss-Legendre nodes per half cell */
#define CNODES 8  /* per cell */
#define KLUT 1024 /* bins of [0, 1] in the look-ups of a point's knot interval or table piece */

static int flag(SEXP x);

typedef struct {
  int nb, nint, ngrid, nf;
  const double *knots, *a, *b, *af, *bf, *fw, *cum, *gx, *gw;
  double logK;
  double* G;         /* [(ix * nint + iy) * 16 + 4 p + q]: eta = sum over p, q of G sx^p sy^q */
  double* inv_width; /* per knot interval */
  int* lut;          /* per bin: the knot interval holding the bin's left end */
  int* fint;         /* per fine node: its knot interval */
  double* fs;        /* and its local coordinate there */
} qstate;

static SEXP list_elt_or_null(SEXP list, const char* name) {
  SEXP names = getAttrib(list, R_NamesSymbol);
  if (TYPEOF(list) != VECSXP || TYPEOF(names) != STRSXP) return R_NilValue;
  for (R_xlen_t k = 0; k < XLENGTH(list); ++k)
    if (!strcmp(CHAR(STRING_ELT(names, k)), name)) return VECTOR_ELT(list, k);
  return R_NilValue;
}

static SEXP list_elt(SEXP list, const char* name) {
  SEXP x = list_elt_or_null(list, name);
  if (x == R_NilValue) error("copu2newton queries: the density state has no `%s`", name);
  return x;
}

static const double* real_elt(SEXP list, const char* name, R_xlen_t n) {
  SEXP x = list_elt(list, name);
  if (TYPEOF(x) != REALSXP || (n >= 0 && XLENGTH(x) != n))
    error("copu2newton queries: `%s` of the density state is malformed", name);
  return REAL_RO(x);
}

/* The four cubic B-splines nonzero on knot interval [t[mu], t[mu + 1]), at x (Cox-de Boor); the
 * interval's polynomials, also for x outside it. */
static void bspline4(const double* t, int mu, double x, double* B) {
  double left[4], right[4];
  B[0] = 1.0;
  for (int j = 1; j <= 3; ++j) {
    left[j] = x - t[mu + 1 - j];
    right[j] = t[mu + j] - x;
    double saved = 0.0;
    for (int r = 0; r < j; ++r) {
      const double temp = B[r] / (right[r + 1] + left[j - r]);
      B[r] = saved + right[r + 1] * temp;
      saved = left[j - r] * temp;
    }
    B[j] = saved;
  }
}

/* The knot interval of x in [0, 1] and x's local coordinate in it, in [0, 1]. */
static int interval_of(const qstate* s, double x, double* local) {
  int bin = (int)(x * KLUT);
  bin = bin < 0 ? 0 : (bin > KLUT - 1 ? KLUT - 1 : bin);
  int i = s->lut[bin];
  while (i < s->nint - 1 && x >= s->knots[4 + i]) ++i;
  *local = (x - s->knots[3 + i]) * s->inv_width[i];
  return i;
}

static double cubic(const double* c, double t) {
  return ((c[3] * t + c[2]) * t + c[1]) * t + c[0];
}

/* The bicubic coefficients of eta on every pair of knot intervals: on interval i the splines
 * i..i + 3 are cubics in the local coordinate, found from their values at 0, 1/3, 2/3 and 1 by
 * forward differences; G is their product with the matching 4 x 4 block of C. */
static void eta_coefficients(qstate* s, const double* C) {
  const int nb = s->nb, nint = s->nint;
  double* P = (double*)R_alloc((size_t)nint * 16, sizeof(double)); /* [(i * 4 + r) * 4 + p] */
  for (int i = 0; i < nint; ++i) {
    const double t0 = s->knots[3 + i], h = s->knots[4 + i] - t0;
    double f[4][4];
    for (int k = 0; k < 4; ++k) bspline4(s->knots, 3 + i, t0 + h * k / 3.0, f[k]);
    for (int r = 0; r < 4; ++r) {
      const double d1 = f[1][r] - f[0][r], d2 = f[2][r] - 2 * f[1][r] + f[0][r],
                   d3 = f[3][r] - 3 * f[2][r] + 3 * f[1][r] - f[0][r];
      /* f(u) = f0 + d1 u + d2 u (u - 1) / 2 + d3 u (u - 1) (u - 2) / 6, u = 3 s. */
      double* c = P + (i * 4 + r) * 4;
      c[0] = f[0][r];
      c[1] = 3 * (d1 - d2 / 2 + d3 / 3);
      c[2] = 9 * (d2 / 2 - d3 / 2);
      c[3] = 27 * (d3 / 6);
    }
  }
  s->G = (double*)R_alloc((size_t)nint * nint * 16, sizeof(double));
  for (int ix = 0; ix < nint; ++ix)
    for (int iy = 0; iy < nint; ++iy) {
      double M[4][4]; /* M[r][q] = sum over r' of C[ix + r, iy + r'] P[iy][r'][q] */
      for (int r = 0; r < 4; ++r)
        for (int q = 0; q < 4; ++q) {
          double sum = 0.0;
          for (int r2 = 0; r2 < 4; ++r2)
            sum += C[(ix + r) + (R_xlen_t)(iy + r2) * nb] * P[(iy * 4 + r2) * 4 + q];
          M[r][q] = sum;
        }
      double* g = s->G + ((size_t)ix * nint + iy) * 16;
      for (int p = 0; p < 4; ++p)
        for (int q = 0; q < 4; ++q) {
          double sum = 0.0;
          for (int r = 0; r < 4; ++r) sum += P[(ix * 4 + r) * 4 + p] * M[r][q];
          g[4 * p + q] = sum;
        }
    }
}

static qstate read_state(SEXP d, SEXP gl) {
  qstate s;
  SEXP basis = list_elt(d, "basis");
  s.nb = asInteger(list_elt(basis, "nbasis"));
  s.ngrid = asInteger(list_elt(d, "ngrid"));
  if (s.nb < 4 || s.ngrid < 2) error("copu2newton queries: malformed density state");
  /* The splines must be of the point itself: a basis on a mapped scale is not polynomial
   * between the knots. */
  SEXP map = list_elt_or_null(basis, "map");
  if (map != R_NilValue && asLogical(map) == TRUE)
    error("copu2newton queries: a basis on a mapped scale is not supported");
  s.nint = s.nb - 3;
  s.nf = CNODES * s.ngrid;
  s.knots = real_elt(basis, "knots", s.nb + 4);
  if (s.knots[3] != 0.0 || s.knots[s.nb] != 1.0)
    error("copu2newton queries: the knots must span [0, 1]");
  for (int i = 3; i < s.nb; ++i)
    if (!(s.knots[i + 1] > s.knots[i]))
      error("copu2newton queries: the interior knots must increase");
  const double* C = real_elt(d, "C", (R_xlen_t)s.nb * s.nb);
  s.logK = *real_elt(d, "logK", 1);
  s.a = real_elt(d, "a", s.ngrid);
  s.b = real_elt(d, "b", s.ngrid);
  s.af = real_elt(d, "a_f", s.nf);
  s.bf = real_elt(d, "b_f", s.nf);
  s.fw = real_elt(d, "fine_w", s.nf);
  s.cum = real_elt(d, "cum", (R_xlen_t)(s.ngrid + 1) * (s.ngrid + 1));
  s.gx = real_elt(gl, "x", QNODES);
  s.gw = real_elt(gl, "w", QNODES);
  const double* fx = real_elt(d, "fine_x", s.nf);

  s.inv_width = (double*)R_alloc((size_t)s.nint, sizeof(double));
  for (int i = 0; i < s.nint; ++i) s.inv_width[i] = 1.0 / (s.knots[4 + i] - s.knots[3 + i]);
  s.lut = (int*)R_alloc(KLUT, sizeof(int));
  for (int bin = 0, i = 0; bin < KLUT; ++bin) {
    while (i < s.nint - 1 && (double)bin / KLUT >= s.knots[4 + i]) ++i;
    s.lut[bin] = i;
  }
  eta_coefficients(&s, C);
  s.fint = (int*)R_alloc((size_t)s.nf, sizeof(int));
  s.fs = (double*)R_alloc((size_t)s.nf, sizeof(double));
  for (int m = 0; m < s.nf; ++m) s.fint[m] = interval_of(&s, fx[m], &s.fs[m]);
  return s;
}

/* eta(x, y) - logK. */
static double eta_at(const qstate* s, double x, double y) {
  double sx, sy;
  const int ix = interval_of(s, x, &sx), iy = interval_of(s, y, &sy);
  const double* g = s->G + ((size_t)ix * s->nint + iy) * 16;
  double e[4];
  for (int q = 0; q < 4; ++q) e[q] = ((g[12 + q] * sx + g[8 + q]) * sx + g[4 + q]) * sx + g[q];
  return cubic(e, sy) - s->logK;
}

/* eta along a line: side 1 fixes the first coordinate (eta a function of the second), side 2
 * the second. The cubic of the knot interval last asked for is kept. */
typedef struct {
  const qstate* s;
  int side, fixed, have;
  double local;
  double c[4];
} qline_eta;

static void line_fix(qline_eta* l, const qstate* s, int side, double x) {
  l->s = s;
  l->side = side;
  l->fixed = interval_of(s, x, &l->local);
  l->have = -1;
}

/* The cubic of eta on knot interval i of the free coordinate. */
static void line_cubic(const qline_eta* l, int i, double* c) {
  const qstate* s = l->s;
  const double t = l->local;
  if (l->side == 1) {
    const double* g = s->G + ((size_t)l->fixed * s->nint + i) * 16;
    for (int q = 0; q < 4; ++q) c[q] = ((g[12 + q] * t + g[8 + q]) * t + g[4 + q]) * t + g[q];
  } else {
    const double* g = s->G + ((size_t)i * s->nint + l->fixed) * 16;
    for (int p = 0; p < 4; ++p) c[p] = cubic(g + 4 * p, t);
  }
}

/* eta - logK at t on the line. */
static double line_eta(qline_eta* l, double t) {
  double local;
  const int i = interval_of(l->s, t, &local);
  if (i != l->have) {
    line_cubic(l, i, l->c);
    l->have = i;
  }
  return cubic(l->c, local) - l->s->logK;
}

/* Piecewise-linear factor through the midpoint values `val` at x. */
static double factor_at(const double* val, int ngrid, double x) {
  const double pos = x * ngrid - 0.5;
  double k = floor(pos);
  k = k < 0 ? 0 : (k > ngrid - 2 ? ngrid - 2 : k);
  double t = pos - k;
  t = t < 0 ? 0 : (t > 1 ? 1 : t);
  const int i = (int)k;
  return (1 - t) * val[i] + t * val[i + 1];
}

static int cell_of(double x, int ngrid) {
  const double c = floor(x * ngrid);
  return c > ngrid - 1 ? ngrid - 1 : (int)c;
}

/* The rule on [start of cell `cell`, x], x in that cell or at its end: nodes px, weights pw. */
static void partial_nodes(const qstate* s, int cell, double x, double* px, double* pw) {
  const double lo = (double)cell / s->ngrid;
  const double mid = lo + 0.5 / s->ngrid;
  const double l1 = (x < mid ? x : mid) - lo;
  const double l2 = x > mid ? x - mid : 0.0;
  for (int g = 0; g < QNODES; ++g) {
    px[g] = lo + l1 * s->gx[g];
    pw[g] = l1 * s->gw[g];
    px[QNODES + g] = mid + l2 * s->gx[g];
    pw[QNODES + g] = l2 * s->gw[g];
  }
}

static SEXP real_result(R_xlen_t n, double** out) {
  SEXP r = PROTECT(allocVector(REALSXP, n));
  *out = REAL(r);
  return r;
}

static void check_points(SEXP x, SEXP y) {
  if (TYPEOF(x) != REALSXP ||
      (y != R_NilValue && (TYPEOF(y) != REALSXP || XLENGTH(y) != XLENGTH(x))))
    error("copu2newton queries: malformed points");
}

/* log f at the points (x, y), or f itself when `log_` is FALSE. */
SEXP copu2newton_logd_call(SEXP d, SEXP gl, SEXP x_, SEXP y_, SEXP log_) {
  check_points(x_, y_);
  const qstate s = read_state(d, gl);
  const R_xlen_t n = XLENGTH(x_);
  const double *x = REAL_RO(x_), *y = REAL_RO(y_);
  double* out;
  SEXP r = real_result(n, &out);
  const int take_log = flag(log_);
  for (R_xlen_t q = 0; q < n; ++q) {
    const double eta = eta_at(&s, x[q], y[q]);
    const double a = factor_at(s.a, s.ngrid, x[q]), b = factor_at(s.b, s.ngrid, y[q]);
    out[q] = take_log ? eta + log(a) + log(b) : exp(eta) * a * b;
  }
  UNPROTECT(1);
  return r;
}

/* ---- line integrals
 * The queries need, at a point x of one axis, the line integrals over whole cells of the other:
 * L_j(x) = the integral over the cells below j of fac(t) exp(eta(x, t) - logK) dt (side 1: fac
 * = b; side 2, the axes exchanged: fac = a) and U_j(x), the same over the cells from j on. A
 * direct line sums them at the fine nodes; a table interpolates them. */

/* The direct line at x on `side`, over the first `ncell` cells: lo[j] = L_j exp(-top) for
 * j = 0..ncell and, when up is not NULL (ncell = ngrid), up[j] = U_j exp(-top) for
 * j = 0..ngrid; returns top, the largest eta - logK at the nodes summed, taken out so that
 * nothing underflows. `eta` and `cub` are scratch of nf and 4 nint elements. */
static double line_row(const qstate* s, int side, double x, int ncell, double* eta, double* cub,
                       double* lo, double* up) {
  qline_eta l;
  line_fix(&l, s, side, x);
  for (int i = 0; i < s->nint; ++i) line_cubic(&l, i, cub + 4 * i);
  const int mend = ncell * CNODES;
  double top = R_NegInf;
  for (int m = 0; m < mend; ++m) {
    eta[m] = cubic(cub + 4 * s->fint[m], s->fs[m]);
    top = eta[m] > top ? eta[m] : top;
  }
  const double* fac = side == 1 ? s->bf : s->af;
  lo[0] = 0.0;
  for (int j = 0; j < ncell; ++j) {
    double sum = 0.0;
    for (int g = 0; g < CNODES; ++g) {
      const int m = j * CNODES + g;
      sum += exp(eta[m] - top) * (s->fw[m] * fac[m]);
    }
    lo[j + 1] = lo[j] + sum;
    /* The cell's own sum, for the upper sums: a difference of lower sums would lose the
     * small cells above a peak. */
    if (up) up[j] = sum;
  }
  if (up) {
    up[s->ngrid] = 0.0;
    for (int j = s->ngrid - 1; j >= 0; --j) up[j] += up[j + 1];
  }
  return top - s->logK;
}

static double log_add(double a, double b) {
  if (a < b) {
    const double t = a;
    a = b;
    b = t;
  }
  return b == R_NegInf ? a : a + log1p(exp(b - a));
}

/* The logarithms of a whole direct line at x, for a table: low[j] = log L_j (j = 1..ngrid) and,
 * when up is not NULL, up[j] = log U_j (j = 0..ngrid - 1). One shift serves the whole line
 * unless a sum underflows, which a line spanning more than 700 in eta can do; then each cell is
 * summed with its own largest eta and the cells are added in logarithms. */
static void line_logs(const qstate* s, int side, double x, double* eta, double* cub, double* lo,
                      double* hi, double* low, double* up) {
  const int ng = s->ngrid;
  const double shift = line_row(s, side, x, ng, eta, cub, lo, up ? hi : NULL);
  int fine = lo[1] > 1e-280 && (!up || hi[ng - 1] > 1e-280);
  if (fine) {
    for (int j = 1; j <= ng; ++j) low[j] = shift + log(lo[j]);
    if (up)
      for (int j = 0; j < ng; ++j) up[j] = shift + log(hi[j]);
    return;
  }
  /* line_row left eta at the nodes in `eta`: the cells' logarithms, into lo[0..ng - 1]. */
  const double* fac = side == 1 ? s->bf : s->af;
  for (int j = 0; j < ng; ++j) {
    double top = R_NegInf;
    for (int g = 0; g < CNODES; ++g) top = eta[j * CNODES + g] > top ? eta[j * CNODES + g] : top;
    double sum = 0.0;
    for (int g = 0; g < CNODES; ++g) {
      const int m = j * CNODES + g;
      sum += exp(eta[m] - top) * (s->fw[m] * fac[m]);
    }
    lo[j] = top - s->logK + log(sum);
  }
  low[1] = lo[0];
  for (int j = 1; j < ng; ++j) low[j + 1] = log_add(low[j], lo[j]);
  if (up) {
    up[ng - 1] = lo[ng - 1];
    for (int j = ng - 2; j >= 0; --j) up[j] = log_add(up[j + 1], lo[j]);
  }
}

/* ---- tables of line integrals
 * Many queries share the lines. As functions of x, log L_j and log U_j are smooth between the
 * knots (eta is a cubic in x there; the factor of x's own axis, which bends at the midpoints,
 * stays outside the lines). A table holds them at TNODES Chebyshev nodes of pieces between the
 * knots, and a query interpolates (barycentric formula). The logarithms are interpolated, not
 * the integrals, so that the error is relative to each integral, however small it is against
 * the others: near a corner peak a line's lower cells can carry 1e-10 of its mass.
 *
 * Pieces are found adaptively: a knot interval is one piece when the two highest Chebyshev
 * coefficients of every column, which estimate the interpolation error of a function this
 * smooth, come to at most TABLE_TOL; otherwise it is cut into parts, and so on. A piece still
 * too rough at a sixteenth of a cell is left to the direct sums: only fits the fine-grid check
 * rejects have come near that. Measured against the direct sums, the queries agree to 2.2e-9
 * relative at worst on the eligible fits of searches on strongly dependent samples (Clayton,
 * Gaussian 0.95, bases of 8 to 16 splines; see the tests), well inside their stated 1e-6; a
 * tolerance of 1e-10 gave 1e-11 but took a fifth longer on rough fits. */
#define TNODES 12
#define TABLE_TOL 1e-8

typedef struct {
  int npiece, first, ncol, upper;
  double* brk;  /* npiece + 1 breakpoints */
  int* direct;  /* per piece: 1 when its queries sum their lines directly */
  size_t* row0; /* per piece: its first row */
  int* lut;     /* per bin of [0, 1]: the piece holding the bin's left end */
  /* Rows of log L_j, j = first..ngrid (ncol of them), and with `upper` log U_j, j =
   * 0..ngrid - 1: [row * ncol + j - first] and [row * ngrid + j]. */
  double *low, *up;
  double cosk[TNODES], bw[TNODES];
} qtable;

typedef struct {
  double* p;
  size_t n, cap;
} dbuf;

/* Room for `more` elements at the end of b, which R frees with the call. */
static double* dbuf_room(dbuf* b, size_t more) {
  if (b->n + more > b->cap) {
    size_t cap = b->cap ? 2 * b->cap : 4096;
    while (cap < b->n + more) cap *= 2;
    double* p = (double*)R_alloc(cap, sizeof(double));
    if (b->n) memcpy(p, b->p, b->n * sizeof(double));
    b->p = p;
    b->cap = cap;
  }
  return b->p + b->n;
}

/* The largest over the columns of TNODES rows (`ncol` apart) of |c_{N-1}| + |c_{N-2}|, their
 * two highest Chebyshev coefficients; cn1, cn2 hold the matching cosines at the nodes. */
static double chebyshev_tail(const double* T, int ncol, const double* cn1, const double* cn2) {
  double tail = 0.0;
  for (int j = 0; j < ncol; ++j) {
    double c1 = 0.0, c2 = 0.0;
    for (int k = 0; k < TNODES; ++k) {
      c1 += cn1[k] * T[k * ncol + j];
      c2 += cn2[k] * T[k * ncol + j];
    }
    const double t = fabs(c1) + fabs(c2);
    tail = t > tail ? t : tail;
  }
  return tail;
}

/* Table of side `side`: all columns (first = 1) or only the whole line (first = ngrid); with
 * `upper` the upper sums too. */
static qtable build_table(const qstate* s, int side, int first, int upper) {
  qtable tb;
  const int ng = s->ngrid;
  tb.first = first;
  tb.ncol = ng - first + 1;
  tb.upper = upper;
  double cn1[TNODES], cn2[TNODES];
  for (int k = 0; k < TNODES; ++k) {
    const double th = (2 * k + 1) * M_PI / (2 * TNODES);
    tb.cosk[k] = cos(th);
    /* Chebyshev nodes of the first kind: barycentric weights (-1)^k sin(theta_k). */
    tb.bw[k] = ((k & 1) ? -1.0 : 1.0) * sin(th);
    cn1[k] = cos((TNODES - 1) * th) * 2.0 / TNODES;
    cn2[k] = cos((TNODES - 2) * th) * 2.0 / TNODES;
  }
  const double wmin = 1.0 / (16.0 * ng);
  const int maxpiece = 8 * 16 * ng + s->nint + 1;
  tb.brk = (double*)R_alloc((size_t)maxpiece + 1, sizeof(double));
  tb.direct = (int*)R_alloc((size_t)maxpiece, sizeof(int));
  tb.row0 = (size_t*)R_alloc((size_t)maxpiece, sizeof(size_t));
  double* eta = (double*)R_alloc((size_t)s->nf, sizeof(double));
  double* cub = (double*)R_alloc((size_t)s->nint * 4, sizeof(double));
  double* lo = (double*)R_alloc((size_t)ng + 1, sizeof(double));
  double* hi = (double*)R_alloc((size_t)ng + 1, sizeof(double));
  double* lrow = (double*)R_alloc((size_t)ng + 1, sizeof(double));
  dbuf low = {NULL, 0, 0}, up = {NULL, 0, 0};
  double stack[2 * 256];
  int np = 0;
  size_t nrow = 0;
  for (int i = 0; i < s->nint; ++i) {
    stack[0] = s->knots[3 + i];
    stack[1] = s->knots[4 + i];
    int top = 1;
    while (top > 0) {
      --top;
      const double a = stack[2 * top], b = stack[2 * top + 1];
      const double c = 0.5 * (a + b), h = 0.5 * (b - a);
      double* L = dbuf_room(&low, (size_t)TNODES * tb.ncol);
      double* U = upper ? dbuf_room(&up, (size_t)TNODES * ng) : NULL;
      for (int k = 0; k < TNODES; ++k) {
        line_logs(s, side, c + h * tb.cosk[k], eta, cub, lo, hi, lrow, upper ? U + k * ng : NULL);
        for (int j = first; j <= ng; ++j) L[k * tb.ncol + j - first] = lrow[j];
      }
      double tail = chebyshev_tail(L, tb.ncol, cn1, cn2);
      if (upper) {
        const double t = chebyshev_tail(U, ng, cn1, cn2);
        tail = t > tail ? t : tail;
      }
      if (tail <= TABLE_TOL || !(b - a > wmin)) {
        tb.brk[np] = a;
        tb.direct[np] = !(tail <= TABLE_TOL);
        tb.row0[np] = nrow;
        if (!tb.direct[np]) {
          low.n += (size_t)TNODES * tb.ncol;
          if (upper) up.n += (size_t)TNODES * ng;
          nrow += TNODES;
        }
        ++np;
      } else {
        /* Equal parts, as many as the tail's decay suggests (the error of a function
         * analytic near the piece falls about as the width to the power TNODES - 2),
         * at least 2 and at most 8; the leftmost on top so that pieces come out in
         * order. */
        int parts = (int)ceil(1.25 * pow(tail / TABLE_TOL, 1.0 / (TNODES - 2)));
        parts = parts < 2 ? 2 : (parts > 8 ? 8 : parts);
        for (int k = parts - 1; k >= 0; --k) {
          stack[2 * top] = a + (b - a) * k / parts;
          stack[2 * top + 1] = k == parts - 1 ? b : a + (b - a) * (k + 1) / parts;
          ++top;
        }
      }
    }
  }
  tb.brk[np] = 1.0;
  tb.npiece = np;
  tb.low = low.p;
  tb.up = up.p;
  tb.lut = (int*)R_alloc(KLUT, sizeof(int));
  for (int bin = 0, p = 0; bin < KLUT; ++bin) {
    while (p < np - 1 && (double)bin / KLUT >= tb.brk[p + 1]) ++p;
    tb.lut[bin] = p;
  }
  return tb;
}

/* The lines at one point, ready to read: rows of the table with their interpolation weights,
 * or a direct line (one row, weight 1, values L_j exp(-shift) not yet in logarithms). */
typedef struct {
  const double *low, *up;
  int nk, ncol, first, ngrid, direct;
  double shift;
  double lam[TNODES];
} qline;

/* What every query entry reads and works in: the state, its tables when asked for, and
 * scratch for the direct lines. */
typedef struct {
  qstate s;
  qtable rows, cols;
  int use_rows, use_cols;
  double *eta, *cub, *lo, *hi;
} qwork;

static qwork query_setup(SEXP d, SEXP gl) {
  qwork w;
  w.s = read_state(d, gl);
  w.use_rows = w.use_cols = 0;
  w.eta = (double*)R_alloc((size_t)w.s.nf, sizeof(double));
  w.cub = (double*)R_alloc((size_t)w.s.nint * 4, sizeof(double));
  w.lo = (double*)R_alloc((size_t)w.s.ngrid + 1, sizeof(double));
  w.hi = (double*)R_alloc((size_t)w.s.ngrid + 1, sizeof(double));
  return w;
}

/* The table of side-1 lines when `table_` asks for one (see build_table), else NULL. */
static const qtable* rows_table(qwork* w, SEXP table_, int first, int upper) {
  if (!flag(table_)) return NULL;
  w->rows = build_table(&w->s, 1, first, upper);
  return &w->rows;
}

/* The lines at x on `side`, from the table `tb` when there is one and x's piece has rows, else
 * summed directly over the first ncell cells (all of them with `upper`). */
static void line_at(qwork* w, const qtable* tb, int side, int upper, double x, int ncell,
                    qline* l) {
  const qstate* s = &w->s;
  l->ngrid = s->ngrid;
  if (tb) {
    int bin = (int)(x * KLUT);
    bin = bin < 0 ? 0 : (bin > KLUT - 1 ? KLUT - 1 : bin);
    int p = tb->lut[bin];
    while (p < tb->npiece - 1 && x >= tb->brk[p + 1]) ++p;
    if (!tb->direct[p]) {
      const double c = 0.5 * (tb->brk[p] + tb->brk[p + 1]);
      const double h = 0.5 * (tb->brk[p + 1] - tb->brk[p]);
      double sum = 0.0;
      int exact = -1;
      for (int k = 0; k < TNODES; ++k) {
        const double dx = (x - c) - h * tb->cosk[k];
        if (dx == 0.0) {
          exact = k;
          break;
        }
        l->lam[k] = tb->bw[k] / dx;
        sum += l->lam[k];
      }
      if (exact >= 0)
        for (int k = 0; k < TNODES; ++k) l->lam[k] = k == exact;
      else
        for (int k = 0; k < TNODES; ++k) l->lam[k] /= sum;
      l->nk = TNODES;
      l->ncol = tb->ncol;
      l->first = tb->first;
      l->low = tb->low + tb->row0[p] * tb->ncol;
      l->up = tb->upper ? tb->up + tb->row0[p] * s->ngrid : NULL;
      l->direct = 0;
      return;
    }
    ncell = s->ngrid;
  }
  if (upper) ncell = s->ngrid;
  l->shift = line_row(s, side, x, ncell, w->eta, w->cub, w->lo, upper ? w->hi : NULL);
  l->low = w->lo;
  l->up = upper ? w->hi : NULL;
  l->nk = 1;
  l->lam[0] = 1.0;
  l->direct = 1;
}

/* log L_j and log U_j at the line's point. */
static double line_log(const qline* l, int j) {
  if (l->direct) return l->shift + log(l->low[j]);
  const double* T = l->low + (j - l->first);
  double sum = 0.0;
  for (int k = 0; k < TNODES; ++k) sum += l->lam[k] * T[(size_t)k * l->ncol];
  return sum;
}

static double line_uplog(const qline* l, int j) {
  if (l->direct) return l->shift + log(l->up[j]);
  const double* T = l->up + j;
  double sum = 0.0;
  for (int k = 0; k < TNODES; ++k) sum += l->lam[k] * T[(size_t)k * l->ngrid];
  return sum;
}

static int flag(SEXP x) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
    error("copu2newton queries: malformed flag");
  return LOGICAL(x)[0];
}

/* The integral of b(t) exp(eta(x, t) - logK - shift) over [start of cell `cell`, y] along the
 * line, with the integrand at y in *slope when slope is not NULL. */
static double partial_line(const qstate* s, qline_eta* le, int cell, double y, double shift,
                           double* slope) {
  double px[CNODES], pw[CNODES];
  partial_nodes(s, cell, y, px, pw);
  double sum = 0.0;
  for (int g = 0; g < CNODES; ++g)
    if (pw[g] != 0.0)
      sum += exp(line_eta(le, px[g]) - shift) * pw[g] * factor_at(s->b, s->ngrid, px[g]);
  if (slope) *slope = exp(line_eta(le, y) - shift) * factor_at(s->b, s->ngrid, y);
  return sum;
}

/* P(second <= y | first = x), for the state with the conditioning axis first. */
SEXP copu2newton_h_call(SEXP d, SEXP gl, SEXP x_, SEXP y_, SEXP table_) {
  check_points(x_, y_);
  qwork w = query_setup(d, gl);
  const qstate* s = &w.s;
  const qtable* tb = rows_table(&w, table_, 1, 0);
  const R_xlen_t n = XLENGTH(x_);
  const double *x = REAL_RO(x_), *y = REAL_RO(y_);
  double* out;
  SEXP r = real_result(n, &out);
  const int ng = s->ngrid;
  for (R_xlen_t q = 0; q < n; ++q) {
    qline l;
    line_at(&w, tb, 1, 0, x[q], ng, &l);
    const double total = line_log(&l, ng);
    const int jy = cell_of(y[q], ng);
    const double below = jy > 0 ? exp(line_log(&l, jy) - total) : 0.0;
    qline_eta le;
    line_fix(&le, s, 1, x[q]);
    const double h = below + partial_line(s, &le, jy, y[q], total, NULL);
    out[q] = h < 0 ? 0 : (h > 1 ? 1 : h);
  }
  UNPROTECT(1);
  return r;
}

/* Inversion within cell `cell`: the t at which the mass over [cell start, t], given by
 * `partial` with its derivative, reaches `rest`. Newton steps kept inside a shrinking bracket,
 * bisection where a step leaves it, to a mass within INV_TOL of the cell's. */
#define INV_MAXIT 60
#define INV_TOL 1e-13

typedef double (*partial_fn)(const qstate*, void* ctx, int cell, double t, double* slope);

static double invert_cell(const qstate* s, int cell, double rest, partial_fn partial, void* ctx) {
  double lo = (double)cell / s->ngrid, hi = (double)(cell + 1) / s->ngrid;
  if (!(rest > 0)) return lo;
  double slope;
  const double mass = partial(s, ctx, cell, hi, &slope);
  if (!(rest < mass)) return hi;
  double frac = rest / mass;
  frac = frac < 0.01 ? 0.01 : (frac > 0.99 ? 0.99 : frac);
  double t = lo + frac * (hi - lo);
  for (int it = 0; it < INV_MAXIT; ++it) {
    const double r = partial(s, ctx, cell, t, &slope) - rest;
    if (r < 0)
      lo = t;
    else
      hi = t;
    if (fabs(r) <= INV_TOL * mass || hi - lo <= 1e-15) break;
    const double step = t - r / slope;
    t = (R_FINITE(step) && step > lo && step < hi) ? step : (lo + hi) / 2;
  }
  return t;
}

/* The conditional distribution's partial mass at a fixed first coordinate. */
typedef struct {
  qline_eta le;
  double shift;
} line_ctx;

static double partial_line_ctx(const qstate* s, void* ctx, int cell, double t, double* slope) {
  line_ctx* c = (line_ctx*)ctx;
  return partial_line(s, &c->le, cell, t, c->shift, slope);
}

/* The y with P(second <= y | first = x) = p. Lower probabilities are found from the sums
 * below a cell, upper ones from the sums above it, so that neither tail loses its accuracy
 * to the difference of two lines. */
SEXP copu2newton_hinv_call(SEXP d, SEXP gl, SEXP x_, SEXP p_, SEXP table_) {
  check_points(x_, p_);
  qwork w = query_setup(d, gl);
  const qstate* s = &w.s;
  const qtable* tb = rows_table(&w, table_, 1, 1);
  const R_xlen_t n = XLENGTH(x_);
  const double *x = REAL_RO(x_), *p = REAL_RO(p_);
  double* out;
  SEXP r = real_result(n, &out);
  const int ng = s->ngrid;
  for (R_xlen_t q = 0; q < n; ++q) {
    qline l;
    line_at(&w, tb, 1, 1, x[q], ng, &l);
    line_ctx c;
    line_fix(&c.le, s, 1, x[q]);
    int cell;
    double rest;
    /* The ends exactly: near them the conditional density can be so small that any
     * rounding of the masses moves the quantile far. */
    if (!(p[q] > 0) || !(p[q] < 1)) {
      out[q] = p[q] > 0 ? 1.0 : 0.0;
      continue;
    }
    if (p[q] <= 0.5) {
      /* The first cell whose lower sum with it reaches p. */
      c.shift = line_log(&l, ng);
      const double lp = log(p[q]);
      int lo = 1, hi = ng;
      while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (line_log(&l, mid) - c.shift >= lp)
          hi = mid;
        else
          lo = mid + 1;
      }
      cell = lo - 1;
      rest = p[q] - (cell > 0 ? exp(line_log(&l, cell) - c.shift) : 0.0);
    } else {
      /* The last cell whose upper sum from it reaches 1 - p. */
      c.shift = line_uplog(&l, 0);
      const double tau = 1.0 - p[q], lt = log(tau);
      int lo = 0, hi = ng - 1;
      while (lo < hi) {
        const int mid = (lo + hi + 1) / 2;
        if (line_uplog(&l, mid) - c.shift >= lt)
          lo = mid;
        else
          hi = mid - 1;
      }
      cell = lo;
      rest = exp(line_uplog(&l, cell) - c.shift) - tau;
    }
    out[q] = invert_cell(s, cell, rest, partial_line_ctx, &c);
  }
  UNPROTECT(1);
  return r;
}

/* The first coordinate's margin density without its factor a, at x: the integral of
 * b(t) exp(eta(x, t) - logK) over the whole second axis. */
typedef struct {
  qwork* w;
  const qtable* tb; /* NULL: direct */
} margin_ctx;

static double margin_line(margin_ctx* m, double x) {
  qline l;
  line_at(m->w, m->tb, 1, 0, x, m->w->s.ngrid, &l);
  return exp(line_log(&l, m->w->s.ngrid));
}

/* Mass of the first margin over [cell start, x], and its density at x. */
static double partial_margin(const qstate* s, void* ctx, int cell, double x, double* slope) {
  margin_ctx* m = (margin_ctx*)ctx;
  double px[CNODES], pw[CNODES];
  partial_nodes(s, cell, x, px, pw);
  double sum = 0.0;
  for (int g = 0; g < CNODES; ++g)
    if (pw[g] != 0.0) sum += margin_line(m, px[g]) * pw[g] * factor_at(s->a, s->ngrid, px[g]);
  *slope = margin_line(m, x) * factor_at(s->a, s->ngrid, x);
  return sum;
}

/* The first coordinate's margin density at the points x. */
SEXP copu2newton_margin_call(SEXP d, SEXP gl, SEXP x_) {
  check_points(x_, R_NilValue);
  qwork w = query_setup(d, gl);
  const R_xlen_t n = XLENGTH(x_);
  const double* x = REAL_RO(x_);
  double* out;
  SEXP r = real_result(n, &out);
  margin_ctx m = {&w, NULL};
  for (R_xlen_t q = 0; q < n; ++q)
    out[q] = margin_line(&m, x[q]) * factor_at(w.s.a, w.s.ngrid, x[q]);
  UNPROTECT(1);
  return r;
}

/* Quantiles of the first coordinate's margin; `rows` the cell-row masses. */
SEXP copu2newton_margin_inv_call(SEXP d, SEXP gl, SEXP p_, SEXP rows_, SEXP table_) {
  check_points(p_, R_NilValue);
  qwork w = query_setup(d, gl);
  const qstate* s = &w.s;
  if (TYPEOF(rows_) != REALSXP || XLENGTH(rows_) != s->ngrid)
    error("copu2newton queries: malformed row masses");
  margin_ctx m = {&w, rows_table(&w, table_, s->ngrid, 0)};
  const R_xlen_t n = XLENGTH(p_);
  const double *p = REAL_RO(p_), *rows = REAL_RO(rows_);
  double* out;
  SEXP r = real_result(n, &out);
  const int ng = s->ngrid;
  double* cum = (double*)R_alloc((size_t)ng + 1, sizeof(double));
  cum[0] = 0.0;
  for (int i = 0; i < ng; ++i) cum[i + 1] = cum[i] + rows[i];
  for (R_xlen_t q = 0; q < n; ++q) {
    if (!(p[q] > 0) || !(p[q] < 1)) {
      out[q] = p[q] > 0 ? 1.0 : 0.0;
      continue;
    }
    const double target = p[q] * cum[ng];
    int j = 1;
    for (int i = 1; i <= ng; ++i) j += cum[i] < target;
    j = j > ng ? ng : j;
    out[q] = invert_cell(s, j - 1, target - cum[j - 1], partial_margin, &m);
  }
  UNPROTECT(1);
  return r;
}

/* Distribution function at (x, y): whole cells from the cumulative masses, the partial strip
 * along each axis and the partial corner cell. */
SEXP copu2newton_cdf_call(SEXP d, SEXP gl, SEXP x_, SEXP y_, SEXP table_) {
  check_points(x_, y_);
  qwork w = query_setup(d, gl);
  const qstate* s = &w.s;
  const qtable *rows = NULL, *cols = NULL;
  if (flag(table_)) {
    w.rows = build_table(s, 1, 1, 0);
    w.cols = build_table(s, 2, 1, 0);
    rows = &w.rows;
    cols = &w.cols;
  }
  const R_xlen_t n = XLENGTH(x_);
  const double *x = REAL_RO(x_), *y = REAL_RO(y_);
  double* out;
  SEXP r = real_result(n, &out);
  const int ng = s->ngrid;
  for (R_xlen_t q = 0; q < n; ++q) {
    const int ix = cell_of(x[q], ng), jy = cell_of(y[q], ng);
    double sum = s->cum[ix + (R_xlen_t)jy * (ng + 1)];
    double px[CNODES], pxw[CNODES], py[CNODES], pyw[CNODES];
    partial_nodes(s, ix, x[q], px, pxw);
    partial_nodes(s, jy, y[q], py, pyw);
    for (int g = 0; g < CNODES; ++g) {
      pxw[g] *= factor_at(s->a, ng, px[g]);
      pyw[g] *= factor_at(s->b, ng, py[g]);
    }
    /* Strip along x: x's partial cell against the whole cells below jy. */
    for (int g = 0; g < CNODES; ++g) {
      if (pxw[g] == 0.0 || jy == 0) continue;
      qline l;
      line_at(&w, rows, 1, 0, px[g], jy, &l);
      sum += exp(line_log(&l, jy)) * pxw[g];
    }
    /* Strip along y, and the corner. */
    for (int h = 0; h < CNODES; ++h) {
      if (pyw[h] == 0.0) continue;
      if (ix > 0) {
        qline l;
        line_at(&w, cols, 2, 0, py[h], ix, &l);
        sum += exp(line_log(&l, ix)) * pyw[h];
      }
      qline_eta le;
      line_fix(&le, s, 2, py[h]);
      for (int g = 0; g < CNODES; ++g)
        if (pxw[g] != 0.0) sum += exp(line_eta(&le, px[g])) * pxw[g] * pyw[h];
    }
    out[q] = sum < 0 ? 0 : (sum > 1 ? 1 : sum);
  }
  UNPROTECT(1);
  return r;
}

/* ---- range scan ------------------------------------------------------------------------------
 * The R checks need each array's range and whether all its values are finite. One pass here
 * reads the array once, where R's min() and max() read it twice (measured: 2.3 times faster on
 * 51 MB, at the memory's rate); the checks, their decisions and their messages stay in R.
 * Returns c(min, max, all finite); NaN and NA values are left out of the range. */
/* The workspace length for the given sizes, as R's checks see it: the same function the fit
 * entry allocates with. Sizes are doubles so that R can ask about any size. */
SEXP copu2newton_workspace_length_call(SEXP ncoef, SEXP ngrid, SEXP na, SEXP nb, SEXP nreg) {
  return ScalarReal(
      workspace_elements(asReal(ncoef), asReal(ngrid), asReal(na), asReal(nb), asReal(nreg)));
}

SEXP copu2newton_range_call(SEXP x) {
  double lo = R_PosInf, hi = R_NegInf;
  int finite = 1;
  const R_xlen_t n = XLENGTH(x);
  if (TYPEOF(x) == REALSXP) {
    const double* v = REAL_RO(x);
    for (R_xlen_t i = 0; i < n; ++i) {
      lo = v[i] < lo ? v[i] : lo;
      hi = v[i] > hi ? v[i] : hi;
      finite &= (v[i] - v[i] == 0.0); /* false for NaN and for both infinities */
    }
  } else if (TYPEOF(x) == INTSXP || TYPEOF(x) == LGLSXP) {
    const int* v = TYPEOF(x) == INTSXP ? INTEGER_RO(x) : LOGICAL_RO(x);
    for (R_xlen_t i = 0; i < n; ++i) {
      if (v[i] == NA_INTEGER) {
        finite = 0;
        continue;
      }
      lo = v[i] < lo ? v[i] : lo;
      hi = v[i] > hi ? v[i] : hi;
    }
  } else {
    error("copu2newton range scan: a numeric vector is needed");
  }
  SEXP out = PROTECT(allocVector(REALSXP, 3));
  REAL(out)[0] = lo;
  REAL(out)[1] = hi;
  REAL(out)[2] = finite;
  UNPROTECT(1);
  return out;
}
