#include "engine/factor.h"

#include <cmath>

#include "kernels/blas.h"
#include "kernels/linpack.h"
#include "util/vector_utils.h"

namespace c2n {

index factor_hessian(const Problem& pb, Workspace& ws) {
  const index p = pb.ncoef;
  double* h = ws.hess;
  for (index k = 0; k < p; ++k) ws.pivot[k] = 0;
  const index positive = linpack::cholesky_pivoted(h, p, ws.tmp, ws.pivot);

  // A pivot equal to the threshold stays; a NaN pivot or threshold ends the scan.
  const double threshold = std::sqrt(pb.eps) * h[0];
  index rank = positive;
  while (rank > 0 && h[(rank - 1) * (p + 1)] < threshold) --rank;

  for (index l = rank; l < p; ++l) {
    h[l * (p + 1)] = h[0];
    for (index i = rank; i < l; ++i) h[i + l * p] = 0.0;
  }
  return rank;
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

}  // namespace c2n
