// Bindings to the host's BLAS (reference Fortran interface).
//
// This header and linpack.h are the only places that declare foreign symbols. Each routine is
// declared once with `const` on what it only reads; the wrappers below take 64-bit sizes from
// the engine and say what they overwrite, so engine code reads as the maths it does. Character
// options carry their hidden Fortran length as size_t, after all other arguments.
#pragma once

#include <cstddef>

#include "util/index.h"

extern "C" {
double ddot_(const int* n, const double* x, const int* incx, const double* y, const int* incy);
double dasum_(const int* n, const double* x, const int* incx);
void daxpy_(const int* n, const double* a, const double* x, const int* incx, double* y,
            const int* incy);
void dcopy_(const int* n, const double* x, const int* incx, double* y, const int* incy);
void dscal_(const int* n, const double* a, double* x, const int* incx);
int idamax_(const int* n, const double* x, const int* incx);
void dsymv_(const char* uplo, const int* n, const double* alpha, const double* a, const int* lda,
            const double* x, const int* incx, const double* beta, double* y, const int* incy,
            std::size_t uplo_len);
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a,
            const int* lda, const double* x, const int* incx, const double* beta, double* y,
            const int* incy, std::size_t trans_len);
void dger_(const int* m, const int* n, const double* alpha, const double* x, const int* incx,
           const double* y, const int* incy, double* a, const int* lda);
void dsyr_(const char* uplo, const int* n, const double* alpha, const double* x, const int* incx,
           double* a, const int* lda, std::size_t uplo_len);
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* beta, double* c, const int* ldc,
            std::size_t uplo_len, std::size_t trans_len);
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, const int* lda, double* b,
            const int* ldb, std::size_t side_len, std::size_t uplo_len, std::size_t transa_len,
            std::size_t diag_len);
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc, std::size_t transa_len,
            std::size_t transb_len);
}

namespace c2n::blas {

// BLAS counts are 32-bit; every count the engine passes is a single dimension or a product that
// the caller's array sizes already bound.
inline int narrow(index n) {
  return static_cast<int>(n);
}

// Leading dimensions must be at least 1 even for empty matrices, or the BLAS reports a
// parameter error instead of doing nothing.
inline int leading(index ld) {
  return ld > 1 ? static_cast<int>(ld) : 1;
}

inline double dot(index n, const double* x, index incx, const double* y, index incy) {
  const int nn = narrow(n), ix = narrow(incx), iy = narrow(incy);
  return ddot_(&nn, x, &ix, y, &iy);
}

// Sum of magnitudes.
inline double asum(index n, const double* x, index incx = 1) {
  const int nn = narrow(n), ix = narrow(incx);
  return dasum_(&nn, x, &ix);
}

// y <- a*x + y.
inline void axpy(index n, double a, const double* x, double* y) {
  const int nn = narrow(n), one = 1;
  daxpy_(&nn, &a, x, &one, y, &one);
}

// y <- x, with strides.
inline void copy(index n, const double* x, index incx, double* y, index incy = 1) {
  const int nn = narrow(n), ix = narrow(incx), iy = narrow(incy);
  dcopy_(&nn, x, &ix, y, &iy);
}

// x <- a*x.
inline void scal(index n, double a, double* x) {
  const int nn = narrow(n), one = 1;
  dscal_(&nn, &a, x, &one);
}

// 0-based position of the first entry of largest magnitude; 0 when n < 1.
inline index iamax(index n, const double* x) {
  const int nn = narrow(n), one = 1;
  const int k = idamax_(&nn, x, &one);
  return k > 0 ? k - 1 : 0;
}

// y <- alpha*A*x + beta*y for symmetric A of order n, reading only its upper triangle.
inline void symv_upper(index n, double alpha, const double* a, index lda, const double* x,
                       double beta, double* y) {
  const int nn = narrow(n), ld = leading(lda), one = 1;
  dsymv_("U", &nn, &alpha, a, &ld, x, &one, &beta, y, &one, 1);
}

// y <- alpha*op(A)*x + beta*y with A m x n; op(A) = A' when transposed. x and y may be strided.
// An empty sum (no rows of A') still sets y to beta*y, which the BLAS skips on its quick return.
inline void gemv(bool transposed, index m, index n, double alpha, const double* a, index lda,
                 const double* x, index incx, double beta, double* y, index incy = 1) {
  const index ny = transposed ? n : m, nsum = transposed ? m : n;
  if (nsum == 0) {
    for (index i = 0; i < ny; ++i) y[i * incy] = beta == 0.0 ? 0.0 : beta * y[i * incy];
    return;
  }
  const int mm = narrow(m), nn = narrow(n), ld = leading(lda), ix = narrow(incx), iy = narrow(incy);
  dgemv_(transposed ? "T" : "N", &mm, &nn, &alpha, a, &ld, x, &ix, &beta, y, &iy, 1);
}

// A <- A + alpha*x*y' with A m x n.
inline void ger(index m, index n, double alpha, const double* x, index incx, const double* y,
                index incy, double* a, index lda) {
  const int mm = narrow(m), nn = narrow(n), ix = narrow(incx), iy = narrow(incy), ld = leading(lda);
  dger_(&mm, &nn, &alpha, x, &ix, y, &iy, a, &ld);
}

// Upper triangle of A <- A + alpha*x*x'; the strict lower triangle is not touched.
inline void syr_upper(index n, double alpha, const double* x, double* a, index lda) {
  const int nn = narrow(n), ld = leading(lda), one = 1;
  dsyr_("U", &nn, &alpha, x, &one, a, &ld, 1);
}

// Upper triangle of C <- C + alpha*A*A' with A n x k; the strict lower triangle is not touched.
inline void syrk_upper(index n, index k, double alpha, const double* a, index lda, double* c,
                       index ldc) {
  const int nn = narrow(n), kk = narrow(k), la = leading(lda), lc = leading(ldc);
  const double beta = 1.0;
  dsyrk_("U", "N", &nn, &kk, &alpha, a, &la, &beta, c, &lc, 1, 1);
}

// Upper triangle of C <- C + alpha*A'*A with A k x n; the strict lower triangle is not touched.
inline void syrk_upper_transposed(index n, index k, double alpha, const double* a, index lda,
                                  double* c, index ldc) {
  const int nn = narrow(n), kk = narrow(k), la = leading(lda), lc = leading(ldc);
  const double beta = 1.0;
  dsyrk_("U", "T", &nn, &kk, &alpha, a, &la, &beta, c, &lc, 1, 1);
}

// C <- alpha*A*B + beta*C with A m x k, B k x n (no transposes).
inline void gemm(index m, index n, index k, double alpha, const double* a, index lda,
                 const double* b, index ldb, double beta, double* c, index ldc) {
  const int mm = narrow(m), nn = narrow(n), kk = narrow(k), la = leading(lda), lb = leading(ldb),
            lc = leading(ldc);
  dgemm_("N", "N", &mm, &nn, &kk, &alpha, a, &la, b, &lb, &beta, c, &lc, 1, 1);
}

// C <- alpha*op(A)*op(B) + beta*C with op(A) m x k and op(B) k x n; op(X) = X' when its flag
// is set.
inline void gemm(bool transpose_a, bool transpose_b, index m, index n, index k, double alpha,
                 const double* a, index lda, const double* b, index ldb, double beta, double* c,
                 index ldc) {
  const int mm = narrow(m), nn = narrow(n), kk = narrow(k), la = leading(lda), lb = leading(ldb),
            lc = leading(ldc);
  dgemm_(transpose_a ? "T" : "N", transpose_b ? "T" : "N", &mm, &nn, &kk, &alpha, a, &la, b, &lb,
         &beta, c, &lc, 1, 1);
}

// Lower triangle of C <- C + alpha*A*A' with A n x k; the strict upper triangle is not touched.
inline void syrk_lower(index n, index k, double alpha, const double* a, index lda, double* c,
                       index ldc) {
  const int nn = narrow(n), kk = narrow(k), la = leading(lda), lc = leading(ldc);
  const double beta = 1.0;
  dsyrk_("L", "N", &nn, &kk, &alpha, a, &la, &beta, c, &lc, 1, 1);
}

// B <- R^{-T} B for the leading m x m upper triangle R of `r` and B m x n: m triangular solves
// with the transposed factor at once.
inline void solve_upper_transposed(index m, index n, const double* r, index ldr, double* b,
                                   index ldb) {
  const int mm = narrow(m), nn = narrow(n), lr = leading(ldr), lb = leading(ldb);
  const double one = 1.0;
  dtrsm_("L", "U", "T", "N", &mm, &nn, &one, r, &lr, b, &lb, 1, 1, 1, 1);
}

// B <- R^{-1} B for the leading m x m upper triangle R of `r` and B m x n.
inline void solve_upper(index m, index n, const double* r, index ldr, double* b, index ldb) {
  const int mm = narrow(m), nn = narrow(n), lr = leading(ldr), lb = leading(ldb);
  const double one = 1.0;
  dtrsm_("L", "U", "N", "N", &mm, &nn, &one, r, &lr, b, &lb, 1, 1, 1, 1);
}

}  // namespace c2n::blas
