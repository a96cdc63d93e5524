// Accumulates sum_r w_r * v_r * v_r' into the upper triangle of a symmetric matrix from rows
// sqrt(|w_r|) * v_r packed into a buffer, one rank-k update per full buffer. The rows of a
// segment record's basis block are copied column by column, contiguously on both sides, so
// packing costs a fraction of the update it feeds.
#pragma once

#include <algorithm>

#include "kernels/blas.h"

namespace c2n {

class RowOuterProductSum {
 public:
  // `buffer` holds `capacity` rows of length n (column-major, leading dimension capacity);
  // `target` is n x n.
  RowOuterProductSum(index n, double* buffer, index capacity, double* target)
      : n_(n), capacity_(capacity), buffer_(buffer), target_(target) {}

  // Subtracts sum_l scale(l)^2 * block(l, .)' block(l, .) over the `rows` rows of the block
  // (leading dimension ld).
  void subtract_rows(const double* block, index ld, index rows, const double* scale) {
    index l = 0;
    while (l < rows) {
      if (room() == 0) flush();
      const index count = std::min(room(), rows - l);
      for (index j = 0; j < n_; ++j) {
        const double* src = block + l + j * ld;
        double* dst = buffer_ + negative_ + j * capacity_;
        for (index r = 0; r < count; ++r) dst[r] = scale[l + r] * src[r];
      }
      negative_ += count;
      l += count;
    }
  }

  // Adds scale^2 * v v' for the n-vector v.
  void add_row(const double* v, double scale) {
    if (room() == 0) flush();
    const index row = capacity_ - 1 - positive_;
    for (index j = 0; j < n_; ++j) buffer_[row + j * capacity_] = scale * v[j];
    ++positive_;
  }

  void flush() {
    if (negative_ > 0) {
      blas::syrk_upper_transposed(n_, negative_, -1.0, buffer_, capacity_, target_, n_);
    }
    if (positive_ > 0) {
      blas::syrk_upper_transposed(n_, positive_, 1.0, buffer_ + capacity_ - positive_, capacity_,
                                  target_, n_);
    }
    negative_ = positive_ = 0;
  }

 private:
  index room() const { return capacity_ - negative_ - positive_; }

  index n_;
  index capacity_;
  double* buffer_;
  double* target_;
  index negative_ = 0;  // rows from the top, subtracted
  index positive_ = 0;  // rows from the bottom, added
};

}  // namespace c2n
