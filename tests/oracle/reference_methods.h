// The oracle: the objective, the assembly and the trace term written as plain loops over
// records, regions and nodes, one record at a time, with no BLAS. Slow on purpose and easy to
// check by eye; the library's fast methods are held against it.
#pragma once

#include "engine/methods.h"
#include "engine/problem.h"

namespace c2n::testing {

const c2n::FitMethods& reference_methods();

// The pieces, for tests that want one step at a time.

// Objective at c; grid exponentials into `grid`, weighted segment exponentials into ws.ea,
// pen*c into ws.tmp. With `guarded`, returns at the first grid node whose eta exceeds 300.
c2n::Evaluation reference_evaluate(const c2n::Problem& pb, c2n::Workspace& ws, const double* c,
                                   double* grid, bool guarded);

// The multiplicity-weighted sum of the point-record basis vectors (ncoef entries into out),
// each component summed over the records in order from 0.
void reference_point_sum(const c2n::Problem& pb, double* out);

// rhs, lgrad, rmean and the upper triangle of hess at ws.coef from ws.eg and ws.ea; the strict
// lower triangle of hess is zero on return. Uses ws.tmp, ws.cov and ws.egnew as scratch.
void reference_assemble(const c2n::Problem& pb, c2n::Workspace& ws);

// acc / W / (W - 1) over every record's centred, half-solved score against the factor in
// ws.hess of the given rank. NaN when a record's region is outside 1..nreg (nreg >= 2).
double reference_trace_term(const c2n::Problem& pb, c2n::Workspace& ws, c2n::index rank);

// Mean (ncoef entries into mean) and, when cov is not null, the upper triangle of the covariance
// (leading dimension ncoef) of the basis vectors v_n under the signed node masses p_n, divided
// by the sum of their magnitudes. v_n(i) is v[i * vstride + n * nstride].
void reference_moments(c2n::index ncoef, c2n::index nnodes, const double* p, const double* v,
                       c2n::index vstride, c2n::index nstride, double* mean, double* cov);

}  // namespace c2n::testing
