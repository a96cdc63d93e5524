#include "engine/separable_segments.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace c2n {

namespace {

// Per-record scratch: g (ncoef), the Hessian's factor table spread over the coefficients
// (ncoef x count), the factor sums m (count), the factor table (count x count) and which
// factors the record uses (count).
index record_room(index p, index count) {
  return p + p * count + 2 * count + count * count;
}

// Whether col(l) = x * f(l) within kFactorTolerance of col(l) for all g nodes, every col(l)
// finite. With t = tol |v| - |v - x f|, a value passes when t >= 0; an infinite or NaN value
// (or product) makes t NaN or -inf. The sum of t - |t| is then exactly 0 when every value
// passes and negative or NaN otherwise: one pass of plain arithmetic, two lanes at a time where
// the compiler has vector types, so that the check costs about what reading the column does.
#if defined(__GNUC__) || defined(__clang__)
using Pair = double __attribute__((vector_size(16)));
using PairBits = long long __attribute__((vector_size(16)));

inline Pair load_pair(const double* x) {
  Pair v;
  std::memcpy(&v, x, sizeof v);
  return v;
}

inline Pair magnitude(Pair v, PairBits sign) {
  return reinterpret_cast<Pair>(reinterpret_cast<PairBits>(v) & ~sign);
}

bool column_agrees(index g, const double* col, const double* f, double x) {
  const PairBits sign = {static_cast<long long>(1ULL << 63), static_cast<long long>(1ULL << 63)};
  const Pair tol = {kFactorTolerance, kFactorTolerance};
  const Pair xx = {x, x};
  Pair acc0 = {0.0, 0.0}, acc1 = {0.0, 0.0};
  index l = 0;
  for (; l + 4 <= g; l += 4) {
    const Pair v0 = load_pair(col + l), v1 = load_pair(col + l + 2);
    const Pair t0 = tol * magnitude(v0, sign) - magnitude(v0 - xx * load_pair(f + l), sign);
    const Pair t1 = tol * magnitude(v1, sign) - magnitude(v1 - xx * load_pair(f + l + 2), sign);
    acc0 += t0 - magnitude(t0, sign);
    acc1 += t1 - magnitude(t1, sign);
  }
  const Pair acc = acc0 + acc1;
  double sum = acc[0] + acc[1];
  for (; l < g; ++l) {
    const double t = kFactorTolerance * std::fabs(col[l]) - std::fabs(col[l] - x * f[l]);
    sum += t - std::fabs(t);
  }
  return sum == 0.0;
}

// Whether every value of the column is a zero (of either sign): the check for x = 0, with one
// operation per value.
bool column_is_zero(index g, const double* col) {
  const PairBits sign = {static_cast<long long>(1ULL << 63), static_cast<long long>(1ULL << 63)};
  PairBits bits0 = {0, 0}, bits1 = {0, 0};
  index l = 0;
  for (; l + 4 <= g; l += 4) {
    bits0 |= reinterpret_cast<PairBits>(load_pair(col + l));
    bits1 |= reinterpret_cast<PairBits>(load_pair(col + l + 2));
  }
  const PairBits bits = (bits0 | bits1) & ~sign;
  bool zero = bits[0] == 0 && bits[1] == 0;
  for (; l < g; ++l) zero = zero && col[l] == 0.0;
  return zero;
}

// y += alpha * x over n entries, two lanes at a time.
void add_scaled(index n, double alpha, const double* x, double* y) {
  const Pair aa = {alpha, alpha};
  index i = 0;
  for (; i + 4 <= n; i += 4) {
    Pair y0 = load_pair(y + i), y1 = load_pair(y + i + 2);
    y0 += aa * load_pair(x + i);
    y1 += aa * load_pair(x + i + 2);
    std::memcpy(y + i, &y0, sizeof y0);
    std::memcpy(y + i + 2, &y1, sizeof y1);
  }
  for (; i < n; ++i) y[i] += alpha * x[i];
}
#else
bool column_is_zero(index g, const double* col) {
  bool zero = true;
  for (index l = 0; l < g; ++l) zero = zero && col[l] == 0.0;
  return zero;
}

bool column_agrees(index g, const double* col, const double* f, double x) {
  double sum = 0.0;
  for (index l = 0; l < g; ++l) {
    const double t = kFactorTolerance * std::fabs(col[l]) - std::fabs(col[l] - x * f[l]);
    sum += t - std::fabs(t);
  }
  return sum == 0.0;
}

void add_scaled(index n, double alpha, const double* x, double* y) {
  for (index i = 0; i < n; ++i) y[i] += alpha * x[i];
}
#endif

void lay_out_axis(index g, index count, const double* table, const double* factor_of,
                  double* scratch, SegmentAxis& ax) {
  double* peak = scratch;
  double* inv_peak = peak + count;
  double* from = inv_peak + count;
  double* to = from + count;
  for (index a = 0; a < count; ++a) {
    const double* f = table + a * g;
    index at = 0, lo = g, hi = 0;
    for (index l = 0; l < g; ++l) {
      if (std::fabs(f[l]) > std::fabs(f[at])) at = l;
      if (f[l] != 0.0) {
        lo = std::min(lo, l);
        hi = l + 1;
      }
    }
    peak[a] = static_cast<double>(at);
    inv_peak[a] = 1.0 / f[at];  // a factor is 1 at its pivot, so never zero everywhere
    from[a] = static_cast<double>(lo);
    to[a] = static_cast<double>(hi);
  }
  ax.count = count;
  ax.table = table;
  ax.factor_of = factor_of;
  ax.peak = peak;
  ax.inv_peak = inv_peak;
  ax.from = from;
  ax.to = to;
}

}  // namespace

index separable_segments_room(const Problem& pb, const SeparableGrid& sg) {
  const index most = std::max(sg.first_count, sg.second_count);
  return 4 * (sg.first_count + sg.second_count) + record_room(pb.ncoef, most);
}

void make_separable_segments(const Problem& pb, const SeparableGrid& sg, double* scratch,
                             SeparableSegments& out) {
  const index g = pb.ngrid;
  lay_out_axis(g, sg.first_count, sg.first, sg.first_of, scratch, out.axis[0]);
  double* next = scratch + 4 * sg.first_count;
  lay_out_axis(g, sg.second_count, sg.second, sg.second_of, next, out.axis[1]);
  out.scratch = next + 4 * sg.second_count;
}

bool find_segment_factors(const Problem& pb, CallMemo* memo, bool checking, double* region,
                          index room, SeparableSegments& out) {
  if (memo == nullptr) return false;
  if (!checking && (!memo->some_segment_factors() || memo->grid != FactorCheck::passed)) {
    return false;
  }
  const index p = pb.ncoef;
  room -= 3 * p;  // scale, first_of, second_of
  if (room <= 0) return false;
  double* tables = region + 3 * p;
  SeparableGrid sg;
  if (!find_separable_grid(pb, tables, room, region, region + p, region + 2 * p, sg, nullptr,
                           &memo->grid)) {
    return false;
  }
  const index nf = sg.first_count, nh = sg.second_count;
  if (sg.table_room + 4 * (nf + nh) + p + std::max(nf, nh) > room) return false;
  make_separable_segments(pb, sg, tables + sg.table_room, out);
  return true;
}

namespace {

// g_c of coefficient c's column along an axis: its value at the node where the coefficient's
// factor is largest, over the factor's value there.
inline double column_scale(const SegmentAxis& ax, const double* col, index c) {
  const index a = static_cast<index>(ax.factor_of[c]);
  return col[static_cast<index>(ax.peak[a])] * ax.inv_peak[a];
}

}  // namespace

void segment_scales(const Problem& pb, const SeparableSegments& ss, int axis, const double* phi) {
  const index p = pb.ncoef, g = pb.ngrid;
  const SegmentAxis& ax = ss.axis[axis];
  double* gc = ss.scratch;
  for (index c = 0; c < p; ++c) gc[c] = column_scale(ax, phi + c * g, c);
}

bool segment_factors(const Problem& pb, const SeparableSegments& ss, int axis, const double* phi) {
  const index p = pb.ncoef, g = pb.ngrid;
  const SegmentAxis& ax = ss.axis[axis];
  double* gc = ss.scratch;
  // g_c from the node where the coefficient's factor is largest, then every value of its
  // column against it: one pass through the record in storage order.
  for (index c = 0; c < p; ++c) {
    const index a = static_cast<index>(ax.factor_of[c]);
    const double* col = phi + c * g;
    gc[c] = column_scale(ax, col, c);
    const bool agrees =
        gc[c] == 0.0 ? column_is_zero(g, col) : column_agrees(g, col, ax.table + a * g, gc[c]);
    if (!agrees) return false;
  }
  return true;
}

void factored_segment_eta(const Problem& pb, const SeparableSegments& ss, int axis,
                          const double* coef, double* eta) {
  const index p = pb.ncoef, g = pb.ngrid;
  const SegmentAxis& ax = ss.axis[axis];
  const index nf = ax.count;
  const double* gc = ss.scratch;
  double* h = ss.scratch + p;
  for (index a = 0; a < nf; ++a) h[a] = 0.0;
  for (index c = 0; c < p; ++c) h[static_cast<index>(ax.factor_of[c])] += gc[c] * coef[c];
  for (index l = 0; l < g; ++l) eta[l] = 0.0;
  for (index a = 0; a < nf; ++a) {
    const double* f = ax.table + a * g;
    const double ha = h[a];
    if (ha == 0.0) continue;  // adds exact zeros: the factors are finite
    // Outside [from, to) the factor is zero and would add exact zeros too, unless h is not
    // finite: then it must spread over every node, as 0 * inf does in the plain sum.
    const bool finite = std::fabs(ha) <= DBL_MAX;
    const index l0 = finite ? static_cast<index>(ax.from[a]) : 0;
    const index l1 = finite ? static_cast<index>(ax.to[a]) : g;
    for (index l = l0; l < l1; ++l) eta[l] += f[l] * ha;
  }
}

void factored_segment_mean(const Problem& pb, const SeparableSegments& ss, int axis,
                           const double* e, double s, double* mean) {
  const index p = pb.ncoef, g = pb.ngrid;
  const SegmentAxis& ax = ss.axis[axis];
  const double* gc = ss.scratch;
  double* mu = ss.scratch + p;
  for (index a = 0; a < ax.count; ++a) {
    const double* f = ax.table + a * g;
    double m = 0.0;
    for (index l = static_cast<index>(ax.from[a]); l < static_cast<index>(ax.to[a]); ++l) {
      m += e[l] * f[l];
    }
    mu[a] = m / s;
  }
  for (index c = 0; c < p; ++c) mean[c] = gc[c] * mu[static_cast<index>(ax.factor_of[c])];
}

int factoring_axis(const Problem& pb, const SeparableSegments& ss, const double* phi, int preferred,
                   CallMemo* memo, int set, index k) {
  for (const int axis : {preferred, 1 - preferred}) {
    const FactorCheck known = memo != nullptr ? memo->along(set, k, axis) : FactorCheck::unknown;
    if (known == FactorCheck::passed) {
      segment_scales(pb, ss, axis, phi);
      return axis;
    }
    if (known == FactorCheck::failed) continue;
    const bool factors = segment_factors(pb, ss, axis, phi);  // leaves the scales when it passes
    if (memo != nullptr)
      memo->keep(set, k, axis, factors ? FactorCheck::passed : FactorCheck::failed);
    if (factors) return axis;
  }
  return -1;
}

bool add_factored_segment(const Problem& pb, const SeparableSegments& ss, int axis,
                          const double* phi, const double* e, double s, double wk, double* rhs,
                          double* hess) {
  if (!segment_factors(pb, ss, axis, phi)) return false;
  add_segment_terms(pb, ss, axis, e, s, wk, rhs, hess);
  return true;
}

void add_segment_terms(const Problem& pb, const SeparableSegments& ss, int axis, const double* e,
                       double s, double wk, double* rhs, double* hess) {
  const index p = pb.ncoef, g = pb.ngrid;
  const SegmentAxis& ax = ss.axis[axis];
  const index nf = ax.count;
  double* gc = ss.scratch;  // written by segment_factors or segment_scales
  double* v = gc + p;       // ncoef x count
  double* mu = v + p * nf;
  double* u = mu + nf;

  // The touched coefficients' span and the factors they use.
  double* used = u + nf * nf;  // flags
  for (index a = 0; a < nf; ++a) used[a] = 0.0;
  index first = p, last = -1;
  for (index c = 0; c < p; ++c) {
    if (gc[c] == 0.0) continue;
    used[static_cast<index>(ax.factor_of[c])] = 1.0;
    first = std::min(first, c);
    last = c;
  }
  if (last < 0) return;  // a record that touches nothing adds nothing

  // The sums over the nodes of nonzero mass, within each factor's nonzero nodes.
  index lo = 0, hi = g;
  while (lo < g && e[lo] == 0.0) ++lo;
  while (hi > lo && e[hi - 1] == 0.0) --hi;
  for (index a = 0; a < nf; ++a) {
    if (used[a] == 0.0) continue;
    const double* f = ax.table + a * g;
    const index l0 = std::max(lo, static_cast<index>(ax.from[a]));
    const index l1 = std::min(hi, static_cast<index>(ax.to[a]));
    double m = 0.0;
    for (index l = l0; l < l1; ++l) m += e[l] * f[l];
    mu[a] = m / s;
  }
  // u(a, a') = wk m(a) m(a') - (wk / s) M(a, a'): the Hessian term divided by g_c g_c'.
  const double node_scale = wk / s;
  for (index a2 = 0; a2 < nf; ++a2) {
    if (used[a2] == 0.0) continue;
    const double* f2 = ax.table + a2 * g;
    for (index a1 = 0; a1 <= a2; ++a1) {
      if (used[a1] == 0.0) continue;
      const double* f1 = ax.table + a1 * g;
      const index l0 =
          std::max({lo, static_cast<index>(ax.from[a1]), static_cast<index>(ax.from[a2])});
      const index l1 = std::min({hi, static_cast<index>(ax.to[a1]), static_cast<index>(ax.to[a2])});
      double even = 0.0, odd = 0.0;  // two chains of additions
      index l = l0;
      for (; l + 2 <= l1; l += 2) {
        even += (e[l] * f1[l]) * f2[l];
        odd += (e[l + 1] * f1[l + 1]) * f2[l + 1];
      }
      if (l < l1) even += (e[l] * f1[l]) * f2[l];
      const double term = wk * mu[a1] * mu[a2] - node_scale * (even + odd);
      u[a1 + a2 * nf] = term;
      u[a2 + a1 * nf] = term;
    }
  }

  // v(c, a) = g_c u(a_c, a) over the span (zero where g_c is), for the factors used, one
  // contiguous column of v at a time; then hess(., c') += g_c' v(., a_c') over the span up to
  // c', one contiguous update a column. (Only the columns of the factors used are read, and u
  // holds nothing for the others, so untouched coefficients get plain zeros.)
  // (Local restrict pointers: the stores into v would otherwise make the compiler reload the
  // axis's arrays for every value.)
  const double* __restrict factor_of = ax.factor_of;
  const double* __restrict scales = gc;
  for (index a2 = 0; a2 < nf; ++a2) {
    if (used[a2] == 0.0) continue;
    double* __restrict col = v + a2 * p;
    const double* __restrict row = u + a2 * nf;  // u is symmetric: u(a_c, a2) = row[a_c]
    for (index c = first; c <= last; ++c) {
      const double gj = scales[c];
      col[c] = gj == 0.0 ? 0.0 : gj * row[static_cast<index>(factor_of[c])];
    }
  }
  for (index c2 = first; c2 <= last; ++c2) {
    const double gj = gc[c2];
    if (gj == 0.0) continue;
    const index a2 = static_cast<index>(ax.factor_of[c2]);
    rhs[c2] += wk * (gj * mu[a2]);
    add_scaled(c2 + 1 - first, gj, v + a2 * p + first, hess + c2 * p + first);
  }
}

}  // namespace c2n
