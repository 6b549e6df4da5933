#pragma once
// Where an A-scan first becomes strong: the first sample whose magnitude
// reaches a level. The Z-gate, the surface gate and the time of flight all
// search this way; they differ only in how they read a sample of -128.

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace korvane {

enum class magnitude_rule {
  // The Z-gate's 8-bit reading: |-128| stays -128, so that sample never
  // reaches a level (not even 0).
  zgate,
  // |-128| is 128: a saturated negative echo counts as the strongest sample.
  true_magnitude,
};

// A level of threshold x 127 on integer magnitudes: m >= level exactly when
// m >= ceil(level), so the search compares bytes.
struct crossing_level {
  double level;       // threshold x 127
  int whole;          // ceil(level), 0 to 127
  magnitude_rule rule;

  crossing_level(double threshold, magnitude_rule r)
      : level(threshold * 127.0), whole(static_cast<int>(std::ceil(threshold * 127.0))), rule(r) {}

  bool reached(std::int8_t v) const {
    if (v >= whole) return true;
    if (rule == magnitude_rule::zgate && v == -128) return false;
    return v <= -whole;
  }
  // The magnitude the interpolation between two samples uses.
  double magnitude(std::int8_t v) const { return v < 0 ? -static_cast<double>(v) : static_cast<double>(v); }
};

// First index in [first, last) whose sample reaches the level, or last.
// Blocks of samples are tested together first: most of a signal lies below
// the level, and a test without an early exit vectorises.
inline std::size_t first_reaching(const std::int8_t* x, std::size_t first, std::size_t last, const crossing_level& at) {
  constexpr std::size_t block = 32;
  std::size_t i = first;
  for (; i + block <= last; i += block) {
    bool any = false;
    for (std::size_t k = 0; k < block; ++k) any |= at.reached(x[i + k]);
    if (any) break;
  }
  for (; i < last; ++i)
    if (at.reached(x[i])) return i;
  return last;
}

// First index in [first, last) below the level, or last: the end of an echo
// that reaches it.
inline std::size_t first_below(const std::int8_t* x, std::size_t first, std::size_t last, const crossing_level& at) {
  for (std::size_t i = first; i < last; ++i)
    if (!at.reached(x[i])) return i;
  return last;
}

// The fractional sample index where the magnitude reaches the level between
// sample j - 1 (below it) and sample j (at or above it); j itself when the
// search began at j, where there is no sample below it to start from.
inline double refined_crossing(const std::int8_t* x, std::size_t j, std::size_t search_start,
                               const crossing_level& at) {
  if (j == search_start) return static_cast<double>(j);
  const double below = at.magnitude(x[j - 1]);
  const double above = at.magnitude(x[j]);
  const double fraction = above > below ? (at.level - below) / (above - below) : 1.0;
  return static_cast<double>(j - 1) + fraction;
}

}  // namespace korvane
