/* The fitted density's state (see R/density.R) and the fine-grid check of the lambda search,
 * from the coefficient matrix C and the B-spline values at the nodes of each axis. Both sum
 * exp(eta) with eta(x_i, y_j) = B(x_i)^T C B(y_j) over every node pair; a B-spline row has at
 * most four nonzero values, so each eta costs four products, and no node-pair array is formed:
 * everything that the state needs of the node masses is summed into the cell-hat masses below
 * while the pairs are visited. Every exponential is shifted by an upper bound of eta: the
 * largest coefficient, when the splines sum to one at every node (eta is then an average of
 * coefficients), which saves a pass over all pairs; else the largest eta itself. */
#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include <R.h>
#include <Rinternals.h>

/* vexp.c: x[j] <- exp(x[j] - shift) for j = 0..n-1. */
void cd_exp_shifted(double* x, int64_t n, double shift);

/* B-spline rows at the nodes of one axis, each kept as the range of its nonzero values, and the
 * products G = C B^T laid out by basis function (row k of G contiguous over the nodes), so that
 * a row of eta is a few axpys over the other axis's nodes. */
typedef struct {
  int n, nb;
  const double* B; /* n x nb, column-major */
  int *first, *last;
  int unity; /* every row nonnegative and summing to one */
} spline_rows;

static spline_rows read_rows(SEXP B, const char* what) {
  SEXP dim = getAttrib(B, R_DimSymbol);
  if (TYPEOF(B) != REALSXP || LENGTH(dim) != 2)
    error("copu2newton: `%s` must be a real matrix", what);
  spline_rows r = {INTEGER(dim)[0], INTEGER(dim)[1], REAL_RO(B), NULL, NULL, 1};
  r.first = (int*)R_alloc((size_t)r.n + 1, sizeof(int));
  r.last = (int*)R_alloc((size_t)r.n + 1, sizeof(int));
  for (int i = 0; i < r.n; ++i) {
    int f = r.nb, l = -1;
    double sum = 0.0;
    for (int k = 0; k < r.nb; ++k) {
      const double b = r.B[i + (int64_t)k * r.n];
      if (b != 0.0) {
        if (f == r.nb) f = k;
        l = k;
      }
      if (!(b >= 0.0)) r.unity = 0;
      sum += b;
    }
    if (!(fabs(sum - 1.0) <= 1e-12)) r.unity = 0;
    r.first[i] = f;
    r.last[i] = l;
  }
  return r;
}

/* G[k * n + j] = (C B(y_j))[k]: nb rows, each over the n nodes of y, into G of n * nb. */
static void spline_products(const spline_rows* y, const double* C, double* G) {
  const int n = y->n, nb = y->nb;
  for (int k = 0; k < nb; ++k)
    for (int j = 0; j < n; ++j) {
      double s = 0.0;
      for (int m = y->first[j]; m <= y->last[j]; ++m)
        s += C[k + (int64_t)m * nb] * y->B[j + (int64_t)m * n];
      G[(int64_t)k * n + j] = s;
    }
}

/* The larger scratch arrays come from malloc and go back before the call returns: R_alloc's
 * would stay unreclaimed until R's next collection, so every call of a session would touch
 * fresh pages for them. Nothing between the allocation and its release raises an R error. */
static double* scratch(size_t n) {
  double* p = (double*)malloc((n ? n : 1) * sizeof(double));
  if (!p) error("copu2newton: cannot allocate %.0f bytes of scratch", (double)n * sizeof(double));
  return p;
}

/* eta[j] = B(x_i)^T C B(y_j) for every node j of y, from G = spline_products(y, C): the sum
 * 0 + b_k G[k, j] + ... over the row's nonzero k in ascending order. A cubic row has at most four
 * terms; those rows take each eta in one pass, the terms in registers and the same additions in
 * the same order as the axpys over k (the one store per node instead of a zeroing pass and four
 * read-modify-writes was a tenth of a call's instructions at n = 200). */
static void eta_row(const spline_rows* x, int i, const double* G, int ny, double* eta) {
  const int f = x->first[i], nk = x->last[i] - f + 1; /* nk <= 0: no nonzero value */
  const double* b = x->B + i + (nk > 0 ? (int64_t)f * x->n : 0);
  const double* g = G + (nk > 0 ? (int64_t)f * ny : 0);
  if (nk == 4) {
    const double b0 = b[0], b1 = b[x->n], b2 = b[2 * (int64_t)x->n], b3 = b[3 * (int64_t)x->n];
    const double *g0 = g, *g1 = g + ny, *g2 = g + 2 * (int64_t)ny, *g3 = g + 3 * (int64_t)ny;
    for (int j = 0; j < ny; ++j) {
      double s = 0.0;
      s += b0 * g0[j];
      s += b1 * g1[j];
      s += b2 * g2[j];
      s += b3 * g3[j];
      eta[j] = s;
    }
    return;
  }
  for (int j = 0; j < ny; ++j) eta[j] = 0.0;
  for (int k = 0; k < nk; ++k) {
    const double bk = b[(int64_t)k * x->n];
    const double* row = g + (int64_t)k * ny;
    for (int j = 0; j < ny; ++j) eta[j] += bk * row[j];
  }
}

/* The largest eta over all pairs of x's and y's nodes (-Inf when one axis has none). */
static double eta_max(const spline_rows* x, const double* G, int ny, double* eta) {
  double top = R_NegInf;
  for (int i = 0; i < x->n; ++i) {
    eta_row(x, i, G, ny, eta);
    for (int j = 0; j < ny; ++j) top = eta[j] > top ? eta[j] : top;
  }
  return top;
}

/* Beyond this spread of the coefficients the bound could sit so far above every eta that the
 * shifted exponentials lose range; the exact largest eta is taken then. */
#define BOUND_SPREAD 600.0

/* The shift of the exponentials over all pairs of x's and y's nodes: an upper bound of eta,
 * within BOUND_SPREAD of every eta. */
static double eta_shift(const spline_rows* x, const spline_rows* y, const double* C,
                        const double* G, double* eta) {
  if (x->unity && y->unity && x->n > 0 && y->n > 0) {
    const int64_t len = (int64_t)x->nb * y->nb;
    double lo = R_PosInf, hi = R_NegInf;
    for (int64_t k = 0; k < len; ++k) {
      lo = C[k] < lo ? C[k] : lo;
      hi = C[k] > hi ? C[k] : hi;
    }
    if (hi - lo <= BOUND_SPREAD) return hi;
  }
  return eta_max(x, G, y->n, eta);
}

/* ---- the fine-grid check ----------------------------------------------------------------------
 * log of the midpoint rule's mean of exp(eta) on the grid of `Bfine`'s nodes over the same on the
 * grid of `Bgrid`'s, each axis the same nodes. */
static double log_mean_exp(const spline_rows* r, const double* C, double* eta, double* G) {
  spline_products(r, C, G);
  const double top = eta_shift(r, r, C, G, eta);
  double sum = 0.0;
  for (int i = 0; i < r->n; ++i) {
    eta_row(r, i, G, r->n, eta);
    cd_exp_shifted(eta, r->n, top);
    for (int j = 0; j < r->n; ++j) sum += eta[j];
  }
  return top + log(sum / ((double)r->n * r->n));
}

SEXP copu2newton_fine_check_call(SEXP C_, SEXP Bfine_, SEXP Bgrid_) {
  spline_rows fine = read_rows(Bfine_, "Bfine"), grid = read_rows(Bgrid_, "Bgrid");
  const int nb = fine.nb;
  if (grid.nb != nb || TYPEOF(C_) != REALSXP || XLENGTH(C_) != (R_xlen_t)nb * nb)
    error("copu2newton fine-grid check: the coefficient matrix and the splines disagree");
  const int most = fine.n > grid.n ? fine.n : grid.n;
  double* eta = (double*)R_alloc((size_t)most, sizeof(double));
  const double* C = REAL_RO(C_);
  double* G = scratch((size_t)most * nb);
  const double fine_mean = log_mean_exp(&fine, C, eta, G);
  const double grid_mean = log_mean_exp(&grid, C, eta, G);
  free(G);
  return ScalarReal(fine_mean - grid_mean);
}

/* ---- the density state -------------------------------------------------------------------------
 * Node n of an axis lies in cell c(n) and its margin factor is (1 - t) v[k] + t v[k + 1] of the
 * factor's midpoint values v, with k the cell's own hat or the one below (R's cd_hat_pos()).
 * Relative to the cell the two hats are slots p = k - c + 1 and p + 1 of three (the hats c - 1,
 * c, c + 1). The cell-hat masses
 *   X[(c, p), (c', q)] = sum over the nodes i of cell c, j of cell c' of
 *                        H[i, c - 1 + p] H[j, c' - 1 + q] E[i, j],
 * a 3 ngrid x 3 ngrid matrix, hold all that proportional fitting and the cell masses need of the
 * node masses E: with factors a and b, the mass of cell pair (c, c') is
 *   sum over p, q of a[c - 1 + p] b[c' - 1 + q] X[(c, p), (c', q)],
 * the same sums as over the nodes, grouped. */

typedef struct {
  int ngrid, nf;
  int *cell, *slot; /* per node: its cell and the slot of its lower hat */
  double* t;        /* per node: the weight of its upper hat */
} hat_nodes;

/* Mirrors cd_hat_pos() and the cells of cd_nodes(): the nodes are 2 * ngrid halves of cells
 * with nf / (2 ngrid) nodes each. */
static hat_nodes read_hats(SEXP x_, int ngrid) {
  hat_nodes h;
  h.ngrid = ngrid;
  h.nf = LENGTH(x_);
  if (TYPEOF(x_) != REALSXP || h.nf % ngrid) error("copu2newton density state: malformed nodes");
  const double* x = REAL_RO(x_);
  const int per_cell = h.nf / ngrid;
  h.cell = (int*)R_alloc((size_t)h.nf, sizeof(int));
  h.slot = (int*)R_alloc((size_t)h.nf, sizeof(int));
  h.t = (double*)R_alloc((size_t)h.nf, sizeof(double));
  for (int n = 0; n < h.nf; ++n) {
    const double pos = x[n] * ngrid - 0.5;
    double k = floor(pos);
    k = k < 0 ? 0 : (k > ngrid - 2 ? ngrid - 2 : k);
    const double t = pos - k;
    h.t[n] = t < 0 ? 0 : (t > 1 ? 1 : t);
    h.cell[n] = n / per_cell;
    h.slot[n] = (int)k - h.cell[n] + 1;
    if (h.slot[n] < 0 || h.slot[n] > 1)
      error("copu2newton density state: node %d lies outside its cell's hats", n + 1);
  }
  return h;
}

/* Fills X (zeroed, 3 ngrid x 3 ngrid) with the cell-hat masses of w_i w_j exp(eta_ij - top) and
 * returns their total. `eta` and `acc` are scratch of nf and 3 ngrid. */
static double cell_hat_masses(const spline_rows* r, const hat_nodes* h, const double* w,
                              const double* G, double top, double* eta, double* acc, double* X) {
  const int m = 3 * h->ngrid, n = r->n;
  double total = 0.0;
  for (int i = 0; i < n; ++i) {
    eta_row(r, i, G, n, eta);
    cd_exp_shifted(eta, n, top);
    for (int j = 0; j < n; ++j) eta[j] *= w[j];
    for (int s = 0; s < m; ++s) acc[s] = 0.0;
    double row = 0.0;
    for (int j = 0; j < n; ++j) {
      const double e = eta[j];
      const int s = 3 * h->cell[j] + h->slot[j];
      acc[s] += (1.0 - h->t[j]) * e;
      acc[s + 1] += h->t[j] * e;
      row += e;
    }
    total += w[i] * row;
    const int s = 3 * h->cell[i] + h->slot[i];
    const double lo = (1.0 - h->t[i]) * w[i], hi = h->t[i] * w[i];
    for (int q = 0; q < m; ++q) {
      X[s + (int64_t)q * m] += lo * acc[q];
      X[s + 1 + (int64_t)q * m] += hi * acc[q];
    }
  }
  return total;
}

/* Factor value at slot p of cell c (hat c - 1 + p); slots outside 0..ngrid - 1 carry no mass. */
static double slot_value(const double* v, int c, int p, int ngrid) {
  const int k = c - 1 + p;
  return k < 0 || k >= ngrid ? 0.0 : v[k];
}

/* The cell-hat masses summed over the slots that share a hat, once per state, so that each half
 * sweep of proportional fitting is an m x ngrid product rather than m x m:
 *   Yr[(c, p), k] = sum over (c', q) with c' - 1 + q = k of X[(c, p), (c', q)],
 *   Yc[(c', q), k] = sum over (c, p) with c - 1 + p = k of X[(c, p), (c', q)],
 * for the hats k = 0..ngrid - 1 (slots outside them carry no mass). */
static void hat_sums(const double* X, int ngrid, double* Yr, double* Yc) {
  const int m = 3 * ngrid;
  for (int64_t k = 0; k < (int64_t)m * ngrid; ++k) Yr[k] = Yc[k] = 0.0;
  for (int col = 0; col < m; ++col) {
    const int kc = col / 3 - 1 + col % 3;
    const double* x = X + (int64_t)col * m;
    if (kc >= 0 && kc < ngrid) {
      double* yr = Yr + (int64_t)kc * m;
      for (int s = 0; s < m; ++s) yr[s] += x[s];
    }
    double* yc = Yc + col;
    for (int s = 0; s < m; ++s) {
      const int ks = s / 3 - 1 + s % 3;
      if (ks >= 0 && ks < ngrid) yc[(int64_t)ks * m] += x[s];
    }
  }
}

/* rows[s] = sum over hats k of Y[s, k] v[k]: with Yr and the factor b the masses of the
 * cell-row slots, with Yc and a those of the cell-column slots. */
static void side_sums(const double* Y, int ngrid, const double* v, double* rows) {
  const int m = 3 * ngrid;
  for (int s = 0; s < m; ++s) rows[s] = 0.0;
  for (int k = 0; k < ngrid; ++k) {
    const double* col = Y + (int64_t)k * m;
    const double vk = v[k];
    for (int s = 0; s < m; ++s) rows[s] += col[s] * vk;
  }
}

/* Solves sum over p of v[c - 1 + p] rows[(c, p)] = 1 / ngrid for every cell c: a tridiagonal,
 * diagonally dominant system, by elimination without pivoting. 0 when the solution is not
 * positive and finite. `sub`, `dia` are scratch of ngrid. */
static int solve_side(const double* rows, int ngrid, double* v, double* sub, double* dia) {
  const double target = 1.0 / ngrid;
  for (int c = 0; c < ngrid; ++c) {
    sub[c] = rows[3 * c];
    dia[c] = rows[3 * c + 1];
    v[c] = target;
  }
  for (int c = 1; c < ngrid; ++c) {
    if (!(dia[c - 1] != 0.0)) return 0;
    const double f = sub[c] / dia[c - 1];
    dia[c] -= f * rows[3 * (c - 1) + 2];
    v[c] -= f * v[c - 1];
  }
  for (int c = ngrid - 1; c >= 0; --c) {
    if (!(dia[c] != 0.0)) return 0;
    v[c] = (v[c] - (c + 1 < ngrid ? rows[3 * c + 2] * v[c + 1] : 0.0)) / dia[c];
    if (!(v[c] > 0.0) || !R_FINITE(v[c])) return 0;
  }
  return 1;
}

/* Cell-row masses sum over p of a[c - 1 + p] rows[(c, p)]. */
static void side_masses(const double* rows, int ngrid, const double* a, double* mass) {
  for (int c = 0; c < ngrid; ++c) {
    double s = 0.0;
    for (int p = 0; p < 3; ++p) s += slot_value(a, c, p, ngrid) * rows[3 * c + p];
    mass[c] = s;
  }
}

static double max_deviation(const double* mass, int ngrid, double dev) {
  for (int c = 0; c < ngrid; ++c) {
    const double d = fabs(ngrid * mass[c] - 1.0);
    dev = d > dev ? d : dev;
  }
  return dev;
}

/* Proportional fitting from a = b = 1: alternate half sweeps, each making every cell-row (then
 * cell-column) mass 1 / ngrid, until the cell-row masses with the new b are within tol of it or
 * after maxit sweeps. Returns the sweeps made, or 0 when a factor would not stay positive and
 * finite. Yr and Yc are hat_sums() of the cell-hat masses. */
static int fit_margins(const double* Yr, const double* Yc, int ngrid, double tol, int maxit,
                       double* a, double* b) {
  double* rows = (double*)R_alloc((size_t)3 * ngrid, sizeof(double));
  double* sub = (double*)R_alloc((size_t)ngrid, sizeof(double));
  double* dia = (double*)R_alloc((size_t)ngrid, sizeof(double));
  for (int c = 0; c < ngrid; ++c) a[c] = b[c] = 1.0;
  side_sums(Yr, ngrid, b, rows);
  int s;
  for (s = 1; s <= maxit; ++s) {
    if (!solve_side(rows, ngrid, a, sub, dia)) return 0;
    side_sums(Yc, ngrid, a, rows);
    if (!solve_side(rows, ngrid, b, sub, dia)) return 0;
    side_sums(Yr, ngrid, b, rows);
    side_masses(rows, ngrid, a, sub);
    if (max_deviation(sub, ngrid, 0.0) < tol) break;
  }
  return s > maxit ? maxit : s;
}

/* mass[c, c'] = sum over p, q of a[c - 1 + p] b[c' - 1 + q] X[(c, p), (c', q)]. */
static void cell_masses(const double* X, int ngrid, const double* a, const double* b,
                        double* mass) {
  const int m = 3 * ngrid;
  for (int c2 = 0; c2 < ngrid; ++c2)
    for (int c = 0; c < ngrid; ++c) {
      double s = 0.0;
      for (int q = 0; q < 3; ++q) {
        const double bq = slot_value(b, c2, q, ngrid);
        if (bq == 0.0) continue;
        for (int p = 0; p < 3; ++p)
          s += slot_value(a, c, p, ngrid) * bq * X[3 * c + p + (int64_t)(3 * c2 + q) * m];
      }
      mass[c + (int64_t)c2 * ngrid] = s;
    }
}

/* cum[i, j] = the mass of cells 1..i - 1 by 1..j - 1, an (ngrid + 1) x (ngrid + 1) matrix with a
 * first row and column of zeros: sums down each column, then along each row. */
static void cumulative_masses(const double* mass, int ngrid, double* cum) {
  const int n1 = ngrid + 1;
  for (int64_t k = 0; k < (int64_t)n1 * n1; ++k) cum[k] = 0.0;
  for (int j = 0; j < ngrid; ++j) {
    double s = 0.0;
    for (int i = 0; i < ngrid; ++i) {
      s += mass[i + (int64_t)j * ngrid];
      cum[i + 1 + (int64_t)(j + 1) * n1] = s;
    }
  }
  for (int i = 1; i < n1; ++i) {
    double s = 0.0;
    for (int j = 1; j < n1; ++j) {
      s += cum[i + (int64_t)j * n1];
      cum[i + (int64_t)j * n1] = s;
    }
  }
}

/* The factor with midpoint values v at every node, (1 - t) v[k] + t v[k + 1] with k its lower
 * hat: R's cd_factor(), one rounding per operation in R's order (the products go through a
 * volatile so that no compiler fuses them into the sum). */
static void node_factors(const hat_nodes* h, const double* v, double* out) {
  for (int n = 0; n < h->nf; ++n) {
    const int k = h->cell[n] + h->slot[n] - 1;
    volatile double lo = (1.0 - h->t[n]) * v[k];
    volatile double hi = h->t[n] * v[k + 1];
    out[n] = lo + hi;
  }
}

/* The state's sums for coefficient matrix C, splines Bf and weights w at the nodes x of both
 * axes: list(logK, raw_deviation, a, b, sweeps, mass, cum, a_f, b_f). With normalize, a and b
 * come from proportional fitting (sweeps 0 when it failed, a = b = 1 then); else they are ones.
 * mass is the ngrid x ngrid matrix of cell masses with the factors, cum its cumulative sums;
 * a_f and b_f are the factors at the nodes x. */
SEXP copu2newton_density_state_call(SEXP C_, SEXP Bf_, SEXP w_, SEXP x_, SEXP ngrid_,
                                    SEXP normalize_, SEXP tol_, SEXP maxit_) {
  const int ngrid = asInteger(ngrid_);
  if (ngrid < 2 || ngrid == NA_INTEGER)
    error("copu2newton density state: ngrid must be at least 2");
  spline_rows r = read_rows(Bf_, "Bf");
  hat_nodes h = read_hats(x_, ngrid);
  const int nb = r.nb;
  if (h.nf != r.n || TYPEOF(w_) != REALSXP || LENGTH(w_) != r.n || TYPEOF(C_) != REALSXP ||
      XLENGTH(C_) != (R_xlen_t)nb * nb)
    error("copu2newton density state: the coefficients, splines, weights and nodes disagree");
  const double *C = REAL_RO(C_), *w = REAL_RO(w_);
  const int m = 3 * ngrid;
  double* eta = (double*)R_alloc((size_t)r.n, sizeof(double));
  double* acc = (double*)R_alloc((size_t)m, sizeof(double));
  double* rows = (double*)R_alloc((size_t)m, sizeof(double));
  double* margin = (double*)R_alloc((size_t)ngrid, sizeof(double));

  const char* names[] = {"logK", "raw_deviation", "a",   "b",   "sweeps",
                         "mass", "cum",           "a_f", "b_f", ""};
  SEXP out = PROTECT(mkNamed(VECSXP, names));
  SEXP a_ = allocVector(REALSXP, ngrid);
  SET_VECTOR_ELT(out, 2, a_);
  SEXP b_ = allocVector(REALSXP, ngrid);
  SET_VECTOR_ELT(out, 3, b_);
  SEXP mass_ = allocMatrix(REALSXP, ngrid, ngrid);
  SET_VECTOR_ELT(out, 5, mass_);
  SEXP cum_ = allocMatrix(REALSXP, ngrid + 1, ngrid + 1);
  SET_VECTOR_ELT(out, 6, cum_);
  SET_VECTOR_ELT(out, 0, allocVector(REALSXP, 1));
  SET_VECTOR_ELT(out, 1, allocVector(REALSXP, 1));
  SET_VECTOR_ELT(out, 4, allocVector(INTSXP, 1));
  double *a = REAL(a_), *b = REAL(b_);
  const double tol = asReal(tol_);
  const int maxit = asInteger(maxit_), normalize = asLogical(normalize_) == TRUE;

  /* The cell-hat masses X, the products G and the hat sums Yr, Yc in one block of scratch. */
  const size_t hats = (size_t)3 * ngrid * ngrid;
  double* X = scratch((size_t)m * m + (size_t)r.n * nb + 2 * hats);
  double* G = X + (size_t)m * m;
  double* Yr = G + (size_t)r.n * nb;
  double* Yc = Yr + hats;
  for (int64_t k = 0; k < (int64_t)m * m; ++k) X[k] = 0.0;

  spline_products(&r, C, G);
  const double top = eta_shift(&r, &r, C, G, eta);
  const double total = cell_hat_masses(&r, &h, w, G, top, eta, acc, X);
  for (int64_t k = 0; k < (int64_t)m * m; ++k) X[k] /= total;

  /* Raw margins: factors of one. */
  for (int c = 0; c < ngrid; ++c) a[c] = b[c] = 1.0;
  hat_sums(X, ngrid, Yr, Yc);
  side_sums(Yr, ngrid, b, rows);
  side_masses(rows, ngrid, a, margin);
  double dev = max_deviation(margin, ngrid, 0.0);
  side_sums(Yc, ngrid, a, rows);
  side_masses(rows, ngrid, b, margin);
  dev = max_deviation(margin, ngrid, dev);

  int sweeps = 0;
  if (normalize) {
    sweeps = fit_margins(Yr, Yc, ngrid, tol, maxit, a, b);
    if (!sweeps)
      for (int c = 0; c < ngrid; ++c) a[c] = b[c] = 1.0;
  }
  cell_masses(X, ngrid, a, b, REAL(mass_));
  free(X);
  SEXP af_ = allocVector(REALSXP, h.nf);
  SET_VECTOR_ELT(out, 7, af_);
  SEXP bf_ = allocVector(REALSXP, h.nf);
  SET_VECTOR_ELT(out, 8, bf_);
  node_factors(&h, a, REAL(af_));
  node_factors(&h, b, REAL(bf_));
  cumulative_masses(REAL(mass_), ngrid, REAL(cum_));
  REAL(VECTOR_ELT(out, 0))[0] = top + log(total);
  REAL(VECTOR_ELT(out, 1))[0] = dev;
  INTEGER(VECTOR_ELT(out, 4))[0] = sweeps;
  UNPROTECT(1);
  return out;
}

/* The cell-hat masses X of node masses E given as an nf x nf matrix (R's cd_ipf() and its
 * tests), then proportional fitting on them: list(a, b, sweeps), or NULL when it fails. */
SEXP copu2newton_ipf_masses_call(SEXP E_, SEXP x_, SEXP ngrid_, SEXP tol_, SEXP maxit_) {
  const int ngrid = asInteger(ngrid_);
  if (ngrid < 2 || ngrid == NA_INTEGER)
    error("copu2newton proportional fitting: ngrid must be at least 2");
  hat_nodes h = read_hats(x_, ngrid);
  if (TYPEOF(E_) != REALSXP || XLENGTH(E_) != (R_xlen_t)h.nf * h.nf)
    error("copu2newton proportional fitting: malformed node masses");
  const double* E = REAL_RO(E_);
  const int m = 3 * ngrid;
  double* X = (double*)R_alloc((size_t)m * m, sizeof(double));
  for (int64_t k = 0; k < (int64_t)m * m; ++k) X[k] = 0.0;
  for (int j = 0; j < h.nf; ++j) {
    const int sj = 3 * h.cell[j] + h.slot[j];
    for (int i = 0; i < h.nf; ++i) {
      const double e = E[i + (int64_t)j * h.nf];
      const int si = 3 * h.cell[i] + h.slot[i];
      const double lo = (1.0 - h.t[i]) * e, hi = h.t[i] * e;
      X[si + (int64_t)sj * m] += lo * (1.0 - h.t[j]);
      X[si + 1 + (int64_t)sj * m] += hi * (1.0 - h.t[j]);
      X[si + (int64_t)(sj + 1) * m] += lo * h.t[j];
      X[si + 1 + (int64_t)(sj + 1) * m] += hi * h.t[j];
    }
  }
  double* Yr = (double*)R_alloc((size_t)3 * ngrid * ngrid, sizeof(double));
  double* Yc = (double*)R_alloc((size_t)3 * ngrid * ngrid, sizeof(double));
  hat_sums(X, ngrid, Yr, Yc);
  SEXP a_ = PROTECT(allocVector(REALSXP, ngrid));
  SEXP b_ = PROTECT(allocVector(REALSXP, ngrid));
  const int sweeps =
      fit_margins(Yr, Yc, ngrid, asReal(tol_), asInteger(maxit_), REAL(a_), REAL(b_));
  if (!sweeps) {
    UNPROTECT(2);
    return R_NilValue;
  }
  const char* names[] = {"a", "b", "sweeps", ""};
  SEXP out = PROTECT(mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, a_);
  SET_VECTOR_ELT(out, 1, b_);
  SET_VECTOR_ELT(out, 2, ScalarInteger(sweeps));
  UNPROTECT(3);
  return out;
}
