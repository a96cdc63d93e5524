// The pieces of a fit that have more than one implementation: the objective, the assembly of
// the gradient and Hessian, and the trace term. The Newton driver runs with any set of them;
// the library's own set is fast_methods().
#pragma once

#include "engine/problem.h"

namespace c2n {

struct Evaluation {
  double value = 0.0;
  bool guard_tripped = false;  // a grid node's log-density exceeded the guard
};

// Both the objective and the assembly may read ws.xsum, which run_fit forms once at entry
// (form_point_sum); callers outside run_fit form it first.
struct FitMethods {
  // Objective at coefficients c. Writes exp(eta) at every grid node into `grid`, the weighted
  // exponentials of both segment sets into ws.ea, and pen*c into ws.tmp;
  // ws.cov is its scratch (the rectangle records' first-axis products). With `guarded`, stops
  // at the first grid node (in storage order) whose eta exceeds the guard and reports it; the
  // value and what was written are then meaningless.
  Evaluation (*evaluate)(const Problem& pb, Workspace& ws, const double* c, double* grid,
                         bool guarded);

  // Negative gradient into ws.rhs (and ws.lgrad before the penalty), Hessian into the upper
  // triangle of ws.hess, region means into ws.rmean, all at ws.coef from the exponentials in
  // ws.eg and ws.ea. The strict lower triangle of ws.hess is zero on return.
  void (*assemble)(const Problem& pb, Workspace& ws);

  // Sum over records of the squared half-solved centred scores, divided by W and W - 1, at the
  // exponentials in ws.eg and ws.ea, against the factor in ws.hess of the given rank.
  double (*trace_term)(const Problem& pb, Workspace& ws, index rank);
};

const FitMethods& fast_methods();

}  // namespace c2n
