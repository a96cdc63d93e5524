// Accumulators of sum_k w_k * v_k * v_k' into the upper triangle of a symmetric n x n target,
// so that many small outer products (one per node) cost a few level-3 calls instead of one
// triangle loop each.
//
// Both follow one convention: each vector is packed into a caller's buffer as
// sqrt(|w_k|) * v_k, vectors of positive weight (or NaN, which must reach the target as it
// would through the plain sum) from the front of the buffer and those of negative weight from
// the back; flush() writes each group with one rank-k update of sign +1 or -1, and the buffer
// is free again afterwards. A full buffer flushes itself. The strict lower triangle of the
// target is never touched.
#pragma once

#include <algorithm>
#include <cmath>

#include "kernels/blas.h"

namespace c2n {

// The state both accumulators share: the buffer with its two groups of packed vectors, and
// the target.
class PackedOuterProducts {
 protected:
  PackedOuterProducts(index n, double* buffer, index capacity, double* target)
      : n_(n), capacity_(capacity), buffer_(buffer), target_(target) {}

  index room() const { return capacity_ - negative_ - positive_; }

  index n_;
  index capacity_;
  double* buffer_;
  double* target_;
  index positive_ = 0;  // vectors of positive (or NaN) weight, from the front
  index negative_ = 0;  // vectors of negative weight, from the back
};

// Vectors packed as columns of the buffer (leading dimension n), for vectors that are columns
// or strided rows of the caller's arrays.
class ColumnOuterProductSum : PackedOuterProducts {
 public:
  // `buffer` holds `capacity` columns of length n (capacity >= 1); `target` is n x n.
  ColumnOuterProductSum(index n, double* buffer, index capacity, double* target)
      : PackedOuterProducts(n, buffer, capacity, target) {}

  // Adds weight * v * v' for the n-vector v read with `stride`. A zero weight adds nothing.
  void add(const double* v, index stride, double weight) {
    if (weight == 0.0) return;
    const bool negative = weight < 0.0;
    const double root = std::sqrt(std::fabs(weight));
    const index column = negative ? capacity_ - 1 - negative_ : positive_;
    double* dst = buffer_ + column * n_;
    for (index i = 0; i < n_; ++i) dst[i] = root * v[i * stride];
    ++(negative ? negative_ : positive_);
    if (positive_ + negative_ == capacity_) flush();
  }

  void flush() {
    if (positive_ > 0) blas::syrk_upper(n_, positive_, 1.0, buffer_, n_, target_, n_);
    if (negative_ > 0) {
      blas::syrk_upper(n_, negative_, -1.0, buffer_ + (capacity_ - negative_) * n_, n_, target_,
                       n_);
    }
    positive_ = negative_ = 0;
  }
};

// Vectors packed as rows of the buffer (column-major, leading dimension capacity), for the rows
// of a segment record's basis block: each column of the block is copied contiguously on both
// sides, so packing costs a fraction of the update it feeds.
class RowOuterProductSum : PackedOuterProducts {
 public:
  // `buffer` holds `capacity` rows of length n (capacity >= 1); `target` is n x n.
  RowOuterProductSum(index n, double* buffer, index capacity, double* target)
      : PackedOuterProducts(n, buffer, capacity, target) {}

  // Adds weight * v * v' for the n-vector v.
  void add(const double* v, double weight) {
    if (room() == 0) flush();
    const bool negative = weight < 0.0;
    const double root = std::sqrt(std::fabs(weight));
    const index row = negative ? capacity_ - 1 - negative_ : positive_;
    for (index j = 0; j < n_; ++j) buffer_[row + j * capacity_] = root * v[j];
    ++(negative ? negative_ : positive_);
  }

  // Adds sum_l w_l * block(l, .)' block(l, .) over the `rows` rows of the block (leading
  // dimension ld), where root(l) = sqrt(|w_l|) and every w_l has the sign given by `negative`.
  void add_rows(const double* block, index ld, index rows, const double* root, bool negative) {
    index l = 0;
    while (l < rows) {
      if (room() == 0) flush();
      const index count = std::min(room(), rows - l);
      const index first = negative ? capacity_ - negative_ - count : positive_;
      for (index j = 0; j < n_; ++j) {
        const double* src = block + l + j * ld;
        double* dst = buffer_ + first + j * capacity_;
        for (index r = 0; r < count; ++r) dst[r] = root[l + r] * src[r];
      }
      (negative ? negative_ : positive_) += count;
      l += count;
    }
  }

  void flush() {
    if (positive_ > 0) {
      blas::syrk_upper_transposed(n_, positive_, 1.0, buffer_, capacity_, target_, n_);
    }
    if (negative_ > 0) {
      blas::syrk_upper_transposed(n_, negative_, -1.0, buffer_ + capacity_ - negative_, capacity_,
                                  target_, n_);
    }
    positive_ = negative_ = 0;
  }
};

}  // namespace c2n
