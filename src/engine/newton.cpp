#include "engine/newton.h"

#include <cmath>

#include "engine/assembly.h"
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

enum class Pass { first, second };

struct Step {
  bool guard_tripped = false;
  double objective = 0.0;  // of the accepted candidate in ws.cnew
};

// Steps along the Newton direction from ws.coef, halving rhs until a candidate is accepted.
// Ends whatever the numbers: a NaN ratio counts as negligible, and repeated halving makes a
// finite rhs exactly zero, which ends the loop too.
Step search_step(const Problem& pb, Workspace& ws, const FitMethods& methods, const Factor& f,
                 double a_old, FitSummary& summary) {
  const index p = pb.ncoef;
  const double accept_margin = (std::fabs(a_old) + 1.0) * kAcceptanceEpsFactor * pb.eps;
  for (;;) {
    solve_newton_step(pb, ws, f.rank, ws.rhs);
    const Evaluation ev = methods.evaluate(pb, ws, ws.cnew, ws.egnew, true);
    ++summary.evaluations;
    if (ev.guard_tripped) return {true, ev.value};
    if (accept_margin > ev.value - a_old) return {false, ev.value};

    blas::scal(p, kHalvingFactor, ws.rhs);
    const double largest = std::fabs(ws.rhs[blas::iamax(p, ws.rhs)]);
    const double ratio = largest / f.gmax;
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

// Convergence after a step from objective a_old to a_new. Only finite objectives and
// gradients can converge: the measures would otherwise vanish or be skipped and report a
// failed fit as converged.
bool has_converged(const Problem& pb, const Workspace& ws, double a_old, double a_new,
                   double gmax) {
  if (!std::isfinite(a_old) || !std::isfinite(a_new) || !std::isfinite(gmax)) return false;
  const double scale = std::fabs(a_old) + 1.0;
  const double g1 = (gmax / scale) * (gmax / scale);
  const double disc0 = max_ignoring_nan(g1, grid_change(pb, ws));
  const double rel = std::fabs(a_old - a_new) / scale;
  const double g2 = (gmax / (a_old + 1.0)) * (gmax / (a_old + 1.0));
  const double disc = max_ignoring_nan(rel, g2);
  return disc < pb.tol || disc0 < pb.tol;
}

void finish(const Problem& pb, Workspace& ws, const FitMethods& methods, const Factor& f,
            double objective) {
  const double trace = methods.trace_term(pb, ws, f.rank);
  write_diagnostics(pb, ws, objective, trace);
}

}  // namespace

FitSummary run_fit(const Problem& pb, Workspace& ws, const FitMethods& methods) {
  FitSummary summary;
  const index p = pb.ncoef;
  form_point_sum(pb, ws);
  double a_old = methods.evaluate(pb, ws, ws.coef, ws.eg, false).value;
  ++summary.evaluations;

  Pass pass = Pass::first;
  index it = 0;
  auto restart_from_zero = [&] {
    a_old = evaluate_at_zero(pb, ws);
    ++summary.evaluations;
    summary.restarted = true;
    pass = Pass::second;
    it = 0;
  };

  for (;;) {
    methods.assemble(pb, ws);
    const Factor f = factor_hessian(pb, ws);
    const Step step = search_step(pb, ws, methods, f, a_old, summary);
    if (step.guard_tripped) {
      if (pass == Pass::second) {
        summary.status = guard_in_restart;
        return summary;
      }
      restart_from_zero();
      continue;
    }

    const bool converged = has_converged(pb, ws, a_old, step.objective, f.gmax);
    blas::copy(p, ws.cnew, 1, ws.coef);
    if (pb.nodes > 0) blas::copy(pb.nodes, ws.egnew, 1, ws.eg);
    ++summary.iterations;
    if (converged) {
      summary.status = Status::converged;
      finish(pb, ws, methods, f, step.objective);
      return summary;
    }
    ++it;
    a_old = step.objective;
    if (it < pb.maxit) continue;
    if (pass == Pass::second) {
      summary.status = limit_in_restart;
      finish(pb, ws, methods, f, step.objective);
      return summary;
    }
    restart_from_zero();
  }
}

namespace {
constexpr FitMethods kFastMethods{evaluate_objective, assemble_derivatives, trace_term};
}  // namespace

const FitMethods& fast_methods() {
  return kFastMethods;
}

}  // namespace c2n
