// Pivoted Cholesky factor of the Hessian with rank truncation, and the solves that use it.
#pragma once

#include "engine/problem.h"

namespace c2n {

struct Factor {
  index rank = 0;     // leading pivots kept
  double gmax = 0.0;  // largest magnitude in rhs as assembled
};

// Factors the Hessian in ws.hess in place (ws.tmp is the decomposition's work vector) and
// drops the trailing pivots below sqrt(eps) times the largest. The dropped block is rewritten
// as hess(1,1) times the identity, so triangular solves over the whole factor stay defined.
// A Hessian without a positive diagonal entry, or eps > 1, gives rank 0.
Factor factor_hessian(const Problem& pb, Workspace& ws);

// ws.cnew <- ws.coef + the Newton direction for right-hand side v, restricted to the kept
// pivots (the zero direction when rank is 0). v is not changed.
void solve_newton_step(const Problem& pb, Workspace& ws, index rank, const double* v);

// v <- T R^{-T} P' v in place: permute into pivot order, solve with the transposed factor and
// zero the dropped components. `scale` multiplies v between the permutation and the solve.
void half_solve(const Problem& pb, Workspace& ws, index rank, double* v, double scale);

}  // namespace c2n
