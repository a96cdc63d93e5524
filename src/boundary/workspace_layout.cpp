#include "boundary/workspace_layout.h"

namespace c2n {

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

Workspace cut_workspace(double* work, const WorkspaceLayout& l, int* pivot, double* coef) {
  Workspace ws;
  ws.coef = coef;
  ws.xsum = work + l.xsum;
  ws.lgrad = work + l.lgrad;
  ws.eg = work + l.eg;
  ws.ea[0] = work + l.ea;
  ws.ea[1] = work + l.eb;
  ws.rhs = work + l.rhs;
  ws.tmp = work + l.tmp;
  ws.hess = work + l.hess;
  ws.cov = work + l.cov;
  ws.cnew = work + l.cnew;
  ws.rmean = work + l.rmean;
  ws.egnew = work + l.egnew;
  ws.pivot = pivot;
  return ws;
}

}  // namespace c2n
