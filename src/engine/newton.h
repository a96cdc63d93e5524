// The Newton driver: entry sequence, iterations with step halving, the zero restart, and the
// hand-over to the diagnostics.
#pragma once

#include "copu2newton.h"
#include "engine/methods.h"
#include "engine/problem.h"

namespace c2n {

// How a fit ended; the values are the codes the exported routines write into `status`.
enum class Status : int {
  converged = COPU2NEWTON_CONVERGED,
  guard_in_restart = COPU2NEWTON_GUARD_IN_RESTART,
  limit_in_restart = COPU2NEWTON_LIMIT_IN_RESTART,
};

constexpr int status_code(Status s) {
  return static_cast<int>(s);
}

// What one fit did, for tests and benchmarks; the exported routines return only the status.
struct FitSummary {
  Status status = Status::converged;
  index evaluations = 0;   // objective evaluations, the starting and zero evaluations included
  index iterations = 0;    // accepted steps over both passes
  bool restarted = false;  // the second pass, from zero, ran
};

// Runs the whole fit on the caller's arrays: forms xsum, evaluates at ws.coef, iterates, and
// writes the diagnostics into xsum[0] and xsum[1] unless the status is guard_in_restart. The
// input checks' outcomes are kept for the call in a memo of kMemoWords words in this frame.
FitSummary run_fit(const Problem& pb, Workspace& ws, const FitMethods& methods);

// The same with the caller's memo (nullptr: every use checks afresh), which ws.memo points to
// for the duration of the fit.
FitSummary run_fit(const Problem& pb, Workspace& ws, const FitMethods& methods, CallMemo* memo);

// Words of run_fit's own memo: 8 KB, four bits for each of 16 384 segment records.
inline constexpr index kMemoWords = 1024;

}  // namespace c2n
