// Fits of the shape the R package makes: a tensor basis of cubic B-splines on the unit square
// (constant direction kept, so the objective is flat along it), a second-order difference
// penalty, Gauss-Legendre grid and segment nodes, and pairs drawn from a Gaussian copula, some
// of them right-censored in one coordinate or both. The same shape and rng state give the same
// arrays.
#pragma once

#include <cstdint>
#include <vector>

#include "problem_data.h"

namespace c2n::testing {

struct CopulaShape {
  int splines = 8;        // cubic B-splines per axis; ncoef = splines^2
  int ngrid = 24;         // Gauss-Legendre nodes per axis, for the grid and every segment
  int pairs = 135;        // exactly observed pairs (point records)
  int censored = 0;       // further pairs, each right-censored in one coordinate
  double rho = 0.6;       // correlation of the Gaussian copula
  double lambda = 0.005;  // weight of the difference penalty
  // Segments on the grid's own nodes, with weight 0 at the nodes below the censoring value (as
  // the package builds them), instead of nodes of their own over [c, 1].
  bool segments_on_grid = false;
  // Further pairs right-censored in both coordinates: rectangle records [c_u, 1] x [c_v, 1] on
  // the grid's nodes, each axis weighted as a segment on the grid is.
  int rectangles = 0;
  // A second normalizing region, the half of the square with first coordinate above 1/2 (share
  // 1/2 each); records take the two regions in turn.
  bool two_regions = false;
};

// Gauss-Legendre nodes and weights on [0, 1].
void gauss_legendre(int n, std::vector<double>& nodes, std::vector<double>& weights);

// The values at t in [0, 1] of the `count` cubic B-splines on equally spaced knots (count >= 4).
void cubic_bsplines(int count, double t, double* out);

ProblemData copula_problem(const CopulaShape& shape, std::uint64_t rng_state);

}  // namespace c2n::testing
