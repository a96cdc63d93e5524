/* Exponentials of a block of values, the density state's and the fine-grid check's inner loop.
 *
 * Where the processor has AVX2 and the C library its vector exp (glibc's libmvec on x86-64),
 * four values go through one vector call: about five times faster than one exp() call each.
 * Each result lies within the library's stated 4 ulp of the exact value (within 2 ulp of exp()'s
 * on the fits measured), so sums of them agree with exp()'s to rounding. Every value of a block,
 * the last partial group of four included, comes from the same function, so a node's value does
 * not depend on where its row begins. Elsewhere exp() itself. */

#include <math.h>
#include <stdint.h>

#include <R.h>
#include <Rinternals.h>

#if defined(__x86_64__) && defined(__GLIBC__) && (defined(__GNUC__) || defined(__clang__))
#define CD_VECTOR_EXP 1
#include <immintrin.h>

__attribute__((target("avx2"))) __m256d _ZGVdN4v_exp(__m256d);

__attribute__((target("avx2"))) static void exp_shifted_avx2(double* x, int64_t n, double shift) {
  const __m256d s = _mm256_set1_pd(shift);
  int64_t j = 0;
  for (; j + 4 <= n; j += 4)
    _mm256_storeu_pd(x + j, _ZGVdN4v_exp(_mm256_sub_pd(_mm256_loadu_pd(x + j), s)));
  if (j < n) {
    double last[4] = {shift, shift, shift, shift};
    for (int64_t k = j; k < n; ++k) last[k - j] = x[k];
    _mm256_storeu_pd(last, _ZGVdN4v_exp(_mm256_sub_pd(_mm256_loadu_pd(last), s)));
    for (int64_t k = j; k < n; ++k) x[k] = last[k - j];
  }
}
#endif

/* x[j] <- exp(x[j] - shift) for j = 0..n-1. */
void cd_exp_shifted(double* x, int64_t n, double shift) {
#ifdef CD_VECTOR_EXP
  if (__builtin_cpu_supports("avx2")) {
    exp_shifted_avx2(x, n, shift);
    return;
  }
#endif
  for (int64_t j = 0; j < n; ++j) x[j] = exp(x[j] - shift);
}

/* exp(x - shift) of a real vector through the block routine, for the tests. */
SEXP copu2newton_exp_shifted_call(SEXP x, SEXP shift) {
  if (TYPEOF(x) != REALSXP || TYPEOF(shift) != REALSXP || XLENGTH(shift) != 1)
    error("copu2newton exp_shifted: `x` and `shift` must be real, `shift` of length one");
  SEXP out = PROTECT(duplicate(x));
  cd_exp_shifted(REAL(out), XLENGTH(out), REAL(shift)[0]);
  UNPROTECT(1);
  return out;
}
