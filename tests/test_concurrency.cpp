// Fits on eight threads at once give, bit for bit, what each gives alone: the routine keeps no
// state between or across calls and touches nothing but its arguments. The same tests run under
// ThreadSanitizer (make test-tsan), which also reports any write to shared memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "copu2newton.h"
#include "problem_data.h"

namespace c2n::testing {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 25;

// What a caller sees after a fit: everything the routine writes.
struct Result {
  int status = -1;
  std::vector<double> coef, work;
  std::vector<int> pivot;
};

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

bool identical(const Result& a, const Result& b) {
  return a.status == b.status && a.pivot == b.pivot && same_bits(a.coef, b.coef) &&
         same_bits(a.work, b.work);
}

// Every record kind, with and without multiplicities, one or two regions, so that each thread
// runs a different mix of the engine's paths.
ProblemShape thread_shape(int t) {
  ProblemShape s;
  s.ncoef = 10 + t % 4;
  s.npen = s.ncoef - t % 2;
  s.ngrid = 14 + t % 3;
  s.nx = 150 + 10 * t;
  s.na = 20 + t;
  s.nb = 25 - t % 3;
  s.nr = 15 + t % 4;
  s.nreg = 1 + t % 2;
  s.multiplicities = t % 2 == 1;
  s.maxit = 30;
  return s;
}

// Starts the threads' fits together, so that they overlap.
class StartLine {
 public:
  explicit StartLine(int n) : waiting_(n) {}
  void arrive_and_wait() {
    waiting_.fetch_sub(1);
    while (waiting_.load() > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_;
};

// Runs fit(t) kRounds times on each of kThreads threads at once; returns how many of those
// fits gave a result other than expected[t].
template <class Fit>
int count_mismatches(const std::vector<Result>& expected, Fit fit) {
  std::atomic<int> mismatches{0};
  StartLine start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        if (!identical(fit(t), expected[t])) mismatches.fetch_add(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  return mismatches.load();
}

TEST(Concurrency, FitsOnDisjointArraysMatchTheirSoloRuns) {
  std::vector<ProblemData> problems;
  for (int t = 0; t < kThreads; ++t) problems.push_back(random_problem(thread_shape(t), 100 + t));

  // Each thread later fits the very arrays it was fitted on alone, at the same addresses: the
  // kernels' vectorized sums depend on alignment, and only the threads must make no difference.
  const auto fit = [&problems](int t) {
    ProblemData& d = problems[t];
    d.reset(0.0);
    d.call();
    return Result{d.status, d.coef, d.work, d.pivot};
  };
  std::vector<Result> expected;
  for (int t = 0; t < kThreads; ++t) {
    expected.push_back(fit(t));
    // A fit that fails says little about interference; these shapes are well posed.
    ASSERT_EQ(expected[t].status, 0) << to_string(problems[t].shape);
  }

  EXPECT_EQ(count_mismatches(expected, fit), 0)
      << "of " << kThreads * kRounds << " fits on " << kThreads << " threads";
}

// The read-only arrays of one problem shared by all threads, each with its own coefficients,
// workspace, pivot and status: any write to an input would show as a race or a changed fit.
TEST(Concurrency, FitsSharingTheirInputsMatchTheirSoloRuns) {
  ProblemShape s = thread_shape(3);
  s.multiplicities = true;
  const ProblemData shared = random_problem(s, 42);
  const ProblemData& d = shared;

  struct Outputs {
    std::vector<double> coef, work;
    std::vector<int> pivot;
    int status = -1;
  };
  std::vector<Outputs> outputs(kThreads);
  for (Outputs& o : outputs) {
    o.coef = d.start;
    o.work.assign(d.work.size(), 0.0);
    o.pivot.assign(d.pivot.size(), 0);
  }
  const auto fit = [&](int t) {
    Outputs& o = outputs[t];
    o.coef = d.start;
    std::fill(o.work.begin(), o.work.end(), 0.0);
    copu2newton_(o.coef.data(), &d.ncoef, d.pen.data(), &d.npen, d.phix.data(), &d.nx, &d.totx,
                 d.cntx.data(), d.phig.data(), &d.ngrid, d.phia.data(), d.wa.data(), &d.na, &d.tota,
                 d.cnta.data(), d.phib.data(), d.wb.data(), &d.nb, &d.totb, d.cntb.data(),
                 d.wr.data(), &d.nr, &d.totr, d.cntr.data(), &d.nreg, d.share.data(), d.wreg.data(),
                 d.regof.data(), &d.tol, &d.maxit, &d.eps, o.pivot.data(), o.work.data(),
                 &o.status);
    return Result{o.status, o.coef, o.work, o.pivot};
  };
  std::vector<Result> expected;
  for (int t = 0; t < kThreads; ++t) {
    expected.push_back(fit(t));
    ASSERT_EQ(expected[t].status, 0);
  }

  EXPECT_EQ(count_mismatches(expected, fit), 0)
      << "of " << kThreads * kRounds << " fits on " << kThreads << " threads";
}

}  // namespace
}  // namespace c2n::testing
