#pragma once
// Per-row preprocessing of float32 signal matrices (one row per signal).
// Every function validates its arguments first, then processes the rows in
// double precision in one parallel loop and returns a new matrix; the input
// is only read. Savitzky-Golay smoothing and the running median have units
// of their own (dsp/savgol, dsp/median_filter); this header declares every
// primitive.

#include <cstddef>
#include <string_view>

#include "base/array2d.hpp"
#include "base/name_table.hpp"
#include "dsp/median_filter.hpp"
#include "dsp/savgol.hpp"

namespace korvane {

// Third-order Butterworth low-pass (butter_lowpass), forward only.
array2d<float> lp(matrix_view<float> data, double cutoff, double fs);
// Sixth-order Butterworth band-pass (butter_bandpass), forward only.
array2d<float> bp(matrix_view<float> data, double cutoff_low, double cutoff_high, double fs);
// The modes of normalize: divide by max |x|, map to [0, 1], or zero mean
// and unit population variance.
enum class normalization { max, minmax, zscore };
inline constexpr name_table<normalization, 3> normalize_modes{
    "mode", {{{"max", normalization::max}, {"minmax", normalization::minmax}, {"zscore", normalization::zscore}}}};
inline constexpr const auto& normalize_mode_names = normalize_modes.names;
// One of normalize_modes; anything else is invalid_argument
// "Unknown normalization mode: " + mode.
array2d<float> normalize(matrix_view<float> data, std::string_view mode);
// Columns start .. end - 1 (end = 0: up to the last column).
array2d<float> gate(matrix_view<float> data, std::size_t start, std::size_t end);
// Each row minus its least-squares line.
array2d<float> detrend(matrix_view<float> data);
// Magnitude of the analytic signal of each row.
array2d<float> envelope(matrix_view<float> data);
// Running mean over `window` (at least 1) samples, zeros outside the row.
array2d<float> moving_average(matrix_view<float> data, std::size_t window);

}  // namespace korvane
