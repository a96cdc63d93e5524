/* copu2newton: Newton fit of a penalized bivariate log-density.
 *
 * Every argument is passed by address (Fortran convention): integers are 32-bit, reals are
 * IEEE doubles, arrays are column-major and their shapes follow from the scalar arguments.
 * The caller owns every array; the library allocates nothing, keeps no state between calls
 * and reports failures only through `status` (0 converged, 1 log-density overflow in the
 * restarted pass, 2 iteration limit in the restarted pass).
 *
 * Workspace length for copu2newton_:
 *   2*ncoef^2 + 5*ncoef + 2*ngrid^2 + ngrid*(na + nb) + ncoef*nreg
 */
#ifndef COPU2NEWTON_H
#define COPU2NEWTON_H

#ifdef __cplusplus
#define COPU2NEWTON_NOEXCEPT noexcept
extern "C" {
#else
#define COPU2NEWTON_NOEXCEPT
#endif

/* The fit, with one flat workspace `work` that the routine cuts into its segments. On return
 * (status 0 or 2) work[0] holds the data term of the objective and work[1] the trace term. */
void copu2newton_(double* coef, const int* ncoef, const double* pen, const int* npen,
                  const double* phix, const int* nx, const int* totx, const int* cntx,
                  const double* phig, const int* ngrid, const double* phia, const double* wa,
                  const int* na, const int* tota, const int* cnta, const double* phib,
                  const double* wb, const int* nb, const int* totb, const int* cntb,
                  const double* wr, const int* nr, const int* totr, const int* cntr,
                  const int* nreg, const double* share, const double* wreg, const int* regof,
                  const double* tol, const int* maxit, const double* eps, int* pivot, double* work,
                  int* status) COPU2NEWTON_NOEXCEPT;

/* The same fit with the workspace segments passed separately. `xsum` needs at least two
 * elements: the two diagnostics are written to its first two slots. */
void copu2newton1_(double* coef, const int* ncoef, const double* pen, const int* npen,
                   const double* phix, const int* nx, const int* totx, const int* cntx,
                   const double* phig, const int* ngrid, const double* phia, const double* wa,
                   const int* na, const int* tota, const int* cnta, const double* phib,
                   const double* wb, const int* nb, const int* totb, const int* cntb,
                   const double* wr, const int* nr, const int* totr, const int* cntr,
                   const int* nreg, const double* share, const double* wreg, const int* regof,
                   const double* tol, const int* maxit, const double* eps, double* xsum,
                   double* lgrad, double* eg, double* ea, double* eb, double* rhs, double* tmp,
                   double* hess, double* cov, int* pivot, double* cnew, double* rmean,
                   double* egnew, int* status) COPU2NEWTON_NOEXCEPT;

/* Reorders x in place by pivot: job == 0 gives x(k) <- x(pivot(k)), any other job the inverse
 * x(pivot(k)) <- x(k). pivot must be a permutation of 1..n; it is restored on return. When it
 * is not, nothing is changed. */
void dprmut_(double* x, const int* n, int* pivot, const int* job) COPU2NEWTON_NOEXCEPT;

/* Sets dx(1 + (k-1)*incx) = da for k = 1..n. Nothing is written when n <= 0 or incx <= 0. */
void dset_(const int* n, const double* da, double* dx, const int* incx) COPU2NEWTON_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* COPU2NEWTON_H */
