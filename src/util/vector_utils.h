// Pivot permutation and strided fill, shared by the engine and the exported utilities.
#pragma once

#include "util/index.h"

namespace c2n {

enum class Permutation { forward, inverse };

// forward: x(k) <- x(pivot(k)); inverse: x(pivot(k)) <- x(k), for k = 1..n (pivot is 1-based).
// Walks each cycle once using the signs of pivot as marks and restores pivot on return. When
// pivot is not a permutation of 1..n, x and pivot are left unchanged.
void permute(double* x, index n, int* pivot, Permutation direction);

// dx(1 + k*incx) <- value for k = 0..n-1. Writes nothing when n <= 0 or incx <= 0.
void fill(index n, double value, double* dx, index incx = 1);

}  // namespace c2n
