/* A tiny fit through the C interface: a 3-coefficient log-density on a 4 x 4 grid, fitted to
 * five point records with one normalizing region over the whole square. */
#include <stdio.h>
#include <stdlib.h>

#include "copu2newton.h"

/* Fills caller-owned arrays, one column of NCOEF basis values per point or node, and hands them by
   pointer to a single copu2newton_ call. The results come back in coef, pivot, status and the
   first two entries of work. The exit code is 0 on convergence, 1 when the allocation fails and 2
   otherwise. */
enum { NCOEF = 3, NGRID = 4, NX = 5, NODES = NGRID * NGRID };

/* Basis functions: u - 1/2, v - 1/2 and (u - 1/2)(v - 1/2). */
static void basis(double u, double v, double* out) {
  out[0] = u - 0.5;
  out[1] = v - 0.5;
  out[2] = (u - 0.5) * (v - 0.5);
}

int main(void) {
  const double points[NX][2] = {{0.1, 0.2}, {0.3, 0.35}, {0.5, 0.6}, {0.7, 0.65}, {0.85, 0.9}};
  double coef[NCOEF] = {0.0, 0.0, 0.0};
  double pen[NCOEF * NCOEF] = {0.01, 0, 0, 0, 0.01, 0, 0, 0, 0.01};
  double phix[NCOEF * NX], phig[NCOEF * NODES], wreg[NGRID * 2], share[1] = {1.0};
  for (int i = 0; i < NX; ++i) basis(points[i][0], points[i][1], phix + NCOEF * i);
  /* Cell midpoints 0.125, 0.375, 0.625, 0.875 on each axis; u runs fastest, so node (i, j) is
     column i + 4j. */
  for (int j = 0; j < NGRID; ++j) {
    for (int i = 0; i < NGRID; ++i) {
      basis((i + 0.5) / NGRID, (j + 0.5) / NGRID, phig + NCOEF * (i + NGRID * j));
    }
  }
  /* Four weights per axis, each 1/4: they sum to 1 along an axis, and their products, 1/16, to 1
     over the 16 nodes. */
  for (int i = 0; i < 2 * NGRID; ++i) wreg[i] = 1.0 / NGRID;

  const int ncoef = NCOEF, npen = NCOEF, nx = NX, zero = 0, ngrid = NGRID, nreg = 1;
  const int maxit = 30, regof[NX] = {1, 1, 1, 1, 1};
  const double tol = 1e-12, eps = 2.220446049250313e-16;
  const double unused = 0.0;
  const int unused_count = 0;
  /* 18 + 15 + 32 + 3 = 68 doubles here; the size must follow NCOEF and NGRID. */
  const int nwork = 2 * NCOEF * NCOEF + 5 * NCOEF + 2 * NODES + NCOEF * 1;
  double* work = calloc((size_t)nwork, sizeof(double));
  int pivot[NCOEF], status = -1;
  if (!work) return 1;

  copu2newton_(coef, &ncoef, pen, &npen, phix, &nx, &zero, &unused_count, phig, &ngrid, &unused,
               &unused, &zero, &zero, &unused_count, &unused, &unused, &zero, &zero, &unused_count,
               &unused, &zero, &zero, &unused_count, &nreg, share, wreg, regof, &tol, &maxit, &eps,
               pivot, work, &status);

  printf("status %d: %s\n", status, copu2newton_status_message(status));
  if (status != COPU2NEWTON_GUARD_IN_RESTART) {
    printf("data term %.10g, trace term %.10g\n", work[0], work[1]);
  }
  printf("coef %.10g %.10g %.10g\n", coef[0], coef[1], coef[2]);
  printf("pivot %d %d %d\n", pivot[0], pivot[1], pivot[2]);
  free(work);
  return status == COPU2NEWTON_CONVERGED ? 0 : 2;
}
