// Test problems in the routine's own argument layout, shared by the tests and the benchmark.
//
// random_problem() builds a well-posed density fit: an orthonormal cosine tensor basis on the
// unit square, records drawn from a smooth dependent density, and a small difference-plus-ridge
// penalty. The same shape and rng state always give the same arrays, bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "engine/problem.h"

namespace c2n::testing {

struct ProblemShape {
  int ncoef = 6;
  int npen = 6;  // the penalty acts on coef(1..npen); npen <= ncoef
  int nx = 0;    // point records
  int ngrid = 8;
  int na = 0;  // segment records along the first coordinate
  int nb = 0;  // segment records along the second coordinate
  int nr = 0;  // rectangle records
  int nreg = 1;
  // Multiplicities 1..4 with the kinds' totals as their sums. Without, every total is 0 but the
  // count arrays still hold values 1..4, which the library must then not read.
  bool multiplicities = false;
  double penalty_weight = 1e-3;  // pen = penalty_weight * (D'D + I), D first differences
  double start_scale = 0.01;     // start coef uniform in [-start_scale, start_scale]; 0: zeros
  double tol = 1e-10;
  int maxit = 30;
  // Puts NaN in the strict lower triangle of pen, which no routine may read.
  bool nan_below_pen_diagonal = false;
};

// A shape with the given sizes and the penalty on every coefficient (npen = ncoef).
ProblemShape record_shape(int ncoef, int ngrid, int nx, int na, int nb, int nr, int nreg,
                          bool multiplicities = false);

std::ostream& operator<<(std::ostream& os, const ProblemShape& s);
std::string to_string(const ProblemShape& s);

// Owns every array of one problem. The scalars are kept as the routine's 32-bit integers so that
// their addresses can be passed as they are; every array has at least one element so that an
// empty kind still passes a valid address.
struct ProblemData {
  ProblemShape shape;

  int ncoef = 0, npen = 0, nx = 0, totx = 0, ngrid = 0, na = 0, tota = 0, nb = 0, totb = 0, nr = 0,
      totr = 0, nreg = 0, maxit = 0;
  double tol = 0.0, eps = 0.0;

  std::vector<double> coef;   // ncoef, in/out
  std::vector<double> start;  // ncoef: the starting coefficients, for reset()
  std::vector<double> pen;    // npen x npen
  std::vector<double> phix;   // ncoef x nx
  std::vector<double> phig;   // ncoef x ngrid^2
  std::vector<double> phia;   // ngrid x ncoef x na
  std::vector<double> wa;     // ngrid x na
  std::vector<double> phib;   // ngrid x ncoef x nb
  std::vector<double> wb;     // ngrid x nb
  std::vector<double> wr;     // ngrid x 2 x nr
  std::vector<double> share;  // nreg
  std::vector<double> wreg;   // ngrid x 2 x nreg
  std::vector<int> cntx, cnta, cntb, cntr;
  std::vector<int> regof;    // nx + na + nb + nr, point records first
  std::vector<int> pivot;    // ncoef
  std::vector<double> work;  // the flat workspace of copu2newton_
  int status = -1;

  // Runs copu2newton_ on these arrays and returns its status.
  int call();
  // The engine's view of the arrays. Pointers into this object: rebuild after a copy.
  c2n::Problem problem() const;
  // The workspace segments cut from `work`, with `coef` and `pivot`.
  c2n::Workspace workspace();

  // Restores the starting coefficients and fills the workspace and pivot for a new fit.
  void reset(double work_fill = 0.0);

  // Bytes of everything the caller passes: problem arrays, coef, pivot and work.
  std::size_t array_bytes() const;
};

// Workspace length of copu2newton_ for these sizes, from the routine's documented formula.
c2n::index workspace_length(c2n::index ncoef, c2n::index ngrid, c2n::index na, c2n::index nb,
                            c2n::index nreg);

ProblemData random_problem(const ProblemShape& shape, std::uint64_t rng_state);

}  // namespace c2n::testing
