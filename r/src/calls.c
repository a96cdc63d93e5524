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
#include <string.h>

#include <R.h>
#include <Rinternals.h>

#include "copu2newton.h"

/* ---- BLAS threads ----------------------------------------------------------------------------
 * Every call the routine makes into the BLAS is small, so extra BLAS threads gain nothing
 * consistent and add their start-up and contention to a fit (measured in bench/README.md). The
 * thread count is set and read through the loaded BLAS's own control functions, looked up in
 * the process at each call (nothing is cached between calls); a BLAS with none of them, or a
 * platform without dlsym, is left as it is. */

typedef int (*threads_getter)(void);
typedef void (*threads_setter)(int);

typedef struct {
    const char *name;
    threads_getter get;
    threads_setter set;
} blas_control;

/* FlexiBLAS first: it forwards to whichever BLAS it has loaded, which may export its own. */
static const char *const control_symbols[][3] = {
    {"flexiblas", "flexiblas_get_num_threads", "flexiblas_set_num_threads"},
    {"openblas", "openblas_get_num_threads", "openblas_set_num_threads"},
    {"mkl", "MKL_Get_Max_Threads", "MKL_Set_Num_Threads"},
};

static blas_control find_blas_control(void) {
    blas_control c = {"none", NULL, NULL};
#ifdef RTLD_DEFAULT
    for (size_t k = 0; k < sizeof control_symbols / sizeof control_symbols[0]; ++k) {
        void *get = dlsym(RTLD_DEFAULT, control_symbols[k][1]);
        void *set = dlsym(RTLD_DEFAULT, control_symbols[k][2]);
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
    return 2.0 * ncoef * ncoef + 5.0 * ncoef + 2.0 * ngrid * ngrid + ngrid * (na + nb) +
           ncoef * nreg;
}

/* a * b, or INT64_MAX when it does not fit: no R vector is that long, so the length check fails. */
static int64_t times(int64_t a, int64_t b) {
    if (a < 0 || b < 0) return -1;
    if (a != 0 && b > INT64_MAX / a) return INT64_MAX;
    return a * b;
}

static int scalar_int(SEXP x, const char *name, int lower) {
    if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1 || INTEGER(x)[0] == NA_INTEGER ||
        INTEGER(x)[0] < lower)
        error("copu2newton fit entry: `%s` must be one integer >= %d", name, lower);
    return INTEGER(x)[0];
}

static double scalar_real(SEXP x, const char *name) {
    if (TYPEOF(x) != REALSXP || XLENGTH(x) != 1)
        error("copu2newton fit entry: `%s` must be one double", name);
    return REAL(x)[0];
}

/* The storage of a double array of exactly n elements. A length-0 array, which the routine does
 * not read, still needs a valid address: `empty`. */
static const double *real_array(SEXP x, const char *name, int64_t n, const double *empty) {
    if (TYPEOF(x) != REALSXP)
        error("copu2newton fit entry: `%s` must be a double array", name);
    if ((int64_t)XLENGTH(x) != n)
        error("copu2newton fit entry: `%s` has %lld elements; its sizes give %lld", name,
              (long long)XLENGTH(x), (long long)n);
    return n ? REAL_RO(x) : empty;
}

/* Counts of one record kind: n of them when `tot` is nonzero, else n or none (unread). */
static const int *count_array(SEXP x, const char *name, int n, int tot, const int *empty) {
    if (TYPEOF(x) != INTSXP)
        error("copu2newton fit entry: `%s` must be an integer vector", name);
    const int64_t len = XLENGTH(x);
    if (len != n && (tot != 0 || len != 0))
        error("copu2newton fit entry: `%s` has %lld elements; expected %d", name, (long long)len,
              n);
    return len ? INTEGER_RO(x) : empty;
}

/* The region of each record, read by the routine only with two regions or more: then every one
 * must lie in 1..nreg, since it indexes the region means. */
static const int *region_array(SEXP x, int64_t nrec, int nreg, const int *empty) {
    if (TYPEOF(x) != INTSXP)
        error("copu2newton fit entry: `regof` must be an integer vector");
    const int64_t len = XLENGTH(x);
    if (len != nrec && (nreg >= 2 || len != 0))
        error("copu2newton fit entry: `regof` has %lld elements; expected %lld", (long long)len,
              (long long)nrec);
    const int *r = len ? INTEGER_RO(x) : empty;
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
SEXP copu2newton_fit_call(SEXP coef_, SEXP ncoef_, SEXP pen_, SEXP npen_, SEXP phix_, SEXP nx_,
                          SEXP totx_, SEXP cntx_, SEXP phig_, SEXP ngrid_, SEXP phia_, SEXP wa_,
                          SEXP na_, SEXP tota_, SEXP cnta_, SEXP phib_, SEXP wb_, SEXP nb_,
                          SEXP totb_, SEXP cntb_, SEXP wr_, SEXP nr_, SEXP totr_, SEXP cntr_,
                          SEXP nreg_, SEXP share_, SEXP wreg_, SEXP regof_, SEXP tol_,
                          SEXP maxit_, SEXP eps_, SEXP threads_) {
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
        error("copu2newton fit entry: the workspace of %.0f elements exceeds 2^31 - 1",
              lwork_exact);
    const int64_t lwork = (int64_t)lwork_exact;
    const int64_t grid = (int64_t)ngrid * ngrid;

    const double *pen = real_array(pen_, "pen", times(npen, npen), &no_real);
    const double *phix = real_array(phix_, "phix", times(ncoef, nx), &no_real);
    const int *cntx = count_array(cntx_, "cntx", nx, totx, &no_int);
    const double *phig = real_array(phig_, "phig", times(ncoef, grid), &no_real);
    const double *phia = real_array(phia_, "phia", times(times(ngrid, ncoef), na), &no_real);
    const double *wa = real_array(wa_, "wa", times(ngrid, na), &no_real);
    const int *cnta = count_array(cnta_, "cnta", na, tota, &no_int);
    const double *phib = real_array(phib_, "phib", times(times(ngrid, ncoef), nb), &no_real);
    const double *wb = real_array(wb_, "wb", times(ngrid, nb), &no_real);
    const int *cntb = count_array(cntb_, "cntb", nb, totb, &no_int);
    const double *wr = real_array(wr_, "wr", times(2 * (int64_t)ngrid, nr), &no_real);
    const int *cntr = count_array(cntr_, "cntr", nr, totr, &no_int);
    const double *share = real_array(share_, "share", nreg, &no_real);
    const double *wreg = real_array(wreg_, "wreg", times(2 * (int64_t)ngrid, nreg), &no_real);
    const int *regof = region_array(regof_, (int64_t)nx + na + nb + nr, nreg, &no_int);
    const double *coef_in = real_array(coef_, "coef", ncoef, &no_real);

    /* Everything that can raise an R error happens before the thread count is changed, so the
     * count is always restored. */
    const char *names[] = {"coef", "pivot", "factor", "diagnostics", "status", "blas_threads",
                           "blas", ""};
    SEXP out = PROTECT(mkNamed(VECSXP, names));
    SEXP coef = allocVector(REALSXP, ncoef);
    SET_VECTOR_ELT(out, 0, coef);
    memcpy(REAL(coef), coef_in, (size_t)ncoef * sizeof(double));
    SEXP pivot = allocVector(INTSXP, ncoef);
    SET_VECTOR_ELT(out, 1, pivot);
    memset(INTEGER(pivot), 0, (size_t)ncoef * sizeof(int));
    /* Freed by R when the call returns; zeroed, so that nothing the routine leaves unwritten
     * is read back as a result. */
    double *work = (double *)R_alloc((size_t)lwork, sizeof(double));
    memset(work, 0, (size_t)lwork * sizeof(double));
    SEXP status = allocVector(INTSXP, 1);
    SET_VECTOR_ELT(out, 4, status);
    SEXP threads = allocVector(INTSXP, 1);
    SET_VECTOR_ELT(out, 5, threads);
    const blas_control blas = find_blas_control();
    SET_VECTOR_ELT(out, 6, mkString(blas.name));

    const int before = blas.get ? blas.get() : NA_INTEGER;
    const int change = blas.set && want_threads != NA_INTEGER && want_threads > 0 &&
                       want_threads != before;
    if (change) blas.set(want_threads);
    INTEGER(threads)[0] = blas.get ? blas.get() : NA_INTEGER;

    copu2newton_(REAL(coef), &ncoef, pen, &npen, phix, &nx, &totx, cntx, phig, &ngrid, phia, wa,
                 &na, &tota, cnta, phib, wb, &nb, &totb, cntb, wr, &nr, &totr, cntr, &nreg, share,
                 wreg, regof, &tol, &maxit, &eps, INTEGER(pivot), work, INTEGER(status));

    if (change) blas.set(before);

    /* The results the workspace carries (see include/copu2newton.h), cut here so that the
     * layout is read in one place: the data and trace terms (NA with status 1, which writes
     * neither), and the factor, its strict lower triangle zero. */
    SEXP diag = allocVector(REALSXP, 2);
    SET_VECTOR_ELT(out, 3, diag);
    const int written = INTEGER(status)[0] != 1;
    REAL(diag)[0] = written ? work[0] : NA_REAL;
    REAL(diag)[1] = written ? work[1] : NA_REAL;
    SEXP factor = allocMatrix(REALSXP, ncoef, ncoef);
    SET_VECTOR_ELT(out, 2, factor);
    const int64_t at = 4 * (int64_t)ncoef + grid + (int64_t)ngrid * ((int64_t)na + nb);
    double *f = REAL(factor);
    for (int64_t j = 0; j < ncoef; ++j)
        for (int64_t i = 0; i < ncoef; ++i)
            f[i + j * ncoef] = i <= j ? work[at + i + j * ncoef] : 0.0;
    UNPROTECT(1);
    return out;
}

/* The loaded BLAS's thread control, for tests and benchmarks: list(blas, threads). With `n` a
 * positive integer the count is set to n first. */
SEXP copu2newton_blas_threads_call(SEXP n) {
    const blas_control blas = find_blas_control();
    if (TYPEOF(n) == INTSXP && XLENGTH(n) == 1 && INTEGER(n)[0] != NA_INTEGER &&
        INTEGER(n)[0] > 0 && blas.set)
        blas.set(INTEGER(n)[0]);
    const char *names[] = {"blas", "threads", ""};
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
    if (TYPEOF(n) != INTSXP || XLENGTH(n) != 1 || INTEGER(n)[0] == NA_INTEGER ||
        INTEGER(n)[0] < 1)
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
 * that cost far more than the sums. */

#define QNODES 4  /* Gauss-Legendre nodes per half cell */

static int flag(SEXP x);
#define CNODES 8  /* per cell */

typedef struct {
    int nb, ngrid, nf;
    const double *knots, *C, *a, *b, *af, *bf, *fw, *cum, *gx, *gw;
    double logK;
    int *ffirst;  /* per fine node: the first of its four nonzero B-splines */
    double *fB;   /* and their values, four per node */
} qstate;

static SEXP list_elt(SEXP list, const char *name) {
    SEXP names = getAttrib(list, R_NamesSymbol);
    for (R_xlen_t k = 0; k < XLENGTH(list); ++k)
        if (!strcmp(CHAR(STRING_ELT(names, k)), name)) return VECTOR_ELT(list, k);
    error("copu2newton queries: the density state has no `%s`", name);
    return R_NilValue;
}

static const double *real_elt(SEXP list, const char *name, R_xlen_t n) {
    SEXP x = list_elt(list, name);
    if (TYPEOF(x) != REALSXP || (n >= 0 && XLENGTH(x) != n))
        error("copu2newton queries: `%s` of the density state is malformed", name);
    return REAL_RO(x);
}

/* The four cubic B-splines nonzero at x in [0, 1] (Cox-de Boor), into B; returns the index of
 * the first. */
static int bspline4(const double *t, int nb, double x, double *B) {
    int mu = 3;
    while (mu < nb - 1 && x >= t[mu + 1]) ++mu;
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
    return mu - 3;
}

static qstate read_state(SEXP d, SEXP gl) {
    qstate s;
    SEXP basis = list_elt(d, "basis");
    s.nb = asInteger(list_elt(basis, "nbasis"));
    s.ngrid = asInteger(list_elt(d, "ngrid"));
    if (s.nb < 4 || s.ngrid < 2) error("copu2newton queries: malformed density state");
    s.nf = CNODES * s.ngrid;
    s.knots = real_elt(basis, "knots", s.nb + 4);
    s.C = real_elt(d, "C", (R_xlen_t)s.nb * s.nb);
    s.logK = *real_elt(d, "logK", 1);
    s.a = real_elt(d, "a", s.ngrid);
    s.b = real_elt(d, "b", s.ngrid);
    s.af = real_elt(d, "a_f", s.nf);
    s.bf = real_elt(d, "b_f", s.nf);
    s.fw = real_elt(d, "fine_w", s.nf);
    s.cum = real_elt(d, "cum", (R_xlen_t)(s.ngrid + 1) * (s.ngrid + 1));
    s.gx = real_elt(gl, "x", QNODES);
    s.gw = real_elt(gl, "w", QNODES);
    const double *fx = real_elt(d, "fine_x", s.nf);
    s.ffirst = (int *)R_alloc((size_t)s.nf, sizeof(int));
    s.fB = (double *)R_alloc((size_t)4 * s.nf, sizeof(double));
    for (int m = 0; m < s.nf; ++m) s.ffirst[m] = bspline4(s.knots, s.nb, fx[m], s.fB + 4 * m);
    return s;
}

/* Piecewise-linear factor through the midpoint values `val` at x. */
static double factor_at(const double *val, int ngrid, double x) {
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

/* The rule on the part of x's cell below x: nodes px, weights pw. */
static void partial_nodes(const qstate *s, double x, double *px, double *pw) {
    const double lo = (double)cell_of(x, s->ngrid) / s->ngrid;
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

/* v = C^T B(x) (side 1: eta(x, .) = v . B(.)) or v = C B(y) (side 2: eta(., y) = v . B(.)). */
static void side_vector(const qstate *s, double x, int side, double *v) {
    double B[4];
    const int f = bspline4(s->knots, s->nb, x, B);
    const int nb = s->nb;
    for (int k = 0; k < nb; ++k) {
        double sum = 0.0;
        for (int r = 0; r < 4; ++r)
            sum += B[r] * (side == 1 ? s->C[(f + r) + (R_xlen_t)k * nb]
                                     : s->C[k + (R_xlen_t)(f + r) * nb]);
        v[k] = sum;
    }
}

static double dot4(const double *v, double x, const qstate *s) {
    double B[4];
    const int f = bspline4(s->knots, s->nb, x, B);
    return v[f] * B[0] + v[f + 1] * B[1] + v[f + 2] * B[2] + v[f + 3] * B[3];
}

/* eta at the fine nodes m < mend along the free axis, given the side vector. */
static void fine_eta(const qstate *s, const double *v, int mend, double *eta) {
    for (int m = 0; m < mend; ++m) {
        const double *B = s->fB + 4 * m;
        const int f = s->ffirst[m];
        eta[m] = v[f] * B[0] + v[f + 1] * B[1] + v[f + 2] * B[2] + v[f + 3] * B[3];
    }
}

static SEXP real_result(R_xlen_t n, double **out) {
    SEXP r = PROTECT(allocVector(REALSXP, n));
    *out = REAL(r);
    return r;
}

static void check_points(SEXP x, SEXP y) {
    if (TYPEOF(x) != REALSXP || (y != R_NilValue && (TYPEOF(y) != REALSXP ||
                                                      XLENGTH(y) != XLENGTH(x))))
        error("copu2newton queries: malformed points");
}

/* log f at the points (x, y), or f itself when `log_` is FALSE. */
SEXP copu2newton_logd_call(SEXP d, SEXP gl, SEXP x_, SEXP y_, SEXP log_) {
    check_points(x_, y_);
    const qstate s = read_state(d, gl);
    const R_xlen_t n = XLENGTH(x_);
    const double *x = REAL_RO(x_), *y = REAL_RO(y_);
    double *out;
    SEXP r = real_result(n, &out);
    double *v = (double *)R_alloc((size_t)s.nb, sizeof(double));
    const int take_log = flag(log_);
    for (R_xlen_t q = 0; q < n; ++q) {
        side_vector(&s, x[q], 1, v);
        const double eta = dot4(v, y[q], &s) - s.logK;
        const double a = factor_at(s.a, s.ngrid, x[q]), b = factor_at(s.b, s.ngrid, y[q]);
        out[q] = take_log ? eta + log(a) + log(b) : exp(eta) * a * b;
    }
    UNPROTECT(1);
    return r;
}

/* Shared by the conditional distribution and its inverse: at first coordinate x, the shift
 * (largest eta - logK over the fine nodes) and the integrals of b(t) exp(eta(x, t) - logK -
 * shift) over each cell, into lines[0..ngrid-1]. */
static double cell_lines(const qstate *s, const double *v, double *eta, double *lines) {
    fine_eta(s, v, s->nf, eta);
    double top = R_NegInf;
    for (int m = 0; m < s->nf; ++m) top = eta[m] > top ? eta[m] : top;
    const double shift = top - s->logK;
    for (int j = 0; j < s->ngrid; ++j) {
        double sum = 0.0;
        for (int g = 0; g < CNODES; ++g) {
            const int m = j * CNODES + g;
            sum += exp(eta[m] - s->logK - shift) * (s->fw[m] * s->bf[m]);
        }
        lines[j] = sum;
    }
    return shift;
}

/* Integral of b(t) exp(eta(x, t) - logK - shift) over t in [cell start, y] (the part of y's
 * cell below y), with the integrand at y in *slope when slope is not NULL. */
static double partial_line(const qstate *s, const double *v, double shift, double y,
                           double *slope) {
    double px[CNODES], pw[CNODES];
    partial_nodes(s, y, px, pw);
    double sum = 0.0;
    for (int g = 0; g < CNODES; ++g)
        if (pw[g] != 0.0)
            sum += exp(dot4(v, px[g], s) - s->logK - shift) * pw[g] *
                   factor_at(s->b, s->ngrid, px[g]);
    if (slope) *slope = exp(dot4(v, y, s) - s->logK - shift) * factor_at(s->b, s->ngrid, y);
    return sum;
}

/* ---- tables of line integrals
 * Many queries share the line integrals over whole cells, L_j(x) = the integral over cells
 * < j of b(t) exp(eta(x, t) - logK) dt (side 1; side 2 the same with the axes exchanged). As
 * a function of x, L_j is smooth between the knots (eta is a cubic in x there; the factor a,
 * which bends at the midpoints, stays outside L). A table holds L_j at TNODES Chebyshev nodes
 * of pieces no wider than a cell between the knots, and a query reads L_j at x by barycentric
 * interpolation. At the basis and grid sizes in use this is exact to the rules
 * above to about 1e-10 relative (the tests bound it at 1e-6); the part of a cell below a point
 * is still integrated directly. */
#define TNODES 12

typedef struct {
    int npiece;
    double *brk;    /* npiece + 1 breakpoints */
    double *node;   /* TNODES per piece */
    double *T;      /* [(piece * TNODES + k) * (ngrid + 1) + j] */
} qtable;

static qtable build_table(const qstate *s, int side) {
    qtable tb = {0, NULL, NULL, NULL};
    const int ng = s->ngrid, nb = s->nb;
    /* Breakpoints: the knots, each knot interval split into equal pieces no wider than a
     * cell. */
    int npiece = 0;
    for (int k = 3; k < nb; ++k)
        npiece += (int)ceil((s->knots[k + 1] - s->knots[k]) * ng - 1e-9);
    tb.brk = (double *)R_alloc((size_t)npiece + 1, sizeof(double));
    int nbk = 0;
    for (int k = 3; k < nb; ++k) {
        const double k0 = s->knots[k], k1 = s->knots[k + 1];
        const int m = (int)ceil((k1 - k0) * ng - 1e-9);
        for (int i = 0; i < m; ++i) tb.brk[nbk++] = k0 + i * (k1 - k0) / m;
    }
    tb.brk[nbk] = 1.0;
    tb.npiece = nbk;
    const int64_t rows = (int64_t)tb.npiece * TNODES;
    tb.node = (double *)R_alloc((size_t)rows, sizeof(double));
    tb.T = (double *)R_alloc((size_t)(rows * (ng + 1)), sizeof(double));
    double *v = (double *)R_alloc((size_t)nb, sizeof(double));
    double *eta = (double *)R_alloc((size_t)s->nf, sizeof(double));
    const double *fac = side == 1 ? s->bf : s->af;
    for (int p = 0; p < tb.npiece; ++p) {
        const double c = 0.5 * (tb.brk[p] + tb.brk[p + 1]), h = 0.5 * (tb.brk[p + 1] - tb.brk[p]);
        for (int k = 0; k < TNODES; ++k) {
            const double x = c + h * cos((2 * k + 1) * M_PI / (2 * TNODES));
            const int64_t row = (int64_t)p * TNODES + k;
            tb.node[row] = x;
            side_vector(s, x, side, v);
            fine_eta(s, v, s->nf, eta);
            double *T = tb.T + row * (ng + 1);
            T[0] = 0.0;
            for (int j = 0; j < ng; ++j) {
                double sum = 0.0;
                for (int g = 0; g < CNODES; ++g) {
                    const int m = j * CNODES + g;
                    sum += exp(eta[m] - s->logK) * (s->fw[m] * fac[m]);
                }
                T[j + 1] = T[j] + sum;
            }
        }
    }
    return tb;
}

/* The piece of x and the barycentric weights of its nodes at x, normalized to sum 1. */
static int table_weights(const qtable *tb, double x, double *lam) {
    int lo = 0, hi = tb->npiece - 1;
    while (lo < hi) {
        const int mid = (lo + hi + 1) / 2;
        if (x >= tb->brk[mid]) lo = mid; else hi = mid - 1;
    }
    const double *node = tb->node + (int64_t)lo * TNODES;
    double sum = 0.0;
    for (int k = 0; k < TNODES; ++k) {
        const double dx = x - node[k];
        if (dx == 0.0) {
            for (int r = 0; r < TNODES; ++r) lam[r] = r == k;
            return lo;
        }
        /* Chebyshev nodes of the first kind: weights (-1)^k sin((2k + 1) pi / (2 TNODES)). */
        lam[k] = ((k & 1) ? -1.0 : 1.0) * sin((2 * k + 1) * M_PI / (2 * TNODES)) / dx;
        sum += lam[k];
    }
    for (int k = 0; k < TNODES; ++k) lam[k] /= sum;
    return lo;
}

static double table_at(const qtable *tb, int ngrid, int piece, const double *lam, int j) {
    const double *T = tb->T + (int64_t)piece * TNODES * (ngrid + 1) + j;
    double sum = 0.0;
    for (int k = 0; k < TNODES; ++k) sum += lam[k] * T[(int64_t)k * (ngrid + 1)];
    return sum;
}

static int flag(SEXP x) {
    if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
        error("copu2newton queries: malformed flag");
    return LOGICAL(x)[0];
}

/* What every query entry reads and works in: the state, its tables when asked for (side 1,
 * and side 2 too with both = 1), and scratch for one point's side vector, fine-node eta,
 * cell lines and cumulative masses. */
typedef struct {
    qstate s;
    int use_table;
    qtable rows, cols;
    double *v, *eta, *lines, *cum;
} qwork;

static qwork query_setup(SEXP d, SEXP gl, SEXP table_, int both) {
    qwork w;
    w.s = read_state(d, gl);
    w.use_table = flag(table_);
    const qtable none = {0, NULL, NULL, NULL};
    w.rows = w.use_table ? build_table(&w.s, 1) : none;
    w.cols = w.use_table && both ? build_table(&w.s, 2) : none;
    w.v = (double *)R_alloc((size_t)w.s.nb, sizeof(double));
    w.eta = (double *)R_alloc((size_t)w.s.nf, sizeof(double));
    w.lines = (double *)R_alloc((size_t)w.s.ngrid, sizeof(double));
    w.cum = (double *)R_alloc((size_t)w.s.ngrid + 1, sizeof(double));
    return w;
}

/* P(second <= y | first = x), for the state with the conditioning axis first. */
SEXP copu2newton_h_call(SEXP d, SEXP gl, SEXP x_, SEXP y_, SEXP table_) {
    check_points(x_, y_);
    qwork w = query_setup(d, gl, table_, 0);
    const qstate *s = &w.s;
    const R_xlen_t n = XLENGTH(x_);
    const double *x = REAL_RO(x_), *y = REAL_RO(y_);
    double *out;
    SEXP r = real_result(n, &out);
    double lam[TNODES];
    for (R_xlen_t q = 0; q < n; ++q) {
        side_vector(s, x[q], 1, w.v);
        const int jy = cell_of(y[q], s->ngrid);
        double below = 0.0, total = 0.0, shift = 0.0;
        if (w.use_table) {
            const int p = table_weights(&w.rows, x[q], lam);
            below = table_at(&w.rows, s->ngrid, p, lam, jy);
            total = table_at(&w.rows, s->ngrid, p, lam, s->ngrid);
        } else {
            shift = cell_lines(s, w.v, w.eta, w.lines);
            for (int j = 0; j < s->ngrid; ++j) {
                total += w.lines[j];
                if (j < jy) below += w.lines[j];
            }
        }
        const double h = (below + partial_line(s, w.v, shift, y[q], NULL)) / total;
        out[q] = h < 0 ? 0 : (h > 1 ? 1 : h);
    }
    UNPROTECT(1);
    return r;
}

/* Inversion within a cell: cum[0..ngrid] the cumulative masses at the cell boundaries, the
 * target, and a function giving the mass over [cell start, t] and its derivative. Newton steps
 * kept inside a shrinking bracket, bisection where a step leaves it. */
#define INV_MAXIT 60
#define INV_TOL 1e-13

/* The mass over [cell start, t] and the density at t of what is inverted. */
typedef double (*partial_fn)(const qstate *, const void *ctx, double t, double *slope);

static double invert(const qstate *s, const double *cum, double target, partial_fn partial,
                     const void *ctx) {
    const int ngrid = s->ngrid;
    int j = 1;
    for (int i = 1; i <= ngrid; ++i) j += cum[i] < target;
    j = j < 1 ? 1 : (j > ngrid ? ngrid : j);
    const double rest = target - cum[j - 1];
    double lo = (double)(j - 1) / ngrid, hi = (double)j / ngrid;
    double scale = cum[j] - cum[j - 1];
    scale = scale > 1e-300 ? scale : 1e-300;
    double frac = rest / scale;
    frac = frac < 0.01 ? 0.01 : (frac > 0.99 ? 0.99 : frac);
    double x = lo + frac * (hi - lo);
    for (int it = 0; it < INV_MAXIT; ++it) {
        double slope;
        const double r = partial(s, ctx, x, &slope) - rest;
        if (r < 0) lo = x; else hi = x;
        if (fabs(r) <= INV_TOL * scale || hi - lo <= 1e-15) break;
        const double step = x - r / slope;
        x = (R_FINITE(step) && step > lo && step < hi) ? step : (lo + hi) / 2;
    }
    return x;
}

/* The conditional distribution's partial mass at a fixed first coordinate. */
typedef struct {
    const double *v;
    double shift;
} line_ctx;

static double partial_line_ctx(const qstate *s, const void *ctx, double t, double *slope) {
    const line_ctx *c = (const line_ctx *)ctx;
    return partial_line(s, c->v, c->shift, t, slope);
}

/* The y with P(second <= y | first = x) = p. */
SEXP copu2newton_hinv_call(SEXP d, SEXP gl, SEXP x_, SEXP p_, SEXP table_) {
    check_points(x_, p_);
    qwork w = query_setup(d, gl, table_, 0);
    const qstate *s = &w.s;
    const R_xlen_t n = XLENGTH(x_);
    const double *x = REAL_RO(x_), *p = REAL_RO(p_);
    double *out;
    SEXP r = real_result(n, &out);
    double lam[TNODES];
    for (R_xlen_t q = 0; q < n; ++q) {
        side_vector(s, x[q], 1, w.v);
        line_ctx c = {w.v, 0.0};
        if (w.use_table) {
            const int piece = table_weights(&w.rows, x[q], lam);
            for (int j = 0; j <= s->ngrid; ++j)
                w.cum[j] = table_at(&w.rows, s->ngrid, piece, lam, j);
        } else {
            c.shift = cell_lines(s, w.v, w.eta, w.lines);
            w.cum[0] = 0.0;
            for (int j = 0; j < s->ngrid; ++j) w.cum[j + 1] = w.cum[j] + w.lines[j];
        }
        out[q] = invert(s, w.cum, p[q] * w.cum[s->ngrid], partial_line_ctx, &c);
    }
    UNPROTECT(1);
    return r;
}

/* The first coordinate's margin density without its factor a, at x: the integral of
 * b(t) exp(eta(x, t) - logK) over the whole second axis. */
static double margin_line(const qstate *s, double x, double *v, double *eta) {
    side_vector(s, x, 1, v);
    fine_eta(s, v, s->nf, eta);
    double sum = 0.0;
    for (int m = 0; m < s->nf; ++m) sum += exp(eta[m] - s->logK) * (s->fw[m] * s->bf[m]);
    return sum;
}

typedef struct {
    double *v, *eta;
    const qtable *tb; /* NULL: direct */
} margin_ctx;

static double margin_line_ctx(const qstate *s, const margin_ctx *m, double x) {
    if (!m->tb) return margin_line(s, x, m->v, m->eta);
    double lam[TNODES];
    const int p = table_weights(m->tb, x, lam);
    return table_at(m->tb, s->ngrid, p, lam, s->ngrid);
}

/* Mass of the first margin over [cell start, x], and its density at x. */
static double partial_margin(const qstate *s, const void *ctx, double x, double *slope) {
    const margin_ctx *m = (const margin_ctx *)ctx;
    double px[CNODES], pw[CNODES];
    partial_nodes(s, x, px, pw);
    double sum = 0.0;
    for (int g = 0; g < CNODES; ++g)
        if (pw[g] != 0.0)
            sum += margin_line_ctx(s, m, px[g]) * pw[g] * factor_at(s->a, s->ngrid, px[g]);
    *slope = margin_line_ctx(s, m, x) * factor_at(s->a, s->ngrid, x);
    return sum;
}

/* The first coordinate's margin density at the points x. */
SEXP copu2newton_margin_call(SEXP d, SEXP gl, SEXP x_) {
    check_points(x_, R_NilValue);
    const qstate s = read_state(d, gl);
    const R_xlen_t n = XLENGTH(x_);
    const double *x = REAL_RO(x_);
    double *out;
    SEXP r = real_result(n, &out);
    double *v = (double *)R_alloc((size_t)s.nb, sizeof(double));
    double *eta = (double *)R_alloc((size_t)s.nf, sizeof(double));
    for (R_xlen_t q = 0; q < n; ++q)
        out[q] = margin_line(&s, x[q], v, eta) * factor_at(s.a, s.ngrid, x[q]);
    UNPROTECT(1);
    return r;
}

/* Quantiles of the first coordinate's margin; `rows` the cell-row masses. */
SEXP copu2newton_margin_inv_call(SEXP d, SEXP gl, SEXP p_, SEXP rows_, SEXP table_) {
    check_points(p_, R_NilValue);
    qwork w = query_setup(d, gl, table_, 0);
    const qstate *s = &w.s;
    if (TYPEOF(rows_) != REALSXP || XLENGTH(rows_) != s->ngrid)
        error("copu2newton queries: malformed row masses");
    const R_xlen_t n = XLENGTH(p_);
    const double *p = REAL_RO(p_), *rows = REAL_RO(rows_);
    double *out;
    SEXP r = real_result(n, &out);
    const margin_ctx m = {w.v, w.eta, w.use_table ? &w.rows : NULL};
    w.cum[0] = 0.0;
    for (int i = 0; i < s->ngrid; ++i) w.cum[i + 1] = w.cum[i] + rows[i];
    for (R_xlen_t q = 0; q < n; ++q)
        out[q] = invert(s, w.cum, p[q] * w.cum[s->ngrid], partial_margin, &m);
    UNPROTECT(1);
    return r;
}

/* Distribution function at (x, y): whole cells from the cumulative masses, the partial strip
 * along each axis and the partial corner cell. */
SEXP copu2newton_cdf_call(SEXP d, SEXP gl, SEXP x_, SEXP y_, SEXP table_) {
    check_points(x_, y_);
    qwork w = query_setup(d, gl, table_, 1);
    const qstate *s = &w.s;
    const R_xlen_t n = XLENGTH(x_);
    const double *x = REAL_RO(x_), *y = REAL_RO(y_);
    double *out;
    SEXP r = real_result(n, &out);
    const int ng = s->ngrid;
    double lam[TNODES];
    for (R_xlen_t q = 0; q < n; ++q) {
        const int ix = cell_of(x[q], ng), jy = cell_of(y[q], ng);
        double sum = s->cum[ix + (R_xlen_t)jy * (ng + 1)];
        double px[CNODES], pxw[CNODES], py[CNODES], pyw[CNODES];
        partial_nodes(s, x[q], px, pxw);
        partial_nodes(s, y[q], py, pyw);
        for (int g = 0; g < CNODES; ++g) {
            pxw[g] *= factor_at(s->a, ng, px[g]);
            pyw[g] *= factor_at(s->b, ng, py[g]);
        }
        /* Strip along x: x's partial cell against the whole cells below jy. */
        for (int g = 0; g < CNODES; ++g) {
            if (pxw[g] == 0.0 || jy == 0) continue;
            double line = 0.0;
            if (w.use_table) {
                const int p = table_weights(&w.rows, px[g], lam);
                line = table_at(&w.rows, ng, p, lam, jy);
            } else {
                side_vector(s, px[g], 1, w.v);
                fine_eta(s, w.v, jy * CNODES, w.eta);
                for (int m = 0; m < jy * CNODES; ++m)
                    line += exp(w.eta[m] - s->logK) * (s->fw[m] * s->bf[m]);
            }
            sum += line * pxw[g];
        }
        /* Strip along y, and the corner from the same side vectors. */
        for (int h = 0; h < CNODES; ++h) {
            if (pyw[h] == 0.0) continue;
            side_vector(s, py[h], 2, w.v);
            if (ix > 0) {
                double line = 0.0;
                if (w.use_table) {
                    const int p = table_weights(&w.cols, py[h], lam);
                    line = table_at(&w.cols, ng, p, lam, ix);
                } else {
                    fine_eta(s, w.v, ix * CNODES, w.eta);
                    for (int m = 0; m < ix * CNODES; ++m)
                        line += exp(w.eta[m] - s->logK) * (s->fw[m] * s->af[m]);
                }
                sum += line * pyw[h];
            }
            for (int g = 0; g < CNODES; ++g)
                if (pxw[g] != 0.0) sum += exp(dot4(w.v, px[g], s) - s->logK) * pxw[g] * pyw[h];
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
    return ScalarReal(workspace_elements(asReal(ncoef), asReal(ngrid), asReal(na), asReal(nb),
                                         asReal(nreg)));
}

SEXP copu2newton_range_call(SEXP x) {
    double lo = R_PosInf, hi = R_NegInf;
    int finite = 1;
    const R_xlen_t n = XLENGTH(x);
    if (TYPEOF(x) == REALSXP) {
        const double *v = REAL_RO(x);
        for (R_xlen_t i = 0; i < n; ++i) {
            lo = v[i] < lo ? v[i] : lo;
            hi = v[i] > hi ? v[i] : hi;
            finite &= (v[i] - v[i] == 0.0); /* false for NaN and for both infinities */
        }
    } else if (TYPEOF(x) == INTSXP || TYPEOF(x) == LGLSXP) {
        const int *v = TYPEOF(x) == INTSXP ? INTEGER_RO(x) : LOGICAL_RO(x);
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
