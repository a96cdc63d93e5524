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

    /* Workspace length: see include/copu2newton.h. The routine indexes it in 32 bits; the sum
     * is formed in double so that no size can overflow it. */
    const double lwork_exact = 2.0 * ncoef * ncoef + 5.0 * ncoef + 2.0 * ngrid * ngrid +
                               (double)ngrid * ((double)na + nb) + (double)ncoef * nreg;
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

/* ---- proportional fitting of the margins ----------------------------------------------------
 * The density state's margin factors (see R/density.R): given the node masses E (nf x nf,
 * column-major, total 1) and the hat functions at the nodes, which are nonzero only at hat k[n]
 * (value 1 - t[n]) and k[n] + 1 (value t[n]), alternate between the two axes, each half sweep
 * solving the tridiagonal system that makes every cell-row (then cell-column) mass 1/ngrid.
 * A cell's nodes touch only its own hat and its neighbours', so the system is tridiagonal and
 * diagonally dominant; it is solved by elimination without pivoting. Returns list(a, b,
 * sweeps), or NULL when a factor would not stay positive and finite. */

/* x = H v at the nodes. */
static void hats_times(const int *k, const double *t, int64_t nf, const double *v, double *x) {
    for (int64_t n = 0; n < nf; ++n) x[n] = (1.0 - t[n]) * v[k[n]] + t[n] * v[k[n] + 1];
}

/* y = E x, E nf x nf column-major. */
static void e_times(const double *E, int64_t nf, const double *x, double *y) {
    for (int64_t n = 0; n < nf; ++n) y[n] = 0.0;
    for (int64_t m = 0; m < nf; ++m) {
        const double xm = x[m];
        const double *col = E + m * nf;
        for (int64_t n = 0; n < nf; ++n) y[n] += col[n] * xm;
    }
}

/* Solves A x = 1/ngrid, A[i, j] = sum over the nodes n of cell i of H[n, j] g[n]; 0 when the
 * solution is not positive and finite. `sub`, `dia`, `sup` are scratch of length ngrid. */
static int solve_side(const int *k, const double *t, const int *cell, int64_t nf, int ngrid,
                      const double *g, double *x, double *sub, double *dia, double *sup) {
    for (int i = 0; i < ngrid; ++i) sub[i] = dia[i] = sup[i] = 0.0;
    for (int64_t n = 0; n < nf; ++n) {
        const int i = cell[n];
        const double lo = (1.0 - t[n]) * g[n], hi = t[n] * g[n];
        const int j = k[n];
        /* Column j - i + 1 of row i's band: j is i - 1, i or i + 1. */
        double *at_j = j == i - 1 ? &sub[i] : j == i ? &dia[i] : &sup[i];
        double *at_j1 = j + 1 == i ? &dia[i] : &sup[i];
        *at_j += lo;
        *at_j1 += hi;
    }
    const double target = 1.0 / ngrid;
    for (int i = 0; i < ngrid; ++i) x[i] = target;
    for (int i = 1; i < ngrid; ++i) {
        if (!(dia[i - 1] != 0.0)) return 0;
        const double m = sub[i] / dia[i - 1];
        dia[i] -= m * sup[i - 1];
        x[i] -= m * x[i - 1];
    }
    for (int i = ngrid - 1; i >= 0; --i) {
        if (!(dia[i] != 0.0)) return 0;
        x[i] = (x[i] - (i + 1 < ngrid ? sup[i] * x[i + 1] : 0.0)) / dia[i];
        if (!(x[i] > 0.0) || !R_FINITE(x[i])) return 0;
    }
    return 1;
}

SEXP copu2newton_ipf_call(SEXP E_, SEXP k_, SEXP t_, SEXP cell_, SEXP ngrid_, SEXP tol_,
                          SEXP maxit_) {
    const int ngrid = scalar_int(ngrid_, "ngrid", 2);
    const int maxit = scalar_int(maxit_, "maxit", 1);
    const double tol = scalar_real(tol_, "tol");
    const int64_t nf = XLENGTH(t_);
    if (TYPEOF(E_) != REALSXP || XLENGTH(E_) != nf * nf || TYPEOF(t_) != REALSXP ||
        TYPEOF(k_) != INTSXP || XLENGTH(k_) != nf || TYPEOF(cell_) != INTSXP ||
        XLENGTH(cell_) != nf)
        error("copu2newton proportional fitting: malformed node arrays");
    const double *E = REAL_RO(E_), *t = REAL_RO(t_);
    const int *k1 = INTEGER_RO(k_), *cell1 = INTEGER_RO(cell_);
    /* Zero-based hat and cell indices, checked: they index the factors and the band. */
    int *k = (int *)R_alloc((size_t)nf, sizeof(int));
    int *cell = (int *)R_alloc((size_t)nf, sizeof(int));
    for (int64_t n = 0; n < nf; ++n) {
        k[n] = k1[n] - 1;
        cell[n] = cell1[n] - 1;
        if (k[n] < 0 || k[n] > ngrid - 2 || cell[n] < 0 || cell[n] >= ngrid ||
            k[n] < cell[n] - 1 || k[n] > cell[n])
            error("copu2newton proportional fitting: node %lld lies outside its cell's hats",
                  (long long)(n + 1));
    }
    double *scratch = (double *)R_alloc((size_t)(4 * nf + 3 * (int64_t)ngrid), sizeof(double));
    double *h = scratch, *g = h + nf, *ha = g + nf, *gb = ha + nf;
    double *sub = gb + nf, *dia = sub + ngrid, *sup = dia + ngrid;

    SEXP a_ = PROTECT(allocVector(REALSXP, ngrid));
    SEXP b_ = PROTECT(allocVector(REALSXP, ngrid));
    double *a = REAL(a_), *b = REAL(b_);
    for (int i = 0; i < ngrid; ++i) a[i] = b[i] = 1.0;
    int s = 0, failed = 0;
    /* g = E (H b), reused: the b-step's product is the next a-step's too. */
    hats_times(k, t, nf, b, h);
    e_times(E, nf, h, g);
    for (s = 1; s <= maxit; ++s) {
        if (!solve_side(k, t, cell, nf, ngrid, g, a, sub, dia, sup)) {
            failed = 1;
            break;
        }
        hats_times(k, t, nf, a, ha);
        for (int64_t m = 0; m < nf; ++m) {
            const double *col = E + m * nf;
            double sum = 0.0;
            for (int64_t n = 0; n < nf; ++n) sum += col[n] * ha[n];
            gb[m] = sum;
        }
        if (!solve_side(k, t, cell, nf, ngrid, gb, b, sub, dia, sup)) {
            failed = 1;
            break;
        }
        /* Cell-row masses with the new b: the cell sums of (H a) * E (H b). */
        hats_times(k, t, nf, b, h);
        e_times(E, nf, h, g);
        for (int i = 0; i < ngrid; ++i) sub[i] = 0.0;
        for (int64_t n = 0; n < nf; ++n) sub[cell[n]] += ha[n] * g[n];
        double dev = 0.0;
        for (int i = 0; i < ngrid; ++i) {
            const double d = fabs(ngrid * sub[i] - 1.0);
            dev = d > dev ? d : dev;
        }
        if (dev < tol) break;
    }
    if (failed) {
        UNPROTECT(2);
        return R_NilValue;
    }
    const char *names[] = {"a", "b", "sweeps", ""};
    SEXP out = PROTECT(mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0, a_);
    SET_VECTOR_ELT(out, 1, b_);
    SET_VECTOR_ELT(out, 2, ScalarInteger(s > maxit ? maxit : s));
    UNPROTECT(3);
    return out;
}

/* ---- range scan ------------------------------------------------------------------------------
 * The R checks need each array's range and whether all its values are finite. One pass here
 * reads the array once, where R's min() and max() read it twice (measured: 2.3 times faster on
 * 51 MB, at the memory's rate); the checks, their decisions and their messages stay in R.
 * Returns c(min, max, all finite); NaN and NA values are left out of the range. */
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
