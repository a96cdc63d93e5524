/*
 * Turns a byte string into a FitInput, turns a FitInput back into bytes and prints one as text.
 * decode draws from a ByteReader in one fixed order: the shape comes first, because the length of
 * each later array is computed from it and no length is stored. encode drives an InputWriter
 * through the same order, so a change to one side needs the same change on the other. Reals are
 * matched by their bits, which keeps -0.0 and the NaNs distinct.
 */
#include "fit_input.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace c2n::fuzzing {

namespace {

// Comparing these bits instead of the doubles tells -0.0 from 0.0 and lets a NaN equal itself.
std::uint64_t bits_of(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

double from_bits(std::uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// Values where the fit changes behaviour: the signed zeros and infinities, NaNs (quiet, negative,
// signalling, with a payload), the ends of the finite and normal ranges, the guard 300 and its
// neighbour, the limits of exp, squares that overflow, and the usual tolerances.
const double kSpecialReals[kSpecialRealTags] = {
    -0.0,
    std::numeric_limits<double>::quiet_NaN(),
    -std::numeric_limits<double>::quiet_NaN(),
    HUGE_VAL,
    -HUGE_VAL,
    DBL_MAX,
    -DBL_MAX,
    DBL_MIN,
    -DBL_MIN,
    std::numeric_limits<double>::denorm_min(),
    -std::numeric_limits<double>::denorm_min(),
    DBL_EPSILON,
    -DBL_EPSILON,
    300.0,
    0x1.2c00000000001p+8,  // the double after 300
    1e300,
    -1e300,
    1e-300,
    709.0,
    710.0,
    -745.0,
    1e-10,
    1e-6,
    0.5,
    1e10,
    -1e10,
    1e154,
    0x1p-26,  // sqrt(DBL_EPSILON)
    0x1p31,
    1e-320,
    0.0,  // replaced by a signalling NaN below
    0.0,  // replaced by a NaN with a payload below
};

// k must lie in 0..31. In 0x7ff0000000000001 the exponent is all ones and the top fraction bit is
// clear, which makes the NaN signalling; 0xfff8deadbeef0001 is a negative quiet one.
double special_real_at(int k) {
  if (k == 30) return from_bits(0x7ff0000000000001ULL);
  if (k == 31) return from_bits(0xfff8deadbeef0001ULL);
  return kSpecialReals[k];
}

// 46341 is the smallest positive int whose square exceeds INT_MAX, and 65536 squared is 2^32,
// which is 0 in 32 bits. 100 and -101 lie just outside the range -100..99 of the small tags.
const int kSpecialInts[kSpecialIntTags] = {
    INT_MIN, INT_MAX, INT_MIN + 1, INT_MAX - 1, 1 << 30, -(1 << 30), 46341, -46341,
    65536,   -65536,  1000000,     -1000000,    100,     -101,       127,   255};

// Holds a borrowed pointer, so the bytes must outlive the reader.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // A tag read past the end is 0, which makes a real 0.0 but an integer -100.
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  // The first byte is the lowest: 01 02 gives 0x0201. nbytes may be at most 8, or the shift would
  // reach the width of v.
  std::uint64_t little_endian(int nbytes) {
    std::uint64_t v = 0;
    for (int k = 0; k < nbytes; ++k) v |= std::uint64_t{byte()} << (8 * k);
    return v;
  }

  // Tag 5 is 0.625, 63 is 7.875, 64 is -8 and 127 is -0.125.
  double real() {
    const int tag = byte();
    if (tag < kSmallRealTags) return (tag < 64 ? tag : tag - 128) / 8.0;
    if (tag < kSmallRealTags + kSpecialRealTags) return special_real_at(tag - kSmallRealTags);
    return from_bits(little_endian(8));
  }

  int integer() {
    const int tag = byte();
    if (tag < kSmallIntTags) return tag - 100;
    if (tag < kSmallIntTags + kSpecialIntTags) return kSpecialInts[tag - kSmallIntTags];
    const std::uint32_t u = static_cast<std::uint32_t>(little_endian(4));
    std::int32_t v;
    std::memcpy(&v, &u, sizeof v);
    return v;
  }

  void reals(std::vector<double>& out, index n) {
    out.resize(static_cast<std::size_t>(n));
    for (double& x : out) x = real();
  }

  void integers(std::vector<int>& out, index n) {
    out.resize(static_cast<std::size_t>(n));
    for (int& x : out) x = integer();
  }

  // The kind's total, read after its counts.
  int total(const std::vector<int>& counts) {
    // The remainder is 0, 1 or 2, so one of the three cases is taken and the return after the
    // switch is not reached.
    switch (static_cast<TotalMode>(byte() % 3)) {
      case TotalMode::unweighted:
        return 0;
      case TotalMode::sum_of_counts: {
        // At most five counts are added, so 64 bits cannot overflow. Two counts of INT_MAX sum to
        // 4294967294, which comes out as -2.
        std::int64_t sum = 0;
        for (int c : counts) sum += c;
        // Wraps like the caller's own 32-bit sum would.
        const std::uint32_t u = static_cast<std::uint32_t>(static_cast<std::uint64_t>(sum));
        std::int32_t v;
        std::memcpy(&v, &u, sizeof v);
        return v;
      }
      case TotalMode::arbitrary:
        return integer();
    }
    return 0;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

void append_array(std::string& s, const char* name, const std::vector<double>& v) {
  s += name;
  s += " =";
  // The longest finite value, such as " -0x1.fffffffffffffp+1023", takes 25 characters and the
  // terminator. Hexadecimal output loses no bit of a finite double.
  char buf[40];
  for (double x : v) {
    std::snprintf(buf, sizeof buf, " %a", x);
    s += buf;
  }
  s += '\n';
}

void append_array(std::string& s, const char* name, const std::vector<int>& v) {
  s += name;
  s += " =";
  for (int x : v) s += " " + std::to_string(x);
  s += '\n';
}

}  // namespace

// k is not checked and must lie in 0..kSpecialRealTags - 1.
double special_real(int k) {
  return special_real_at(k);
}
int special_int(int k) {
  return kSpecialInts[k];
}

// The terms cover hess and cov (2 nc^2), the five vectors xsum, lgrad, rhs, tmp and cnew (5 nc),
// eg and egnew (2 ng^2), ea and eb, and rmean. With nc = ng = 3, na = nb = 1 and nreg = 2 this is
// 18 + 15 + 18 + 6 + 6 = 63.
index FitInput::work_length() const {
  const index nc = ncoef, ng = ngrid;
  return 2 * nc * nc + 5 * nc + 2 * ng * ng + ng * (index{na} + nb) + nc * nreg;
}

FitInput decode(const std::uint8_t* data, std::size_t size) {
  ByteReader r(data, size);
  FitInput in;
  in.ncoef = 1 + r.byte() % kMaxCoef;
  // The modulus uses ncoef, so ncoef has to be decoded first; it keeps the penalty block no larger
  // than the coefficient vector.
  in.npen = r.byte() % (in.ncoef + 1);
  in.ngrid = r.byte() % (kMaxGrid + 1);
  in.nx = r.byte() % (kMaxPoints + 1);
  in.na = r.byte() % (kMaxRecords + 1);
  in.nb = r.byte() % (kMaxRecords + 1);
  in.nr = r.byte() % (kMaxRecords + 1);
  in.nreg = r.byte() % (kMaxRegions + 1);
  // Byte 0 gives -3 and byte 23 gives 20; byte 24 starts again at -3.
  in.maxit = kMinMaxit + r.byte() % kMaxitSpan;
  in.tol = r.real();
  in.eps = r.real();

  const index nc = in.ncoef, ng = in.ngrid;
  r.reals(in.coef, nc);
  r.reals(in.pen, index{in.npen} * in.npen);
  r.reals(in.phix, nc * in.nx);
  r.integers(in.cntx, in.nx);
  in.totx = r.total(in.cntx);
  r.reals(in.phig, nc * in.nodes());
  r.reals(in.phia, ng * nc * in.na);
  r.reals(in.wa, ng * in.na);
  r.integers(in.cnta, in.na);
  in.tota = r.total(in.cnta);
  r.reals(in.phib, ng * nc * in.nb);
  r.reals(in.wb, ng * in.nb);
  r.integers(in.cntb, in.nb);
  in.totb = r.total(in.cntb);
  r.reals(in.wr, 2 * ng * in.nr);
  r.integers(in.cntr, in.nr);
  in.totr = r.total(in.cntr);
  r.reals(in.share, in.nreg);
  r.reals(in.wreg, 2 * ng * in.nreg);
  // One region number per record of any kind, left arbitrary, so numbers outside 1..nreg occur.
  r.integers(in.regof, in.nrecords());
  return in;
}

std::string describe(const FitInput& in) {
  std::string s;
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "ncoef=%d npen=%d ngrid=%d nx=%d na=%d nb=%d nr=%d nreg=%d\n"
                "totx=%d tota=%d totb=%d totr=%d maxit=%d tol=%a eps=%a\n",
                in.ncoef, in.npen, in.ngrid, in.nx, in.na, in.nb, in.nr, in.nreg, in.totx, in.tota,
                in.totb, in.totr, in.maxit, in.tol, in.eps);
  s += buf;
  append_array(s, "coef", in.coef);
  append_array(s, "pen", in.pen);
  append_array(s, "phix", in.phix);
  append_array(s, "cntx", in.cntx);
  append_array(s, "phig", in.phig);
  append_array(s, "phia", in.phia);
  append_array(s, "wa", in.wa);
  append_array(s, "cnta", in.cnta);
  append_array(s, "phib", in.phib);
  append_array(s, "wb", in.wb);
  append_array(s, "cntb", in.cntb);
  append_array(s, "wr", in.wr);
  append_array(s, "cntr", in.cntr);
  append_array(s, "share", in.share);
  append_array(s, "wreg", in.wreg);
  append_array(s, "regof", in.regof);
  return s;
}

// decode adds 1 to the ncoef byte, hence ncoef - 1 here. Values outside the ranges are not
// rejected: ncoef = 7 would write 6 and decode as 1.
void InputWriter::shape(int ncoef, int npen, int ngrid, int nx, int na, int nb, int nr, int nreg) {
  for (int v : {ncoef - 1, npen, ngrid, nx, na, nb, nr, nreg}) {
    bytes_.push_back(static_cast<std::uint8_t>(v));
  }
}

// value must lie in -3..20; 20 is written as 23.
void InputWriter::maxit(int value) {
  bytes_.push_back(static_cast<std::uint8_t>(value - kMinMaxit));
}

void InputWriter::real(double value) {
  const std::uint64_t b = bits_of(value);
  // A NaN fails the range comparisons below and an infinity lies outside them, so both go on to
  // the table or the raw form. -0.0 needs its own test, since it survives the multiplication and
  // division but k = 0 would decode to +0.0.
  const double eighths = value * 8.0;
  if (eighths >= -64.0 && eighths < 64.0 && eighths == std::floor(eighths) &&
      bits_of(eighths / 8.0) == b && !(value == 0.0 && std::signbit(value))) {
    // -0.125 gives k = -1 and byte 127, which decode maps back by (127 - 128) / 8.
    const int k = static_cast<int>(eighths);
    bytes_.push_back(static_cast<std::uint8_t>(k >= 0 ? k : k + 128));
    return;
  }
  for (int k = 0; k < kSpecialRealTags; ++k) {
    if (bits_of(special_real_at(k)) == b) {
      bytes_.push_back(static_cast<std::uint8_t>(kSmallRealTags + k));
      return;
    }
  }
  // 0xff is at least 160, the first raw tag, so the eight bytes after it are taken as bits.
  bytes_.push_back(0xff);
  for (int k = 0; k < 8; ++k) bytes_.push_back(static_cast<std::uint8_t>(b >> (8 * k)));
}

void InputWriter::integer(int value) {
  if (value >= -100 && value < kSmallIntTags - 100) {
    bytes_.push_back(static_cast<std::uint8_t>(value + 100));
    return;
  }
  for (int k = 0; k < kSpecialIntTags; ++k) {
    if (kSpecialInts[k] == value) {
      bytes_.push_back(static_cast<std::uint8_t>(kSmallIntTags + k));
      return;
    }
  }
  // 1234 is 0x4d2 and becomes ff d2 04 00 00.
  std::uint32_t u;
  std::memcpy(&u, &value, sizeof u);
  bytes_.push_back(0xff);
  for (int k = 0; k < 4; ++k) bytes_.push_back(static_cast<std::uint8_t>(u >> (8 * k)));
}

void InputWriter::total(TotalMode mode, int arbitrary) {
  bytes_.push_back(static_cast<std::uint8_t>(mode));
  // decode reads an integer only in this mode; writing one in another mode would shift every value
  // after it.
  if (mode == TotalMode::arbitrary) integer(arbitrary);
}

// Sizes are not checked against the shape: a vector of the wrong length shifts all that follows
// it.
std::vector<std::uint8_t> encode(const FitInput& in) {
  InputWriter w;
  w.shape(in.ncoef, in.npen, in.ngrid, in.nx, in.na, in.nb, in.nr, in.nreg);
  w.maxit(in.maxit);
  w.real(in.tol);
  w.real(in.eps);
  const auto reals = [&w](const std::vector<double>& v) {
    for (double x : v) w.real(x);
  };
  // Sending a nonzero total as a number keeps it independent of the counts: 15 becomes bytes 2 and
  // 115, whatever the counts add up to.
  const auto counts = [&w](const std::vector<int>& v, int total) {
    for (int x : v) w.integer(x);
    w.total(total == 0 ? TotalMode::unweighted : TotalMode::arbitrary, total);
  };
  reals(in.coef);
  reals(in.pen);
  reals(in.phix);
  counts(in.cntx, in.totx);
  reals(in.phig);
  reals(in.phia);
  reals(in.wa);
  counts(in.cnta, in.tota);
  reals(in.phib);
  reals(in.wb);
  counts(in.cntb, in.totb);
  reals(in.wr);
  counts(in.cntr, in.totr);
  reals(in.share);
  reals(in.wreg);
  for (int x : in.regof) w.integer(x);
  return w.bytes();
}

}  // namespace c2n::fuzzing
