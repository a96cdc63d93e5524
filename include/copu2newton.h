/* copu2newton: Newton fit of a penalized bivariate log-density on the unit square.
 *
 * Every argument is passed by address (Fortran convention): integers are 32-bit, reals are
 * IEEE doubles, arrays are column-major and 1-based in the descriptions below, and their shapes
 * follow from the scalar arguments; nothing checks them. The caller owns every array; the
 * library allocates nothing, keeps no state between calls, prints nothing and reports failures
 * only through `status`. Calls on disjoint arrays may run on different threads at once. A call
 * keeps what the checks of its input arrays found, for the rest of that call, in an 8 KB array
 * on the caller's stack.
 *
 * Arguments of copu2newton_ (in: read only; out: written; in/out: both). Grid node (i, j) of
 * the ngrid x ngrid grid is column, or entry, i + ngrid*(j-1) of every array over grid nodes.
 *
 *  #  name    shape                 dir     meaning
 *  1  coef    ncoef                 in/out  starting coefficients on entry, the fit on return
 *  2  ncoef   scalar                in      number of coefficients (basis functions)
 *  3  pen     npen x npen           in      penalty matrix; only its upper triangle is read
 *  4  npen    scalar                in      the penalty acts on coef(1..npen); npen <= ncoef
 *  5  phix    ncoef x nx            in      column i: basis values at point record i
 *  6  nx      scalar                in      number of point records
 *  7  totx    scalar                in      0: every point record counts once; otherwise the
 *                                           sum of cntx, trusted as the kind's total weight
 *  8  cntx    nx                    in      multiplicity of each point record (totx != 0 only)
 *  9  phig    ncoef x ngrid^2       in      basis values at the grid nodes
 * 10  ngrid   scalar                in      nodes per grid axis, and nodes per segment record
 * 11  phia    ngrid x ncoef x na    in      phia(l,.,k): basis vector at node l of set-A
 *                                           segment record k
 * 12  wa      ngrid x na            in      wa(l,k): weight of node l of set-A record k
 * 13  na      scalar                in      number of set-A segment records
 * 14  tota    scalar                in      0 or the sum of cnta, as totx
 * 15  cnta    na                    in      multiplicities of set-A records (tota != 0 only)
 * 16  phib    ngrid x ncoef x nb    in      as phia, for set B
 * 17  wb      ngrid x nb            in      as wa, for set B
 * 18  nb      scalar                in      number of set-B segment records
 * 19  totb    scalar                in      0 or the sum of cntb, as totx
 * 20  cntb    nb                    in      multiplicities of set-B records (totb != 0 only)
 * 21  wr      ngrid x 2 x nr        in      wr(i,1,k), wr(j,2,k): weights of first-index
 *                                           position i and second-index position j for
 *                                           rectangle record k
 * 22  nr      scalar                in      number of rectangle records
 * 23  totr    scalar                in      0 or the sum of cntr, as totx
 * 24  cntr    nr                    in      multiplicities of rectangle records (totr != 0 only)
 * 25  nreg    scalar                in      number of normalizing regions; a fit needs one
 * 26  share   nreg                  in      weight of each region's term in the objective
 * 27  wreg    ngrid x 2 x nreg      in      axis weights of each region, laid out as wr
 * 28  regof   nx + na + nb + nr     in      region (1..nreg) of every record: point records,
 *                                           then set A, set B, rectangles; read only when
 *                                           nreg >= 2
 * 29  tol     scalar                in      convergence tolerance
 * 30  maxit   scalar                in      iteration limit of each of the two passes
 * 31  eps     scalar                in      machine precision, positive and at most 1
 * 32  pivot   ncoef                 out     pivot(k): the coefficient the last factorization
 *                                           placed at position k
 * 33  work    see below             out     workspace and results
 * 34  status  scalar                out     completion code, COPU2NEWTON_* below
 *
 * The workspace `work` is cut into twelve contiguous segments, in this order and with these
 * lengths: xsum ncoef, lgrad ncoef, eg ngrid^2, ea ngrid*na, eb ngrid*nb, rhs ncoef, tmp ncoef,
 * hess ncoef^2, cov ncoef^2, cnew ncoef, rmean ncoef*nreg, egnew ngrid^2. Its length is
 *
 *   2*ncoef^2 + 5*ncoef + 2*ngrid^2 + ngrid*(na + nb) + ncoef*nreg
 *
 * and must not exceed 2^31 - 1. Nothing in it is read before it is written. On return:
 *
 *   work(1)  status 0 or 2: the data term, the objective at the returned coef less its
 *            penalty half, 0.5 * c' pen c with c = coef(1..npen).
 *   work(2)  status 0 or 2: the trace term, the sum over records of |T R^-T P' sqrt(m) v|^2,
 *            v the record's score centred by its region's mean and by lgrad, m its multiplicity,
 *            P, R and T the pivot order, the factor below and its truncation to the rank;
 *            divided by W and then by W - 1 (W: the sum of the four kinds' totals, or record
 *            counts where a total is 0). With ncoef = 1 this slot is the first element of lgrad.
 *            With status 1 neither is written: xsum still holds the multiplicity-weighted sum
 *            of the point records' basis vectors.
 *   work(4*ncoef + ngrid^2 + ngrid*(na + nb) + 1) onwards, ncoef x ncoef:
 *            the upper triangle holds R, the pivoted Cholesky factor of the last Hessian
 *            assembled (at the coefficients before the final step; with status 1 at the
 *            returned coef), in the order of `pivot`. Its leading rank x rank block is the kept
 *            factor; the dropped trailing block is R(1,1) times the identity. No argument
 *            returns the rank; it can be read off the diagonal, along which the kept pivots
 *            never increase and every dropped one equals R(1,1). The strict lower triangle is
 *            not part of the factor.
 *   The other segments carry no result.
 */
#ifndef COPU2NEWTON_H
#define COPU2NEWTON_H

#ifdef __cplusplus
#define COPU2NEWTON_NOEXCEPT noexcept
extern "C" {
#else
#define COPU2NEWTON_NOEXCEPT
#endif

/* Completion codes written to `status`, beside what each returns; copu2newton_status_message
 * below gives their meanings in the same order. */
enum {
  COPU2NEWTON_CONVERGED = 0,        /* coef is the fit; work(1), work(2) the diagnostics */
  COPU2NEWTON_GUARD_IN_RESTART = 1, /* coef is the last accepted iterate; no diagnostics */
  COPU2NEWTON_LIMIT_IN_RESTART = 2  /* coef is the last accepted iterate; the diagnostics */
};

/* The one-line meaning of a completion code; "not a completion code" for any other value. */
static inline const char* copu2newton_status_message(int status) {
  static const char* const messages[] = {
      "converged",
      "the log-density exceeded 300 at a grid node in the restarted pass from zero",
      "the iteration limit was reached in the restarted pass from zero",
  };
  return status >= COPU2NEWTON_CONVERGED && status <= COPU2NEWTON_LIMIT_IN_RESTART
             ? messages[status]
             : "not a completion code";
}

/* The fit, with one flat workspace `work` that the routine cuts into its segments and passes on
 * to copu2newton1_. */
void copu2newton_(double* coef, const int* ncoef, const double* pen, const int* npen,
                  const double* phix, const int* nx, const int* totx, const int* cntx,
                  const double* phig, const int* ngrid, const double* phia, const double* wa,
                  const int* na, const int* tota, const int* cnta, const double* phib,
                  const double* wb, const int* nb, const int* totb, const int* cntb,
                  const double* wr, const int* nr, const int* totr, const int* cntr,
                  const int* nreg, const double* share, const double* wreg, const int* regof,
                  const double* tol, const int* maxit, const double* eps, int* pivot, double* work,
                  int* status) COPU2NEWTON_NOEXCEPT;

/* The same fit with arguments 1 to 31 as above and the workspace segments passed separately,
 * with the lengths listed above. `xsum` needs at least two elements: the two diagnostics are
 * written to its first two slots, and the factor is returned in `hess`. */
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
