// Pivoted Cholesky factor of the Hessian with rank truncation, and the Newton step solved from it.
#pragma once

#include "engine/problem.h"

namespace c2n {

// Factors the Hessian in ws.hess in place (ws.tmp is the decomposition's work vector) and
// drops the trailing pivots below sqrt(eps) times the largest. The dropped block is rewritten
// as R(1,1) times the identity, so triangular solves over the whole factor stay defined.
// Returns the rank, the number of leading pivots kept: 0 for a Hessian without a positive
// diagonal entry, or for eps > 1.
index factor_hessian(const Problem& pb, Workspace& ws);

// ws.cnew <- ws.coef + the Newton direction for right-hand side v, restricted to the kept
// pivots (the zero direction when rank is 0). v is not changed.
void solve_newton_step(const Problem& pb, Workspace& ws, index rank, const double* v);

}  // namespace c2n
