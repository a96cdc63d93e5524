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

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "engine/call_memo.h"
#include "engine/grid_means.h"
#include "engine/problem.h"
#include "kernels/blas.h"

namespace c2n {

// A basis value counts as reproduced by its factors within this many units of DBL_EPSILON,
// relative to itself. Splines evaluated as products of their axis values come out within about
// ten roundings (each factor normalized by a pivot, then multiplied back), so the factored sums
// differ from the plain ones only as a different order of summation would.
inline constexpr double kFactorTolerance = 16.0 * DBL_EPSILON;

// Whether the n-vectors agree within kFactorTolerance relative to y (exact zeros exactly; a NaN
// never agrees).
inline bool same_factor(index n, const double* x, const double* y) {
  for (index i = 0; i < n; ++i) {
    if (x[i] == y[i]) continue;
    if (!(std::fabs(x[i] - y[i]) <= kFactorTolerance * std::fabs(y[i]))) return false;
  }
  return true;
}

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

// Doubles of scratch a caller needs beyond the factor tables, given the factor counts.
using RoomAfterTables = index (*)(const Problem& pb, index first_count, index second_count);

// Finds the factors of pb.phig, with `factors` (room doubles) for the factor tables and their
// check, and scale, first_of and second_of (ncoef doubles each) for the coefficients' parts.
// Every basis value must be reproduced by its factors to a few units of rounding, relative to
// itself (exact zeros exactly); a non-finite value, a zero basis function, or factors that
// need more room than given (with `after`, more than room less after(...) for the tables)
// make it return false, and then nothing it wrote means anything. Where the room falls short,
// it returns before the check of every value, the costly part. With `known`, the check's outcome
// is read from it when a search of the same call made it, and kept there otherwise; the factors
// and parts written are the same either way.
bool find_separable_grid(const Problem& pb, double* factors, index room, double* scale,
                         double* first_of, double* second_of, SeparableGrid& out,
                         RoomAfterTables after = nullptr, FactorCheck* known = nullptr);

// Doubles of scratch that add_separable_second_moments needs beyond the factor tables.
index separable_moments_room(const Problem& pb, index first_count, index second_count);
inline index separable_moments_room(const Problem& pb, const SeparableGrid& sg) {
  return separable_moments_room(pb, sg.first_count, sg.second_count);
}

// hess <- hess + sum_n q_n phig(., n) phig(., n)' on the upper triangle (the strict lower one
// untouched), for the node weights q (ngrid x ngrid, all finite), through the axis sums
//   K(a a', b b') = sum_i first(i, a) first(i, a') sum_j q(i, j) second(j, b) second(j, b'),
// with `scratch` of separable_moments_room() doubles.
void add_separable_second_moments(const Problem& pb, const SeparableGrid& sg, const double* q,
                                  double* scratch, double* hess);

// Doubles of scratch per record of a separable mean pass (means, grid slices for the caller,
// and the axis products).
inline index separable_mean_room(const Problem& pb, index, index second_count) {
  return pb.ncoef + pb.ngrid + 2 * pb.ngrid * (second_count + 1);
}
inline index separable_mean_room(const Problem& pb, const SeparableGrid& sg) {
  return separable_mean_room(pb, sg.first_count, sg.second_count);
}

// Whether the separable mean pass may take the place of the plain one for `sets` at the grid
// exponentials eg: every exponential and weight finite and eg nonnegative, so that the masses'
// magnitudes separate by axis and the factored sums see the same finite terms.
inline bool separable_means_apply(const Problem& pb, const double* eg, const GridWeights& sets) {
  bool ok = true;
  for (index n = 0; n < pb.nodes; ++n) ok = ok && eg[n] >= 0.0 && std::isfinite(eg[n]);
  const index nw = 2 * pb.ngrid * sets.count;
  for (index k = 0; k < nw && ok; ++k) ok = std::isfinite(sets.w[k]);
  return ok;
}

// for_each_grid_mean_block's work through the factors of a separable basis: for record k,
//   Z(i, b) = sum_j eg(i, j) w2(j) second(j, b)  (one product for the block's records),
//   mean(c) = scale_c sum_i w1(i) first(i, a_c) Z(i, b_c) / mass,
// with mass = sum_i |w1(i)| sum_j eg(i, j) |w2(j)|. `scratch` holds `room` doubles, at least
// separable_mean_room() of them; on_block gets a layout whose means (ncoef x count) and grids
// (ngrid x count) it may overwrite. separable_means_apply() must hold.
template <class OnBlock>
void for_each_separable_mean_block(const Problem& pb, const double* eg, const GridWeights& sets,
                                   const SeparableGrid& sg, double* scratch, index room,
                                   OnBlock&& on_block) {
  const index p = pb.ncoef, g = pb.ngrid, nf = sg.first_count, nh = sg.second_count;
  const index width = nh + 1;  // the second factors, then the magnitudes of w2
  const index block = std::min(kGridBlock, room / separable_mean_room(pb, sg));
  GridBlockLayout layout;
  layout.block = block;
  layout.means = scratch;
  layout.grids = scratch + p * block;
  double* wg = layout.grids + g * block;  // g x width per record
  double* z = wg + g * width * block;     // g x width per record
  double mass[kGridBlock];
  for (index k0 = 0; k0 < sets.count; k0 += block) {
    const index b = std::min(block, sets.count - k0);
    for (index t = 0; t < b; ++t) {
      const double* w2 = sets.second(k0 + t, g);
      double* dst = wg + t * g * width;
      for (index beta = 0; beta < nh; ++beta) {
        const double* s = sg.second + beta * g;
        for (index j = 0; j < g; ++j) dst[j + beta * g] = w2[j] * s[j];
      }
      for (index j = 0; j < g; ++j) dst[j + nh * g] = std::fabs(w2[j]);
    }
    blas::gemm(g, width * b, g, 1.0, eg, g, wg, g, 0.0, z, g);
    for (index t = 0; t < b; ++t) {
      const double* w1 = sets.first(k0 + t, g);
      double* zt = z + t * g * width;
      double m = 0.0;
      for (index i = 0; i < g; ++i) m += std::fabs(w1[i]) * zt[i + nh * g];
      mass[t] = m;
      for (index beta = 0; beta < nh; ++beta) {
        for (index i = 0; i < g; ++i) zt[i + beta * g] *= w1[i];
      }
      double* axis = wg + t * g * width;  // nf x nh: sum_i first(i, a) w1(i) Z(i, b)
      blas::gemm(true, false, nf, nh, g, 1.0, sg.first, g, zt, g, 0.0, axis, nf);
      double* mean = layout.means + t * p;
      for (index c = 0; c < p; ++c) {
        const index a = static_cast<index>(sg.first_of[c]);
        const index beta = static_cast<index>(sg.second_of[c]);
        mean[c] = sg.scale[c] * axis[a + nf * beta] / m;
      }
    }
    on_block(k0, b, layout, static_cast<const double*>(mass));
  }
}

}  // namespace c2n
