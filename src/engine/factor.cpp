#include "engine/factor.h"

#include <cmath>

#include "kernels/blas.h"
#include "kernels/linpack.h"
#include "util/vector_utils.h"

namespace c2n {

Factor factor_hessian(const Problem& pb, Workspace& ws) {
  const index p = pb.ncoef;
  double* h = ws.hess;
  Factor f;
  f.gmax = std::fabs(ws.rhs[blas::iamax(p, ws.rhs)]);
  for (index k = 0; k < p; ++k) ws.pivot[k] = 0;
  const index positive = linpack::cholesky_pivoted(h, p, ws.tmp, ws.pivot);

  // A pivot equal to the threshold stays; a NaN pivot or threshold ends the scan.
  const double threshold = std::sqrt(pb.eps) * h[0];
  index k = positive;
  while (k > 0 && h[(k - 1) * (p + 1)] < threshold) --k;
  f.rank = k;

  for (index l = f.rank; l < p; ++l) {
    h[l * (p + 1)] = h[0];
    for (index i = f.rank; i < l; ++i) h[i + l * p] = 0.0;
  }
  return f;
}

void solve_newton_step(const Problem& pb, Workspace& ws, index rank, const double* v) {
  const index p = pb.ncoef;
  double* x = ws.cnew;
  if (rank == 0) {
    blas::copy(p, ws.coef, 1, x);
    return;
  }
  blas::copy(p, v, 1, x);
  permute(x, p, ws.pivot, Permutation::forward);
  // The dropped components are zero between the two solves, so only the kept leading block
  // of the factor takes part.
  linpack::solve_upper(ws.hess, p, rank, x, true);
  fill(p - rank, 0.0, x + rank);
  linpack::solve_upper(ws.hess, p, rank, x, false);
  permute(x, p, ws.pivot, Permutation::inverse);
  blas::axpy(p, 1.0, ws.coef, x);
}

void half_solve(const Problem& pb, Workspace& ws, index rank, double* v, double scale) {
  const index p = pb.ncoef;
  permute(v, p, ws.pivot, Permutation::forward);
  if (scale != 1.0) blas::scal(p, scale, v);
  if (rank > 0) linpack::solve_upper(ws.hess, p, rank, v, true);
  fill(p - rank, 0.0, v + rank);
}

}  // namespace c2n
