// The penalized objective: the starting and candidate evaluations, the zero evaluation, and
// the sums over grid records that the assembly and the diagnostics share.
#pragma once

#include "engine/methods.h"
#include "engine/problem.h"

namespace c2n {

// A candidate whose log-density exceeds this at any grid node is rejected: exp would be close
// to overflow and the pass restarts from zero (or the fit ends).
inline constexpr double kGridLogDensityGuard = 300.0;

// xsum <- sum over point records of multiplicity * basis vector, each component accumulated
// over the records in order.
void form_point_sum(const Problem& pb, Workspace& ws);

// FitMethods::evaluate of the library: point records enter through one dot product with xsum.
// ws.cov serves as scratch for the masses of the grid records.
Evaluation evaluate_objective(const Problem& pb, Workspace& ws, const double* c, double* grid,
                              bool guarded);

// Objective at the zero vector. Sets coef to 0, eg to 1 and the segment exponentials to the
// node weights, as the evaluation at zero would leave them.
double evaluate_at_zero(const Problem& pb, Workspace& ws);

// mean <- sum_l e(l) * phi(l, .) / sum_l |e(l)| for a segment record's ngrid x ncoef basis
// block phi and node masses e: the record's conditional mean basis vector.
void segment_mean(index ngrid, index ncoef, const double* phi, const double* e, double* mean);

// 0.5 * c' pen c over the leading npen coefficients; leaves pen*c in pc.
double penalty_half(const Problem& pb, const double* c, double* pc);

// sum_j w2(j) * sum_i grid(i, j) * w1(i): the signed mass of a grid record.
double grid_mass(index ngrid, const double* grid, const double* w1, const double* w2);

// sum_j |w2(j)| * sum_i |grid(i, j)| * |w1(i)|: the sum of magnitudes of a grid record's node
// masses, without forming them.
double grid_mass_magnitude(index ngrid, const double* grid, const double* w1, const double* w2);

}  // namespace c2n
