/*
 * Holds a three-axis array in one shared buffer, sized by element_count, which throws
 * overflow_error before any allocation when the extents' product does not fit in size_t. The
 * zeroing constructor and uninitialized differ only in whether elements are written. A copy takes
 * uninitialized storage and fills every element, while a move leaves the source with shape {0, 0,
 * 0} and no buffer.
 */
#pragma once

#include <algorithm>
#include <array>
#include <complex>
#include <cstddef>
#include <utility>

#include "base/buffer.hpp"
#include "base/checked.hpp"

namespace korvane {

inline constexpr const char* array3d_overflow_message = "array3d overflow";

using complex64 = std::complex<float>;

// Row-major three-dimensional array (float32 or complex64 elements), element
// (i, j, k) at (i * d1 + j) * d2 + k. Copies are deep; moves hand the buffer over.
template <class T>
class array3d {
 public:
  array3d() = default;

  array3d(std::size_t d0, std::size_t d1, std::size_t d2)
      : shape_{d0, d1, d2}, data_(allocate_zeroed<T>(element_count(d0, d1, d2))) {}

  static array3d uninitialized(std::size_t d0, std::size_t d1, std::size_t d2) {
    array3d a;
    a.data_ = allocate_uninitialized<T>(element_count(d0, d1, d2));
    a.shape_ = {d0, d1, d2};
    return a;
  }

  // Uninitialized storage is enough here because copy_n then overwrites all size() elements; an
  // empty source copies nothing.
  array3d(const array3d& other) : array3d(uninitialized(other.shape_[0], other.shape_[1], other.shape_[2])) {
    std::copy_n(other.data(), size(), data());
  }
  array3d& operator=(const array3d& other) {
    if (this != &other) *this = array3d(other);
    return *this;
  }
  array3d(array3d&& other) noexcept
      : shape_(std::exchange(other.shape_, {0, 0, 0})), data_(std::move(other.data_)) {}
  array3d& operator=(array3d&& other) noexcept {
    shape_ = std::exchange(other.shape_, {0, 0, 0});
    data_ = std::move(other.data_);
    return *this;
  }

  std::size_t dim(std::size_t axis) const { return shape_[axis]; }
  const std::array<std::size_t, 3>& shape() const { return shape_; }
  std::size_t size() const { return shape_[0] * shape_[1] * shape_[2]; }

  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  // For shape {2, 3, 4}, element (1, 2, 3) lands at (1 * 3 + 2) * 4 + 3 = 23, the last of 24.
  T& operator()(std::size_t i, std::size_t j, std::size_t k) { return data_[(i * shape_[1] + j) * shape_[2] + k]; }
  const T& operator()(std::size_t i, std::size_t j, std::size_t k) const {
    return data_[(i * shape_[1] + j) * shape_[2] + k];
  }
  const shared_buffer<T>& buffer() const { return data_; }

 private:
  // Checks d0 * d1 first and then that product times d2, so an overflow at either step throws; any
  // zero extent gives 0, and then no buffer is allocated.
  static std::size_t element_count(std::size_t d0, std::size_t d1, std::size_t d2) {
    return checked_mul(checked_mul(d0, d1, array3d_overflow_message), d2, array3d_overflow_message);
  }

  std::array<std::size_t, 3> shape_{0, 0, 0};
  shared_buffer<T> data_;
};

}  // namespace korvane
