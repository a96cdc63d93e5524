// The library's one index type. Sizes, offsets and counts are 64-bit signed so that products of
// array dimensions cannot wrap and differences of indices can go below zero.
#pragma once

#include <cstdint>

namespace c2n {

using index = std::int64_t;

}  // namespace c2n
