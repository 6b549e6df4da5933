#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/buffer.hpp"
#include "base/checked.hpp"

namespace korvane {

inline constexpr const char* array2d_overflow_message = "array2d: rows*cols overflows size_t";

// Read-only, non-owning row-major view over somebody else's buffer (a NumPy
// input, or an array2d). The owner must outlive the view.
template <class T>
struct matrix_view {
  const T* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;

  const T* row(std::size_t r) const { return data + r * cols; }
  const T& operator()(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
  std::size_t size() const { return rows * cols; }
};

// Row-major matrix owning a shared buffer: element (r, c) at r * cols + c.
// Copies are deep; moves hand the buffer over and leave an empty matrix.
template <class T>
class array2d {
 public:
  array2d() = default;

  array2d(std::size_t rows, std::size_t cols)
      : rows_(rows), cols_(cols), data_(allocate_zeroed<T>(checked_mul(rows, cols, array2d_overflow_message))) {}

  array2d(std::size_t rows, std::size_t cols, T fill) : array2d(uninitialized(rows, cols)) {
    std::fill_n(data_.get(), size(), fill);
  }

  // Elements are left indeterminate: for results that are written in full.
  static array2d uninitialized(std::size_t rows, std::size_t cols) {
    array2d a;
    a.data_ = allocate_uninitialized<T>(checked_mul(rows, cols, array2d_overflow_message));
    a.rows_ = rows;
    a.cols_ = cols;
    return a;
  }

  // Deep copy of a caller's buffer.
  static array2d copy_of(matrix_view<T> v) {
    array2d a = uninitialized(v.rows, v.cols);
    std::copy_n(v.data, a.size(), a.data());
    return a;
  }

  // Another matrix over the same buffer (not a copy): writes through one
  // show in the other. For snapshots that outlive a change of the original.
  static array2d sharing(const array2d& other) {
    array2d a;
    a.rows_ = other.rows_;
    a.cols_ = other.cols_;
    a.data_ = other.data_;
    return a;
  }

  array2d(const array2d& other) : array2d(copy_of(other.view())) {}
  array2d& operator=(const array2d& other) {
    if (this != &other) *this = array2d(other);
    return *this;
  }
  array2d(array2d&& other) noexcept
      : rows_(std::exchange(other.rows_, 0)), cols_(std::exchange(other.cols_, 0)), data_(std::move(other.data_)) {}
  array2d& operator=(array2d&& other) noexcept {
    rows_ = std::exchange(other.rows_, 0);
    cols_ = std::exchange(other.cols_, 0);
    data_ = std::move(other.data_);
    return *this;
  }

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::size_t size() const { return rows_ * cols_; }
  bool empty() const { return size() == 0; }

  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  T* row(std::size_t r) { return data_.get() + r * cols_; }
  const T* row(std::size_t r) const { return data_.get() + r * cols_; }
  T& operator()(std::size_t r, std::size_t c) { return data_[r * cols_ + c]; }
  const T& operator()(std::size_t r, std::size_t c) const { return data_[r * cols_ + c]; }

  matrix_view<T> view() const { return {data_.get(), rows_, cols_}; }
  const shared_buffer<T>& buffer() const { return data_; }

 private:
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  shared_buffer<T> data_;
};

}  // namespace korvane
