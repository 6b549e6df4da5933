#pragma once
// Savitzky-Golay smoothing: its coefficients, and the primitive over the rows
// of a float32 matrix.

#include <cstddef>
#include <vector>

#include "base/array2d.hpp"

namespace korvane {

// Savitzky-Golay correlation coefficients (reversed fit weights of the window
// centre). Fails with invalid_argument when polyorder >= window_length.
std::vector<double> savgol_coeffs(std::size_t window_length, std::size_t polyorder);

// Savitzky-Golay smoothing; the half windows at both ends are polynomial fits.
array2d<float> savgol(matrix_view<float> data, std::size_t window_length, std::size_t polyorder);

}  // namespace korvane
