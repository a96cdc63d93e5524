// Mean basis vectors of grid records (rectangle records or regions) under the grid
// exponentials in eg, computed block by block with matrix products.
#pragma once

#include <algorithm>

#include "engine/objective.h"
#include "engine/problem.h"
#include "kernels/blas.h"
#include "util/vector_utils.h"

namespace c2n {

// Calls on_block(k0, count, means) for consecutive blocks of the entries of `sets`, where
// column t of means (ncoef x count, in ws.cov, free for on_block to modify) is the mean of
// entry k0 + t: sum_n p_kn * phig(., n) / sum_n |p_kn| with node masses
// p_kn = eg(a, b) * w1_k(a) * w2_k(b). A block shares each pass over phig: for every
// second-axis index b, the block's weighted grid columns are built in ws.egnew and multiplied
// with the ncoef x ngrid slice of phig in one product. on_block must not touch ws.egnew.
template <class OnBlock>
void for_each_grid_mean_block(const Problem& pb, Workspace& ws, const GridWeights& sets,
                              OnBlock&& on_block) {
  const index p = pb.ncoef, g = pb.ngrid;
  // The block's means fill at most ncoef columns of cov, its weighted grids at most ngrid
  // columns of egnew.
  const index block = std::max<index>(1, std::min(p, g));
  for (index k0 = 0; k0 < sets.count; k0 += block) {
    const index b = std::min(block, sets.count - k0);
    double* means = ws.cov;
    fill(p * b, 0.0, means);
    for (index j = 0; j < g; ++j) {
      const double* eg_col = ws.eg + j * g;
      for (index t = 0; t < b; ++t) {
        const double* w1 = sets.first(k0 + t, g);
        const double w2 = sets.second(k0 + t, g)[j];
        double* z = ws.egnew + t * g;
        for (index i = 0; i < g; ++i) z[i] = eg_col[i] * w1[i] * w2;
      }
      blas::gemm(p, b, g, 1.0, pb.phig + j * g * p, p, ws.egnew, g, 1.0, means, p);
    }
    for (index t = 0; t < b; ++t) {
      const index k = k0 + t;
      const double s = grid_mass_magnitude(g, ws.eg, sets.first(k, g), sets.second(k, g));
      double* mean = means + t * p;
      for (index i = 0; i < p; ++i) mean[i] /= s;
    }
    on_block(k0, b, means);
  }
}

// The same, one entry at a time: on_mean(k, mean) with mean in ws.cov.
template <class OnMean>
void for_each_grid_mean(const Problem& pb, Workspace& ws, const GridWeights& sets,
                        OnMean&& on_mean) {
  for_each_grid_mean_block(pb, ws, sets, [&](index k0, index count, double* means) {
    for (index t = 0; t < count; ++t) on_mean(k0 + t, means + t * pb.ncoef);
  });
}

}  // namespace c2n
