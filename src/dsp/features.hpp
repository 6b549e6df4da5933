#pragma once
// Per-row features of float32 signal and power-spectrum matrices, and the
// time axis of a signal. Sums run in double over the float32 samples; each
// function returns one double per row.

#include <cstddef>
#include <span>
#include <vector>

#include "base/array2d.hpp"
#include "base/buffer.hpp"

namespace korvane {

// Pearson kurtosis with population moments (3 for a normal distribution);
// a constant or empty row gives NaN.
std::vector<double> kurt(matrix_view<float> data);

// num points dividing [tzero, tzero + delta_t] into num - 1 equal steps.
uninitialized_vector<double> time_index(double tzero, double delta_t, std::size_t num);

// The spectral descriptors leave a row at 0 when its denominator is zero or
// NaN (a silent row).

// Shannon entropy, in the given log base, of the row normalised to sum 1.
std::vector<double> spectral_entropy(matrix_view<float> psd, double base);

// Geometric over arithmetic mean of the row (1e-10 keeps the log finite).
std::vector<double> spectral_flatness(matrix_view<float> psd);

// Power-weighted mean frequency. Throws std::invalid_argument when freqs
// does not have one value per column.
std::vector<double> spectral_centroid(std::span<const float> freqs, matrix_view<float> psd);

// Energy at or above critical_freq over the energy strictly below it. Throws
// std::invalid_argument when freqs does not have one value per column.
std::vector<double> spectral_energy_ratio(std::span<const float> freqs, matrix_view<float> psd, double critical_freq);

}  // namespace korvane
