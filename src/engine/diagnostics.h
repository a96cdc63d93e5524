// The two numbers a fit reports besides its coefficients.
#pragma once

#include "engine/problem.h"

namespace c2n {

// FitMethods::trace_term of the library: sum over records of |T R^{-T} P' sqrt(m) v|^2 / W /
// (W - 1), where v is the record's score (basis vector or conditional mean) centred by its
// region's mean and by lgrad. With no regions the scores are not centred by a region mean;
// a record whose region index lies outside 1..nreg makes the term NaN.
double trace_term(const Problem& pb, Workspace& ws, index rank);

// Writes the data term (objective less the penalty half) into xsum[0] and the trace term into
// xsum[1], at the final coefficients in ws.cnew whose objective is `objective`.
void write_diagnostics(const Problem& pb, Workspace& ws, double objective, double trace);

}  // namespace c2n
