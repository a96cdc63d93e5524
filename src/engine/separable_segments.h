// Segment records whose nodes are the grid's nodes of one axis, under a separable grid basis.
//
// A segment along the first axis at a fixed second coordinate has basis values
//   phi(l, c) = g_c * first(l, a_c),   g_c = scale_c * second(v, b_c),
// so its node masses p_l enter the moments only through sums over the few first-axis factors:
//   mean_c = g_c m(a_c),   m(a) = sum_l p_l first(l, a) / s,
//   cov_cc' = g_c g_c' (M(a_c, a_c') / s - m(a_c) m(a_c')),   M(a, a') = sum_l p_l first(l, a)
//   first(l, a').
// That is a few hundred products per record instead of a rank-nodes update of the coefficients
// it touches. The same holds along the second axis. Nothing of the structure is assumed: g is
// read from the record at one node per factor and every value of the record is compared with
// g_c * first(l, a_c) before any of it is used; a record that does not agree takes the
// general path.
#pragma once

#include "engine/call_memo.h"
#include "engine/problem.h"
#include "engine/separable_grid.h"

namespace c2n {

// One axis's factors as segment records along it read them. Arrays of indices hold them as
// doubles, as SeparableGrid does.
struct SegmentAxis {
  index count = 0;                    // distinct factors of the axis
  const double* table = nullptr;      // ngrid x count
  const double* factor_of = nullptr;  // ncoef: the factor index of every coefficient
  const double* peak = nullptr;       // count: the node of each factor's largest magnitude
  const double* inv_peak = nullptr;   // count: 1 / the factor's value there
  const double* from = nullptr;       // count: first node where the factor is nonzero
  const double* to = nullptr;         // count: one past the last such node
};

// Both axes and the per-record scratch.
struct SeparableSegments {
  SegmentAxis axis[2];  // along the first axis, along the second
  double* scratch = nullptr;
};

// Doubles of scratch that make_separable_segments and add_factored_segment need.
index separable_segments_room(const Problem& pb, const SeparableGrid& sg);

// Lays out the axes of sg's factors in `scratch` (separable_segments_room() doubles), which
// must stay untouched while the records are added; sg's tables and coefficient parts must
// stay too.
void make_separable_segments(const Problem& pb, const SeparableGrid& sg, double* scratch,
                             SeparableSegments& out);

// Whether every value of a segment record's basis block phi (ngrid x ncoef) is finite and
// g_c * factor(l, a_c) along `axis` within kFactorTolerance relative to itself (exact zeros
// exactly). Writes only the scratch.
bool segment_factors(const Problem& pb, const SeparableSegments& ss, int axis, const double* phi);

// For the evaluations and the trace term: the axes of the grid basis's factors in `region`
// (`room` doubles: the coefficients' parts, the factor tables, the axes, then a per-record
// scratch of ncoef + factors doubles, enough for segment_factors, segment_scales,
// factored_segment_eta and factored_segment_mean). Without `checking`, only where `memo` knows
// that the grid basis factors and that some segment record does; the memo then spares the
// grid's check, so this costs a few reads of phig. With it, the grid's check runs where the
// memo does not know its outcome yet, and keeps it. False when the room falls short, the basis
// does not factor, or (without `checking`) the memo knows of no record that factors.
bool find_segment_factors(const Problem& pb, CallMemo* memo, bool checking, double* region,
                          index room, SeparableSegments& out);

// The scales g_c of a record along `axis` into the scratch, without the check: for a record
// whose check along that axis passed earlier in the call.
void segment_scales(const Problem& pb, const SeparableSegments& ss, int axis, const double* phi);

// The axis a record goes by the factors along, `preferred` tried first: the first of the two
// whose check passes, or -1 when neither does; the record's scales along it are left in the
// scratch. Each axis's outcome comes from `memo` (record k of `set`) when an earlier use kept
// it, and is otherwise checked and kept, so the checks made are those of a first use.
int factoring_axis(const Problem& pb, const SeparableSegments& ss, const double* phi, int preferred,
                   CallMemo* memo, int set, index k);

// add_factored_segment's terms for a record whose scales along `axis` are in the scratch
// (factoring_axis, segment_factors or segment_scales left them), without a check.
void add_segment_terms(const Problem& pb, const SeparableSegments& ss, int axis, const double* e,
                       double s, double wk, double* rhs, double* hess);

// eta(l) = sum_c phi(l, c) coef(c) at every node of a record along `axis` whose scales are in
// the scratch, through its factors: sum_a factor(l, a) h(a), h(a) = sum over the coefficients of
// factor a of g_c coef(c). Every coefficient enters h, zero scales included, so that a
// non-finite coefficient spreads as it does through the basis values themselves.
void factored_segment_eta(const Problem& pb, const SeparableSegments& ss, int axis,
                          const double* coef, double* eta);

// mean = sum_l e(l) phi(l, .) / s of a record along `axis` whose scales are in the scratch,
// through its factors: g_c m(a_c) / s with m(a) = sum_l e(l) factor(l, a), for node masses e
// of finite sum of magnitudes s > 0.
void factored_segment_mean(const Problem& pb, const SeparableSegments& ss, int axis,
                           const double* e, double s, double* mean);

// Adds the terms of one segment record along `axis` (0: the first grid axis, 1: the second):
// rhs += wk * mean and the upper triangle of hess += -wk * cov, for its basis block phi
// (ngrid x ncoef, leading dimension ngrid) and node masses e, all nonnegative with finite sum
// s > 0, and wk >= 0. Returns false, having written nothing outside the scratch, when some
// value of phi is not finite or not g_c * factor(l, a_c) within kFactorTolerance relative to
// itself (exact zeros exactly).
bool add_factored_segment(const Problem& pb, const SeparableSegments& ss, int axis,
                          const double* phi, const double* e, double s, double wk, double* rhs,
                          double* hess);

}  // namespace c2n
