// The four exported routines. Everything else in the library has hidden visibility.
#include "copu2newton.h"

#include "boundary/arguments.h"
#include "boundary/workspace_layout.h"
#include "engine/newton.h"
#include "util/vector_utils.h"

// Overrides the library's hidden default visibility for one routine; a new entry point without
// this mark could not be found by name from outside the library.
#define C2N_EXPORT __attribute__((visibility("default")))

extern "C" {

// Cuts the flat work array into its segments and hands them on to copu2newton1_, so both routines
// run the same fit. Arguments come by address, Fortran style. The length of work is not passed, so
// the caller must provide at least the layout's total in doubles.
C2N_EXPORT void copu2newton_(double* coef, const int* ncoef, const double* pen, const int* npen,
                             const double* phix, const int* nx, const int* totx, const int* cntx,
                             const double* phig, const int* ngrid, const double* phia,
                             const double* wa, const int* na, const int* tota, const int* cnta,
                             const double* phib, const double* wb, const int* nb, const int* totb,
                             const int* cntb, const double* wr, const int* nr, const int* totr,
                             const int* cntr, const int* nreg, const double* share,
                             const double* wreg, const int* regof, const double* tol,
                             const int* maxit, const double* eps, int* pivot, double* work,
                             int* status) noexcept {
  // The int sizes widen to index in this call, before any product is formed. nx and nr are left
  // out because no segment grows with the number of point or rectangle records.
  const c2n::WorkspaceLayout l = c2n::workspace_layout(*ncoef, *ngrid, *na, *nb, *nreg);
  // pivot sits between cov and cnew in the argument list but is the caller's own int array, not a
  // piece of work.
  copu2newton1_(coef, ncoef, pen, npen, phix, nx, totx, cntx, phig, ngrid, phia, wa, na, tota, cnta,
                phib, wb, nb, totb, cntb, wr, nr, totr, cntr, nreg, share, wreg, regof, tol, maxit,
                eps, work + l.xsum, work + l.lgrad, work + l.eg, work + l.ea, work + l.eb,
                work + l.rhs, work + l.tmp, work + l.hess, work + l.cov, pivot, work + l.cnew,
                work + l.rmean, work + l.egnew, status);
}

// Runs the fit on segments passed one by one: the inputs become a Problem, the writable arrays a
// Workspace, and the outcome is returned through status. Because of noexcept, an exception
// escaping the fit would end the process instead of unwinding into the caller.
C2N_EXPORT void copu2newton1_(double* coef, const int* ncoef, const double* pen, const int* npen,
                              const double* phix, const int* nx, const int* totx, const int* cntx,
                              const double* phig, const int* ngrid, const double* phia,
                              const double* wa, const int* na, const int* tota, const int* cnta,
                              const double* phib, const double* wb, const int* nb, const int* totb,
                              const int* cntb, const double* wr, const int* nr, const int* totr,
                              const int* cntr, const int* nreg, const double* share,
                              const double* wreg, const int* regof, const double* tol,
                              const int* maxit, const double* eps, double* xsum, double* lgrad,
                              double* eg, double* ea, double* eb, double* rhs, double* tmp,
                              double* hess, double* cov, int* pivot, double* cnew, double* rmean,
                              double* egnew, int* status) noexcept {
  *status = COPU2NEWTON_CONVERGED;
  // The braces fill ProblemArguments by position. Many neighbours share a type, so swapping two of
  // them, say wa and phia, would still compile and feed the fit wrong data.
  const c2n::Problem pb = c2n::problem_from_arguments(
      {ncoef, pen, npen, phix, nx, totx, cntx, phig, ngrid, phia,  wa,   na,    tota, cnta,  phib,
       wb,    nb,  totb, cntb, wr, nr,   totr, cntr, nreg,  share, wreg, regof, tol,  maxit, eps});
  c2n::Workspace ws = c2n::workspace_from_segments(coef, xsum, lgrad, eg, ea, eb, rhs, tmp, hess,
                                                   cov, pivot, cnew, rmean, egnew);
  *status = c2n::status_code(c2n::run_fit(pb, ws, c2n::fast_methods()).status);
}

// Job 0 applies the permutation forward; every other value applies the inverse.
C2N_EXPORT void dprmut_(double* x, const int* n, int* pivot, const int* job) noexcept {
  c2n::permute(x, *n, pivot, *job == 0 ? c2n::Permutation::forward : c2n::Permutation::inverse);
}

// Takes the count and value first, then the array and its stride.
C2N_EXPORT void dset_(const int* n, const double* da, double* dx, const int* incx) noexcept {
  c2n::fill(*n, *da, dx, *incx);
}

}  // extern "C"
