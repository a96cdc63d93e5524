// Masses and mean basis vectors of grid records (rectangle records or regions), computed for
// blocks of records at a time with matrix products.
#pragma once

#include <algorithm>
#include <cmath>

#include "engine/objective.h"
#include "engine/problem.h"
#include "kernels/blas.h"
#include "util/vector_utils.h"

namespace c2n {

// Records per block of a grid pass: enough columns for the products to run at the
// matrix-product rate, few enough for a block's masses and weights to live on the stack.
inline constexpr index kGridBlock = 64;
// Grid nodes contracted per product of the mean pass: on a small grid several second-axis
// slices go into one product, whose rate drops when the contraction is short.
inline constexpr index kGridContraction = 80;

// Where a mean pass keeps a block's means (ncoef x block, leading dimension ncoef) and its
// weighted grid slices ((slices * ngrid) x block). block is 0 when the scratch cannot hold one
// record. With `partial` (ncoef x block) the pass skips, slice by slice, the records whose
// second-axis weight there is zero, and multiplies only the slices of the others.
struct GridBlockLayout {
  double* means = nullptr;
  double* grids = nullptr;
  double* partial = nullptr;
  index block = 0;
  index slices = 1;
};

// Whether some entry of `sets` has a zero second-axis weight, so that a pass may skip slices.
inline bool has_zero_second_weights(index ngrid, const GridWeights& sets) {
  for (index k = 0; k < sets.count; ++k) {
    const double* w2 = sets.second(k, ngrid);
    for (index j = 0; j < ngrid; ++j) {
      if (w2[j] == 0.0) return true;
    }
  }
  return false;
}

// All blocks in one scratch region of `length` doubles; with `skipping`, room for the partial
// products of the slices that skip records.
inline GridBlockLayout shared_grid_layout(index ncoef, index ngrid, double* region, index length,
                                          bool skipping = false) {
  GridBlockLayout layout;
  if (skipping) {
    layout.block = std::min(kGridBlock, length / (2 * ncoef + ngrid));
    layout.means = region;
    layout.partial = region + ncoef * layout.block;
    layout.grids = layout.partial + ncoef * layout.block;
    if (layout.block >= 1) return layout;
    layout = GridBlockLayout{};
  }
  const index g = std::max<index>(1, ngrid);
  const index wanted = std::min(g, (kGridContraction + g - 1) / g);
  for (index slices : {wanted, index{1}}) {
    layout.slices = slices;
    layout.block = std::min(kGridBlock, length / (ncoef + slices * ngrid));
    // A long contraction is not worth blocks too narrow for the product.
    if (layout.block >= kGridBlock / 4) break;
  }
  layout.means = region;
  layout.grids = region + ncoef * layout.block;
  return layout;
}

// Means in `means` (room for ncoef columns) and one slice per record in `grids` (room for
// ngrid columns of ngrid): fits whenever ncoef and ngrid are at least 1.
inline GridBlockLayout separate_grid_layout(index ncoef, index ngrid, double* means,
                                            double* grids) {
  GridBlockLayout layout;
  layout.means = means;
  layout.grids = grids;
  layout.block = std::max<index>(1, std::min({kGridBlock, ncoef, ngrid}));
  return layout;
}

// z(i, j) <- grid(i, j) * w1(i) * w2(j) for the `slices` columns j of an ngrid-row grid;
// returns sum |z|.
inline double weight_grid_slices(index ngrid, index slices, const double* grid, const double* w1,
                                 const double* w2, double* z) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  for (index j = 0; j < slices; ++j) {
    const double* col = grid + j * ngrid;
    double* out = z + j * ngrid;
    const double wj = w2[j];
    index i = 0;
    for (; i + 4 <= ngrid; i += 4) {
      out[i] = col[i] * w1[i] * wj;
      out[i + 1] = col[i + 1] * w1[i + 1] * wj;
      out[i + 2] = col[i + 2] * w1[i + 2] * wj;
      out[i + 3] = col[i + 3] * w1[i + 3] * wj;
      s0 += std::fabs(out[i]);
      s1 += std::fabs(out[i + 1]);
      s2 += std::fabs(out[i + 2]);
      s3 += std::fabs(out[i + 3]);
    }
    for (; i < ngrid; ++i) {
      out[i] = col[i] * w1[i] * wj;
      s0 += std::fabs(out[i]);
    }
  }
  return (s0 + s1) + (s2 + s3);
}

inline bool all_finite(index n, const double* x) {
  bool finite = true;
  for (index i = 0; i < n; ++i) finite = finite && std::isfinite(x[i]);
  return finite;
}

// Calls on_block(k0, count, means, mass) for consecutive blocks of the entries of `sets`:
// column t of means is the mean basis vector of entry k0 + t, sum_n p_n phig(., n) / mass[t],
// under the node masses p_n = eg(a, b) * w1(a) * w2(b), and mass[t] = sum_n |p_n|. For each
// group of second-axis slices the block's weighted slices are multiplied with the matching
// ncoef x (slices * ngrid) part of phig in one product. With layout.partial, an entry is left
// out of a slice where its second-axis weight is zero, provided that its terms there are exact
// zeros (finite grid, basis values and first-axis weights); the others' product goes through
// layout.partial. on_block may overwrite the means and the grids of the layout. layout.block
// must be at least 1.
template <class OnBlock>
void for_each_grid_mean_block(const Problem& pb, const double* eg, const GridWeights& sets,
                              const GridBlockLayout& layout, OnBlock&& on_block) {
  const index p = pb.ncoef, g = pb.ngrid, slices = layout.slices, ldz = slices * g;
  const bool skipping =
      layout.partial != nullptr && all_finite(pb.nodes, eg) && all_finite(p * pb.nodes, pb.phig);
  double mass[kGridBlock];
  bool may_skip[kGridBlock];
  index active[kGridBlock];
  for (index k0 = 0; k0 < sets.count; k0 += layout.block) {
    const index b = std::min(layout.block, sets.count - k0);
    fill(p * b, 0.0, layout.means);
    for (index t = 0; t < b; ++t) {
      mass[t] = 0.0;
      may_skip[t] = skipping && all_finite(g, sets.first(k0 + t, g));
    }
    for (index j0 = 0; j0 < g; j0 += slices) {
      const index nj = std::min(slices, g - j0);
      index na = 0;
      for (index t = 0; t < b; ++t) {
        if (!(may_skip[t] && sets.second(k0 + t, g)[j0] == 0.0)) active[na++] = t;
      }
      if (na == 0) continue;
      for (index u = 0; u < na; ++u) {
        const index t = active[u];
        mass[t] += weight_grid_slices(g, nj, eg + j0 * g, sets.first(k0 + t, g),
                                      sets.second(k0 + t, g) + j0, layout.grids + u * ldz);
      }
      const double* phig_slices = pb.phig + j0 * g * p;
      if (na == b) {
        blas::gemm(p, b, nj * g, 1.0, phig_slices, p, layout.grids, ldz, 1.0, layout.means, p);
        continue;
      }
      blas::gemm(p, na, nj * g, 1.0, phig_slices, p, layout.grids, ldz, 0.0, layout.partial, p);
      for (index u = 0; u < na; ++u) {
        const double* src = layout.partial + u * p;
        double* dst = layout.means + active[u] * p;
        for (index i = 0; i < p; ++i) dst[i] += src[i];
      }
    }
    for (index t = 0; t < b; ++t) {
      double* mean = layout.means + t * p;
      for (index i = 0; i < p; ++i) mean[i] /= mass[t];
    }
    on_block(k0, b, layout.means, static_cast<const double*>(mass));
  }
}

// Calls on_mass(k, T_k) for every entry k of `sets` in order, with the signed mass
// T_k = sum_j w2(j) * sum_i grid(i, j) * w1(i). Each block of entries shares one product of
// the grid with its first-axis weights, formed in `scratch` (length doubles); with room for
// less than one column the masses are summed one entry at a time.
template <class OnMass>
void for_each_grid_mass(index ngrid, const double* grid, const GridWeights& sets, double* scratch,
                        index length, OnMass&& on_mass) {
  const index g = ngrid;
  const index block = g > 0 ? std::min(kGridBlock, length / g) : kGridBlock;
  if (block < 1) {
    for (index k = 0; k < sets.count; ++k) {
      on_mass(k, grid_mass(g, grid, sets.first(k, g), sets.second(k, g)));
    }
    return;
  }
  for (index k0 = 0; k0 < sets.count; k0 += block) {
    const index b = std::min(block, sets.count - k0);
    // scratch(j, t) = sum_i grid(i, j) * w1_t(i): the first-axis weights are columns of wr
    // with leading dimension 2 * ngrid.
    blas::gemm(true, false, g, b, g, 1.0, grid, g, sets.first(k0, g), 2 * g, 0.0, scratch, g);
    for (index t = 0; t < b; ++t) {
      on_mass(k0 + t, blas::dot(g, sets.second(k0 + t, g), 1, scratch + t * g, 1));
    }
  }
}

}  // namespace c2n
