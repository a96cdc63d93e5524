// Where each workspace segment starts inside the flat workspace of copu2newton_.
#pragma once

#include "engine/problem.h"

namespace c2n {

// 0-based offsets of the twelve segments, in storage order, and the total length. Computed in
// 64-bit arithmetic so that no product of sizes can wrap.
struct WorkspaceLayout {
  index xsum, lgrad, eg, ea, eb, rhs, tmp, hess, cov, cnew, rmean, egnew;
  index total;
};

WorkspaceLayout workspace_layout(index ncoef, index ngrid, index na, index nb, index nreg);

// The workspace from its segments, given in the order of copu2newton1_'s arguments.
Workspace workspace_from_segments(double* coef, double* xsum, double* lgrad, double* eg, double* ea,
                                  double* eb, double* rhs, double* tmp, double* hess, double* cov,
                                  int* pivot, double* cnew, double* rmean, double* egnew);

// The segments of `work` as named pointers; `pivot` and `coef` are the caller's arrays.
Workspace cut_workspace(double* work, const WorkspaceLayout& layout, int* pivot, double* coef);

}  // namespace c2n
