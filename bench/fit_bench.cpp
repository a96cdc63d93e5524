// Whole fits and single assemblies of the library's fast methods against the plain per-record
// reference, on four problems of realistic size, with the flop rate of the fast assembly set
// against the machine's dense matrix-product rate and the memory a fit adds to the process.
//
// Usage: c2n_fit_bench [--reference-budget SECONDS] [--problem N] [--fast-only]
//   The reference fit of a problem runs to convergence when its estimated time (iterations of
//   the fast fit times one reference assembly) fits in the budget (default 60 s); otherwise
//   both method sets run with the same bounded iteration limit and the output says so.
//   --problem N runs only problem N (1..4); --fast-only times only the fast methods, for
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

#include "engine/methods.h"
#include "engine/newton.h"
#include "engine/objective.h"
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

// Floating-point operations of one fast assembly (multiply and add count one each), from the
// products it makes: per segment record a gemv for the mean and a rank-ngrid update of the
// Hessian triangle plus the rank-one mean term; per rectangle record and region its share of
// the blocked gemm of the grid means, the rank-one mean term and the axis-weight outer
// product of the node weights; one rank-(ngrid^2) update for the shared node sweep.
double fast_assembly_flops(const c2n::Problem& pb) {
  const double p = static_cast<double>(pb.ncoef), g = static_cast<double>(pb.ngrid);
  const double nodes = g * g, tri = p * (p + 1.0);  // tri: rank-one update of the triangle
  const double segments = static_cast<double>(pb.seg[0].count + pb.seg[1].count);
  const double grid_records = static_cast<double>(pb.rect.count + pb.nreg());
  double f = 0.0;
  f += segments * (2.0 * g * p + g * p + g * tri + p + tri + 2.0 * p);
  f += grid_records * (2.0 * nodes + 2.0 * p * nodes + p + tri + 2.0 * p);  // means
  f += grid_records * (4.0 * nodes + 2.0 * nodes);  // magnitudes and node-weight outer product
  f += nodes + nodes * p + nodes * tri;             // node sweep
  f += 2.0 * static_cast<double>(pb.npen * pb.npen);
  return f;
}

// Rate of the BLAS matrix product on n x n matrices, flops per second (best of two).
double gemm_rate(index n) {
  std::vector<double> a(n * n), b(n * n), c(n * n, 0.0);
  for (index i = 0; i < n * n; ++i) {
    a[i] = std::sin(0.001 * static_cast<double>(i));
    b[i] = std::cos(0.002 * static_cast<double>(i));
  }
  const double t = best_time(
      [] {}, [&] { c2n::blas::gemm(n, n, n, 1.0, a.data(), n, b.data(), n, 0.0, c.data(), n); }, 2,
      0.0);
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

struct Named {
  const char* name;
  ProblemShape shape;
  std::uint64_t rng_state;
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
  std::printf("dense matrix product: dgemm 1000 x 1000 %.2f Gflop/s, 200 x 200 %.2f Gflop/s\n\n",
              gemm_large * 1e-9, gemm_small * 1e-9);

  const Named problems[] = {
      {"P1 points", c2n::testing::record_shape(100, 40, 20000, 0, 0, 0, 1), 101},
      {"P2 rectangles", c2n::testing::record_shape(100, 40, 0, 0, 0, 2000, 1), 102},
      {"P3 segments", c2n::testing::record_shape(100, 40, 0, 2000, 2000, 0, 1), 103},
      {"P4 mixed", c2n::testing::record_shape(64, 32, 500, 200, 200, 200, 2), 104},
  };
  const double targets[] = {5.0, 30.0, 3.0, 10.0};
  constexpr int kProblems = 4;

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
    data[k] = c2n::testing::random_problem(problems[k].shape, problems[k].rng_state);
    data[k].reset();
  }

  struct Row {
    FitRun fast, fast_bounded, ref;
    bool bounded = false;
    int maxit = 0;
    double t_fast_asm = 0.0, t_ref_asm = 0.0, flops = 0.0, asm_diff = 0.0;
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
    row.flops = fast_assembly_flops(pb);
    std::printf("  fast fit:       %9.4f s  status %d, %lld iterations, %lld evaluations%s\n",
                row.fast.seconds, c2n::status_code(row.fast.summary.status),
                static_cast<long long>(row.fast.summary.iterations),
                static_cast<long long>(row.fast.summary.evaluations),
                row.fast.summary.restarted ? ", restarted" : "");
    const double rate = row.flops / row.t_fast_asm;
    std::printf("  fast assembly:  %.5f s, %.3g flop, %.2f Gflop/s = %.0f%% of dgemm\n",
                row.t_fast_asm, row.flops, rate * 1e-9, 100.0 * rate / peak);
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
    std::printf("  fit speed-up:   %.1fx (target %.0fx: %s)%s\n\n", speedup, targets[k],
                speedup >= targets[k] ? "met" : "MISSED", row.bounded ? " [bounded fits]" : "");
    std::fflush(stdout);
  }
  std::printf("total run time %.1f s\n", seconds_since(start));
  return 0;
}
