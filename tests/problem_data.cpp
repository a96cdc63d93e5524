#include "problem_data.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <ostream>
#include <random>
#include <sstream>
#include <utility>

#include "boundary/arguments.h"
#include "boundary/workspace_layout.h"
#include "copu2newton.h"

namespace c2n::testing {

ProblemShape record_shape(int ncoef, int ngrid, int nx, int na, int nb, int nr, int nreg,
                          bool multiplicities) {
  ProblemShape s;
  s.ncoef = s.npen = ncoef;
  s.ngrid = ngrid;
  s.nx = nx;
  s.na = na;
  s.nb = nb;
  s.nr = nr;
  s.nreg = nreg;
  s.multiplicities = multiplicities;
  return s;
}

namespace {

constexpr double kPi = 3.14159265358979323846;

// Own mappings of the 64-bit stream, so that the problems do not depend on how the standard
// library implements its distributions.
class Stream {
 public:
  explicit Stream(std::uint64_t state) : gen_(state) {}

  // Uniform on [0, 1) with 53 random bits.
  double uniform() { return static_cast<double>(gen_() >> 11) * 0x1.0p-53; }
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  // Uniform on lo..hi.
  int integer(int lo, int hi) {
    const std::uint64_t span = static_cast<std::uint64_t>(hi - lo) + 1;
    return lo + static_cast<int>(gen_() % span);
  }

 private:
  std::mt19937_64 gen_;
};

// Tensor cosine basis, orthonormal on the unit square: phi_j(u, v) = f_a(u) f_b(v) with
// f_0 = 1 and f_a(t) = sqrt(2) cos(pi a t), over the pairs (a, b) by increasing total degree,
// the constant pair excluded (the regions already fix the level of the log-density).
class Basis {
 public:
  explicit Basis(int ncoef) {
    for (int degree = 1; static_cast<int>(pairs_.size()) < ncoef; ++degree) {
      for (int a = 0; a <= degree && static_cast<int>(pairs_.size()) < ncoef; ++a) {
        pairs_.emplace_back(a, degree - a);
        max_degree_ = degree;
      }
    }
    fu_.resize(max_degree_ + 1);
    fv_.resize(max_degree_ + 1);
  }

  // Writes phi_j(u, v) to out[j * stride] for every basis function j.
  void eval(double u, double v, double* out, index stride) {
    axis(u, fu_);
    axis(v, fv_);
    for (std::size_t j = 0; j < pairs_.size(); ++j) {
      out[static_cast<index>(j) * stride] = fu_[pairs_[j].first] * fv_[pairs_[j].second];
    }
  }

 private:
  static void axis(double t, std::vector<double>& f) {
    f[0] = 1.0;
    for (std::size_t a = 1; a < f.size(); ++a) {
      f[a] = std::sqrt(2.0) * std::cos(kPi * static_cast<double>(a) * t);
    }
  }

  std::vector<std::pair<int, int>> pairs_;
  int max_degree_ = 0;
  std::vector<double> fu_, fv_;
};

// A point from the dependent density 1 + 0.8 cos(pi u) cos(pi v) on the unit square (uniform
// margins), by rejection.
std::pair<double, double> draw_point(Stream& rng) {
  for (;;) {
    const double u = rng.uniform(), v = rng.uniform();
    if (rng.uniform(0.0, 1.8) <= 1.0 + 0.8 * std::cos(kPi * u) * std::cos(kPi * v)) return {u, v};
  }
}

// An interval of length in [0.1, 0.5] that contains t, clipped to [0, 1].
std::pair<double, double> interval_around(Stream& rng, double t) {
  const double len = rng.uniform(0.1, 0.5);
  const double lo = std::max(0.0, t - len * rng.uniform());
  return {lo, std::min(1.0, lo + len)};
}

// Multiplicities of one kind: counts always hold 1..4; the total is their sum only when the
// kind is weighted, and 0 otherwise.
int fill_counts(Stream& rng, std::vector<int>& counts, int n, bool weighted) {
  counts.assign(std::max(n, 1), 1);
  int total = 0;
  for (int k = 0; k < n; ++k) {
    counts[k] = rng.integer(1, 4);
    total += counts[k];
  }
  return weighted ? total : 0;
}

// Segment records: ngrid midpoint nodes over a random interval of one coordinate, the other
// held at a drawn point's value. `along_first` gives set A, otherwise set B.
void fill_segments(Stream& rng, Basis& basis, int n, int ngrid, int ncoef, bool along_first,
                   std::vector<double>& phi, std::vector<double>& w) {
  phi.assign(std::max<index>(index{ngrid} * ncoef * n, 1), 0.0);
  w.assign(std::max<index>(index{ngrid} * n, 1), 0.0);
  for (index k = 0; k < n; ++k) {
    const auto [u, v] = draw_point(rng);
    const auto [lo, hi] = interval_around(rng, along_first ? u : v);
    const double h = (hi - lo) / ngrid;
    for (index l = 0; l < ngrid; ++l) {
      const double t = lo + (static_cast<double>(l) + 0.5) * h;
      double* out = phi.data() + l + index{ngrid} * ncoef * k;
      if (along_first) {
        basis.eval(t, v, out, ngrid);
      } else {
        basis.eval(u, t, out, ngrid);
      }
      w[l + ngrid * k] = h;
    }
  }
}

// Grid node positions covered by an axis window around node `centre`: 1/ngrid inside, 0 outside.
void fill_axis_window(Stream& rng, int ngrid, int centre, double* w) {
  const int lo = std::max(0, centre - rng.integer(0, ngrid / 4));
  const int hi = std::min(ngrid - 1, centre + rng.integer(0, ngrid / 4));
  for (int i = 0; i < ngrid; ++i) w[i] = (i >= lo && i <= hi) ? 1.0 / ngrid : 0.0;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const ProblemShape& s) {
  return os << "{ncoef=" << s.ncoef << " npen=" << s.npen << " nx=" << s.nx << " ngrid=" << s.ngrid
            << " na=" << s.na << " nb=" << s.nb << " nr=" << s.nr << " nreg=" << s.nreg
            << " multiplicities=" << s.multiplicities << " penalty_weight=" << s.penalty_weight
            << " start_scale=" << s.start_scale << " tol=" << s.tol << " maxit=" << s.maxit
            << " nan_below_pen_diagonal=" << s.nan_below_pen_diagonal << "}";
}

std::string to_string(const ProblemShape& s) {
  std::ostringstream os;
  os << s;
  return os.str();
}

index workspace_length(index ncoef, index ngrid, index na, index nb, index nreg) {
  return 2 * ncoef * ncoef + 5 * ncoef + 2 * ngrid * ngrid + ngrid * (na + nb) + ncoef * nreg;
}

int ProblemData::call() {
  copu2newton_(coef.data(), &ncoef, pen.data(), &npen, phix.data(), &nx, &totx, cntx.data(),
               phig.data(), &ngrid, phia.data(), wa.data(), &na, &tota, cnta.data(), phib.data(),
               wb.data(), &nb, &totb, cntb.data(), wr.data(), &nr, &totr, cntr.data(), &nreg,
               share.data(), wreg.data(), regof.data(), &tol, &maxit, &eps, pivot.data(),
               work.data(), &status);
  return status;
}

c2n::Problem ProblemData::problem() const {
  return c2n::problem_from_arguments(
      {&ncoef,       pen.data(),  &npen,        phix.data(), &nx,         &totx,
       cntx.data(),  phig.data(), &ngrid,       phia.data(), wa.data(),   &na,
       &tota,        cnta.data(), phib.data(),  wb.data(),   &nb,         &totb,
       cntb.data(),  wr.data(),   &nr,          &totr,       cntr.data(), &nreg,
       share.data(), wreg.data(), regof.data(), &tol,        &maxit,      &eps});
}

c2n::Workspace ProblemData::workspace() {
  return c2n::cut_workspace(work.data(), c2n::workspace_layout(ncoef, ngrid, na, nb, nreg),
                            pivot.data(), coef.data());
}

void ProblemData::reset(double work_fill) {
  coef = start;
  std::fill(work.begin(), work.end(), work_fill);
  std::fill(pivot.begin(), pivot.end(), 0);
  status = -1;
}

std::size_t ProblemData::array_bytes() const {
  const std::size_t doubles = coef.size() + pen.size() + phix.size() + phig.size() + phia.size() +
                              wa.size() + phib.size() + wb.size() + wr.size() + share.size() +
                              wreg.size() + work.size();
  const std::size_t ints =
      cntx.size() + cnta.size() + cntb.size() + cntr.size() + regof.size() + pivot.size();
  return doubles * sizeof(double) + ints * sizeof(int);
}

ProblemData random_problem(const ProblemShape& shape, std::uint64_t rng_state) {
  Stream rng(rng_state);
  ProblemData d;
  d.shape = shape;
  d.ncoef = shape.ncoef;
  d.npen = std::min(shape.npen, shape.ncoef);
  d.nx = shape.nx;
  d.ngrid = shape.ngrid;
  d.na = shape.na;
  d.nb = shape.nb;
  d.nr = shape.nr;
  d.nreg = shape.nreg;
  d.maxit = shape.maxit;
  d.tol = shape.tol;
  d.eps = DBL_EPSILON;

  const index ncoef = d.ncoef, ngrid = d.ngrid, nodes = ngrid * ngrid;
  Basis basis(d.ncoef);

  // Penalty: weight * (D'D + I) on the first npen coefficients, D the first differences.
  const index npen = d.npen;
  d.pen.assign(std::max<index>(npen * npen, 1), 0.0);
  for (index i = 0; i < npen; ++i) {
    const double neighbours = (i > 0 ? 1.0 : 0.0) + (i + 1 < npen ? 1.0 : 0.0);
    d.pen[i + npen * i] = shape.penalty_weight * (neighbours + 1.0);
    if (i + 1 < npen) {
      d.pen[i + npen * (i + 1)] = -shape.penalty_weight;
      d.pen[(i + 1) + npen * i] = -shape.penalty_weight;
    }
  }
  if (shape.nan_below_pen_diagonal) {
    for (index j = 0; j < npen; ++j) {
      for (index i = j + 1; i < npen; ++i) d.pen[i + npen * j] = std::nan("");
    }
  }

  // Grid nodes at the cell midpoints, first index fastest.
  d.phig.assign(std::max<index>(ncoef * nodes, 1), 0.0);
  for (index j = 0; j < ngrid; ++j) {
    for (index i = 0; i < ngrid; ++i) {
      basis.eval((static_cast<double>(i) + 0.5) / ngrid, (static_cast<double>(j) + 0.5) / ngrid,
                 d.phig.data() + ncoef * (i + ngrid * j), 1);
    }
  }

  d.phix.assign(std::max<index>(ncoef * d.nx, 1), 0.0);
  for (index i = 0; i < d.nx; ++i) {
    const auto [u, v] = draw_point(rng);
    basis.eval(u, v, d.phix.data() + ncoef * i, 1);
  }

  fill_segments(rng, basis, d.na, d.ngrid, d.ncoef, true, d.phia, d.wa);
  fill_segments(rng, basis, d.nb, d.ngrid, d.ncoef, false, d.phib, d.wb);

  // Rectangle records: a window of grid cells around a drawn point on each axis.
  d.wr.assign(std::max<index>(2 * ngrid * d.nr, 1), 0.0);
  for (index k = 0; k < d.nr; ++k) {
    const auto [u, v] = draw_point(rng);
    const int iu = std::min(d.ngrid - 1, static_cast<int>(u * d.ngrid));
    const int iv = std::min(d.ngrid - 1, static_cast<int>(v * d.ngrid));
    fill_axis_window(rng, d.ngrid, iu, d.wr.data() + 2 * ngrid * k);
    fill_axis_window(rng, d.ngrid, iv, d.wr.data() + 2 * ngrid * k + ngrid);
  }

  // Region 1: the whole square. Region 2: the half with first coordinate below 1/2 (the first
  // node alone on a one-node grid). Equal shares.
  d.share.assign(std::max(d.nreg, 1), 0.0);
  d.wreg.assign(std::max<index>(2 * ngrid * d.nreg, 1), 0.0);
  const index half = std::max<index>(1, ngrid / 2);
  for (index r = 0; r < d.nreg; ++r) {
    d.share[r] = 1.0 / d.nreg;
    double* first = d.wreg.data() + 2 * ngrid * r;
    double* second = first + ngrid;
    for (index i = 0; i < ngrid; ++i) {
      first[i] = (r == 0 || i < half) ? 1.0 / ngrid : 0.0;
      second[i] = 1.0 / ngrid;
    }
  }

  const int nrec = d.nx + d.na + d.nb + d.nr;
  d.regof.assign(std::max(nrec, 1), 1);
  for (int k = 0; k < nrec; ++k) d.regof[k] = d.nreg >= 1 ? rng.integer(1, d.nreg) : 1;

  d.totx = fill_counts(rng, d.cntx, d.nx, shape.multiplicities);
  d.tota = fill_counts(rng, d.cnta, d.na, shape.multiplicities);
  d.totb = fill_counts(rng, d.cntb, d.nb, shape.multiplicities);
  d.totr = fill_counts(rng, d.cntr, d.nr, shape.multiplicities);

  d.start.assign(std::max<index>(ncoef, 1), 0.0);
  if (shape.start_scale != 0.0) {
    for (index j = 0; j < ncoef; ++j) {
      d.start[j] = rng.uniform(-shape.start_scale, shape.start_scale);
    }
  }
  d.coef = d.start;
  d.pivot.assign(std::max<index>(ncoef, 1), 0);
  d.work.assign(std::max<index>(workspace_length(ncoef, ngrid, d.na, d.nb, d.nreg), 2), 0.0);
  return d;
}

}  // namespace c2n::testing
