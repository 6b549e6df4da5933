#pragma once
// Per-row preprocessing of float32 signal matrices (one row per signal).
// Every function validates its arguments first, then processes the rows in
// double precision in one parallel loop and returns a new matrix; the input
// is only read.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "base/array2d.hpp"

namespace korvane {

// Third-order Butterworth low-pass (butter_lowpass), forward only.
array2d<float> lp(matrix_view<float> data, double cutoff, double fs);
// Sixth-order Butterworth band-pass (butter_bandpass), forward only.
array2d<float> bp(matrix_view<float> data, double cutoff_low, double cutoff_high, double fs);
// "max" (divide by max |x|), "minmax" (to [0, 1]) or "zscore" (zero mean, unit population variance).
array2d<float> normalize(matrix_view<float> data, std::string_view mode);
// Savitzky-Golay smoothing; the half windows at both ends are polynomial fits.
array2d<float> savgol(matrix_view<float> data, std::size_t window_length, std::size_t polyorder);
// Running median over an odd kernel, reflected at the ends (kernel_size <= 2 * cols - 1).
array2d<float> medfilt(matrix_view<float> data, std::size_t kernel_size);
// Columns start .. end - 1 (end = 0: up to the last column).
array2d<float> gate(matrix_view<float> data, std::size_t start, std::size_t end);
// Each row minus its least-squares line.
array2d<float> detrend(matrix_view<float> data);
// Magnitude of the analytic signal of each row.
array2d<float> envelope(matrix_view<float> data);
// Running mean over `window` (at least 1) samples, zeros outside the row.
array2d<float> moving_average(matrix_view<float> data, std::size_t window);

// Savitzky-Golay correlation coefficients (reversed fit weights of the window centre).
std::vector<double> savgol_coeffs(std::size_t window_length, std::size_t polyorder);
// One row of medfilt.
std::vector<double> medfilt_row(std::span<const double> x, std::size_t kernel_size);
// One row of envelope.
std::vector<double> hilbert_envelope(std::span<const double> x);

}  // namespace korvane
