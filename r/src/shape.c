/* One pass over the records for what their shape asks of the model (R/shape.R, cd_shape()):
 * the weighted sums of the points' coordinates, their squares and products, the same of the
 * folded coordinates |2u - 1| and |2v - 1|, and the masses of the four strips of width q along
 * the square's edges and of the four corner squares, each counting the records whose
 * intervals lie wholly inside. R formed these from a dozen vectors of the records' length,
 * 0.1 s at 10^6 pairs. The terms lie in [0, 1] (times the weights), so sums in double over
 * 10^7 of them stay within about 1e-9 relative, far below what the thresholds read. */
#include <math.h>
#include <stdint.h>

#include <R.h>
#include <Rinternals.h>

static const double* column(SEXP x, R_xlen_t n, const char* what) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != n)
    error("copu2newton shape: `%s` must be a double vector of the records' length", what);
  return REAL_RO(x);
}

/* kind: integer codes, the records observed on both axes being those of code point_code, or
 * NULL when all are; w: the weights, or NULL when
 * all are one; q: the strips' width. Returns, in order: the number of points of positive
 * weight, their weight, the weighted sums of u, v, u^2, v^2, u v, a, b, a^2, b^2, a b over
 * the points (a = |2u - 1|, b = |2v - 1|), the records' total weight, the strips' masses
 * (u < q, u > 1 - q, v < q, v > 1 - q) and the corners' (both low, both high, u low and v
 * high, u high and v low). */
SEXP copu2newton_shape_sums_call(SEXP kind_, SEXP point_code_, SEXP u_lo_, SEXP u_hi_, SEXP v_lo_,
                                 SEXP v_hi_, SEXP w_, SEXP q_) {
  const R_xlen_t n = XLENGTH(u_lo_);
  const double* u_lo = column(u_lo_, n, "u_lo");
  const double* u_hi = column(u_hi_, n, "u_hi");
  const double* v_lo = column(v_lo_, n, "v_lo");
  const double* v_hi = column(v_hi_, n, "v_hi");
  const double* w = isNull(w_) ? NULL : column(w_, n, "weights");
  const int* kind = NULL;
  if (!isNull(kind_)) {
    if (TYPEOF(kind_) != INTSXP || XLENGTH(kind_) != n)
      error("copu2newton shape: `kind` must be integer codes of the records' length");
    kind = INTEGER_RO(kind_);
  }
  if (TYPEOF(point_code_) != INTSXP || XLENGTH(point_code_) != 1)
    error("copu2newton shape: `point_code` must be one integer");
  const int point_code = INTEGER_RO(point_code_)[0];
  if (TYPEOF(q_) != REALSXP || XLENGTH(q_) != 1) error("copu2newton shape: `q` must be a number");
  const double q = REAL_RO(q_)[0];

  double s[21] = {0};
  for (R_xlen_t i = 0; i < n; ++i) {
    const double wi = w == NULL ? 1.0 : w[i];
    s[12] += wi;
    const int lu = u_hi[i]<q, hu = u_lo[i]> 1 - q, lv = v_hi[i]<q, hv = v_lo[i]> 1 - q;
    if (lu) s[13] += wi;
    if (hu) s[14] += wi;
    if (lv) s[15] += wi;
    if (hv) s[16] += wi;
    if (lu && lv) s[17] += wi;
    if (hu && hv) s[18] += wi;
    if (lu && hv) s[19] += wi;
    if (hu && lv) s[20] += wi;
    if (kind != NULL && kind[i] != point_code) continue;
    const double u = u_lo[i], v = v_lo[i];
    const double a = fabs(2 * u - 1), b = fabs(2 * v - 1);
    if (wi > 0) s[0] += 1;
    s[1] += wi;
    s[2] += wi * u;
    s[3] += wi * v;
    s[4] += wi * u * u;
    s[5] += wi * v * v;
    s[6] += wi * u * v;
    s[7] += wi * a;
    s[8] += wi * b;
    s[9] += wi * a * a;
    s[10] += wi * b * b;
    s[11] += wi * a * b;
  }
  SEXP out = PROTECT(allocVector(REALSXP, 21));
  for (int k = 0; k < 21; ++k) REAL(out)[k] = s[k];
  UNPROTECT(1);
  return out;
}
