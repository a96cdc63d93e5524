// The byte format of one fuzz input: a problem of small arbitrary shape with arbitrary numbers.
//
// Every byte string decodes to a problem whose arrays have exactly the sizes the routine's
// argument table gives for its scalars; only the numbers in them are arbitrary. Reads past the
// end of the input yield zero bytes, so every prefix of an input is an input too, and the
// all-zero problem is the shortest one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace c2n::fuzzing {

using index = std::int64_t;

// Upper ends of the shapes: small so that one input runs in milliseconds, yet past one block of
// the engine's blocked sums (min(ncoef, ngrid) grid records, ncoef scores) in every kind.
inline constexpr int kMaxCoef = 6;     // ncoef in 1..kMaxCoef
inline constexpr int kMaxGrid = 5;     // ngrid in 0..kMaxGrid
inline constexpr int kMaxPoints = 5;   // nx in 0..kMaxPoints
inline constexpr int kMaxRecords = 4;  // na, nb, nr in 0..kMaxRecords
inline constexpr int kMaxRegions = 3;  // nreg in 0..kMaxRegions
// maxit is decoded into kMinMaxit..kMinMaxit + kMaxitSpan - 1: both signs and the values around
// 1, with enough iterations to reach the restart, and a bound on the work of one input.
inline constexpr int kMinMaxit = -3;
inline constexpr int kMaxitSpan = 24;

// A real is a tag byte and, for raw values, 8 bytes of IEEE bits (little-endian):
//   tag < 128          small multiple of 1/8: (tag < 64 ? tag : tag - 128) / 8
//   128 <= tag < 160   kSpecialReals[tag - 128]
//   tag >= 160         the next 8 bytes as the bits of a double (any NaN payload)
inline constexpr int kSmallRealTags = 128;
inline constexpr int kSpecialRealTags = 32;
// An integer is a tag byte and, for raw values, 4 bytes (little-endian):
//   tag < 200          tag - 100
//   200 <= tag < 216   kSpecialInts[tag - 200]
//   tag >= 216         the next 4 bytes as a 32-bit two's complement integer
inline constexpr int kSmallIntTags = 200;
inline constexpr int kSpecialIntTags = 16;

double special_real(int k);
int special_int(int k);

// How a kind's total is chosen, from one byte after the kind's counts (byte % 3).
enum class TotalMode : int { unweighted = 0, sum_of_counts = 1, arbitrary = 2 };

struct FitInput {
  int ncoef = 1, npen = 0, ngrid = 0, nx = 0, na = 0, nb = 0, nr = 0, nreg = 0;
  int totx = 0, tota = 0, totb = 0, totr = 0;
  int maxit = 0;
  double tol = 0.0, eps = 0.0;
  std::vector<double> coef, pen, phix, phig, phia, wa, phib, wb, wr, share, wreg;
  std::vector<int> cntx, cnta, cntb, cntr, regof;

  index nodes() const { return index{ngrid} * ngrid; }
  index nrecords() const { return index{nx} + na + nb + nr; }
  // Length of the flat workspace of copu2newton_.
  index work_length() const;
};

// Decoding order: the eight shape bytes (ncoef, npen, ngrid, nx, na, nb, nr, nreg, each taken
// modulo its range), the maxit byte, tol, eps, then the arrays in argument order, each kind's
// total mode byte (and arbitrary total) right after its counts.
FitInput decode(const std::uint8_t* data, std::size_t size);

// The shortest bytes that decode to `in` (whose shape must lie in the ranges above).
std::vector<std::uint8_t> encode(const FitInput& in);

// One line per scalar and array, for the report of a failing input.
std::string describe(const FitInput& in);

// Builds inputs in the same format, for the corpus writer.
class InputWriter {
 public:
  void shape(int ncoef, int npen, int ngrid, int nx, int na, int nb, int nr, int nreg);
  void maxit(int value);
  void real(double value);  // shortest tag that decodes to exactly these bits
  void integer(int value);
  void total(TotalMode mode, int arbitrary = 0);
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace c2n::fuzzing
