#pragma once
// Row reductions shared by the preprocessing primitives and the features:
// sums in double over float32 samples, and the extremes of a row.

#include <cmath>
#include <cstddef>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace korvane {

// Sums term(i) for i < n in double with eight interleaved partial sums: with
// strict floating point a single running sum is one long dependency chain,
// while independent partials fill the vector units and keep the adder busy.
template <class Term>
double lane_sum(std::size_t n, Term&& term) noexcept {
  constexpr std::size_t lanes = 8;
  double partial[lanes] = {};
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes)
    for (std::size_t l = 0; l < lanes; ++l) partial[l] += term(i + l);
  double sum = 0.0;
  for (; i < n; ++i) sum += term(i);
  for (double p : partial) sum += p;
  return sum;
}

// Smallest and largest sample and largest magnitude of a row of n >= 1
// floats, each updated as lo = x < lo ? x : lo (so a NaN never replaces a
// number already found). Float comparisons are exact, and SSE2's min/max
// instructions have exactly these semantics.
struct row_extremes {
  float lo, hi, magnitude;
};

inline row_extremes find_extremes(const float* x, std::size_t n) noexcept {
  row_extremes e{x[0], x[0], 0.0f};
  std::size_t i = 0;
#if defined(__SSE2__)
  if (n >= 4) {
    const __m128 sign = _mm_set1_ps(-0.0f);
    __m128 lo = _mm_set1_ps(x[0]), hi = lo, magnitude = _mm_setzero_ps();
    for (; i + 4 <= n; i += 4) {
      const __m128 v = _mm_loadu_ps(x + i);
      lo = _mm_min_ps(v, lo);
      hi = _mm_max_ps(v, hi);
      magnitude = _mm_max_ps(_mm_andnot_ps(sign, v), magnitude);
    }
    float l[4], h[4], m[4];
    _mm_storeu_ps(l, lo);
    _mm_storeu_ps(h, hi);
    _mm_storeu_ps(m, magnitude);
    for (std::size_t k = 0; k < 4; ++k) {
      e.lo = l[k] < e.lo ? l[k] : e.lo;
      e.hi = h[k] > e.hi ? h[k] : e.hi;
      e.magnitude = m[k] > e.magnitude ? m[k] : e.magnitude;
    }
  }
#endif
  for (; i < n; ++i) {
    e.lo = x[i] < e.lo ? x[i] : e.lo;
    e.hi = x[i] > e.hi ? x[i] : e.hi;
    e.magnitude = std::abs(x[i]) > e.magnitude ? std::abs(x[i]) : e.magnitude;
  }
  return e;
}

}  // namespace korvane
