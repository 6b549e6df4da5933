#pragma once
// What the preprocessing primitives share around their row kernels: the
// check of the rows, the result matrix, and rows widened to double.

#include <cstddef>
#include <stdexcept>

#include "base/array2d.hpp"

namespace korvane {

inline void require_samples(matrix_view<float> data) {
  if (data.cols == 0) throw std::invalid_argument("preprocessing: empty signal rows");
}

// A result of the input's shape whose every element the row loop writes.
inline array2d<float> result_for(matrix_view<float> data) {
  return array2d<float>::uninitialized(data.rows, data.cols);
}

template <class In>
void load_row(const In* x, std::size_t n, double* out) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(x[i]);
}

}  // namespace korvane
