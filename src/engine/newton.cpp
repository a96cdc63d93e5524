#include "engine/newton.h"

#include <cmath>
#include <cstdint>

#include "engine/call_memo.h"
#include "engine/diagnostics.h"
#include "engine/factor.h"
#include "engine/objective.h"
#include "kernels/blas.h"

namespace c2n {

namespace {

// A candidate is accepted when its objective does not exceed the current one by more than
// this many units of eps, relative to |A| + 1.
constexpr double kAcceptanceEpsFactor = 10.0;
// A step is halved until its largest component falls below this many units of eps relative
// to the full step.
constexpr double kNegligibleStepEpsFactor = 10.0;
constexpr double kHalvingFactor = 0.5;

struct Step {
  bool guard_tripped = false;
  double objective = 0.0;  // of the accepted candidate in ws.cnew
};

// Steps along the Newton direction from ws.coef, halving rhs until a candidate is accepted.
// gmax is the largest magnitude of rhs as assembled, the yardstick of a negligible step.
// Ends whatever the numbers: a NaN ratio counts as negligible, and repeated halving makes a
// finite rhs exactly zero, which ends the loop too.
Step search_step(const Problem& pb, Workspace& ws, const FitMethods& methods, index rank,
                 double gmax, double a_old, FitSummary& summary) {
  const index p = pb.ncoef;
  const double accept_margin = (std::fabs(a_old) + 1.0) * kAcceptanceEpsFactor * pb.eps;
  for (;;) {
    solve_newton_step(pb, ws, rank, ws.rhs);
    const Evaluation ev = methods.evaluate(pb, ws, ws.cnew, ws.egnew, true);
    ++summary.evaluations;
    if (ev.guard_tripped) return {true, ev.value};
    if (accept_margin > ev.value - a_old) return {false, ev.value};

    blas::scal(p, kHalvingFactor, ws.rhs);
    const double largest = std::fabs(ws.rhs[blas::iamax(p, ws.rhs)]);
    const double ratio = largest / gmax;
    if (largest == 0.0 || std::isnan(ratio) || ratio < kNegligibleStepEpsFactor * pb.eps) {
      return {false, ev.value};
    }
  }
}

// max(a, b) where a NaN operand gives way to the other.
double max_ignoring_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

// Largest relative change of the grid exponentials between eg and egnew; NaN ratios skipped.
double grid_change(const Problem& pb, const Workspace& ws) {
  double d = 0.0;
  for (index n = 0; n < pb.nodes; ++n) {
    const double r = std::fabs(ws.eg[n] - ws.egnew[n]) / (std::fabs(ws.eg[n]) + 1.0);
    if (r > d) d = r;
  }
  return d;
}

// The gradient and the grid exponentials have settled: the largest gradient component over
// |A| + 1, squared, and the largest relative change of exp(eta) at a grid node are below tol.
bool gradient_and_grid_settled(const Problem& pb, const Workspace& ws, double a_old, double gmax) {
  const double scale = std::fabs(a_old) + 1.0;
  const double gradient = (gmax / scale) * (gmax / scale);
  return max_ignoring_nan(gradient, grid_change(pb, ws)) < pb.tol;
}

// The gradient and the objective have settled: the change of the objective over the step
// relative to |A| + 1, and the largest gradient component over A + 1, squared, are below tol.
bool gradient_and_objective_settled(const Problem& pb, double a_old, double a_new, double gmax) {
  const double change = std::fabs(a_old - a_new) / (std::fabs(a_old) + 1.0);
  // The gradient is divided by a_old + 1, not by its magnitude: that is the rule, not a slip.
  // Near a_old = -1 this measure blows up and only the other predicate can end the fit.
  const double gradient = (gmax / (a_old + 1.0)) * (gmax / (a_old + 1.0));
  return max_ignoring_nan(change, gradient) < pb.tol;
}

// Convergence after a step from objective a_old to a_new. Only finite objectives and
// gradients can converge: the measures would otherwise vanish or be skipped and report a
// failed fit as converged.
bool has_converged(const Problem& pb, const Workspace& ws, double a_old, double a_new,
                   double gmax) {
  if (!std::isfinite(a_old) || !std::isfinite(a_new) || !std::isfinite(gmax)) return false;
  return gradient_and_objective_settled(pb, a_old, a_new, gmax) ||
         gradient_and_grid_settled(pb, ws, a_old, gmax);
}

// The candidate in ws.cnew and ws.egnew becomes the current iterate.
void accept_candidate(const Problem& pb, Workspace& ws) {
  blas::copy(pb.ncoef, ws.cnew, 1, ws.coef);
  if (pb.nodes > 0) blas::copy(pb.nodes, ws.egnew, 1, ws.eg);
}

enum class PassEnd { converged, guard_tripped, iteration_limit };

struct PassResult {
  PassEnd end = PassEnd::converged;
  index rank = 0;          // of the last factor, against which the trace term is solved
  double objective = 0.0;  // of the accepted candidate; of the tripping one after a guard trip
};

// Newton iterations from ws.coef, whose objective is a_start, until they converge, a candidate
// trips the grid guard, or max(maxit, 1) steps have been accepted.
PassResult run_pass(const Problem& pb, Workspace& ws, const FitMethods& methods, double a_start,
                    FitSummary& summary) {
  double a_old = a_start;
  for (index accepted = 1;; ++accepted) {
    methods.assemble(pb, ws);
    const double gmax = std::fabs(ws.rhs[blas::iamax(pb.ncoef, ws.rhs)]);
    const index rank = factor_hessian(pb, ws);
    const Step step = search_step(pb, ws, methods, rank, gmax, a_old, summary);
    if (step.guard_tripped) return {PassEnd::guard_tripped, rank, step.objective};

    const bool converged = has_converged(pb, ws, a_old, step.objective, gmax);
    accept_candidate(pb, ws);
    ++summary.iterations;
    if (converged) return {PassEnd::converged, rank, step.objective};
    if (accepted >= pb.maxit) return {PassEnd::iteration_limit, rank, step.objective};
    a_old = step.objective;
  }
}

// The fit itself, with ws.memo as the caller set it.
FitSummary fit_with_memo(const Problem& pb, Workspace& ws, const FitMethods& methods) {
  FitSummary summary;
  form_point_sum(pb, ws);
  const double a_start = methods.evaluate(pb, ws, ws.coef, ws.eg, false).value;
  ++summary.evaluations;

  PassResult pass = run_pass(pb, ws, methods, a_start, summary);
  if (pass.end != PassEnd::converged) {
    // Everything of the first pass is discarded, its coefficients included.
    const double a_zero = evaluate_at_zero(pb, ws);
    ++summary.evaluations;
    summary.restarted = true;
    pass = run_pass(pb, ws, methods, a_zero, summary);
  }

  switch (pass.end) {
    case PassEnd::guard_tripped:
      summary.status = Status::guard_in_restart;
      return summary;
    case PassEnd::iteration_limit:
      summary.status = Status::limit_in_restart;
      break;
    case PassEnd::converged:
      summary.status = Status::converged;
      break;
  }
  const double trace = methods.trace_term(pb, ws, pass.rank);
  write_diagnostics(pb, ws, pass.objective, trace);
  return summary;
}

}  // namespace

FitSummary run_fit(const Problem& pb, Workspace& ws, const FitMethods& methods) {
  std::uint64_t words[kMemoWords];
  CallMemo memo(pb, words, kMemoWords);
  return run_fit(pb, ws, methods, &memo);
}

FitSummary run_fit(const Problem& pb, Workspace& ws, const FitMethods& methods, CallMemo* memo) {
  CallMemo* const outer = ws.memo;
  ws.memo = memo;
  const FitSummary summary = fit_with_memo(pb, ws, methods);
  ws.memo = outer;
  return summary;
}

}  // namespace c2n
