#include "dsp/correlation.hpp"

namespace korvane {
namespace {

// Blocks of 64 outputs stay in vector registers while every tap streams
// through them (the last block is narrower).
template <std::size_t block>
inline void correlate_block(const float* x, const float* w, std::size_t taps, std::size_t width, float* y) noexcept {
  float acc[block];
  for (std::size_t l = 0; l < width; ++l) acc[l] = w[0] * x[l];
  for (std::size_t i = 1; i < taps; ++i)
    for (std::size_t l = 0; l < width; ++l) acc[l] += w[i] * x[i + l];
  for (std::size_t l = 0; l < width; ++l) y[l] = acc[l];
}

template <std::size_t block = 64>
inline void correlate_float_body(const float* x, const float* w, std::size_t taps, std::size_t count,
                                 float* y) noexcept {
  std::size_t j = 0;
  for (; j + block <= count; j += block) correlate_block<block>(x + j, w, taps, block, y + j);
  if (j < count) correlate_block<block>(x + j, w, taps, count - j, y + j);
}

// The same loop compiled for processors with AVX2 and FMA (each multiply-add
// fused) and for the baseline; the choice is made once, at the first call.
__attribute__((target("avx2,fma"), optimize("fp-contract=fast"))) void correlate_float_fma(
    const float* x, const float* w, std::size_t taps, std::size_t count, float* y) noexcept {
  correlate_float_body(x, w, taps, count, y);
}

void correlate_float_baseline(const float* x, const float* w, std::size_t taps, std::size_t count,
                              float* y) noexcept {
  correlate_float_body(x, w, taps, count, y);
}

}  // namespace

void correlate_float(const float* x, const float* w, std::size_t taps, std::size_t count, float* y) noexcept {
  static const bool fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  (fma ? correlate_float_fma : correlate_float_baseline)(x, w, taps, count, y);
}

}  // namespace korvane
