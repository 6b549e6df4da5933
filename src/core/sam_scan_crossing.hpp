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

namespace detail {

// Whether sample byte u (an int8 read as unsigned) reaches the level:
// |v| >= whole exactly when v + (whole - 1), taken modulo 256, lies above
// 2 * (whole - 1), one add and one unsigned compare that vectorise. -128 maps
// above every limit (its magnitude 128 reaches any level); the Z-gate's
// reading takes it out again.
template <magnitude_rule Rule>
inline bool reaches(std::uint8_t u, std::uint8_t bias, std::uint8_t limit) {
  const bool beyond = static_cast<std::uint8_t>(u + bias) > limit;
  if constexpr (Rule == magnitude_rule::zgate) return beyond & (u != 0x80u);
  return beyond;
}

template <magnitude_rule Rule>
std::size_t first_reaching(const std::int8_t* x, std::size_t first, std::size_t last, int whole) {
  const auto* u = reinterpret_cast<const std::uint8_t*>(x);
  if (whole == 0) {  // every magnitude reaches 0, apart from the Z-gate's -128
    for (std::size_t i = first; i < last; ++i)
      if (Rule == magnitude_rule::true_magnitude || u[i] != 0x80u) return i;
    return last;
  }
  const auto bias = static_cast<std::uint8_t>(whole - 1);
  const auto limit = static_cast<std::uint8_t>(2 * (whole - 1));
  // Blocks are tested whole first: most of a signal lies below the level,
  // and a test without an early exit vectorises.
  constexpr std::size_t block = 64;
  std::size_t i = first;
  for (; i + block <= last; i += block) {
    unsigned any = 0;
    for (std::size_t k = 0; k < block; ++k) any |= reaches<Rule>(u[i + k], bias, limit);
    if (any) break;
  }
  for (; i < last; ++i)
    if (reaches<Rule>(u[i], bias, limit)) return i;
  return last;
}

}  // namespace detail

// First index in [first, last) whose sample reaches the level, or last.
inline std::size_t first_reaching(const std::int8_t* x, std::size_t first, std::size_t last, const crossing_level& at) {
  if (at.rule == magnitude_rule::zgate) return detail::first_reaching<magnitude_rule::zgate>(x, first, last, at.whole);
  return detail::first_reaching<magnitude_rule::true_magnitude>(x, first, last, at.whole);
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
