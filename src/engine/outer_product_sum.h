// Accumulates sum_k w_k * v_k * v_k' into the upper triangle of a symmetric matrix through a
// buffer of packed columns sqrt(|w_k|) * v_k, one rank-k update per full buffer. Many small
// outer products (one per node) then cost a few level-3 calls instead of one triangle loop each.
#pragma once

#include <cmath>

#include "kernels/blas.h"

namespace c2n {

class OuterProductSum {
 public:
  // `buffer` holds `capacity` columns of length n (capacity >= 1); `target` is n x n.
  OuterProductSum(index n, double* buffer, index capacity, double* target)
      : n_(n), capacity_(capacity), buffer_(buffer), target_(target) {}

  // Adds weight * v * v' for the n-vector v read with `stride`. A NaN weight is kept, so that
  // it reaches the target as it would through the plain sum.
  void add(const double* v, index stride, double weight) {
    if (weight == 0.0) return;
    const bool negative = weight < 0.0;
    const double scale = std::sqrt(std::fabs(weight));
    const index column = negative ? capacity_ - 1 - negative_ : positive_;
    double* dst = buffer_ + column * n_;
    for (index i = 0; i < n_; ++i) dst[i] = scale * v[i * stride];
    ++(negative ? negative_ : positive_);
    if (positive_ + negative_ == capacity_) flush();
  }

  // Writes the buffered columns into the target; the buffer is free again afterwards.
  void flush() {
    if (positive_ > 0) blas::syrk_upper(n_, positive_, 1.0, buffer_, n_, target_, n_);
    if (negative_ > 0) {
      blas::syrk_upper(n_, negative_, -1.0, buffer_ + (capacity_ - negative_) * n_, n_, target_,
                       n_);
    }
    positive_ = negative_ = 0;
  }

 private:
  index n_;
  index capacity_;
  double* buffer_;
  double* target_;
  index positive_ = 0;  // columns packed from the front, weight > 0 (or NaN)
  index negative_ = 0;  // columns packed from the back, weight < 0
};

}  // namespace c2n
