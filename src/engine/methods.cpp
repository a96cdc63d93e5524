/*
 * Hands out one constant table of the library's own fit routines.
 */
#include "engine/methods.h"

#include "engine/assembly.h"
#include "engine/diagnostics.h"
#include "engine/objective.h"

namespace c2n {

namespace {
// Filled by position, in FitMethods' member order.
constexpr FitMethods kFastMethods{evaluate_objective, assemble_derivatives, trace_term};
}  // namespace

const FitMethods& fast_methods() {
  return kFastMethods;
}

}  // namespace c2n
