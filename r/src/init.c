/* Registration of the package's compiled entries with R. Only these entries are reachable from
 * R code, through the registered symbols; dynamic lookup is switched off so that no symbol of
 * the library can be called by name. The fit goes through .Call so that the routine reads the
 * R vectors' own storage (see calls.c). */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

/* Makes the package's C routines callable from R. Prototypes written out by hand come first, then
   a table pairing a short R-side name with each routine's address and argument count, and last the
   hook that R runs when it loads the shared library, which hands the table over. A .Call from R is
   thus resolved through the table, has its number of arguments checked against the stored count,
   and then enters the C function with that many SEXPs. A change to a routine's parameters has to
   be made in its definition, its prototype and its table row together. */
SEXP copu2newton_fit_call(SEXP coef, SEXP ncoef, SEXP pen, SEXP npen, SEXP phix, SEXP nx,
                          SEXP totx, SEXP cntx, SEXP phig, SEXP ngrid, SEXP phia, SEXP wa,
                          SEXP na, SEXP tota, SEXP cnta, SEXP phib, SEXP wb, SEXP nb, SEXP totb,
                          SEXP cntb, SEXP wr, SEXP nr, SEXP totr, SEXP cntr, SEXP nreg,
                          SEXP share, SEXP wreg, SEXP regof, SEXP tol, SEXP maxit, SEXP eps,
                          SEXP threads);
/* calls.c: the fits of a lambda search */
SEXP copu2newton_fit_reuse_call(SEXP args, SEXP coef, SEXP pen, SEXP work);
SEXP copu2newton_scale_penalty_call(SEXP out, SEXP P, SEXP lambda, SEXP F);
SEXP copu2newton_asymmetry_call(SEXP P);
SEXP copu2newton_blas_threads_call(SEXP n);
SEXP copu2newton_blas_swap_call(SEXP n);
SEXP copu2newton_range_call(SEXP x);
SEXP copu2newton_workspace_length_call(SEXP ncoef, SEXP ngrid, SEXP na, SEXP nb, SEXP nreg);
SEXP copu2newton_logd_call(SEXP d, SEXP gl, SEXP x, SEXP y, SEXP log);
SEXP copu2newton_h_call(SEXP d, SEXP gl, SEXP x, SEXP y, SEXP table);
SEXP copu2newton_hinv_call(SEXP d, SEXP gl, SEXP x, SEXP p, SEXP table);
/* Here p is the third argument, while in the hinv entry above it is the fourth, after x. Every
   parameter is a SEXP and both entries take five, so swapped arguments pass the compiler and the
   count check alike; the order in the R call has to be matched by hand. */
SEXP copu2newton_margin_inv_call(SEXP d, SEXP gl, SEXP p, SEXP rows, SEXP table);
SEXP copu2newton_cdf_call(SEXP d, SEXP gl, SEXP x, SEXP y, SEXP table);
/* Three arguments, with no trailing table as in cdf: a call modelled on that entry would pass five
   and be stopped by R before the C code runs. */
SEXP copu2newton_margin_call(SEXP d, SEXP gl, SEXP x);

/* density_state.c */
SEXP copu2newton_density_state_call(SEXP C, SEXP Bf, SEXP w, SEXP x, SEXP ngrid, SEXP normalize,
                                    SEXP tol, SEXP maxit);
SEXP copu2newton_ipf_masses_call(SEXP E, SEXP x, SEXP ngrid, SEXP tol, SEXP maxit);
SEXP copu2newton_fine_check_call(SEXP C, SEXP Bfine, SEXP Bgrid);
/* vexp.c */
SEXP copu2newton_exp_shifted_call(SEXP x, SEXP shift);
/* records.c */
SEXP copu2newton_tensor_records_call(SEXP Bx, SEXP By, SEXP fi, SEXP fj, SEXP mode);
SEXP copu2newton_cell_weights_call(SEXP lo, SEXP hi, SEXP ngrid);
SEXP copu2newton_fit_scratch_call(SEXP Bmid, SEXP fi, SEXP fj, SEXP lwork);
SEXP copu2newton_scratch_release_call(SEXP ptr);
/* constant.c */
void copu2newton_init_constant(DllInfo* dll);
SEXP copu2newton_constant_call(SEXP value, SEXP n);
SEXP copu2newton_constant_value_call(SEXP x);
SEXP copu2newton_matrix_columns_call(SEXP x);
/* scan.c */
SEXP copu2newton_km_margin_call(SEXP time, SEXP exact, SEXP weights, SEXP order);
SEXP copu2newton_unit_top_call(SEXP lo, SEXP hi, SEXP kind, SEXP weights, SEXP axis);
SEXP copu2newton_records_fit_call(SEXP u_lo, SEXP u_hi, SEXP v_lo, SEXP v_hi, SEXP weights,
                                  SEXP enough, SEXP share);
/* The weights come seventh, after kind and region, whereas records_fit above takes them fifth,
   straight after the four bounds. */
SEXP copu2newton_bin_records_call(SEXP u_lo, SEXP u_hi, SEXP v_lo, SEXP v_hi, SEXP kind,
                                  SEXP region, SEXP weights, SEXP trunc_u, SEXP trunc_v, SEXP h);
SEXP copu2newton_kind_codes_call(SEXP exact_u, SEXP exact_v);
SEXP copu2newton_first_outside_call(SEXP x, SEXP allowed);
/* bspline.c */
SEXP copu2newton_spline_values_call(SEXP knots, SEXP x);
SEXP copu2newton_point_records_call(SEXP knots, SEXP x, SEXP y, SEXP fi, SEXP fj);
/* band_penalty.c */
SEXP copu2newton_band_penalty_call(SEXP D, SEXP H, SEXP w, SEXP keep, SEXP s, SEXP M);
/* shape.c */
SEXP copu2newton_shape_sums_call(SEXP kind, SEXP point_code, SEXP u_lo, SEXP u_hi, SEXP v_lo,
                                 SEXP v_hi, SEXP w, SEXP q);
/* penalty.c */
SEXP copu2newton_kron_sum_call(SEXP A, SEXP B, SEXP C, SEXP D, SEXP keep, SEXP s, SEXP M);
/* edf.c */
SEXP copu2newton_edf_call(SEXP factor, SEXP pivot, SEXP rank, SEXP pens, SEXP scales);

/* Each row holds the name R looks up, the address and the number of SEXP arguments. The cast to
   DL_FUNC discards the prototype, so the compiler cannot compare the count with the function: edf
   has factor, pivot, rank, pens and scales, hence 5, and a .Call passing four is refused with an R
   error. A count that disagreed with the C function would let a wrong call through or refuse a
   right one. The rows follow the order of the prototypes above. R reads the table up to the row
   whose name is NULL, so new rows go before it. */
static const R_CallMethodDef call_methods[] = {
    {"fit", (DL_FUNC) &copu2newton_fit_call, 32},
    /* calls.c: the fits of a lambda search */
    {"fit_reuse", (DL_FUNC) &copu2newton_fit_reuse_call, 4},
    {"scale_penalty", (DL_FUNC) &copu2newton_scale_penalty_call, 4},
    {"asymmetry", (DL_FUNC) &copu2newton_asymmetry_call, 1},
    {"blas_threads", (DL_FUNC) &copu2newton_blas_threads_call, 1},
    {"blas_swap", (DL_FUNC) &copu2newton_blas_swap_call, 1},
    {"range", (DL_FUNC) &copu2newton_range_call, 1},
    {"workspace_length", (DL_FUNC) &copu2newton_workspace_length_call, 5},
    {"logd", (DL_FUNC) &copu2newton_logd_call, 5},
    {"h", (DL_FUNC) &copu2newton_h_call, 5},
    {"hinv", (DL_FUNC) &copu2newton_hinv_call, 5},
    {"margin_inv", (DL_FUNC) &copu2newton_margin_inv_call, 5},
    {"cdf", (DL_FUNC) &copu2newton_cdf_call, 5},
    {"margin", (DL_FUNC) &copu2newton_margin_call, 3},
    /* density_state.c */
    {"density_state", (DL_FUNC) &copu2newton_density_state_call, 8},
    {"ipf_masses", (DL_FUNC) &copu2newton_ipf_masses_call, 5},
    {"fine_check", (DL_FUNC) &copu2newton_fine_check_call, 3},
    /* vexp.c */
    {"exp_shifted", (DL_FUNC) &copu2newton_exp_shifted_call, 2},
    /* records.c */
    {"tensor_records", (DL_FUNC) &copu2newton_tensor_records_call, 5},
    {"cell_weights", (DL_FUNC) &copu2newton_cell_weights_call, 3},
    {"fit_scratch", (DL_FUNC) &copu2newton_fit_scratch_call, 4},
    {"scratch_release", (DL_FUNC) &copu2newton_scratch_release_call, 1},
    /* constant.c */
    {"constant", (DL_FUNC) &copu2newton_constant_call, 2},
    {"constant_value", (DL_FUNC) &copu2newton_constant_value_call, 1},
    {"matrix_columns", (DL_FUNC) &copu2newton_matrix_columns_call, 1},
    /* scan.c */
    {"km_margin", (DL_FUNC) &copu2newton_km_margin_call, 4},
    {"unit_top", (DL_FUNC) &copu2newton_unit_top_call, 5},
    {"records_fit", (DL_FUNC) &copu2newton_records_fit_call, 7},
    {"bin_records", (DL_FUNC) &copu2newton_bin_records_call, 10},
    {"kind_codes", (DL_FUNC) &copu2newton_kind_codes_call, 2},
    {"first_outside", (DL_FUNC) &copu2newton_first_outside_call, 2},
    /* bspline.c */
    {"spline_values", (DL_FUNC) &copu2newton_spline_values_call, 2},
    {"point_records", (DL_FUNC) &copu2newton_point_records_call, 5},
    /* band_penalty.c */
    {"band_penalty", (DL_FUNC) &copu2newton_band_penalty_call, 6},
    /* shape.c */
    {"shape_sums", (DL_FUNC) &copu2newton_shape_sums_call, 8},
    /* penalty.c */
    {"kron_sum", (DL_FUNC) &copu2newton_kron_sum_call, 7},
    /* edf.c */
    {"edf", (DL_FUNC) &copu2newton_edf_call, 5},
    {NULL, NULL, 0}};

/* R finds this hook by its name, R_init_ followed by the library's name, so renaming the library
   means renaming the function too; otherwise nothing here would be registered. */
void R_init_copu2newton(DllInfo *dll) {
    /* The four table slots are for .C, .Call, .Fortran and .External in that order; only the
       second is filled, since every entry takes and returns SEXPs. */
    R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
    /* With this set, even a registered entry cannot be reached by a character string: .Call needs
       the symbol object, as a useDynLib directive in the NAMESPACE can create it. */
    R_forceSymbols(dll, TRUE);
    /* The one function declared above that has no table row: it is called from C at load time,
       with the library's handle, and returns void, so it could not serve as a .Call entry. */
    copu2newton_init_constant(dll);
}
