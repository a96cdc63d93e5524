// The read-only problem and the caller's workspace, as the engine sees them.
//
// The boundary builds both from the raw argument lists once; the engine never sees the 34 (or
// 45) addresses. All sizes and offsets are 64-bit.
#pragma once

#include "util/index.h"

namespace c2n {

class CallMemo;

// Multiplicities of one record kind: when `total` is 0 every record counts once and `counts`
// is never read; otherwise record k counts counts[k] times and `total` is trusted as their sum.
struct Multiplicity {
  int total = 0;
  const int* counts = nullptr;

  bool weighted() const { return total != 0; }
  double of(index k) const { return total != 0 ? static_cast<double>(counts[k]) : 1.0; }
};

// A set of segment records: record k has ngrid nodes l with basis vectors phi(l, ., k) (stride
// ngrid between coefficients) and node weights w(l, k).
struct SegmentSet {
  const double* phi = nullptr;  // ngrid x ncoef x count
  const double* w = nullptr;    // ngrid x count
  index count = 0;
  Multiplicity mult;
};

// Records or regions weighted by products of axis weights on the grid: entry k has first-axis
// weights w(., 1, k) and second-axis weights w(., 2, k).
struct GridWeights {
  const double* w = nullptr;  // ngrid x 2 x count
  index count = 0;

  const double* first(index k, index ngrid) const { return w + 2 * ngrid * k; }
  const double* second(index k, index ngrid) const { return w + 2 * ngrid * k + ngrid; }
};

struct Problem {
  index ncoef = 0;
  index npen = 0;
  index ngrid = 0;
  index nodes = 0;  // ngrid^2 grid nodes, first index fastest

  const double* pen = nullptr;   // npen x npen, upper triangle read
  const double* phix = nullptr;  // ncoef x nx
  index nx = 0;
  Multiplicity point_mult;
  const double* phig = nullptr;  // ncoef x nodes

  SegmentSet seg[2];  // set A, set B

  GridWeights rect;
  Multiplicity rect_mult;

  GridWeights regions;
  const double* share = nullptr;  // nreg
  const int* regof = nullptr;     // region of every record, point records first

  double tol = 0.0;
  int maxit = 0;
  double eps = 0.0;

  // W: the sum of the four kinds' totals (or record counts when a total is 0).
  double total_weight = 0.0;

  index nreg() const { return regions.count; }
  index nrecords() const { return nx + seg[0].count + seg[1].count + rect.count; }
};

// The caller's workspace segments. Nothing here is read before it is written.
//
// tmp, cov and egnew serve several phases, in this order within one iteration; no phase
// assumes anything about what an earlier phase left in them, except where said:
//   tmp:   evaluation: pen*c at its end. Assembly: the mean of the current segment record,
//          then, where the grid basis factors by axis, the coefficients' scales (with cnew and
//          lgrad holding their factor indices); with segment records and a factoring basis the
//          scales and indices come first and stay through the segments. Factor: the decomposition's
//          work vector. Trace term: segment means and rectangle means on their way into a block,
//          then the columns of R^{-1}. Diagnostics: pen*c.
//   cov:   evaluation: the grid basis's factors and the segment axes (with a memo), then the
//          products behind the grid records' masses. Assembly: the packing
//          buffer of the segment records' rows (or columns), or a record's touched block and
//          its packed node rows (where the grid basis factors and there are segment records:
//          the factor tables at the front, then the factored segments' axes and per-record
//          scratch, then the other records' mean, touched columns and packing buffer), then the
//          grid pass's block of
//          means, weighted grid slices and partial products, then the packing buffer of the
//          node sweep; where the grid basis factors, its factor tables at the front and the
//          mean pass's blocks and the axis sums of the second moments behind them. Trace term:
//          the packed scatter matrix of the scores' leading
//          components and R11^{-1} R12, the blocks of scores beside them (their trailing
//          components solved in place), then the grid pass's blocks (or the factors, their
//          coefficients' parts and the factored pass's blocks).
//   egnew: assembly: the row roots of the current segment record, then the node weights of
//          the grid sweep (or, where cov cannot hold a grid block, the block's weighted grid
//          slices, the node weights following after the pass). Candidate evaluation: the
//          candidate's grid exponentials, which the driver reads for its convergence test and
//          copies into eg; nothing may run between. Trace term: lgrad and the region means in
//          pivot order, then (with a memo) the grid basis's factors and the segment axes (or the
//          grid slices, as in the assembly).
// lgrad, too, holds the touched coefficients of the current segment record during the
// assembly (or, where the segments go by the grid's factors, the second factor indices), which
// writes its value only at the end; cnew is free during the assembly, since
// every step's solve writes it afresh.
// ea and eb always belong to the last candidate evaluated, which the driver always accepts
// (a guard trip restarts from zero, which rewrites them, or ends the fit); a future path that
// rejects a candidate must restore them before the next assembly or the diagnostics.
struct Workspace {
  double* coef = nullptr;   // ncoef: the caller's coefficients, start on entry and fit on exit
  double* xsum = nullptr;   // ncoef: weighted sum of point-record basis vectors; diagnostics
  double* lgrad = nullptr;  // ncoef: negative gradient without the penalty
  double* eg = nullptr;     // nodes: exp of the log-density at the current coefficients
  double* ea[2] = {nullptr, nullptr};  // ngrid x count: node weight * exp(eta), sets A and B
  double* rhs = nullptr;               // ncoef: negative gradient, the Newton right-hand side
  double* tmp = nullptr;               // ncoef: scratch, roles above
  double* hess = nullptr;              // ncoef x ncoef: Hessian (upper triangle), then its factor
  double* cov = nullptr;               // ncoef x ncoef: scratch, roles above
  double* cnew = nullptr;              // ncoef: candidate coefficients
  double* rmean = nullptr;             // ncoef x nreg: mean basis vector of each region
  double* egnew = nullptr;             // nodes: candidate grid exponentials; scratch, roles above
  int* pivot = nullptr;                // ncoef: pivot order of the factor

  // Outcomes of the input checks made earlier in the call (call_memo.h), owned by run_fit's
  // frame; without one, every use checks afresh.
  CallMemo* memo = nullptr;
};

}  // namespace c2n
