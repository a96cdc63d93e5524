// Writes the hand-made part of the fuzz corpus: one small well-posed problem that uses every
// record kind and two regions, the same problem with one hostile setting or value each, and a
// few byte strings from a fixed rng state. Deterministic: the same files on every run.
//
// The other files of fuzz/corpus/ are fuzzing's own: those named by their SHA-1 each added
// coverage and were kept by a libFuzzer merge (-merge=1) of fresh runs, and
// empty-grid-segment-mean-* are the inputs that exposed a fault since fixed (an empty grid's
// segment means once read the caller's workspace).
//
//   write_corpus <directory>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fit_input.h"

namespace {

using c2n::fuzzing::FitInput;

// Both constants have an entry in the special table, so each costs one byte in a file.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ncoef = 3 on a 3 x 3 grid: basis (u - 1/2, v - 1/2, 4 (u - 1/2)(v - 1/2)) at the cell
// midpoints, two point records, one segment record in each set, one rectangle record and two
// regions (the whole square and its left two thirds).
FitInput base_problem() {
  FitInput in;
  in.ncoef = 3;
  in.npen = 3;
  in.ngrid = 3;
  in.nx = 2;
  in.na = 1;
  in.nb = 1;
  in.nr = 1;
  in.nreg = 2;
  // 20 is also the largest maxit the format can carry: -3 + 24 - 1.
  in.maxit = 20;
  in.tol = 1e-10;
  in.eps = DBL_EPSILON;
  // stride is the distance between the values of successive coefficients: 1 where the coefficients
  // of a point lie together (phix, phig), the grid size where the nodes do (phia, phib).
  const auto basis = [](double u, double v, double* out, int stride) {
    out[0] = u - 0.5;
    out[stride] = v - 0.5;
    out[2 * stride] = 4.0 * (u - 0.5) * (v - 0.5);
  };
  const double mid[3] = {1.0 / 6.0, 0.5, 5.0 / 6.0};
  in.coef = {0.0, 0.0, 0.0};
  in.pen = {1e-3, 0.0, 0.0, 0.0, 1e-3, 0.0, 0.0, 0.0, 1e-3};
  in.phix.resize(6);
  // The point (0.25, 0.75) gives -0.25, 0.25 and 4 * -0.25 * 0.25 = -0.25.
  basis(0.25, 0.75, &in.phix[0], 1);
  basis(0.625, 0.375, &in.phix[3], 1);
  in.cntx = {1, 1};
  in.phig.resize(27);
  for (int j = 0; j < 3; ++j) {
    // The first coordinate runs fastest: node i = 2, j = 1 is number 5 and its three values start
    // at phig[15].
    for (int i = 0; i < 3; ++i) basis(mid[i], mid[j], &in.phig[3 * (i + 3 * j)], 1);
  }
  in.phia.resize(9);
  in.phib.resize(9);
  for (int l = 0; l < 3; ++l) {
    // Coefficient j at node l lands in phia[l + 3 * j].
    basis(mid[l], 0.5, &in.phia[l], 3);   // along the first coordinate at v = 1/2
    basis(0.25, mid[l], &in.phib[l], 3);  // along the second at u = 1/4
  }
  in.wa = {1.0 / 3, 1.0 / 3, 1.0 / 3};
  in.wb = in.wa;
  in.cnta = {1};
  in.cntb = {1};
  // The first three weights belong to the first coordinate and the last three to the second, so
  // the rectangle covers 0..2/3 by 1/3..1.
  in.wr = {1.0 / 3, 1.0 / 3, 0.0, 0.0, 1.0 / 3, 1.0 / 3};
  in.cntr = {1};
  in.share = {0.5, 0.5};
  // Six weights per region, first coordinate before second. The zero in the second row drops the
  // last third of the first coordinate.
  in.wreg = {1.0 / 3, 1.0 / 3, 1.0 / 3, 1.0 / 3, 1.0 / 3, 1.0 / 3,
             1.0 / 3, 1.0 / 3, 0.0,     1.0 / 3, 1.0 / 3, 1.0 / 3};
  // Region numbers start at 1, and the five entries match 2 + 1 + 1 + 1 records.
  in.regof = {1, 2, 1, 2, 1};
  return in;
}

// The same problem without set-A, set-B and rectangle records, with `nreg` regions.
FitInput points_only(int nreg) {
  FitInput in = base_problem();
  // A zero count must go with empty arrays: encode writes whatever the vectors hold, while decode
  // would read nothing for these kinds.
  in.na = in.nb = in.nr = 0;
  in.phia.clear();
  in.wa.clear();
  in.cnta.clear();
  in.phib.clear();
  in.wb.clear();
  in.cntb.clear();
  in.wr.clear();
  in.cntr.clear();
  in.nreg = nreg;
  // The max avoids a division by zero when nreg is 0, where assign stores no element anyway.
  // Otherwise the shares add up to 1.
  in.share.assign(nreg, 1.0 / std::max(nreg, 1));
  // 6 is 2 * ngrid, and equal weights of 1/3 make each region the whole square.
  in.wreg.assign(6 * nreg, 1.0 / 3);
  // The length follows the records, not the regions, so the entries stay even with nreg = 0.
  in.regof.assign(in.nx, 1);
  return in;
}

// ncoef = 6 on a 5 x 5 grid with four records of each segment set and rectangle records and
// three regions: more records of each kind than one block of the engine's blocked sums.
FitInput wide_problem() {
  FitInput in;
  in.ncoef = in.npen = 6;
  in.ngrid = 5;
  in.nx = 5;
  in.na = in.nb = in.nr = 4;
  in.nreg = 3;
  in.maxit = 20;
  in.tol = 1e-10;
  in.eps = DBL_EPSILON;
  const auto basis = [](double u, double v, double* out, int stride) {
    const double a = u - 0.5, b = v - 0.5;
    // The 1/3 is the mean of 4 a^2 for a uniform on -1/2..1/2, so each of the six functions
    // averages to zero over the square.
    const double f[6] = {a, b, 4 * a * b, 4 * a * a - 1.0 / 3, 4 * b * b - 1.0 / 3, 8 * a * b * b};
    for (int j = 0; j < 6; ++j) out[j * stride] = f[j];
  };
  const int p = 6, g = 5;
  std::vector<double> mid(g);
  // The midpoints are 0.1, 0.3, 0.5, 0.7 and 0.9.
  for (int i = 0; i < g; ++i) mid[i] = (i + 0.5) / g;
  in.coef.assign(p, 0.0);
  in.pen.assign(p * p, 0.0);
  // Diagonal entries lie p + 1 = 7 apart, the rest stay zero.
  for (int j = 0; j < p; ++j) in.pen[j + p * j] = 1e-3;
  const double points[5][2] = {{0.1, 0.2}, {0.3, 0.7}, {0.55, 0.45}, {0.8, 0.15}, {0.9, 0.95}};
  in.phix.resize(p * in.nx);
  for (int i = 0; i < in.nx; ++i) basis(points[i][0], points[i][1], &in.phix[p * i], 1);
  in.cntx.assign(in.nx, 1);
  in.phig.resize(p * g * g);
  for (int j = 0; j < g; ++j) {
    for (int i = 0; i < g; ++i) basis(mid[i], mid[j], &in.phig[p * (i + g * j)], 1);
  }
  in.phia.resize(g * p * in.na);
  in.phib.resize(g * p * in.nb);
  // One loop fills both segment sets, which works only while na equals nb. It uses the first four
  // of the five points.
  for (int k = 0; k < in.na; ++k) {
    for (int l = 0; l < g; ++l) {
      // Each record takes g * p = 30 values, nodes running fastest. A set-A record holds the
      // second coordinate at that of its point and varies the first; a set-B record does the
      // reverse.
      basis(mid[l], points[k][1], &in.phia[l + g * p * k], g);
      basis(points[k][0], mid[l], &in.phib[l + g * p * k], g);
    }
  }
  in.wa.assign(g * in.na, 1.0 / g);
  in.wb.assign(g * in.nb, 1.0 / g);
  in.cnta.assign(in.na, 1);
  in.cntb.assign(in.nb, 1);
  in.wr.assign(2 * g * in.nr, 0.0);
  for (int k = 0; k < in.nr; ++k) {
    for (int i = 0; i < g; ++i) {
      // The first coordinate covers three cells starting at k / 2, the second one to three cells
      // starting at cell 1. Record k = 2 has cells 1..3 in both, the square 0.2..0.8 by 0.2..0.8.
      in.wr[2 * g * k + i] = (i >= k / 2 && i <= k / 2 + 2) ? 1.0 / g : 0.0;
      in.wr[2 * g * k + g + i] = (i >= 1 && i <= 1 + k % 3) ? 1.0 / g : 0.0;
    }
  }
  in.cntr.assign(in.nr, 1);
  in.share = {0.5, 0.25, 0.25};
  in.wreg.assign(2 * g * in.nreg, 1.0 / g);
  // Cells 3 and 4 lie above 3/5. Region 2 starts at wreg[10] with its first coordinate; the second
  // coordinate of region 3 starts at wreg[25].
  for (int i = 3; i < g; ++i) {
    in.wreg[2 * g * 1 + i] = 0.0;      // region 2: first coordinate below 3/5
    in.wreg[2 * g * 2 + g + i] = 0.0;  // region 3: second coordinate below 3/5
  }
  in.regof.resize(static_cast<std::size_t>(in.nrecords()));
  // The 17 records cycle through regions 1, 2, 3.
  for (std::size_t k = 0; k < in.regof.size(); ++k) in.regof[k] = 1 + static_cast<int>(k % 3);
  return in;
}

// One corpus file: base builds a fresh problem, change edits it in place, and name becomes the
// file name, so names must differ or a later file would replace an earlier one.
struct Case {
  const char* name;
  std::function<void(FitInput&)> change;
  FitInput (*base)() = base_problem;
};

// The table is built on the first call and kept. A change that alters a scalar of the shape must
// resize each array that depends on it, since the format stores no lengths; main compares the
// decoded problem before writing a file.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"well-posed", [](FitInput&) {}},
      {"tol-zero", [](FitInput& in) { in.tol = 0.0; }},
      {"tol-negative", [](FitInput& in) { in.tol = -1.0; }},
      {"tol-nan", [](FitInput& in) { in.tol = kNaN; }},
      {"tol-zero-maxit-largest",
       [](FitInput& in) {
         in.tol = 0.0;
         in.maxit = c2n::fuzzing::kMinMaxit + c2n::fuzzing::kMaxitSpan - 1;
       }},
      {"eps-zero", [](FitInput& in) { in.eps = 0.0; }},
      {"eps-negative", [](FitInput& in) { in.eps = -1.0; }},
      {"eps-nan", [](FitInput& in) { in.eps = kNaN; }},
      {"eps-above-one", [](FitInput& in) { in.eps = 2.0; }},
      {"eps-inf", [](FitInput& in) { in.eps = kInf; }},
      {"eps-zero-tol-zero", [](FitInput& in) { in.eps = in.tol = 0.0; }},
      {"maxit-negative", [](FitInput& in) { in.maxit = -3; }},
      {"maxit-zero-tol-zero", [](FitInput& in) { in.maxit = 0, in.tol = 0.0; }},
      {"maxit-one-tol-zero", [](FitInput& in) { in.maxit = 1, in.tol = 0.0; }},
      {"phig-nan", [](FitInput& in) { in.phig[4] = kNaN; }},
      {"phig-inf", [](FitInput& in) { in.phig[0] = kInf; }},
      {"phig-huge", [](FitInput& in) { in.phig[7] = 1e300; }},
      {"phia-nan", [](FitInput& in) { in.phia[2] = kNaN; }},
      {"phia-inf", [](FitInput& in) { in.phia[0] = -kInf; }},
      {"phib-overflows-exp", [](FitInput& in) { in.phib[1] = 710.0, in.coef[0] = 1.0; }},
      {"wa-negative", [](FitInput& in) { in.wa[1] = -2.0; }},
      {"wa-all-zero",
       [](FitInput& in) {
         in.wa = {0.0, 0.0, 0.0};
       }},
      {"wr-nan", [](FitInput& in) { in.wr[0] = kNaN; }},
      {"wr-inf", [](FitInput& in) { in.wr[4] = kInf; }},
      {"wr-negative", [](FitInput& in) { in.wr = {-1.0, -1.0, 0.0, 0.0, 1.0, 1.0}; }},
      {"wreg-subnormal", [](FitInput& in) { in.wreg.assign(12, 1e-320); }},
      {"pen-nan-diagonal", [](FitInput& in) { in.pen[4] = kNaN; }},
      {"pen-nan-diagonal-eps-zero", [](FitInput& in) { in.pen[4] = kNaN, in.eps = 0.0; }},
      {"pen-nan-upper", [](FitInput& in) { in.pen[3] = kNaN; }},
      {"pen-nan-lower", [](FitInput& in) { in.pen[1] = kNaN; }},
      {"pen-inf", [](FitInput& in) { in.pen[8] = kInf; }},
      {"hessian-no-positive-diagonal",
       [](FitInput& in) {
         // The shares now add up to -1 and the penalty diagonal is negative, while all sizes stay
         // as they were.
         in.share = {-0.5, -0.5};
         in.pen = {-1.0, 0.0, 0.0, 0.0, -1.0, 0.0, 0.0, 0.0, -1.0};
       }},
      {"hessian-no-positive-diagonal-eps-zero",
       [](FitInput& in) {
         in.share = {-0.5, -0.5};
         in.pen = {-1.0, 0.0, 0.0, 0.0, -1.0, 0.0, 0.0, 0.0, -1.0};
         in.eps = 0.0;
       }},
      {"start-huge",
       [](FitInput& in) {
         // The values are finite, yet the square of one would be 1e600, beyond the range of a
         // double.
         in.coef = {1e300, -1e300, 1e300};
       }},
      {"start-nan", [](FitInput& in) { in.coef[1] = kNaN; }},
      {"start-inf", [](FitInput& in) { in.coef[2] = kInf; }},
      {"start-trips-guard",
       [](FitInput& in) {
         // At the corner node (5/6, 5/6) the basis is (1/3, 1/3, 4/9), so coef times phig is 800/3
         // + 800/3, about 533: above 300 but below the 709 where exp nears overflow.
         in.coef = {800.0, 800.0, 0.0};
       }},
      {"share-nan", [](FitInput& in) { in.share[0] = kNaN; }},
      {"share-zero",
       [](FitInput& in) {
         in.share = {0.0, 0.0};
       }},
      {"counts-negative",
       [](FitInput& in) {
         // Here the totals do equal the sums of the counts, -3 + 1 = -2 and -1.
         in.cntx = {-3, 1}, in.totx = -2;
         in.cnta = {-1}, in.tota = -1;
       }},
      {"counts-extreme",
       [](FitInput& in) {
         // The totals are chosen apart from the counts: two counts of INT_MAX would wrap to -2,
         // not INT_MIN.
         in.cntx = {INT_MAX, INT_MAX}, in.totx = INT_MIN;
         in.cntr = {INT_MIN}, in.totr = INT_MAX;
       }},
      {"totals-cancel",
       [](FitInput& in) {
         // W = 0 from nonzero totals.
         in.cntx = {2, 1}, in.totx = 3;
         // The four totals add up as 3 - 5 + 1 + 1 = 0; tota deliberately differs from its single
         // count of 1.
         in.cnta = {1}, in.tota = -5;
         in.cntb = {1}, in.totb = 1;
         in.cntr = {1}, in.totr = 1;
       }},
      {"regof-out-of-range",
       [](FitInput& in) {
         // With two regions the valid numbers are 1 and 2, so 0 and 3 are the nearest misses and
         // the int limits the farthest.
         in.regof = {0, -1, 3, INT_MIN, INT_MAX};
       }},
      {"regof-out-of-range-three-regions",
       [](FitInput& in) {
         in.nreg = 3;
         in.share = {0.25, 0.25, 0.5};
         // Growing from 12 to 18 weights keeps the first two regions and adds a third that covers
         // the whole square.
         in.wreg.resize(18, 1.0 / 3);
         // 4 and 0 fall just outside 1..3; the three between them are valid.
         in.regof = {4, 3, 2, 1, 0};
       }},
      {"no-regions",
       [](FitInput& in) {
         // regof keeps its five entries, which now name regions that do not exist.
         in.nreg = 0;
         in.share.clear();
         in.wreg.clear();
       }},
      {"points-only-no-regions", [](FitInput& in) { in = points_only(0); }},
      {"points-only-one-region", [](FitInput& in) { in = points_only(1); }},
      {"no-records",
       [](FitInput& in) {
         in = points_only(1);
         // phix, cntx and regof have lengths proportional to the number of records, so all three
         // must become empty; the grid and the one region remain.
         in.nx = 0;
         in.phix.clear();
         in.cntx.clear();
         in.regof.clear();
       }},
      {"no-grid",
       [](FitInput& in) {
         // Every array with a factor ngrid in its length is emptied. The counts, share and regof
         // have no such factor, so the records and regions remain, with no nodes under them.
         in.ngrid = 0;
         in.phig.clear();
         in.phia.clear();
         in.wa.clear();
         in.phib.clear();
         in.wb.clear();
         in.wr.clear();
         in.wreg.clear();
       }},
      {"one-coefficient-no-penalty",
       [](FitInput& in) {
         in = points_only(1);
         // With one coefficient phix needs one value per point and phig one per node: the first
         // basis function, u - 1/2, at the two points and the nine nodes.
         in.ncoef = 1;
         in.npen = 0;
         in.coef = {0.0};
         in.pen.clear();
         in.phix = {0.25, -0.125};
         in.phig = {-1.0 / 3, 0.0, 1.0 / 3, -1.0 / 3, 0.0, 1.0 / 3, -1.0 / 3, 0.0, 1.0 / 3};
       }},
      {"empty-grid-segment-records",
       [](FitInput& in) {
         // The mean of a segment record over no nodes once kept the caller's leftovers in its
         // scratch.
         in.ngrid = 0;
         // npen drops to 1 while ncoef stays 3, so the penalty is a 1 x 1 block smaller than the
         // coefficient vector.
         in.npen = 1;
         in.pen = {1e-3};
         in.phig.clear();
         in.phia.clear();
         in.wa.clear();
         in.phib.clear();
         in.wb.clear();
         in.nr = 0;
         in.wr.clear();
         in.cntr.clear();
         in.nreg = 0;
         in.share.clear();
         in.wreg.clear();
         // Two point records and one segment record in each set remain, hence four entries.
         in.regof.resize(4);
       }},
      {"wide-well-posed", [](FitInput&) {}, wide_problem},
      {"wide-tol-zero", [](FitInput& in) { in.tol = 0.0; }, wide_problem},
      {"wide-eps-zero", [](FitInput& in) { in.eps = 0.0; }, wide_problem},
      {"wide-counts",
       [](FitInput& in) {
         // Each total given here is the sum of its counts. cntb is left alone with total 0, so one
         // input mixes weighted kinds with an unweighted one.
         in.cntx = {1, 2, 3, 4, 5}, in.totx = 15;
         in.cnta = {2, 2, 2, 2}, in.tota = 8;
         in.cntr = {0, 1, 0, 7}, in.totr = 8;
       },
       wide_problem},
      {"wide-no-positive-diagonal",
       [](FitInput& in) {
         for (double& x : in.share) x = -x;
         // Negation also turns the off-diagonal zeros into -0.0, which the encoding keeps apart
         // from 0.0.
         for (double& x : in.pen) x = -x;
       },
       wide_problem},
      {"wide-regof-out-of-range",
       [](FitInput& in) {
         // The 17 records get -8..8, so only k = 9, 10 and 11 name one of the three regions.
         for (std::size_t k = 0; k < in.regof.size(); ++k) in.regof[k] = static_cast<int>(k) - 8;
       },
       wide_problem},
      {"all-nan",
       [](FitInput& in) {
         // These are all the real arrays of the problem. The integers stay, since the shape has to
         // match the array lengths.
         for (auto* v : {&in.coef, &in.pen, &in.phix, &in.phig, &in.phia, &in.wa, &in.phib, &in.wb,
                         &in.wr, &in.share, &in.wreg}) {
           v->assign(v->size(), kNaN);
         }
         in.tol = in.eps = kNaN;
       }},
  };
  return table;
}

// splitmix64: a fixed stream of bytes that does not depend on the standard library.
std::uint64_t next(std::uint64_t& state) {
  // The state advances by a fixed odd step modulo 2^64, and only the mixed copy is returned, so
  // the state passes through every 64-bit value before it repeats.
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Replaces an existing file. fclose runs even after a short write, and its result counts too,
// because buffered bytes may fail to reach the disk only then.
bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

// Returns 2 for wrong usage, 1 at the first case or file that fails, leaving the files already
// written, and 0 otherwise. The directory must exist, as fopen does not create it.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  int written = 0;
  for (const Case& c : cases()) {
    FitInput in = c.base();
    c.change(in);
    const std::vector<std::uint8_t> bytes = c2n::fuzzing::encode(in);
    // The encoding must give back exactly this problem, or the file would test another one.
    if (c2n::fuzzing::describe(c2n::fuzzing::decode(bytes.data(), bytes.size())) !=
        c2n::fuzzing::describe(in)) {
      std::fprintf(stderr, "write_corpus: %s does not decode to itself\n", c.name);
      return 1;
    }
    if (!write_file(dir + "/" + c.name, bytes)) {
      std::perror(c.name);
      return 1;
    }
    ++written;
  }
  std::uint64_t state = 20240601;
  for (int k = 0; k < 16; ++k) {
    // The length, 16 to 415 bytes, takes the first draw of each file and each byte one more, so
    // changing a length rule or the order of draws changes all files after it.
    std::vector<std::uint8_t> bytes(16 + next(state) % 400);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(next(state));
    char name[32];
    // These bytes are written as drawn, without encode or a comparison, since any byte string
    // decodes to some problem.
    std::snprintf(name, sizeof name, "random-%02d", k);
    if (!write_file(dir + "/" + name, bytes)) {
      std::perror(name);
      return 1;
    }
    ++written;
  }
  std::printf("write_corpus: %d inputs in %s\n", written, dir.c_str());
  return 0;
}
