// Negative gradient and Hessian of the objective at the current coefficients.
#pragma once

#include "engine/problem.h"

namespace c2n {

// FitMethods::assemble of the library. Every record and region contributes its conditional
// mean and covariance of the basis vector; the covariances are formed as
//   sum_n q_n v_n v_n'  +  sum_k c_k mu_k mu_k'
// with one weight q_n per node, so that all rectangle records and regions share one sweep over
// the grid nodes and the segment nodes of all records share packed rank-k updates. Segment
// records on the grid's nodes of one axis of a basis that factors by axis take the factors
// instead (separable_segments.h).
void assemble_derivatives(const Problem& pb, Workspace& ws);

}  // namespace c2n
