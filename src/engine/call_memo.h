// What the checks of the input arrays found, kept for the rest of one call.
//
// The engine finds the structure it exploits (a grid basis that factors by axis, segment
// records whose values are the grid's factors along one axis) by checking every value of the
// records, since the library keeps nothing between calls. Within one call the input arrays are
// read-only, so a check's outcome holds for every later evaluation and assembly of that call;
// the memo keeps those outcomes so that each value is checked once per call, not once per use.
//
// It lives in the frame of run_fit (a fixed array of 8 KB), not in the workspace: the
// workspace's length is fixed by formula and every segment of it is rewritten by some phase of
// each iteration, so none could hold an outcome from one assembly to the next. A record beyond
// the memo's capacity is simply checked on every use, as without a memo.
#pragma once

#include <algorithm>
#include <cstdint>

#include "engine/problem.h"

namespace c2n {

// The outcome of the check that every value of phig is reproduced by its factors. The check's
// outcome depends on phig alone (the factors are found from it the same way whatever the room),
// so it holds for any later search with room enough for the factors.
enum class FactorCheck : unsigned char { unknown, passed, failed };

class CallMemo {
 public:
  // Two bits for each axis of each segment record (sets A then B) in `words` (`nwords` of them,
  // which the memo zeroes as far as the records reach); records beyond them are not kept.
  CallMemo(const Problem& pb, std::uint64_t* words, index nwords)
      : words_(words), offset_b_(pb.seg[0].count) {
    const index records = pb.seg[0].count + pb.seg[1].count;
    capacity_ = std::min(records, nwords * kPerWord);
    const index used = (capacity_ + kPerWord - 1) / kPerWord;
    for (index i = 0; i < used; ++i) words_[i] = 0;
  }

  // The outcome of the check of record k of `set` along `axis` (0: the first grid axis, 1: the
  // second); unknown until kept, and beyond the capacity.
  FactorCheck along(int set, index k, int axis) const {
    const index r = record(set, k);
    if (r >= capacity_) return FactorCheck::unknown;
    return static_cast<FactorCheck>((words_[r / kPerWord] >> shift(r, axis)) & 3u);
  }

  // Whether record k of `set` lies within the capacity.
  bool holds(int set, index k) const { return record(set, k) < capacity_; }

  // Keeps that outcome when the record lies within the capacity.
  void keep(int set, index k, int axis, FactorCheck outcome) {
    const index r = record(set, k);
    if (r >= capacity_) return;
    std::uint64_t& w = words_[r / kPerWord];
    w = (w & ~(std::uint64_t{3} << shift(r, axis))) |
        (static_cast<std::uint64_t>(outcome) << shift(r, axis));
    if (outcome == FactorCheck::passed) ++factored_;
  }

  // An axis along which record k of `set` is known to factor (the first if both), or -1.
  int known_axis(int set, index k) const {
    if (along(set, k, 0) == FactorCheck::passed) return 0;
    return along(set, k, 1) == FactorCheck::passed ? 1 : -1;
  }

  // Whether some kept record factors along an axis (so that an evaluation may take its factors).
  bool some_segment_factors() const { return factored_ > 0; }

  index capacity() const { return capacity_; }

  FactorCheck grid = FactorCheck::unknown;

 private:
  static constexpr index kPerWord = 16;  // records per 64-bit word, four bits each

  index record(int set, index k) const { return set == 0 ? k : offset_b_ + k; }
  static unsigned shift(index r, int axis) {
    return static_cast<unsigned>(4 * (r % kPerWord) + 2 * axis);
  }

  std::uint64_t* words_;
  index offset_b_;
  index capacity_ = 0;
  index factored_ = 0;
};

}  // namespace c2n
