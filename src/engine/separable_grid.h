// Grid bases made of products of one function of each axis, as tensor splines are.
//
// When every basis function is such a product on the grid's nodes,
//   phig(c, i + ngrid j) = scale_c * first(i, a_c) * second(j, b_c),
// with a few distinct factors per axis, a weighted sum over all ngrid^2 nodes of products of
// basis values separates into sums along each axis: the second moments of the grid records
// cost a few products of ngrid x ngrid matrices instead of one rank-ngrid^2 update of the
// ncoef x ncoef triangle. The structure is found from phig itself on every use, since the
// library keeps nothing between calls; a basis that does not factor takes the general path.
#pragma once

#include "engine/problem.h"

namespace c2n {

// The factors of a separable grid basis, in a caller's scratch region.
struct SeparableGrid {
  index first_count = 0, second_count = 0;  // distinct factors of each axis
  const double* first = nullptr;            // ngrid x first_count
  const double* second = nullptr;           // ngrid x second_count
  index table_room = 0;  // doubles of the factors region that the two tables take
  // Per coefficient (ncoef each, in the caller's arrays): scale_c and the factor indices a_c,
  // b_c stored as doubles.
  const double* scale = nullptr;
  const double* first_of = nullptr;
  const double* second_of = nullptr;
};

// Finds the factors of pb.phig, with `factors` (room doubles) for the factor tables and their
// check, and scale, first_of and second_of (ncoef doubles each) for the coefficients' parts.
// Every basis value must be reproduced by its factors to a few units of rounding, relative to
// itself (exact zeros exactly); a non-finite value, a zero basis function, or factors that
// need more room than given make it return false, and then nothing it wrote means anything.
bool find_separable_grid(const Problem& pb, double* factors, index room, double* scale,
                         double* first_of, double* second_of, SeparableGrid& out);

// Doubles of scratch that add_separable_second_moments needs beyond the factor tables.
index separable_moments_room(const Problem& pb, const SeparableGrid& sg);

// hess <- hess + sum_n q_n phig(., n) phig(., n)' on the upper triangle (the strict lower one
// untouched), for the node weights q (ngrid x ngrid, all finite), through the axis sums
//   K(a a', b b') = sum_i first(i, a) first(i, a') sum_j q(i, j) second(j, b) second(j, b'),
// with `scratch` of separable_moments_room() doubles.
void add_separable_second_moments(const Problem& pb, const SeparableGrid& sg, const double* q,
                                  double* scratch, double* hess);

}  // namespace c2n
