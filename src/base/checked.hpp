#pragma once
// Size arithmetic on counts that come from outside (arrays, files, headers,
// arguments): a result that does not fit is an error, never a wrapped number.

#include <cstddef>
#include <stdexcept>

namespace korvane {

// a + b, or overflow_error(message) when the sum does not fit in size_t.
inline std::size_t checked_add(std::size_t a, std::size_t b, const char* message) {
  std::size_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) throw std::overflow_error(message);
  return sum;
}

// a * b, or overflow_error(message) when the product does not fit in size_t.
inline std::size_t checked_mul(std::size_t a, std::size_t b, const char* message) {
  std::size_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) throw std::overflow_error(message);
  return product;
}

}  // namespace korvane
