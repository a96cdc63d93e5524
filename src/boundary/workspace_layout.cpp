/*
 * Turns the problem's sizes into offsets within one flat double array, and those offsets into the
 * named pointers the solver works through. Segments lie back to back, each offset being the
 * previous one plus the previous segment's length, so a resized segment shifts all later ones.
 */
#include "boundary/workspace_layout.h"

namespace c2n {

// With ncoef 2, ngrid 3, na 1, nb 0 and nreg 0, eg starts at 4, ea at 13, eb and rhs both at 16,
// and total is 39.
WorkspaceLayout workspace_layout(index ncoef, index ngrid, index na, index nb, index nreg) {
  const index nodes = ngrid * ngrid;
  WorkspaceLayout l{};
  l.xsum = 0;
  l.lgrad = l.xsum + ncoef;
  l.eg = l.lgrad + ncoef;
  l.ea = l.eg + nodes;
  l.eb = l.ea + ngrid * na;
  l.rhs = l.eb + ngrid * nb;
  l.tmp = l.rhs + ncoef;
  l.hess = l.tmp + ncoef;
  l.cov = l.hess + ncoef * ncoef;
  l.cnew = l.cov + ncoef * ncoef;
  l.rmean = l.cnew + ncoef;
  l.egnew = l.rmean + ncoef * nreg;
  l.total = l.egnew + nodes;
  return l;
}

Workspace workspace_from_segments(double* coef, double* xsum, double* lgrad, double* eg, double* ea,
                                  double* eb, double* rhs, double* tmp, double* hess, double* cov,
                                  int* pivot, double* cnew, double* rmean, double* egnew) {
  Workspace ws;
  ws.coef = coef;
  ws.xsum = xsum;
  ws.lgrad = lgrad;
  ws.eg = eg;
  // Indexed like Problem's seg: 0 for set A, 1 for set B.
  ws.ea[0] = ea;
  ws.ea[1] = eb;
  ws.rhs = rhs;
  ws.tmp = tmp;
  ws.hess = hess;
  ws.cov = cov;
  ws.cnew = cnew;
  ws.rmean = rmean;
  ws.egnew = egnew;
  ws.pivot = pivot;
  return ws;
}

Workspace cut_workspace(double* work, const WorkspaceLayout& l, int* pivot, double* coef) {
  return workspace_from_segments(coef, work + l.xsum, work + l.lgrad, work + l.eg, work + l.ea,
                                 work + l.eb, work + l.rhs, work + l.tmp, work + l.hess,
                                 work + l.cov, pivot, work + l.cnew, work + l.rmean,
                                 work + l.egnew);
}

}  // namespace c2n
