// libFuzzer target: any byte string becomes a problem of small shape with arbitrary numbers
// (fit_input.h), and the fit runs four times on it, every array against a guard page:
//
//   1. copu2newton_ with the flat workspace, every array flush against the page after it;
//   2. run_fit on the same flat layout, for the count of objective evaluations;
//   3. copu2newton1_ with the workspace segments as separate arrays, each flush against the
//      page before it;
//   4. the same flush against the page after each segment.
//
// Inputs are read only, so a write to one faults too. Each run starts from a different
// workspace and pivot filling. Runs 1 and 2 place every array at the same address modulo the
// page, so they must agree bit for bit: the routine reads nothing there before writing it.
// Runs at other alignments may differ in the last bits, because vectorized reductions in the
// kernels sum in an order that depends on the address, and are only checked for their status.
// Every run must return status 0, 1 or 2; run 2 within the evaluation bound below.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "boundary/arguments.h"
#include "boundary/workspace_layout.h"
#include "copu2newton.h"
#include "engine/newton.h"
#include "fit_input.h"
#include "guarded_array.h"

namespace c2n::fuzzing {
namespace {

// Halvings of one iteration before its rhs is exactly zero. |rhs| < 2^1024, and each halving
// maps a value of n units of the smallest subnormal 2^-1074 to at most ceil(n/2) units, so 2098
// halvings leave at most one unit and the next one rounds it to zero. A zero rhs ends the
// halving at the latest; a NaN or infinite one ends it at once (its ratio is NaN).
constexpr index kMaxHalvings = 2099;

// Objective evaluations of one call at most: the starting and the zero evaluation, and in each
// of the two passes max(maxit, 1) iterations of at most one candidate per halving plus the full
// step.
index evaluation_bound(int maxit) {
  return 2 + 2 * index{std::max(maxit, 1)} * (kMaxHalvings + 1);
}

[[noreturn]] void fail(const FitInput& in, const char* what) {
  std::fprintf(stderr, "fit fuzzer: %s\n%s", what, describe(in).c_str());
  std::fflush(stderr);
  std::abort();
}

template <class T>
GuardedArray<T> sealed(const std::vector<T>& values, Edge edge) {
  GuardedArray<T> a(values, edge);
  a.seal();
  return a;
}

template <class T>
GuardedArray<T> sealed_scalar(T value, Edge edge) {
  return sealed(std::vector<T>{value}, edge);
}

// Every read-only argument in its own sealed guarded array, scalars included.
struct GuardedProblem {
  GuardedProblem(const FitInput& in, Edge e)
      : ncoef(sealed_scalar(in.ncoef, e)),
        npen(sealed_scalar(in.npen, e)),
        nx(sealed_scalar(in.nx, e)),
        totx(sealed_scalar(in.totx, e)),
        ngrid(sealed_scalar(in.ngrid, e)),
        na(sealed_scalar(in.na, e)),
        tota(sealed_scalar(in.tota, e)),
        nb(sealed_scalar(in.nb, e)),
        totb(sealed_scalar(in.totb, e)),
        nr(sealed_scalar(in.nr, e)),
        totr(sealed_scalar(in.totr, e)),
        nreg(sealed_scalar(in.nreg, e)),
        maxit(sealed_scalar(in.maxit, e)),
        tol(sealed_scalar(in.tol, e)),
        eps(sealed_scalar(in.eps, e)),
        pen(sealed(in.pen, e)),
        phix(sealed(in.phix, e)),
        phig(sealed(in.phig, e)),
        phia(sealed(in.phia, e)),
        wa(sealed(in.wa, e)),
        phib(sealed(in.phib, e)),
        wb(sealed(in.wb, e)),
        wr(sealed(in.wr, e)),
        share(sealed(in.share, e)),
        wreg(sealed(in.wreg, e)),
        cntx(sealed(in.cntx, e)),
        cnta(sealed(in.cnta, e)),
        cntb(sealed(in.cntb, e)),
        cntr(sealed(in.cntr, e)),
        regof(sealed(in.regof, e)) {}

  GuardedArray<int> ncoef, npen, nx, totx, ngrid, na, tota, nb, totb, nr, totr, nreg, maxit;
  GuardedArray<double> tol, eps;
  GuardedArray<double> pen, phix, phig, phia, wa, phib, wb, wr, share, wreg;
  GuardedArray<int> cntx, cnta, cntb, cntr, regof;
};

// The caller's view of one finished call.
struct Outcome {
  int status = -1;
  std::vector<double> coef;
  std::vector<int> pivot;
  double diagnostics[2] = {0.0, 0.0};
  index evaluations = -1;  // known only for the run through run_fit
};

// The workspace as twelve separately guarded segments. xsum has at least two elements, as a
// direct caller of copu2newton1_ must give it.
struct GuardedSegments {
  GuardedSegments(const FitInput& in, Edge e, double fill, int pivot_fill)
      : xsum(std::max(in.ncoef, 2), e),
        lgrad(in.ncoef, e),
        eg(in.nodes(), e),
        ea(index{in.ngrid} * in.na, e),
        eb(index{in.ngrid} * in.nb, e),
        rhs(in.ncoef, e),
        tmp(in.ncoef, e),
        hess(index{in.ncoef} * in.ncoef, e),
        cov(index{in.ncoef} * in.ncoef, e),
        cnew(in.ncoef, e),
        rmean(index{in.ncoef} * in.nreg, e),
        egnew(in.nodes(), e),
        pivot(in.ncoef, e),
        status(1, e),
        coef(in.coef, e) {
    for (GuardedArray<double>* a :
         {&xsum, &lgrad, &eg, &ea, &eb, &rhs, &tmp, &hess, &cov, &cnew, &rmean, &egnew}) {
      a->fill(fill);
    }
    pivot.fill(pivot_fill);
    status.fill(-7);
  }

  Outcome outcome(int st) const {
    Outcome o;
    o.status = st;
    o.coef.assign(coef.data(), coef.data() + coef.size());
    o.pivot.assign(pivot.data(), pivot.data() + pivot.size());
    o.diagnostics[0] = xsum[0];
    o.diagnostics[1] = xsum[1];
    return o;
  }

  GuardedArray<double> xsum, lgrad, eg, ea, eb, rhs, tmp, hess, cov, cnew, rmean, egnew;
  GuardedArray<int> pivot, status;
  GuardedArray<double> coef;
};

// The flat workspace of copu2newton_, flush against the page after it.
struct GuardedFlat {
  GuardedFlat(const FitInput& in, double fill, int pivot_fill)
      : work(static_cast<std::size_t>(in.work_length()), Edge::end),
        pivot(in.ncoef, Edge::end),
        status(1, Edge::end),
        coef(in.coef, Edge::end) {
    work.fill(fill);
    pivot.fill(pivot_fill);
    status.fill(-7);
  }

  Outcome outcome(int st) const {
    Outcome o;
    o.status = st;
    o.coef.assign(coef.data(), coef.data() + coef.size());
    o.pivot.assign(pivot.data(), pivot.data() + pivot.size());
    // With ncoef = 1 the second diagnostic lands in the first element of lgrad, as tabled.
    o.diagnostics[0] = work[0];
    o.diagnostics[1] = work[1];
    return o;
  }

  GuardedArray<double> work;
  GuardedArray<int> pivot, status;
  GuardedArray<double> coef;
};

Outcome run_exported_flat(const FitInput& in, GuardedProblem& p) {
  GuardedFlat f(in, std::numeric_limits<double>::quiet_NaN(), INT_MIN);
  copu2newton_(f.coef.data(), p.ncoef.data(), p.pen.data(), p.npen.data(), p.phix.data(),
               p.nx.data(), p.totx.data(), p.cntx.data(), p.phig.data(), p.ngrid.data(),
               p.phia.data(), p.wa.data(), p.na.data(), p.tota.data(), p.cnta.data(), p.phib.data(),
               p.wb.data(), p.nb.data(), p.totb.data(), p.cntb.data(), p.wr.data(), p.nr.data(),
               p.totr.data(), p.cntr.data(), p.nreg.data(), p.share.data(), p.wreg.data(),
               p.regof.data(), p.tol.data(), p.maxit.data(), p.eps.data(), f.pivot.data(),
               f.work.data(), f.status.data());
  return f.outcome(f.status[0]);
}

Outcome run_engine_flat(const FitInput& in, GuardedProblem& p) {
  GuardedFlat f(in, 0.0, 0);
  const Problem pb = problem_from_arguments(
      {p.ncoef.data(), p.pen.data(),  p.npen.data(),  p.phix.data(), p.nx.data(),    p.totx.data(),
       p.cntx.data(),  p.phig.data(), p.ngrid.data(), p.phia.data(), p.wa.data(),    p.na.data(),
       p.tota.data(),  p.cnta.data(), p.phib.data(),  p.wb.data(),   p.nb.data(),    p.totb.data(),
       p.cntb.data(),  p.wr.data(),   p.nr.data(),    p.totr.data(), p.cntr.data(),  p.nreg.data(),
       p.share.data(), p.wreg.data(), p.regof.data(), p.tol.data(),  p.maxit.data(), p.eps.data()});
  const WorkspaceLayout layout = workspace_layout(in.ncoef, in.ngrid, in.na, in.nb, in.nreg);
  Workspace ws = cut_workspace(f.work.data(), layout, f.pivot.data(), f.coef.data());
  const FitSummary summary = run_fit(pb, ws, fast_methods());
  Outcome o = f.outcome(status_code(summary.status));
  o.evaluations = summary.evaluations;
  return o;
}

Outcome run_split(const FitInput& in, GuardedProblem& p, Edge edge) {
  GuardedSegments s(in, edge, edge == Edge::start ? -1e300 : 1e300, 12345);
  copu2newton1_(s.coef.data(), p.ncoef.data(), p.pen.data(), p.npen.data(), p.phix.data(),
                p.nx.data(), p.totx.data(), p.cntx.data(), p.phig.data(), p.ngrid.data(),
                p.phia.data(), p.wa.data(), p.na.data(), p.tota.data(), p.cnta.data(),
                p.phib.data(), p.wb.data(), p.nb.data(), p.totb.data(), p.cntb.data(), p.wr.data(),
                p.nr.data(), p.totr.data(), p.cntr.data(), p.nreg.data(), p.share.data(),
                p.wreg.data(), p.regof.data(), p.tol.data(), p.maxit.data(), p.eps.data(),
                s.xsum.data(), s.lgrad.data(), s.eg.data(), s.ea.data(), s.eb.data(), s.rhs.data(),
                s.tmp.data(), s.hess.data(), s.cov.data(), s.pivot.data(), s.cnew.data(),
                s.rmean.data(), s.egnew.data(), s.status.data());
  return s.outcome(s.status[0]);
}

bool same_bits(const double* a, const double* b, std::size_t n) {
  return n == 0 || std::memcmp(a, b, n * sizeof(double)) == 0;
}

void print_outcome(const char* label, const Outcome& o) {
  std::fprintf(stderr, "%s: status=%d evaluations=%lld diagnostics=%a %a\n  coef =", label,
               o.status, static_cast<long long>(o.evaluations), o.diagnostics[0], o.diagnostics[1]);
  for (double x : o.coef) std::fprintf(stderr, " %a", x);
  std::fprintf(stderr, "\n  pivot =");
  for (int x : o.pivot) std::fprintf(stderr, " %d", x);
  std::fprintf(stderr, "\n");
}

void check_agree(const FitInput& in, const Outcome& a, const Outcome& b, const char* what) {
  // Status 1 leaves xsum as formed at entry in both layouts, but the flat layout's second
  // element then belongs to lgrad, whose content is not defined.
  const bool same =
      a.status == b.status && same_bits(a.coef.data(), b.coef.data(), a.coef.size()) &&
      a.pivot == b.pivot &&
      (a.status == COPU2NEWTON_GUARD_IN_RESTART || same_bits(a.diagnostics, b.diagnostics, 2));
  if (!same) {
    print_outcome("first", a);
    print_outcome("second", b);
    fail(in, what);
  }
}

void check_status(const FitInput& in, const Outcome& o) {
  if (o.status < 0 || o.status > 2) fail(in, "status outside 0..2");
}

}  // namespace
}  // namespace c2n::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace c2n::fuzzing;
  const FitInput in = decode(data, size);

  GuardedProblem after(in, Edge::end);
  const Outcome exported = run_exported_flat(in, after);
  check_status(in, exported);
  const Outcome engine = run_engine_flat(in, after);
  check_status(in, engine);
  if (engine.evaluations < 1 || engine.evaluations > evaluation_bound(in.maxit)) {
    print_outcome("run_fit", engine);
    fail(in, "objective evaluations outside 1..bound");
  }
  check_agree(in, exported, engine, "copu2newton_ and run_fit disagree on the same placement");
  check_status(in, run_split(in, after, Edge::end));

  GuardedProblem before(in, Edge::start);
  check_status(in, run_split(in, before, Edge::start));
  return 0;
}
