// Arrays placed against inaccessible pages, so that the first element read or written past
// either end of the tabled size faults at once instead of touching a neighbour.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace c2n::fuzzing {

// Which end of the array touches its guard page. The other end is padded to a page boundary
// with accessible memory, so one placement catches overruns and the other underruns.
enum class Edge { end, start };

template <class T>
class GuardedArray {
 public:
  // A mapping of [PROT_NONE page][data pages][PROT_NONE page], the n elements flush against the
  // chosen edge. With n = 0 the address lies between the two guard pages.
  GuardedArray(std::size_t n, Edge edge) : n_(n) {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t bytes = n * sizeof(T);
    data_bytes_ = (bytes + page_ - 1) / page_ * page_;
    map_bytes_ = data_bytes_ + 2 * page_;
    void* m = mmap(nullptr, map_bytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) fail("mmap");
    base_ = static_cast<unsigned char*>(m);
    if (data_bytes_ > 0 && mprotect(base_ + page_, data_bytes_, PROT_READ | PROT_WRITE) != 0) {
      fail("mprotect");
    }
    unsigned char* first = base_ + page_;
    data_ = reinterpret_cast<T*>(edge == Edge::end ? first + data_bytes_ - bytes : first);
  }

  GuardedArray(const std::vector<T>& values, Edge edge) : GuardedArray(values.size(), edge) {
    if (!values.empty()) std::memcpy(data_, values.data(), values.size() * sizeof(T));
  }

  GuardedArray(GuardedArray&& other) noexcept
      : n_(other.n_),
        page_(other.page_),
        data_bytes_(other.data_bytes_),
        map_bytes_(other.map_bytes_),
        base_(other.base_),
        data_(other.data_) {
    other.base_ = nullptr;
  }
  GuardedArray(const GuardedArray&) = delete;
  GuardedArray& operator=(const GuardedArray&) = delete;
  GuardedArray& operator=(GuardedArray&&) = delete;
  ~GuardedArray() {
    if (base_ != nullptr) munmap(base_, map_bytes_);
  }

  // Makes the array read only: an input the routine writes to then faults as well.
  void seal() {
    if (data_bytes_ > 0 && mprotect(base_ + page_, data_bytes_, PROT_READ) != 0) fail("mprotect");
  }

  void fill(const T& value) {
    for (std::size_t k = 0; k < n_; ++k) data_[k] = value;
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return n_; }
  T& operator[](std::size_t k) { return data_[k]; }
  const T& operator[](std::size_t k) const { return data_[k]; }

 private:
  [[noreturn]] static void fail(const char* what) {
    std::perror(what);
    std::abort();
  }

  std::size_t n_ = 0, page_ = 0, data_bytes_ = 0, map_bytes_ = 0;
  unsigned char* base_ = nullptr;
  T* data_ = nullptr;
};

}  // namespace c2n::fuzzing
