#include "engine/separable_grid.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kernels/blas.h"
#include "util/vector_utils.h"

namespace c2n {

namespace {

// Coefficients checked together against their factors.
constexpr index kCheckChunk = 8;
// Spacing, in nodes along each axis, of the lattice on which the pivots are first sought.
constexpr index kLatticeStep = 4;

// The index of x among the `count` columns of `table` (leading dimension n), adding it when it
// is new and there is room for it; -1 when there is none.
index factor_index(index n, const double* x, double* table, index& count, index capacity) {
  for (index a = 0; a < count; ++a) {
    if (same_factor(n, x, table + a * n)) return a;
  }
  if (count == capacity) return -1;
  std::copy(x, x + n, table + count * n);
  return count++;
}

index pairs(index n) {
  return n * (n + 1) / 2;
}

// Position of the unordered pair {a, b} in the packed upper triangle of order n.
index pair_index(index a, index b) {
  if (a > b) std::swap(a, b);
  return b * (b + 1) / 2 + a;
}

// Whether the value x matches its factors' product within kFactorTolerance relative to itself
// and is finite (an infinite value's difference would pass against its own magnitude; a NaN
// fails every comparison).
inline bool matches(double x, double product) {
  return std::fabs(x - product) <= kFactorTolerance * std::fabs(x) && std::fabs(x) <= DBL_MAX;
}

// Whether each of the n values col[c] matches f[c] * h[c]. Without branches; four values at a
// time in two SSE2 registers where the compiler targets them, the same operations on each value
// as matches(), which takes the last n mod 4.
bool all_matched(index n, const double* col, const double* f, const double* h) {
  index c = 0;
  bool ok = true;
#if defined(__SSE2__)
  const __m128d sign = _mm_set1_pd(-0.0);
  const __m128d tol = _mm_set1_pd(kFactorTolerance);
  const __m128d top = _mm_set1_pd(DBL_MAX);
  __m128d all = _mm_castsi128_pd(_mm_set1_epi32(-1));
  auto matched = [&](index k) {
    const __m128d x = _mm_loadu_pd(col + k);
    const __m128d a = _mm_andnot_pd(sign, x);
    const __m128d d =
        _mm_andnot_pd(sign, _mm_sub_pd(x, _mm_mul_pd(_mm_loadu_pd(f + k), _mm_loadu_pd(h + k))));
    return _mm_and_pd(_mm_cmple_pd(d, _mm_mul_pd(tol, a)), _mm_cmple_pd(a, top));
  };
  for (; c + 4 <= n; c += 4) all = _mm_and_pd(all, _mm_and_pd(matched(c), matched(c + 2)));
  ok = _mm_movemask_pd(all) == 3;
#endif
  for (; c < n; ++c) ok &= matches(col[c], f[c] * h[c]);
  return ok;
}

// Every value of phig against scale_c first(i, a_c) second(j, b_c), an infinite value failing
// (its difference would pass against its own magnitude), node by node with the first
// factors of every coefficient laid out by node in `spare` (ngrid x ncoef, then one row of
// ncoef): the inner loop runs over contiguous values.
bool check_by_node(const Problem& pb, const double* first, const double* second,
                   const double* scale, const double* first_of, const double* second_of,
                   double* spare) {
  const index p = pb.ncoef, g = pb.ngrid;
  double* by_node = spare;
  double* row = spare + p * g;
  for (index c = 0; c < p; ++c) {
    const double* f = first + static_cast<index>(first_of[c]) * g;
    for (index i = 0; i < g; ++i) by_node[c + i * p] = f[i];
  }
  for (index j = 0; j < g; ++j) {
    for (index c = 0; c < p; ++c) {
      row[c] = scale[c] * second[j + static_cast<index>(second_of[c]) * g];
    }
    bool ok = true;
    for (index i = 0; i < g; ++i) {
      ok &= all_matched(p, pb.phig + (i + g * j) * p, by_node + i * p, row);
    }
    if (!ok) return false;
  }
  return true;
}

// The same check without the table, for a few coefficients at a time: their values at one node
// share a cache line of phig.
bool check_by_chunks(const Problem& pb, const double* first, const double* second,
                     const double* scale, const double* first_of, const double* second_of) {
  const index p = pb.ncoef, g = pb.ngrid;
  for (index c0 = 0; c0 < p; c0 += kCheckChunk) {
    const index nc = std::min(kCheckChunk, p - c0);
    const double* f[kCheckChunk];
    const double* h[kCheckChunk];
    double s[kCheckChunk];
    for (index t = 0; t < nc; ++t) {
      f[t] = first + static_cast<index>(first_of[c0 + t]) * g;
      h[t] = second + static_cast<index>(second_of[c0 + t]) * g;
      s[t] = scale[c0 + t];
    }
    bool ok = true;
    for (index j = 0; j < g; ++j) {
      double hj[kCheckChunk];
      for (index t = 0; t < nc; ++t) hj[t] = s[t] * h[t][j];
      for (index i = 0; i < g; ++i) {
        const double* col = pb.phig + c0 + (i + g * j) * p;
        for (index t = 0; t < nc; ++t) ok &= matches(col[t], f[t][i] * hj[t]);
      }
    }
    if (!ok) return false;
  }
  return true;
}

// A failure that depends on phig alone, kept for the later searches of the call.
bool fail(FactorCheck* known) {
  if (known != nullptr) *known = FactorCheck::failed;
  return false;
}

}  // namespace

bool find_separable_grid(const Problem& pb, double* factors, index room, double* scale,
                         double* first_of, double* second_of, SeparableGrid& out,
                         RoomAfterTables after, FactorCheck* known) {
  const index p = pb.ncoef, g = pb.ngrid, nodes = pb.nodes;
  if (p == 0 || g == 0) return false;
  if (known != nullptr && *known == FactorCheck::failed) return false;
  // Room for the factor tables (capacity columns each), then one row of second factors (or one
  // factor on its way into its table).
  const index line = std::max(p, g);
  const index capacity = std::min(p, (room - line) / (2 * g));
  if (capacity < 1) return false;
  double* first = factors;
  double* second = factors + capacity * g;
  double* row = second + capacity * g;

  // Each function's pivot. A nonzero value comes from a coarse lattice of the nodes (or, for a
  // function too narrow for it, from a scan of all nodes); the largest magnitude along its
  // second-axis line, then along the first-axis line through that, is the function's largest
  // value when it factors, and a well-scaled one to divide by.
  double* where = first_of;
  const double* phig = pb.phig;
  auto value = [&](index c, index i, index j) { return phig[c + (i + g * j) * p]; };
  for (index c = 0; c < p; ++c) {
    index i1 = -1, j1 = -1;
    for (index j = 0; j < g && i1 < 0; j += kLatticeStep) {
      for (index i = 0; i < g; i += kLatticeStep) {
        if (value(c, i, j) != 0.0) {
          i1 = i;
          j1 = j;
          break;
        }
      }
    }
    for (index n = 0; n < nodes && i1 < 0; ++n) {
      if (phig[c + n * p] != 0.0) {
        i1 = n % g;
        j1 = n / g;
      }
    }
    if (i1 < 0) return fail(known);  // a function that is zero on every node
    index i0 = i1, j0 = j1;
    for (index i = 0; i < g; ++i) {
      if (std::fabs(value(c, i, j1)) > std::fabs(value(c, i0, j1))) i0 = i;
    }
    for (index j = 0; j < g; ++j) {
      if (std::fabs(value(c, i0, j)) > std::fabs(value(c, i0, j0))) j0 = j;
    }
    if (!std::isfinite(value(c, i0, j0))) return fail(known);
    where[c] = static_cast<double>(i0 + g * j0);
  }

  index nf = 0, nh = 0;
  double* x = row;
  for (index c = 0; c < p; ++c) {
    const index at = static_cast<index>(where[c]);
    const index i0 = at % g, j0 = at / g;
    const double pivot = phig[c + at * p];
    for (index i = 0; i < g; ++i) x[i] = value(c, i, j0) / pivot;
    const index a = factor_index(g, x, first, nf, capacity);
    for (index j = 0; j < g; ++j) x[j] = value(c, i0, j) / pivot;
    const index b = factor_index(g, x, second, nh, capacity);
    if (a < 0 || b < 0) return false;
    scale[c] = pivot;
    first_of[c] = static_cast<double>(a);
    second_of[c] = static_cast<double>(b);
  }
  if (after != nullptr && (nf + nh) * g + after(pb, nf, nh) > room) return false;

  // The second table moves up to follow the first, which leaves the rest of the room to the
  // check of every value against its factors.
  std::copy(second, second + nh * g, first + nf * g);
  second = first + nf * g;
  double* spare = second + nh * g;
  const index spare_room = room - (nf + nh) * g;
  if (known == nullptr || *known == FactorCheck::unknown) {
    const bool ok = spare_room >= p * g + p
                        ? check_by_node(pb, first, second, scale, first_of, second_of, spare)
                        : check_by_chunks(pb, first, second, scale, first_of, second_of);
    if (!ok) return fail(known);
    if (known != nullptr) *known = FactorCheck::passed;
  }

  out.first_count = nf;
  out.second_count = nh;
  out.first = first;
  out.second = second;
  out.table_room = (nf + nh) * g;
  out.scale = scale;
  out.first_of = first_of;
  out.second_of = second_of;
  return true;
}

index separable_moments_room(const Problem& pb, index first_count, index second_count) {
  const index g = pb.ngrid, mf = pairs(first_count), mh = pairs(second_count);
  return g * mh + mf * mh + g;
}

void add_separable_second_moments(const Problem& pb, const SeparableGrid& sg, const double* q,
                                  double* scratch, double* hess) {
  const index p = pb.ncoef, g = pb.ngrid, nf = sg.first_count, nh = sg.second_count;
  const index mf = pairs(nf), mh = pairs(nh);
  double* t = scratch;      // g x mh: t(i, bb') = sum_j q(i, j) second(j, b) second(j, b')
  double* k = t + g * mh;   // mf x mh
  double* w = k + mf * mh;  // g: products of two factors
  for (index b2 = 0; b2 < nh; ++b2) {
    for (index b1 = 0; b1 <= b2; ++b1) {
      const double* s1 = sg.second + b1 * g;
      const double* s2 = sg.second + b2 * g;
      for (index j = 0; j < g; ++j) w[j] = s1[j] * s2[j];
      blas::gemv(false, g, g, 1.0, q, g, w, 1, 0.0, t + pair_index(b1, b2) * g);
    }
  }
  for (index a2 = 0; a2 < nf; ++a2) {
    for (index a1 = 0; a1 <= a2; ++a1) {
      const double* f1 = sg.first + a1 * g;
      const double* f2 = sg.first + a2 * g;
      for (index i = 0; i < g; ++i) w[i] = f1[i] * f2[i];
      blas::gemv(true, g, mh, 1.0, t, g, w, 1, 0.0, k + pair_index(a1, a2), mf);
    }
  }
  for (index c2 = 0; c2 < p; ++c2) {
    const index a2 = static_cast<index>(sg.first_of[c2]);
    const index b2 = static_cast<index>(sg.second_of[c2]);
    const double s2 = sg.scale[c2];
    double* dst = hess + c2 * p;
    for (index c1 = 0; c1 <= c2; ++c1) {
      const index a1 = static_cast<index>(sg.first_of[c1]);
      const index b1 = static_cast<index>(sg.second_of[c1]);
      dst[c1] += (sg.scale[c1] * s2) * k[pair_index(a1, a2) + mf * pair_index(b1, b2)];
    }
  }
}

}  // namespace c2n
