/* Registration of the fit routine with R. Only copu2newton_ is reachable from R code, through
 * the registered symbol; dynamic lookup is switched off so that no other symbol of the library
 * can be called by name. The argument types let .Fortran reject a wrongly typed argument before
 * the routine sees it. */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "copu2newton.h"

static R_NativePrimitiveArgType fit_types[34] = {
    REALSXP, INTSXP,  REALSXP, INTSXP,  /* coef, ncoef, pen, npen */
    REALSXP, INTSXP,  INTSXP,  INTSXP,  /* phix, nx, totx, cntx */
    REALSXP, INTSXP,                    /* phig, ngrid */
    REALSXP, REALSXP, INTSXP,  INTSXP,  INTSXP, /* phia, wa, na, tota, cnta */
    REALSXP, REALSXP, INTSXP,  INTSXP,  INTSXP, /* phib, wb, nb, totb, cntb */
    REALSXP, INTSXP,  INTSXP,  INTSXP,  /* wr, nr, totr, cntr */
    INTSXP,  REALSXP, REALSXP, INTSXP,  /* nreg, share, wreg, regof */
    REALSXP, INTSXP,  REALSXP,          /* tol, maxit, eps */
    INTSXP,  REALSXP, INTSXP            /* pivot, work, status */
};

static const R_FortranMethodDef fortran_methods[] = {
    {"copu2newton", (DL_FUNC) &copu2newton_, 34, fit_types},
    {NULL, NULL, 0, NULL}};

void R_init_copu2newton(DllInfo *dll) {
    R_registerRoutines(dll, NULL, NULL, fortran_methods, NULL);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, TRUE);
}
