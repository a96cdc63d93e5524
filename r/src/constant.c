/* Columns of a records table that cost nothing per pair, to R ordinary double or integer
 * vectors:
 * - a vector whose elements all hold one value, stored as that value and a length: the columns
 *   that are the same for every pair (weights of 1, no truncation, one region, one kind).
 *   Element and region reads never expand it; a reader that asks for the data pointer gets the
 *   vector written out once, kept with the object;
 * - a column of the matrix the pairs came in, read in place.
 * Serialized, both are written out as ordinary vectors. */
#include <stdint.h>

#include <R.h>
#include <Rinternals.h>

#include <R_ext/Altrep.h>
#include <R_ext/Rdynload.h>

static R_altrep_class_t constant_real, constant_integer;

/* data1: c(value, length) as doubles; data2: the written-out vector, R_NilValue until asked. */
static double stored_value(SEXP x) {
  return REAL(R_altrep_data1(x))[0];
}
static R_xlen_t constant_length(SEXP x) {
  return (R_xlen_t)REAL(R_altrep_data1(x))[1];
}
static int int_value(SEXP x) {
  const double v = stored_value(x);
  return ISNAN(v) ? NA_INTEGER : (int)v;
}

static SEXP make(R_altrep_class_t cls, double value, R_xlen_t n) {
  SEXP state = PROTECT(allocVector(REALSXP, 2));
  REAL(state)[0] = value;
  REAL(state)[1] = (double)n;
  SEXP out = R_new_altrep(cls, state, R_NilValue);
  UNPROTECT(1);
  return out;
}

static void* constant_dataptr(SEXP x, Rboolean writeable) {
  (void)writeable;
  SEXP full = R_altrep_data2(x);
  if (full == R_NilValue) {
    const R_xlen_t n = constant_length(x);
    if (TYPEOF(x) == REALSXP) {
      full = PROTECT(allocVector(REALSXP, n));
      const double v = stored_value(x);
      double* p = REAL(full);
      for (R_xlen_t i = 0; i < n; ++i) p[i] = v;
    } else {
      full = PROTECT(allocVector(INTSXP, n));
      const int v = int_value(x);
      int* p = INTEGER(full);
      for (R_xlen_t i = 0; i < n; ++i) p[i] = v;
    }
    R_set_altrep_data2(x, full);
    UNPROTECT(1);
  }
  return DATAPTR(full);
}

static const void* constant_dataptr_or_null(SEXP x) {
  SEXP full = R_altrep_data2(x);
  return full == R_NilValue ? NULL : DATAPTR(full);
}

static R_xlen_t length_method(SEXP x) {
  return constant_length(x);
}

/* A copy of the compact form is compact; one written out (and perhaps changed in place since) is
 * copied by R as an ordinary vector (NULL). */
static SEXP duplicate_method(SEXP x, Rboolean deep) {
  (void)deep;
  if (R_altrep_data2(x) != R_NilValue) return NULL;
  return make(TYPEOF(x) == REALSXP ? constant_real : constant_integer, stored_value(x),
              constant_length(x));
}

static double real_elt(SEXP x, R_xlen_t i) {
  SEXP full = R_altrep_data2(x);
  return full == R_NilValue ? stored_value(x) : REAL(full)[i];
}

static int integer_elt(SEXP x, R_xlen_t i) {
  SEXP full = R_altrep_data2(x);
  return full == R_NilValue ? int_value(x) : INTEGER(full)[i];
}

static R_xlen_t region_count(SEXP x, R_xlen_t i, R_xlen_t n) {
  const R_xlen_t len = constant_length(x);
  return i >= len ? 0 : (n < len - i ? n : len - i);
}

static R_xlen_t real_region(SEXP x, R_xlen_t i, R_xlen_t n, double* buf) {
  const R_xlen_t k = region_count(x, i, n);
  SEXP full = R_altrep_data2(x);
  for (R_xlen_t j = 0; j < k; ++j)
    buf[j] = full == R_NilValue ? stored_value(x) : REAL(full)[i + j];
  return k;
}

static R_xlen_t integer_region(SEXP x, R_xlen_t i, R_xlen_t n, int* buf) {
  const R_xlen_t k = region_count(x, i, n);
  SEXP full = R_altrep_data2(x);
  for (R_xlen_t j = 0; j < k; ++j)
    buf[j] = full == R_NilValue ? int_value(x) : INTEGER(full)[i + j];
  return k;
}

/* A written-out vector may have been changed in place by its owner; only the compact form is
 * known to be sorted (one value throughout, unless that value is NA) and free of NA. */
static int sorted_method(SEXP x) {
  return R_altrep_data2(x) == R_NilValue && !ISNAN(stored_value(x)) ? SORTED_INCR
                                                                    : UNKNOWN_SORTEDNESS;
}
static int no_na_method(SEXP x) {
  return R_altrep_data2(x) == R_NilValue && !ISNAN(stored_value(x));
}

/* ---- a column of a matrix, read in place ------------------------------------------------- */

/* The column of a double matrix that a records table was built from, without a copy of it: data1
 * holds the matrix and c(offset, length); data2 a private copy once a reader asks to write, after
 * which the view reads its copy. The matrix stays as it was: R copies it before any change of
 * its own while the view refers to it. */
static R_altrep_class_t column_view;

static SEXP view_matrix(SEXP x) {
  return VECTOR_ELT(R_altrep_data1(x), 0);
}
static R_xlen_t view_offset(SEXP x) {
  return (R_xlen_t)REAL(VECTOR_ELT(R_altrep_data1(x), 1))[0];
}
static R_xlen_t view_length(SEXP x) {
  return (R_xlen_t)REAL(VECTOR_ELT(R_altrep_data1(x), 1))[1];
}
static const double* view_data(SEXP x) {
  SEXP own = R_altrep_data2(x);
  return own != R_NilValue ? REAL_RO(own) : REAL_RO(view_matrix(x)) + view_offset(x);
}

static SEXP make_view(SEXP matrix, R_xlen_t offset, R_xlen_t n) {
  SEXP state = PROTECT(allocVector(VECSXP, 2));
  SET_VECTOR_ELT(state, 0, matrix);
  SEXP where = allocVector(REALSXP, 2);
  SET_VECTOR_ELT(state, 1, where);
  REAL(where)[0] = (double)offset;
  REAL(where)[1] = (double)n;
  SEXP out = R_new_altrep(column_view, state, R_NilValue);
  UNPROTECT(1);
  return out;
}

static R_xlen_t view_length_method(SEXP x) {
  return view_length(x);
}

static void* view_dataptr(SEXP x, Rboolean writeable) {
  if (writeable && R_altrep_data2(x) == R_NilValue) {
    const R_xlen_t n = view_length(x);
    SEXP own = PROTECT(allocVector(REALSXP, n));
    const double* src = view_data(x);
    double* dst = REAL(own);
    for (R_xlen_t i = 0; i < n; ++i) dst[i] = src[i];
    R_set_altrep_data2(x, own);
    UNPROTECT(1);
  }
  return (void*)view_data(x);
}

static const void* view_dataptr_or_null(SEXP x) {
  return view_data(x);
}

static SEXP view_duplicate(SEXP x, Rboolean deep) {
  (void)deep;
  if (R_altrep_data2(x) != R_NilValue) return NULL;
  return make_view(view_matrix(x), view_offset(x), view_length(x));
}

static double view_elt(SEXP x, R_xlen_t i) {
  return view_data(x)[i];
}

static R_xlen_t view_region(SEXP x, R_xlen_t i, R_xlen_t n, double* buf) {
  const R_xlen_t len = view_length(x), k = i >= len ? 0 : (n < len - i ? n : len - i);
  const double* p = view_data(x) + i;
  for (R_xlen_t j = 0; j < k; ++j) buf[j] = p[j];
  return k;
}

/* The two columns of a two-column double matrix: views of it where it is an ordinary vector,
 * copies otherwise. */
SEXP copu2newton_matrix_columns_call(SEXP x) {
  SEXP dim = getAttrib(x, R_DimSymbol);
  if (TYPEOF(x) != REALSXP || LENGTH(dim) != 2 || INTEGER(dim)[1] != 2)
    error("copu2newton columns: a two-column double matrix is needed");
  const R_xlen_t n = INTEGER(dim)[0];
  SEXP out = PROTECT(allocVector(VECSXP, 2));
  for (int j = 0; j < 2; ++j) {
    if (!ALTREP(x)) {
      SET_VECTOR_ELT(out, j, make_view(x, (R_xlen_t)j * n, n));
      continue;
    }
    SEXP col = allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, j, col);
    const double* src = REAL_RO(x) + (R_xlen_t)j * n;
    double* dst = REAL(col);
    for (R_xlen_t i = 0; i < n; ++i) dst[i] = src[i];
  }
  UNPROTECT(1);
  return out;
}

void copu2newton_init_constant(DllInfo* dll) {
  constant_real = R_make_altreal_class("constant_real", "copu2newton", dll);
  constant_integer = R_make_altinteger_class("constant_integer", "copu2newton", dll);
  R_altrep_class_t classes[] = {constant_real, constant_integer};
  for (int c = 0; c < 2; ++c) {
    R_set_altrep_Length_method(classes[c], length_method);
    R_set_altrep_Duplicate_method(classes[c], duplicate_method);
    R_set_altvec_Dataptr_method(classes[c], constant_dataptr);
    R_set_altvec_Dataptr_or_null_method(classes[c], constant_dataptr_or_null);
  }
  R_set_altreal_Elt_method(constant_real, real_elt);
  R_set_altreal_Get_region_method(constant_real, real_region);
  R_set_altreal_Is_sorted_method(constant_real, sorted_method);
  R_set_altreal_No_NA_method(constant_real, no_na_method);
  R_set_altinteger_Elt_method(constant_integer, integer_elt);
  R_set_altinteger_Get_region_method(constant_integer, integer_region);
  R_set_altinteger_Is_sorted_method(constant_integer, sorted_method);
  R_set_altinteger_No_NA_method(constant_integer, no_na_method);

  column_view = R_make_altreal_class("column_view", "copu2newton", dll);
  R_set_altrep_Length_method(column_view, view_length_method);
  R_set_altrep_Duplicate_method(column_view, view_duplicate);
  R_set_altvec_Dataptr_method(column_view, view_dataptr);
  R_set_altvec_Dataptr_or_null_method(column_view, view_dataptr_or_null);
  R_set_altreal_Elt_method(column_view, view_elt);
  R_set_altreal_Get_region_method(column_view, view_region);
}

/* rep(value, n) as a compact vector of value's type (double or integer). */
SEXP copu2newton_constant_call(SEXP value, SEXP n_) {
  const double n = asReal(n_);
  if (!(n >= 0) || n > 4503599627370496.0) error("copu2newton constant: a length is needed");
  if (LENGTH(value) != 1) error("copu2newton constant: one value is needed");
  if (TYPEOF(value) == REALSXP) return make(constant_real, REAL(value)[0], (R_xlen_t)n);
  if (TYPEOF(value) == INTSXP) {
    const int v = INTEGER(value)[0];
    return make(constant_integer, v == NA_INTEGER ? NA_REAL : (double)v, (R_xlen_t)n);
  }
  error("copu2newton constant: a double or integer value is needed");
  return R_NilValue;
}

/* Whether x is a compact vector not written out, and its value: compiled readers take the value
 * rather than ask for the data pointer (which would write the vector out). */
static int is_constant(SEXP x) {
  return ALTREP(x) &&
         (R_altrep_inherits(x, constant_real) || R_altrep_inherits(x, constant_integer));
}

int copu2newton_constant_of(SEXP x, double* value) {
  /* R wraps a vector whose attributes it sets (a factor's levels, say) in a wrapper whose first
   * datum is the vector itself, of the same type and length; its elements are the vector's until
   * written to, which writes the vector out. */
  if (ALTREP(x) && !is_constant(x)) {
    SEXP inner = R_altrep_data1(x);
    if (is_constant(inner) && TYPEOF(inner) == TYPEOF(x) && XLENGTH(inner) == XLENGTH(x)) x = inner;
  }
  if (!is_constant(x) || R_altrep_data2(x) != R_NilValue) return 0;
  *value = stored_value(x);
  return 1;
}

/* The value of a compact vector not written out, else NULL. */
SEXP copu2newton_constant_value_call(SEXP x) {
  double v;
  if (!copu2newton_constant_of(x, &v)) return R_NilValue;
  return TYPEOF(x) == REALSXP ? ScalarReal(v) : ScalarInteger(ISNAN(v) ? NA_INTEGER : (int)v);
}
