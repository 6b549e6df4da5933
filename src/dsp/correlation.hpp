#pragma once
// Sliding weighted sums over the inside of a row (where the whole window
// fits), shared by Savitzky-Golay smoothing and the running mean.

#include <cstddef>
#include <span>

namespace korvane {

// Windows up to this many taps are correlated in float32: a few roundings of
// the single-precision result's own size. Longer windows keep the double sums.
inline constexpr std::size_t float_taps = 16;

// y[j] = sum over i of weights[i] * x[j + i - centre] for j in [first, last),
// in double precision with terms added in order of i. Requires first >= centre
// and every index inside x. Blocks of consecutive j keep their sums in
// registers and vectorise.
template <class In, class Out>
void correlate_inside(const In* x, std::span<const double> weights, std::size_t centre, std::size_t first,
                      std::size_t last, Out* y) noexcept {
  constexpr std::size_t block = 8;
  const std::size_t taps = weights.size();
  std::size_t j = first;
  for (; j + block <= last; j += block) {
    const In* window = x + (j - centre);
    double acc[block] = {};
    for (std::size_t i = 0; i < taps; ++i) {
      const double w = weights[i];
      for (std::size_t l = 0; l < block; ++l) acc[l] += w * static_cast<double>(window[i + l]);
    }
    for (std::size_t l = 0; l < block; ++l) y[j + l] = static_cast<Out>(acc[l]);
  }
  for (; j < last; ++j) {
    const In* window = x + (j - centre);
    double acc = 0.0;
    for (std::size_t i = 0; i < taps; ++i) acc += weights[i] * static_cast<double>(window[i]);
    y[j] = static_cast<Out>(acc);
  }
}

// y[j] = sum over i of w[i] * x[j + i] for j in [0, count), in float32 with
// the taps added in order (fused multiply-adds where the processor has them).
void correlate_float(const float* x, const float* w, std::size_t taps, std::size_t count, float* y) noexcept;

}  // namespace korvane
