/* One pass over the per-pair columns of a records table (see R/records.R, R/degenerate.R,
 * R/margins.R) where R would build several vectors of the table's length for one number or
 * one vector: the margins of right-censored times, the support's end of a copula-scale axis,
 * and whether the records are surely fit to be fitted. Nothing here allocates per-pair
 * temporaries. */
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <R.h>
#include <Rinternals.h>

static void need_real(SEXP x, R_xlen_t n, const char* what) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != n)
    error("copu2newton scan: `%s` must be a double vector of length %lld", what, (long long)n);
}

/* The four ends and the weights of a records table's n records. */
static void need_table(SEXP u_lo, SEXP u_hi, SEXP v_lo, SEXP v_hi, SEXP weights, R_xlen_t n) {
  need_real(u_lo, n, "u_lo");
  need_real(u_hi, n, "u_hi");
  need_real(v_lo, n, "v_lo");
  need_real(v_hi, n, "v_hi");
  need_real(weights, n, "weights");
}

/* constant.c */
int copu2newton_constant_of(SEXP x, double* value);

/* A column read in place, or the one value of a compact column (without writing it out). */
typedef struct {
  const double* p;
  double v;
} real_column;
typedef struct {
  const int* p;
  int v;
} int_column;

static real_column real_of(SEXP x) {
  real_column c = {NULL, 0};
  if (!copu2newton_constant_of(x, &c.v)) c.p = REAL_RO(x);
  return c;
}
static int_column int_of(SEXP x) {
  int_column c = {NULL, 0};
  double v;
  if (copu2newton_constant_of(x, &v))
    c.v = ISNAN(v) ? NA_INTEGER : (int)v;
  else
    c.p = INTEGER_RO(x);
  return c;
}
static inline double rat(real_column c, R_xlen_t i) {
  return c.p ? c.p[i] : c.v;
}
static inline int iat(int_column c, R_xlen_t i) {
  return c.p ? c.p[i] : c.v;
}

/* The product-limit margin of right-censored times without delayed entry, mapped to the copula
 * scale: an observed time to the middle of F's jump there, a censored one to [F(t), 1]. `order`
 * is R's order(time) (1-based); deaths come before censorings at a tied time. The group sums
 * are sums of whole numbers, exact in any order; the survival product is accumulated in long
 * double, as R's cumprod() does. Returns the times with a death, F at each (F is 0 before the
 * first and does not change at a time with censorings only), the records' ends (hi the same
 * vector as lo when nothing is censored) and the last time with a death (NA if none). */
SEXP copu2newton_km_margin_call(SEXP time_, SEXP exact_, SEXP weights_, SEXP order_) {
  const R_xlen_t n = XLENGTH(time_);
  need_real(time_, n, "time");
  need_real(weights_, n, "weights");
  if (TYPEOF(exact_) != LGLSXP || XLENGTH(exact_) != n)
    error("copu2newton scan: `exact` must be a logical vector of the times' length");
  if (TYPEOF(order_) != INTSXP || XLENGTH(order_) != n)
    error("copu2newton scan: `order` must be an integer vector of the times' length");
  const double* t = REAL_RO(time_);
  const real_column w = real_of(weights_);
  const int *ex = LOGICAL_RO(exact_), *o = INTEGER_RO(order_);
  for (R_xlen_t i = 0; i < n; ++i)
    if (o[i] < 1 || o[i] > n) error("copu2newton scan: `order` is not a permutation");

  /* m: the times with a death, where F jumps; between them F stays put, so the step function
   * needs only those. */
  R_xlen_t m = 0;
  int censored = 0, death = 0;
  long double total = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    const R_xlen_t k = o[i] - 1;
    if (i == 0 || t[k] != t[o[i - 1] - 1]) death = 0;
    if (ex[k] && rat(w, k) > 0 && !death) {
      ++m;
      death = 1;
    }
    censored |= !ex[i];
    total += rat(w, i);
  }
  SEXP ut = PROTECT(allocVector(REALSXP, m)), F = PROTECT(allocVector(REALSXP, m));
  SEXP lo = PROTECT(allocVector(REALSXP, n));
  SEXP hi = censored ? allocVector(REALSXP, n) : lo;
  PROTECT(hi);
  double *put = REAL(ut), *pF = REAL(F), *plo = REAL(lo), *phi = REAL(hi);
  double last_death = NA_REAL, F_before = 0;
  long double left_before = 0, prod = 1;
  R_xlen_t g = 0;
  for (R_xlen_t start = 0; start < n;) {
    const double at = t[o[start] - 1];
    R_xlen_t end = start;
    long double deaths = 0, leaving = 0;
    for (; end < n && t[o[end] - 1] == at; ++end) {
      const R_xlen_t k = o[end] - 1;
      if (ex[k]) deaths += rat(w, k);
      leaving += rat(w, k);
    }
    const double d = (double)deaths, at_risk = (double)(total - left_before);
    prod *= at_risk > 0 ? 1 - d / at_risk : 1.0;
    const double surv = (double)prod, Fg = 1 - surv;
    if (d > 0) {
      put[g] = at;
      pF[g] = Fg;
      ++g;
      last_death = at;
    }
    double mid = (F_before + Fg) / 2, cens = Fg;
    mid = mid < 0 ? 0 : (mid > 1 ? 1 : mid);
    cens = cens < 0 ? 0 : (cens > 1 ? 1 : cens);
    for (R_xlen_t i = start; i < end; ++i) {
      const R_xlen_t k = o[i] - 1;
      plo[k] = ex[k] ? mid : cens;
      phi[k] = ex[k] ? mid : 1.0;
    }
    left_before += leaving;
    F_before = Fg;
    start = end;
  }
  SEXP out = PROTECT(allocVector(VECSXP, 5)), names = PROTECT(allocVector(STRSXP, 5));
  const char* nm[] = {"time", "F", "lo", "hi", "last_death"};
  for (int i = 0; i < 5; ++i) SET_STRING_ELT(names, i, mkChar(nm[i]));
  SET_VECTOR_ELT(out, 0, ut);
  SET_VECTOR_ELT(out, 1, F);
  SET_VECTOR_ELT(out, 2, lo);
  SET_VECTOR_ELT(out, 3, hi);
  SET_VECTOR_ELT(out, 4, ScalarReal(last_death));
  setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(6);
  return out;
}

/* Observed exactly on an axis, from the table's kind codes (1 point, 2 segment_a, 3 segment_b,
 * 4 rectangle): u is exact for points and segments along v, v for points and segments along u. */
static int exact_on(int kind, int axis) {
  return kind == 1 || kind == (axis == 0 ? 3 : 2);
}

/* The end of the data on one copula-scale axis (0 for u, 1 for v): the largest value observed
 * exactly or as the finite upper end of an interval, among the records of positive weight;
 * 0 when there is none. */
SEXP copu2newton_unit_top_call(SEXP lo_, SEXP hi_, SEXP kind_, SEXP weights_, SEXP axis_) {
  const R_xlen_t n = XLENGTH(lo_);
  need_real(lo_, n, "lo");
  need_real(hi_, n, "hi");
  need_real(weights_, n, "weights");
  if (TYPEOF(kind_) != INTSXP || XLENGTH(kind_) != n)
    error("copu2newton scan: `kind` must be the table's integer codes");
  const double *lo = REAL_RO(lo_), *hi = REAL_RO(hi_);
  const real_column w = real_of(weights_);
  const int_column kind = int_of(kind_);
  const int axis = asInteger(axis_);
  int any = 0;
  double top = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (!(rat(w, i) > 0)) continue;
    const int exact = exact_on(iat(kind, i), axis);
    if (!exact && !(hi[i] < 1)) continue;
    const double at = exact ? lo[i] : hi[i];
    if (!any || at > top) top = at;
    any = 1;
  }
  return ScalarReal(any ? top : 0);
}

/* Position of a record on one axis as the checks read it: an exact value at itself, an interval
 * reaching 1 at its lower end, any other at its middle (cd_record_position()). */
static double position(double lo, double hi) {
  return hi >= 1 ? lo : (lo + hi) / 2;
}

/* Counts distinct values among those offered, up to `cap`; `seen` holds cap slots. */
typedef struct {
  double seen[8];
  int count, cap;
} few_values;

static void offer(few_values* f, double x) {
  if (f->count >= f->cap) return;
  for (int i = 0; i < f->count; ++i)
    if (f->seen[i] == x) return;
  f->seen[f->count++] = x;
}

/* TRUE when none of the refusals of cd_refuse_degenerate() can apply to these records (their
 * weights all positive): some pair carries information, the pairs are not all one pair, both
 * positions vary and do not all lie on the edges, `enough` distinct informative records show in
 * u_lo or v_lo alone, and no pair holds more than `share` of the weight. FALSE says only that
 * the full checks must look; they give the message. */
SEXP copu2newton_records_fit_call(SEXP u_lo_, SEXP u_hi_, SEXP v_lo_, SEXP v_hi_, SEXP weights_,
                                  SEXP enough_, SEXP share_) {
  const R_xlen_t n = XLENGTH(u_lo_);
  need_table(u_lo_, u_hi_, v_lo_, v_hi_, weights_, n);
  const int enough = asInteger(enough_);
  if (enough < 1 || enough > 8) error("copu2newton scan: `enough` must be in 1..8");
  const double share = asReal(share_);
  const double *ul = REAL_RO(u_lo_), *uh = REAL_RO(u_hi_), *vl = REAL_RO(v_lo_),
               *vh = REAL_RO(v_hi_);
  const real_column w = real_of(weights_);
  if (n < 2) return ScalarLogical(0);
  int all_open = 1, informative = 0, differ = 0, u_varies = 0, v_varies = 0, u_inside = 0,
      v_inside = 0;
  few_values fu = {{0}, 0, enough}, fv = {{0}, 0, enough};
  const double pu0 = position(ul[0], uh[0]), pv0 = position(vl[0], vh[0]);
  long double total = 0;
  double wmax = rat(w, 0);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (!(ul[i] == 0 && uh[i] == 1 && vl[i] == 0 && vh[i] == 1)) all_open = 0;
    const int inf = ul[i] == uh[i] || vl[i] == vh[i] || uh[i] < 1 || vh[i] < 1;
    if (inf) {
      informative = 1;
      offer(&fu, ul[i]);
      offer(&fv, vl[i]);
    }
    if (ul[i] != ul[0] || uh[i] != uh[0] || vl[i] != vl[0] || vh[i] != vh[0]) differ = 1;
    const double pu = position(ul[i], uh[i]), pv = position(vl[i], vh[i]);
    if (pu != pu0) u_varies = 1;
    if (pv != pv0) v_varies = 1;
    if (!(pu == 0 || pu == 1)) u_inside = 1;
    if (!(pv == 0 || pv == 1)) v_inside = 1;
    total += rat(w, i);
    if (rat(w, i) > wmax) wmax = rat(w, i);
  }
  const int distinct = fu.count >= enough || fv.count >= enough;
  const int ok = !all_open && informative && differ && u_varies && v_varies && u_inside &&
                 v_inside && distinct && !(wmax / (double)total > share);
  return ScalarLogical(ok);
}

/* ---- binning (R/binning.R) ------------------------------------------------------------------ */

typedef struct {
  double lo, hi, code;
} binned_end;

/* One axis of a record in bins of width h: the binned ends and the code that tells records
 * apart (see cd_bin()). */
static binned_end bin_axis(double lo, double hi, int exact, double h, double nbin) {
  double ilo = floor(lo / h), ihi = floor(hi / h);
  if (ilo > nbin - 1) ilo = nbin - 1;
  if (ihi > nbin - 1) ihi = nbin - 1;
  const int open = !exact && lo == 0, top = hi == 1;
  binned_end e;
  e.lo = open ? 0 : (ilo + 0.5) * h;
  e.hi = top ? 1 : (ihi + 0.5) * h;
  if (exact) e.hi = e.lo;
  if (!exact && e.lo == e.hi) {
    e.lo = ilo * h;
    e.hi = (ilo + 1) * h < 1 ? (ilo + 1) * h : 1;
  }
  const double clo = open ? nbin : ilo, chi = exact ? -1 : (top ? nbin : ihi);
  e.code = clo * (nbin + 2) + chi + 1;
  return e;
}

typedef struct {
  int region;
  double a, b;
} bin_key;

typedef struct {
  bin_key* keys;
  int* group; /* -1: empty slot */
  size_t cap;
  int ngroups;
} bin_table;

static size_t hash_key(bin_key k) {
  uint64_t h = (uint64_t)(uint32_t)k.region * 0x9E3779B97F4A7C15ull;
  h ^= (uint64_t)(int64_t)k.a * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
  h ^= (uint64_t)(int64_t)k.b * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
  return (size_t)(h ^ (h >> 29));
}

static int same_key(bin_key x, bin_key y) {
  return x.region == y.region && x.a == y.a && x.b == y.b;
}

/* The slot of `k`: its group's or the empty one where it goes. */
static size_t find_slot(const bin_table* t, bin_key k) {
  size_t s = hash_key(k) & (t->cap - 1);
  while (t->group[s] >= 0 && !same_key(t->keys[s], k)) s = (s + 1) & (t->cap - 1);
  return s;
}

static void grow(bin_table* t) {
  bin_table u = {(bin_key*)R_alloc(2 * t->cap, sizeof(bin_key)),
                 (int*)R_alloc(2 * t->cap, sizeof(int)), 2 * t->cap, t->ngroups};
  for (size_t s = 0; s < u.cap; ++s) u.group[s] = -1;
  for (size_t s = 0; s < t->cap; ++s)
    if (t->group[s] >= 0) {
      const size_t d = find_slot(&u, t->keys[s]);
      u.keys[d] = t->keys[s];
      u.group[d] = t->group[s];
    }
  *t = u;
}

/* Records merged by bins of width h (cd_bin()): records of the same region whose binned ends and
 * codes agree on both axes form one group, numbered in order of first occurrence. Returns the
 * first record of each group (1-based), its binned ends, the group's total weight and, when
 * some bound is positive, its weighted mean truncation bounds (sums in record order, as
 * rowsum() forms them). The lookup table holds one slot per group, not per record. */
SEXP copu2newton_bin_records_call(SEXP u_lo_, SEXP u_hi_, SEXP v_lo_, SEXP v_hi_, SEXP kind_,
                                  SEXP region_, SEXP weights_, SEXP trunc_u_, SEXP trunc_v_,
                                  SEXP h_) {
  const R_xlen_t n = XLENGTH(u_lo_);
  need_table(u_lo_, u_hi_, v_lo_, v_hi_, weights_, n);
  need_real(trunc_u_, n, "trunc_u");
  need_real(trunc_v_, n, "trunc_v");
  if (TYPEOF(kind_) != INTSXP || XLENGTH(kind_) != n || TYPEOF(region_) != INTSXP ||
      XLENGTH(region_) != n)
    error("copu2newton scan: `kind` and `region` must be integer vectors of the table's length");
  if (n > INT_MAX) error("copu2newton scan: too many records to bin");
  const double *ul = REAL_RO(u_lo_), *uh = REAL_RO(u_hi_), *vl = REAL_RO(v_lo_),
               *vh = REAL_RO(v_hi_);
  const real_column w = real_of(weights_), tu = real_of(trunc_u_), tv = real_of(trunc_v_);
  const int_column kind = int_of(kind_), region = int_of(region_);
  const double h = asReal(h_);
  if (!(h > 0 && h <= 1)) error("copu2newton scan: the bin width must lie in (0, 1]");
  const double nbin = ceil(1 / h - 1e-9);
  int truncated = 0;
  for (R_xlen_t i = 0; i < n; ++i) truncated |= rat(tu, i) != 0 || rat(tv, i) != 0;

  bin_table t = {(bin_key*)R_alloc(1024, sizeof(bin_key)), (int*)R_alloc(1024, sizeof(int)), 1024,
                 0};
  for (size_t s = 0; s < t.cap; ++s) t.group[s] = -1;
  int* first = (int*)R_alloc(1024, sizeof(int));
  size_t first_cap = 1024;
  for (R_xlen_t i = 0; i < n; ++i) {
    const binned_end a = bin_axis(ul[i], uh[i], exact_on(iat(kind, i), 0), h, nbin),
                     b = bin_axis(vl[i], vh[i], exact_on(iat(kind, i), 1), h, nbin);
    const bin_key k = {iat(region, i), a.code, b.code};
    const size_t s = find_slot(&t, k);
    if (t.group[s] >= 0) continue;
    if ((size_t)t.ngroups == first_cap) {
      int* more = (int*)R_alloc(2 * first_cap, sizeof(int));
      memcpy(more, first, first_cap * sizeof(int));
      first = more;
      first_cap *= 2;
    }
    first[t.ngroups] = (int)i;
    t.keys[s] = k;
    t.group[s] = t.ngroups++;
    if (2 * (size_t)t.ngroups > t.cap) grow(&t);
  }
  const int m = t.ngroups;
  SEXP out = PROTECT(allocVector(VECSXP, 8));
  SEXP f = allocVector(INTSXP, m);
  SET_VECTOR_ELT(out, 0, f);
  for (int j = 1; j <= 4; ++j) SET_VECTOR_ELT(out, j, allocVector(REALSXP, m));
  SEXP sw = allocVector(REALSXP, m);
  SET_VECTOR_ELT(out, 5, sw);
  double *pw = REAL(sw), *mu = NULL, *mv = NULL;
  if (truncated) {
    SET_VECTOR_ELT(out, 6, allocVector(REALSXP, m));
    SET_VECTOR_ELT(out, 7, allocVector(REALSXP, m));
    mu = REAL(VECTOR_ELT(out, 6));
    mv = REAL(VECTOR_ELT(out, 7));
  }
  for (int g = 0; g < m; ++g) {
    const int i = first[g];
    const binned_end a = bin_axis(ul[i], uh[i], exact_on(iat(kind, i), 0), h, nbin),
                     b = bin_axis(vl[i], vh[i], exact_on(iat(kind, i), 1), h, nbin);
    INTEGER(f)[g] = i + 1;
    REAL(VECTOR_ELT(out, 1))[g] = a.lo;
    REAL(VECTOR_ELT(out, 2))[g] = a.hi;
    REAL(VECTOR_ELT(out, 3))[g] = b.lo;
    REAL(VECTOR_ELT(out, 4))[g] = b.hi;
    pw[g] = 0;
    if (truncated) mu[g] = mv[g] = 0;
  }
  for (R_xlen_t i = 0; i < n; ++i) {
    const binned_end a = bin_axis(ul[i], uh[i], exact_on(iat(kind, i), 0), h, nbin),
                     b = bin_axis(vl[i], vh[i], exact_on(iat(kind, i), 1), h, nbin);
    const bin_key k = {iat(region, i), a.code, b.code};
    const int g = t.group[find_slot(&t, k)];
    pw[g] += rat(w, i);
    if (truncated) {
      mu[g] += rat(w, i) * rat(tu, i);
      mv[g] += rat(w, i) * rat(tv, i);
    }
  }
  SEXP names = PROTECT(allocVector(STRSXP, 8));
  const char* nm[] = {"first", "u_lo", "u_hi", "v_lo", "v_hi", "weights", "wtrunc_u", "wtrunc_v"};
  for (int i = 0; i < 8; ++i) SET_STRING_ELT(names, i, mkChar(nm[i]));
  setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(2);
  return out;
}

/* The kind code of each record from whether each axis is observed exactly: 1 point, 2 segment
 * along u (u an interval, v exact), 3 along v, 4 rectangle; one of the two may be a single
 * value for all records. */
SEXP copu2newton_kind_codes_call(SEXP exact_u_, SEXP exact_v_) {
  if (TYPEOF(exact_u_) != LGLSXP || TYPEOF(exact_v_) != LGLSXP)
    error("copu2newton scan: exactness must be logical");
  const R_xlen_t nu = XLENGTH(exact_u_), nv = XLENGTH(exact_v_), n = nu > nv ? nu : nv;
  if ((nu != n && nu != 1) || (nv != n && nv != 1))
    error("copu2newton scan: exactness of the two axes differs in length");
  const int *eu = LOGICAL_RO(exact_u_), *ev = LOGICAL_RO(exact_v_);
  SEXP out = PROTECT(allocVector(INTSXP, n));
  int* k = INTEGER(out);
  for (R_xlen_t i = 0; i < n; ++i) {
    const int a = eu[nu == 1 ? 0 : i], b = ev[nv == 1 ? 0 : i];
    if (a == NA_LOGICAL || b == NA_LOGICAL) error("copu2newton scan: exactness is NA");
    k[i] = 1 + !a + 2 * !b;
  }
  UNPROTECT(1);
  return out;
}

/* The first position (1-based) whose value is none of `allowed`, 0 when there is none. */
SEXP copu2newton_first_outside_call(SEXP x_, SEXP allowed_) {
  const R_xlen_t n = XLENGTH(x_);
  need_real(x_, n, "x");
  need_real(allowed_, XLENGTH(allowed_), "allowed");
  const double *x = REAL_RO(x_), *a = REAL_RO(allowed_);
  const R_xlen_t na = XLENGTH(allowed_);
  for (R_xlen_t i = 0; i < n; ++i) {
    int found = 0;
    for (R_xlen_t j = 0; j < na && !found; ++j) found = x[i] == a[j];
    if (!found) return ScalarReal((double)(i + 1));
  }
  return ScalarReal(0);
}
