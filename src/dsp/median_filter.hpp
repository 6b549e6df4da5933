#pragma once
// Running median over the rows of a float32 matrix.

#include <cstddef>

#include "base/array2d.hpp"

namespace korvane {

// Running median over an odd kernel, reflected at the ends (kernel_size <= 2 * cols - 1).
array2d<float> medfilt(matrix_view<float> data, std::size_t kernel_size);

}  // namespace korvane
