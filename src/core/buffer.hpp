#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>

namespace korvane {

// Shared element storage. Arrays own one of these; internal views handed to
// Python hold another reference, so replacing an array's storage never frees
// memory that a view still points at.
template <class T>
using shared_buffer = std::shared_ptr<T[]>;

// a * b, or overflow_error(message) when the product does not fit in size_t.
inline std::size_t checked_mul(std::size_t a, std::size_t b, const char* message) {
  std::size_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) throw std::overflow_error(message);
  return product;
}

// Zero-filled storage; empty arrays have no buffer.
template <class T>
shared_buffer<T> allocate_zeroed(std::size_t count) {
  if (count == 0) return {};
  return std::make_shared<T[]>(count);
}

// Storage the caller overwrites completely before anyone reads it.
template <class T>
shared_buffer<T> allocate_uninitialized(std::size_t count) {
  if (count == 0) return {};
  return std::make_shared_for_overwrite<T[]>(count);
}

}  // namespace korvane
