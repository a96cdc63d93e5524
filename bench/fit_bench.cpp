// Whole fits of the library's fast methods against the plain per-record reference, on four
// problems of realistic size. For each fit the time goes by phase (evaluations, assemblies, the
// trace term, the rest: factor, solves and the driver), and each phase's flop rate is set
// against the dgemm and dsyrk rates measured in the same run; the evaluations, which stream
// every basis value once, are also set against the machine's read bandwidth measured here.
//
// Usage: c2n_fit_bench [--reference-budget SECONDS] [--problem N] [--fast-only]
//   The reference fit of a problem runs to convergence when its estimated time (iterations of
//   the fast fit times one reference assembly) fits in the budget (default 60 s); otherwise
//   both method sets run with the same bounded iteration limit and the output says so.
//   --problem N runs only problem N (1..8); --fast-only times only the fast methods, for
//   profiling them.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "copula_problem.h"
#include "engine/methods.h"
#include "engine/newton.h"
#include "engine/objective.h"
#include "engine/separable_grid.h"
#include "engine/separable_segments.h"
#include "kernels/blas.h"
#include "oracle/reference_methods.h"
#include "problem_data.h"

namespace {

using c2n::index;
using c2n::testing::ProblemData;
using c2n::testing::ProblemShape;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Smallest time of `body` over repeats, repeating until at least `min_total` seconds have
// been spent (and at least `min_repeats` times); `prepare` runs untimed before each repeat.
double best_time(const std::function<void()>& prepare, const std::function<void()>& body,
                 int min_repeats, double min_total) {
  double best = 1e300, total = 0.0;
  for (int r = 0; r < min_repeats || total < min_total; ++r) {
    prepare();
    const auto t0 = Clock::now();
    body();
    const double t = seconds_since(t0);
    best = std::min(best, t);
    total += t;
  }
  return best;
}

long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Work of one call of each fast phase, from the products it makes (a multiply and an add count
// one each; a rank-k update of the triangle counts n(n+1)k).
struct PhaseWork {
  double flops = 0.0;
  double bytes = 0.0;  // streamed from the caller's arrays (evaluation only)
};

// Second-axis slices that a grid mean pass multiplies for the entries of `sets`: those of
// nonzero weight (the pass skips the others when every value is finite, as in these problems).
double grid_pass_slices(const c2n::Problem& pb, const c2n::GridWeights& sets) {
  const index g = pb.ngrid;
  double slices = 0.0;
  for (index k = 0; k < sets.count; ++k) {
    const double* w2 = sets.second(k, g);
    for (index j = 0; j < g; ++j) slices += w2[j] != 0.0 ? 1.0 : 0.0;
  }
  return slices;
}

// Which segment records the assembly takes through the grid basis's factors: those that
// add_factored_segment accepts (tried along both axes, with their node weights as masses) when
// the basis factors within cov's room.
std::vector<bool> factored_segments(const c2n::Problem& pb, int set, double& factor_count) {
  const index p = pb.ncoef, g = pb.ngrid;
  const c2n::SegmentSet& s = pb.seg[set];
  std::vector<bool> out(static_cast<std::size_t>(s.count), false);
  std::vector<double> room(p * p), scale(p), first(p), second(p), rhs(p), hess(p * p);
  c2n::SeparableGrid sg;
  if (!c2n::find_separable_grid(pb, room.data(), p * p, scale.data(), first.data(), second.data(),
                                sg, c2n::separable_mean_room)) {
    return out;
  }
  if (sg.table_room + c2n::separable_segments_room(pb, sg) + 3 * p > p * p) return out;
  c2n::SeparableSegments ss;
  c2n::make_separable_segments(pb, sg, room.data() + sg.table_room, ss);
  factor_count = static_cast<double>(std::max(sg.first_count, sg.second_count));
  for (index k = 0; k < s.count; ++k) {
    const double* w = s.w + k * g;
    const double* phi = s.phi + k * g * p;
    const double mass = c2n::blas::asum(g, w);
    bool negative = false;
    for (index l = 0; l < g; ++l) negative = negative || w[l] < 0.0;
    if (negative || !(mass > 0.0)) continue;
    out[static_cast<std::size_t>(k)] =
        c2n::add_factored_segment(pb, ss, 0, phi, w, mass, 1.0, rhs.data(), hess.data()) ||
        c2n::add_factored_segment(pb, ss, 1, phi, w, mass, 1.0, rhs.data(), hess.data());
  }
  return out;
}

// The segment records' work beyond the mean: for a record through the factors, its scales (one
// value read from each column: the check of its values is made once per fit, not counted here),
// the factor sums over its nodes of nonzero weight
// (3 nf (nf + 1) / 2 + 2 nf per node), the spread table (nf per coefficient of its span) and
// the column updates (two per entry of the span's upper triangle); for any other record the
// rank-k update (nodes + 1) m (m + 1) over the m coefficients it touches (nonzero basis values
// at nodes of nonzero weight) and its nodes of nonzero weight.
struct SegmentWork {
  double flops = 0.0;
  double update_flops = 0.0;    // of the records not through the factors
  double factored_bytes = 0.0;  // of the records through the factors
};

SegmentWork segment_work(const c2n::Problem& pb) {
  const index p = pb.ncoef, g = pb.ngrid;
  SegmentWork work;
  for (int set = 0; set < 2; ++set) {
    const c2n::SegmentSet& s = pb.seg[set];
    double nf = 0.0;
    const std::vector<bool> factored = factored_segments(pb, set, nf);
    for (index k = 0; k < s.count; ++k) {
      const double* w = s.w + k * g;
      const double* phi = s.phi + k * g * p;
      double nodes = 0.0, m = 0.0;
      index first = p, last = -1;
      for (index l = 0; l < g; ++l) nodes += w[l] != 0.0 ? 1.0 : 0.0;
      for (index j = 0; j < p; ++j) {
        bool touched = false;
        for (index l = 0; l < g && !touched; ++l) touched = w[l] != 0.0 && phi[l + j * g] != 0.0;
        m += touched ? 1.0 : 0.0;
        if (touched) {
          first = std::min(first, j);
          last = j;
        }
      }
      if (factored[static_cast<std::size_t>(k)]) {
        const double span = static_cast<double>(last + 1 - first);
        work.flops += static_cast<double>(p) + nodes * (1.5 * nf * (nf + 1.0) + 2.0 * nf) +
                      span * nf + span * (span + 1.0);
        work.factored_bytes += 64.0 * static_cast<double>(p);  // a cache line a column
      } else {
        work.update_flops += (nodes + 1.0) * m * (m + 1.0);
        work.flops += 3.0 * static_cast<double>(g * p + p);  // mean gemv, packing, mean term
      }
    }
  }
  work.flops += work.update_flops;
  return work;
}

// Per segment record: segment_work's count. Per grid record (rectangle or region):
// per slice multiplied, the weighted slice, its magnitudes and the record's column of the mean
// product; then the node-weight product and the rank-one mean term. Once: the rank-(ngrid^2) node
// sweep and its packing.
PhaseWork assembly_work(const c2n::Problem& pb) {
  const double p = static_cast<double>(pb.ncoef), g = static_cast<double>(pb.ngrid);
  const double nodes = g * g, tri = p * (p + 1.0);
  const double grid_records = static_cast<double>(pb.rect.count + pb.nreg());
  const double slices = grid_pass_slices(pb, pb.rect) + grid_pass_slices(pb, pb.regions);
  PhaseWork w;
  w.flops += segment_work(pb).flops;
  w.flops += grid_records * (p + 2.0 * p + g + 2.0 * nodes + tri);
  w.flops += 2.0 * static_cast<double>(pb.npen * pb.npen);
  // Where the grid basis factors by axis (as the engine finds it, with cov's room), the check of
  // every basis value against its factors (about three operations each), each grid record's mean
  // by axis products, and the second moments by axis sums where they fit beside the factors.
  const index ip = pb.ncoef;
  std::vector<double> factors(ip * ip), scale(ip), first(ip), second(ip);
  c2n::SeparableGrid sg;
  const bool factored =
      c2n::find_separable_grid(pb, factors.data(), ip * ip, scale.data(), first.data(),
                               second.data(), sg, c2n::separable_mean_room);
  const bool moments = factored && sg.table_room + c2n::separable_moments_room(pb, sg) <= ip * ip;
  const bool by_axis = factored && (pb.rect.count > 0 || moments);
  if (by_axis) {
    const double nf = static_cast<double>(sg.first_count),
                 nh = static_cast<double>(sg.second_count);
    w.flops += 3.0 * p * nodes;
    w.flops += grid_records * (2.0 * nodes * (nh + 1.0) + 2.0 * nf * nh * g + nh * g + 3.0 * g + p);
  } else {
    w.flops += slices * (3.0 * g + 2.0 * p * g);
  }
  if (by_axis && moments) {
    const double mf = static_cast<double>(sg.first_count * (sg.first_count + 1) / 2);
    const double mh = static_cast<double>(sg.second_count * (sg.second_count + 1) / 2);
    w.flops += nodes + mh * (g + 2.0 * nodes) + mf * (g + 2.0 * mh * g) + tri;
  } else {
    w.flops += nodes + nodes * p + nodes * tri;
  }
  return w;
}

// Grid exponentials (gemv over phig), segment nodes (gemv and scaling), the grid records'
// masses (one product with the first-axis weights and a dot per record), the penalty.
PhaseWork evaluation_work(const c2n::Problem& pb) {
  const double p = static_cast<double>(pb.ncoef), g = static_cast<double>(pb.ngrid);
  const double nodes = g * g;
  const double segments = static_cast<double>(pb.seg[0].count + pb.seg[1].count);
  const double grid_records = static_cast<double>(pb.rect.count + pb.nreg());
  PhaseWork w;
  w.flops = 2.0 * p * nodes + segments * (2.0 * g * p + 2.0 * g) +
            grid_records * (2.0 * nodes + 2.0 * g) + 2.0 * static_cast<double>(pb.npen * pb.npen);
  w.bytes = 8.0 * (p * nodes + segments * (g * p + g) + grid_records * 2.0 * g +
                   static_cast<double>(pb.nx > 0 ? pb.ncoef : 0));
  return w;
}

// Every record's score: the segment and rectangle means, the gather and centring, and about
// rank^2 for its column of the scatter matrix update (leading components) or its triangular
// solve (trailing ones) and its squared norm; the final O(n1^3) step is left out.
PhaseWork trace_work(const c2n::Problem& pb) {
  const double p = static_cast<double>(pb.ncoef), g = static_cast<double>(pb.ngrid);
  const double segments = static_cast<double>(pb.seg[0].count + pb.seg[1].count);
  const double records = static_cast<double>(pb.nrecords());
  PhaseWork w;
  w.flops = records * (p * p + 4.0 * p) + segments * 2.0 * g * p +
            grid_pass_slices(pb, pb.rect) * (3.0 * g + 2.0 * p * g);
  return w;
}

// The fast methods with the time of each call added up, for the phase split of a whole fit.
struct PhaseClock {
  double evaluate = 0.0, assemble = 0.0, trace = 0.0;
  long evaluations = 0, assemblies = 0;
};
PhaseClock g_clock;

c2n::Evaluation timed_evaluate(const c2n::Problem& pb, c2n::Workspace& ws, const double* c,
                               double* grid, bool guarded) {
  const auto t0 = Clock::now();
  const c2n::Evaluation ev = c2n::fast_methods().evaluate(pb, ws, c, grid, guarded);
  g_clock.evaluate += seconds_since(t0);
  ++g_clock.evaluations;
  return ev;
}

void timed_assemble(const c2n::Problem& pb, c2n::Workspace& ws) {
  const auto t0 = Clock::now();
  c2n::fast_methods().assemble(pb, ws);
  g_clock.assemble += seconds_since(t0);
  ++g_clock.assemblies;
}

double timed_trace(const c2n::Problem& pb, c2n::Workspace& ws, index rank) {
  const auto t0 = Clock::now();
  const double t = c2n::fast_methods().trace_term(pb, ws, rank);
  g_clock.trace += seconds_since(t0);
  return t;
}

const c2n::FitMethods kTimedMethods{timed_evaluate, timed_assemble, timed_trace};

// Rate of the rank-k update of an n x n triangle from n x k columns, flops per second.
double syrk_rate(index n, index k) {
  std::vector<double> a(n * k), c(n * n, 0.0);
  for (index i = 0; i < n * k; ++i) a[i] = std::sin(0.001 * static_cast<double>(i));
  const double t = best_time(
      [] {}, [&] { c2n::blas::syrk_upper(n, k, 1.0, a.data(), n, c.data(), n); }, 20, 0.5);
  return static_cast<double>(n) * (n + 1) * k / t;
}

// Read bandwidth of the machine, bytes per second: the better of a plain summing loop and
// dasum over 256 MiB, far beyond the caches.
double read_bandwidth() {
  std::vector<double> big(index{32} << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<double>(i & 1023);
  volatile double sink = 0.0;
  const double t_loop = best_time([] {},
                                  [&] {
                                    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
                                    for (std::size_t i = 0; i + 4 <= big.size(); i += 4) {
                                      s0 += big[i];
                                      s1 += big[i + 1];
                                      s2 += big[i + 2];
                                      s3 += big[i + 3];
                                    }
                                    sink = sink + s0 + s1 + s2 + s3;
                                  },
                                  3, 0.0);
  const double t_asum = best_time(
      [] {}, [&] { sink = sink + c2n::blas::asum(static_cast<index>(big.size()), big.data()); }, 3,
      0.0);
  return 8.0 * static_cast<double>(big.size()) / std::min(t_loop, t_asum);
}

// Rate of the BLAS matrix product on n x n matrices, flops per second (best over 0.5 s).
double gemm_rate(index n) {
  std::vector<double> a(n * n), b(n * n), c(n * n, 0.0);
  for (index i = 0; i < n * n; ++i) {
    a[i] = std::sin(0.001 * static_cast<double>(i));
    b[i] = std::cos(0.002 * static_cast<double>(i));
  }
  const double t = best_time(
      [] {}, [&] { c2n::blas::gemm(n, n, n, 1.0, a.data(), n, b.data(), n, 0.0, c.data(), n); }, 3,
      0.5);
  return 2.0 * static_cast<double>(n) * n * n / t;
}

std::string loaded_blas() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto pos = line.find('/');
    if (pos == std::string::npos) continue;
    const std::string path = line.substr(pos);
    const std::string base = path.substr(path.rfind('/') + 1);
    if (base.find("blas") != std::string::npos) return path;
  }
  return "unknown";
}

std::string cpu_model() {
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

// Copula fits as the package makes them by default: 8 x 8 cubic B-splines, 40 nodes per axis,
// 30% of the pairs right-censored in one coordinate, their segments on the grid's nodes.
c2n::testing::CopulaShape copula_shape(int n) {
  c2n::testing::CopulaShape s;
  s.ngrid = 40;
  s.censored = n * 3 / 10;
  s.segments_on_grid = true;
  s.pairs = n - s.censored;
  return s;
}
const c2n::testing::CopulaShape kCopulaSmall = copula_shape(2000);
const c2n::testing::CopulaShape kCopulaLarge = copula_shape(20000);

// As copdens() builds a fit of n pairs with about 30% of each coordinate right-censored at
// random: about 49% exact pairs, 21% censored in u only and 21% in v only (segments on the grid's
// nodes), 9% censored in both (rectangles [c_u, 1] x [c_v, 1] on the grid's nodes).
c2n::testing::CopulaShape censored_both_shape(int n) {
  c2n::testing::CopulaShape s;
  s.ngrid = 40;
  s.rectangles = n * 9 / 100;
  s.censored = n * 42 / 100;
  s.segments_on_grid = true;
  s.pairs = n - s.censored - s.rectangles;
  return s;
}
// The smallest case: n = 200 exact pairs, where the grid's normalizer is most of a fit.
c2n::testing::CopulaShape exact_shape(int n) {
  c2n::testing::CopulaShape s;
  s.ngrid = 40;
  s.pairs = n;
  return s;
}
const c2n::testing::CopulaShape kCopulaBoth = censored_both_shape(2000);
const c2n::testing::CopulaShape kCopulaExact = exact_shape(200);

struct Named {
  const char* name;
  ProblemShape shape;
  std::uint64_t rng_state;
  // When set, the problem is a copula fit of the package's shape instead (cubic B-splines).
  const c2n::testing::CopulaShape* copula = nullptr;
};

struct FitRun {
  c2n::FitSummary summary;
  double seconds = 0.0;
};

FitRun timed_fit(ProblemData& d, const c2n::FitMethods& methods, int repeats, double min_total) {
  FitRun run;
  const c2n::Problem pb = d.problem();
  run.seconds = best_time([&] { d.reset(); },
                          [&] {
                            c2n::Workspace ws = d.workspace();
                            run.summary = c2n::run_fit(pb, ws, methods);
                          },
                          repeats, min_total);
  return run;
}

double relative_difference(const std::vector<double>& a, const std::vector<double>& b) {
  double diff = 0.0, size = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff += (a[i] - b[i]) * (a[i] - b[i]);
    size += b[i] * b[i];
  }
  return size > 0.0 ? std::sqrt(diff / size) : std::sqrt(diff);
}

}  // namespace

int main(int argc, char** argv) {
  double reference_budget = 60.0;
  int only = 0;
  bool fast_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reference-budget") == 0 && i + 1 < argc) {
      reference_budget = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--problem") == 0 && i + 1 < argc) {
      only = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--fast-only") == 0) {
      fast_only = true;
    } else {
      std::fprintf(stderr, "usage: %s [--reference-budget SECONDS] [--problem N] [--fast-only]\n",
                   argv[0]);
      return 2;
    }
  }
  const auto start = Clock::now();
  const char* threads = std::getenv("OPENBLAS_NUM_THREADS");
  std::printf("machine: %s, %u hardware threads\n", cpu_model().c_str(),
              std::thread::hardware_concurrency());
  std::printf("BLAS: %s (OPENBLAS_NUM_THREADS=%s)\n", loaded_blas().c_str(),
              threads ? threads : "unset");

  // The large product shows the rate out of main memory, the small one out of cache; the
  // better of the two is the yardstick.
  const double gemm_large = gemm_rate(1000), gemm_small = gemm_rate(200);
  const double peak = std::max(gemm_large, gemm_small);
  std::printf("dense matrix product: dgemm 1000 x 1000 %.2f Gflop/s, 200 x 200 %.2f Gflop/s\n",
              gemm_large * 1e-9, gemm_small * 1e-9);
  const double bandwidth = read_bandwidth();
  std::printf("memory read bandwidth: %.2f GB/s (summing 256 MiB)\n\n", bandwidth * 1e-9);

  const Named problems[] = {
      {"P1 points", c2n::testing::record_shape(100, 40, 20000, 0, 0, 0, 1), 101},
      {"P2 rectangles", c2n::testing::record_shape(100, 40, 0, 0, 0, 2000, 1), 102},
      {"P3 segments", c2n::testing::record_shape(100, 40, 0, 2000, 2000, 0, 1), 103},
      {"P4 mixed", c2n::testing::record_shape(64, 32, 500, 200, 200, 200, 2), 104},
      {"P5 copula, n = 2000, 30% censored", ProblemShape{}, 105, &kCopulaSmall},
      {"P6 copula, n = 20000, 30% censored", ProblemShape{}, 106, &kCopulaLarge},
      {"P7 copula, n = 2000, both axes 30% censored", ProblemShape{}, 107, &kCopulaBoth},
      {"P8 copula, n = 200, exact", ProblemShape{}, 108, &kCopulaExact},
  };
  // Speed-ups over the reference to reach; P4 is to be no slower than before the trace term and
  // the grid records went to level 3 (14x in the run recorded in README.md).
  // P5 and P6 have no target: they show what the segment records' local support saves; P7 and P8
  // none either: they are the fits of copdens()'s slowest censored case and of its smallest.
  const double targets[] = {6.0, 200.0, 4.5, 14.0, 0.0, 0.0, 0.0, 0.0};
  constexpr int kProblems = 8;

  auto selected = [&](int k) { return only == 0 || only == k + 1; };

  // Every problem stays alive from here on, so that the high-water mark of the process only
  // grows by what a fit itself allocates. A small fit first maps the code pages of the library
  // and the BLAS and lets the BLAS set up its buffers, which no problem's fit should be
  // charged for.
  {
    ProblemData warm =
        c2n::testing::random_problem(c2n::testing::record_shape(100, 40, 300, 50, 50, 50, 2), 1);
    timed_fit(warm, c2n::fast_methods(), 1, 0.0);
  }
  std::vector<ProblemData> data(kProblems);
  for (int k = 0; k < kProblems; ++k) {
    if (!selected(k)) continue;
    data[k] = problems[k].copula != nullptr
                  ? c2n::testing::copula_problem(*problems[k].copula, problems[k].rng_state)
                  : c2n::testing::random_problem(problems[k].shape, problems[k].rng_state);
    data[k].reset();
  }

  struct Row {
    FitRun fast, fast_bounded, ref;
    bool bounded = false;
    int maxit = 0;
    double t_fast_asm = 0.0, t_ref_asm = 0.0, asm_diff = 0.0;
    PhaseClock phases;
    double phase_fit_seconds = 0.0;  // the clocked fit the phases come from
    long rss_growth_kib = 0;
  };
  std::vector<Row> rows(kProblems);

  for (int k = 0; k < kProblems; ++k) {
    if (!selected(k)) continue;
    ProblemData& d = data[k];
    Row& row = rows[k];
    const long before = max_rss_kib();
    row.fast = timed_fit(d, c2n::fast_methods(), 3, 1.0);
    row.rss_growth_kib = max_rss_kib() - before;
    // The phase split of the quickest of three fits with the clocked methods.
    double best = 1e300;
    for (int r = 0; r < 3; ++r) {
      g_clock = PhaseClock{};
      const double t = timed_fit(d, kTimedMethods, 1, 0.0).seconds;
      if (t < best) {
        best = t;
        row.phases = g_clock;
        row.phase_fit_seconds = t;
      }
    }
  }

  for (int k = 0; k < kProblems; ++k) {
    if (!selected(k)) continue;
    ProblemData& d = data[k];
    Row& row = rows[k];
    const c2n::Problem pb = d.problem();
    std::printf(
        "%s: ncoef=%lld ngrid=%lld nx=%lld na=%lld nb=%lld nr=%lld nreg=%lld, "
        "caller's arrays %.1f MiB\n",
        problems[k].name, static_cast<long long>(pb.ncoef), static_cast<long long>(pb.ngrid),
        static_cast<long long>(pb.nx), static_cast<long long>(pb.seg[0].count),
        static_cast<long long>(pb.seg[1].count), static_cast<long long>(pb.rect.count),
        static_cast<long long>(pb.nreg()), static_cast<double>(d.array_bytes()) / (1 << 20));
    std::fflush(stdout);

    // One assembly of each at the starting point, from the same exponentials.
    std::vector<double> hess_fast, hess_ref;
    auto at_start = [&] {
      d.reset();
      c2n::Workspace ws = d.workspace();
      c2n::form_point_sum(pb, ws);
      c2n::fast_methods().evaluate(pb, ws, ws.coef, ws.eg, false);
    };
    const c2n::index p = pb.ncoef;
    row.t_fast_asm = best_time(
        at_start,
        [&] {
          c2n::Workspace ws = d.workspace();
          c2n::fast_methods().assemble(pb, ws);
        },
        3, 0.5);
    {
      c2n::Workspace ws = d.workspace();
      hess_fast.assign(ws.hess, ws.hess + p * p);
    }
    std::printf("  fast fit:       %9.4f s  status %d, %lld iterations, %lld evaluations%s\n",
                row.fast.seconds, c2n::status_code(row.fast.summary.status),
                static_cast<long long>(row.fast.summary.iterations),
                static_cast<long long>(row.fast.summary.evaluations),
                row.fast.summary.restarted ? ", restarted" : "");
    const double syrk = syrk_rate(p, 256);
    std::printf(
        "  yardsticks:     dgemm %.2f Gflop/s, dsyrk (n = %lld, k = 256) %.2f Gflop/s, "
        "read %.2f GB/s\n",
        peak * 1e-9, static_cast<long long>(p), syrk * 1e-9, bandwidth * 1e-9);
    const PhaseClock& ph = row.phases;
    const double fit_time = row.phase_fit_seconds;
    auto phase = [&](const char* name, long calls, double seconds, const PhaseWork& work) {
      const double rate = work.flops * static_cast<double>(calls) / seconds;
      std::printf(
          "  %-12s %4ld x %8.5f s = %7.4f s (%4.1f%% of the fit), %5.2f Gflop/s = "
          "%3.0f%% of dgemm, %3.0f%% of dsyrk",
          name, calls, seconds / static_cast<double>(calls), seconds, 100.0 * seconds / fit_time,
          rate * 1e-9, 100.0 * rate / peak, 100.0 * rate / syrk);
      // Against the read bandwidth only when the streamed arrays are far beyond the caches.
      if (work.bytes > 64.0 * (1 << 20)) {
        const double rate_bytes = work.bytes * static_cast<double>(calls) / seconds;
        std::printf(", %.2f GB/s = %.0f%% of read bandwidth", rate_bytes * 1e-9,
                    100.0 * rate_bytes / bandwidth);
      }
      std::printf("\n");
    };
    phase("evaluation", ph.evaluations, ph.evaluate, evaluation_work(pb));
    phase("assembly", ph.assemblies, ph.assemble, assembly_work(pb));
    phase("trace term", 1, ph.trace, trace_work(pb));
    const double rest = fit_time - ph.evaluate - ph.assemble - ph.trace;
    std::printf(
        "  rest         factor, solves, driver: %.4f s (%.1f%% of the clocked fit, %.4f s)\n", rest,
        100.0 * rest / fit_time, fit_time);
    // Bounds: a pass over the basis values at the read bandwidth for an evaluation, and the
    // rank-k updates at the dsyrk rate for an assembly of segment records.
    const c2n::index segments = pb.seg[0].count + pb.seg[1].count;
    if (segments > 0) {
      // Records through the factors: their bytes at the read bandwidth; the others: their
      // rank-k updates at the dsyrk rate.
      const SegmentWork sw = segment_work(pb);
      const double factored_bytes = sw.factored_bytes;
      const double asm_bound = factored_bytes / bandwidth + sw.update_flops / syrk;
      const double bytes = evaluation_work(pb).bytes;
      const double eval_bound = bytes / bandwidth;
      const double asm_each = ph.assemble / static_cast<double>(ph.assemblies);
      const double eval_each = ph.evaluate / static_cast<double>(ph.evaluations);
      std::printf("  segment bounds: assembly %.5f s = %.2fx %s", asm_each, asm_each / asm_bound,
                  factored_bytes > 0.0
                      ? "its bound (factored records' bytes at the read bandwidth, the others' "
                        "rank-k updates at the dsyrk rate)"
                      : "its rank-k updates at the dsyrk rate");
      if (bytes > 64.0 * (1 << 20)) {
        std::printf("; evaluation %.5f s = %.2fx its bytes at the read bandwidth", eval_each,
                    eval_each / eval_bound);
      }
      std::printf("\n");
    }
    std::printf(
        "  memory:         max RSS grew by %ld KiB during the fast fits (caller's arrays "
        "%.1f MiB)\n",
        row.rss_growth_kib, static_cast<double>(d.array_bytes()) / (1 << 20));
    if (fast_only) {
      std::printf("\n");
      continue;
    }

    row.t_ref_asm = best_time(
        at_start,
        [&] {
          c2n::Workspace ws = d.workspace();
          c2n::testing::reference_methods().assemble(pb, ws);
        },
        1, 0.0);
    {
      c2n::Workspace ws = d.workspace();
      hess_ref.assign(ws.hess, ws.hess + p * p);
    }
    row.asm_diff = relative_difference(hess_fast, hess_ref);
    std::printf("  assembly:       reference %.4f s, %.1fx the fast one; hess agrees to %.1e\n",
                row.t_ref_asm, row.t_ref_asm / row.t_fast_asm, row.asm_diff);
    std::fflush(stdout);

    // The reference fit, whole when its estimate fits the budget, else bounded for both.
    const double estimate = static_cast<double>(row.fast.summary.iterations + 1) * row.t_ref_asm;
    if (estimate <= reference_budget) {
      // Cheap reference fits are repeated like the fast ones, for a best time as stable.
      row.ref = timed_fit(d, c2n::testing::reference_methods(), 1, estimate < 1.0 ? 1.0 : 0.0);
    } else {
      row.bounded = true;
      row.maxit = std::max(1, static_cast<int>(reference_budget / (2.0 * row.t_ref_asm)));
      const int saved = d.maxit;
      d.maxit = row.maxit;
      row.fast_bounded = timed_fit(d, c2n::fast_methods(), 3, 1.0);
      row.ref = timed_fit(d, c2n::testing::reference_methods(), 1, 0.0);
      d.maxit = saved;
    }

    const FitRun& fast = row.bounded ? row.fast_bounded : row.fast;
    if (row.bounded) {
      std::printf(
          "  reference fit too slow for the budget (estimated %.0f s > %.0f s): both run\n"
          "  with maxit = %d (per pass, both passes), the same iterations for both\n",
          estimate, reference_budget, row.maxit);
      std::printf("  fast, bounded:  %9.4f s  status %d, %lld iterations\n", fast.seconds,
                  c2n::status_code(fast.summary.status),
                  static_cast<long long>(fast.summary.iterations));
    }
    std::printf("  reference fit:  %9.4f s  status %d, %lld iterations, %lld evaluations\n",
                row.ref.seconds, c2n::status_code(row.ref.summary.status),
                static_cast<long long>(row.ref.summary.iterations),
                static_cast<long long>(row.ref.summary.evaluations));
    const double per_it_fast = fast.seconds / static_cast<double>(fast.summary.iterations);
    const double per_it_ref = row.ref.seconds / static_cast<double>(row.ref.summary.iterations);
    std::printf("  per iteration:  fast %.5f s, reference %.5f s\n", per_it_fast, per_it_ref);
    const double speedup = row.ref.seconds / fast.seconds;
    if (targets[k] > 0.0) {
      std::printf("  fit speed-up:   %.1fx (target %.1fx: %s)%s\n\n", speedup, targets[k],
                  speedup >= targets[k] ? "met" : "MISSED", row.bounded ? " [bounded fits]" : "");
    } else {
      std::printf("  fit speed-up:   %.1fx%s\n\n", speedup, row.bounded ? " [bounded fits]" : "");
    }
    std::fflush(stdout);
  }
  std::printf("total run time %.1f s\n", seconds_since(start));
  return 0;
}
