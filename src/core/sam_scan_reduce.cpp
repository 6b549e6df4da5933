// Reductions of a scan that leave it unchanged: C-scan images and the
// signal matrix as float32.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/parallel.hpp"
#include "base/refusal.hpp"
#include "core/sam_scan.hpp"

namespace korvane {
namespace {


// Plain min/max loops over int8 vectorise; the iterator-returning library
// algorithms do not.
std::int8_t row_max(const std::int8_t* x, std::size_t n) {
  std::int8_t hi = std::numeric_limits<std::int8_t>::min();
  for (std::size_t i = 0; i < n; ++i) hi = std::max(hi, x[i]);
  return n == 0 ? std::int8_t{0} : hi;
}

// The smallest and the largest sample of a row, read as unsigned bytes with
// the sign bit flipped (v ^ 0x80 keeps the order and maps -128..127 to
// 0..255): unsigned byte min/max are single instructions on every x86-64,
// signed ones only from SSE4.1, so this loop vectorises on the baseline.
struct extremes {
  int lo;
  int hi;
};

extremes row_extremes(const std::int8_t* x, std::size_t n) {
  const auto* u = reinterpret_cast<const std::uint8_t*>(x);
  std::uint8_t lo = 255;
  std::uint8_t hi = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<std::uint8_t>(u[i] ^ 0x80u);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  return {static_cast<int>(lo) - 128, static_cast<int>(hi) - 128};
}

std::int8_t row_absmax(const std::int8_t* x, std::size_t n) {
  if (n == 0) return 0;
  const extremes e = row_extremes(x, n);
  return static_cast<std::int8_t>(std::min(std::max(-e.lo, e.hi), 127));  // -128 -> 128 -> 127
}

// Peak to peak: largest minus smallest sample, 0 to 255, exact in int16.
std::int16_t row_p2p(const std::int8_t* x, std::size_t n) {
  if (n == 0) return 0;
  const extremes e = row_extremes(x, n);
  return static_cast<std::int16_t>(e.hi - e.lo);
}

// Sum of squares. Integer partial sums are exact, so they equal the double
// accumulation (exact below 2^53) while vectorising far better; a block of
// 65536 squares of at most 2^14 fits in 32 bits.
double sum_of_squares(const std::int8_t* x, std::size_t n) {
  constexpr std::size_t block = 65536;
  std::int64_t total = 0;
  for (std::size_t start = 0; start < n; start += block) {
    const std::size_t end = std::min(n, start + block);
    std::int32_t partial = 0;
    for (std::size_t i = start; i < end; ++i) partial += static_cast<std::int32_t>(x[i]) * x[i];
    total += partial;
  }
  return static_cast<double>(total);
}

float row_power(const std::int8_t* x, std::size_t n) { return static_cast<float>(sum_of_squares(x, n)); }

// Root mean square, from the exact sum; 0 for a signal without samples.
float row_rms(const std::int8_t* x, std::size_t n) {
  return n == 0 ? 0.0f : static_cast<float>(std::sqrt(sum_of_squares(x, n) / static_cast<double>(n)));
}

// Each signal's value at its grid position (row k lands at element k of the
// row-major (nlines, scanspline) image once the header is known to match).
template <class T, class Reduce>
array2d<T> reduce_rows(const sam_scan& scan, Reduce reduce) {
  scan.require_consistent(scan_parts::grid);
  array2d<T> image(static_cast<std::size_t>(scan.header.nlines), static_cast<std::size_t>(scan.header.scanspline));
  const array2d<std::int8_t>& data = scan.data;
  parallel_rows(data.rows(), min_rows::per_signal,
                [&](std::size_t k) noexcept { image.data()[k] = reduce(data.row(k), data.cols()); });
  return image;
}

constexpr float sample_scale = 0.0078125f;  // 1 / 128

// y[i] = x[i] / 128 for n samples. The result is four times the size of the
// samples and is not read again here: stores that bypass the cache skip
// reading every destination line before writing it.
void scale_samples(const std::int8_t* x, std::size_t n, float* y) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i < n && reinterpret_cast<std::uintptr_t>(y + i) % 16 != 0; ++i) y[i] = static_cast<float>(x[i]) * sample_scale;
  const __m128 scale = _mm_set1_ps(sample_scale);
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    // Sign-extend by placing each byte in the high half and shifting back.
    const __m128i low = _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8);
    const __m128i high = _mm_srai_epi16(_mm_unpackhi_epi8(bytes, bytes), 8);
    const __m128i words[4] = {_mm_srai_epi32(_mm_unpacklo_epi16(low, low), 16),
                              _mm_srai_epi32(_mm_unpackhi_epi16(low, low), 16),
                              _mm_srai_epi32(_mm_unpacklo_epi16(high, high), 16),
                              _mm_srai_epi32(_mm_unpackhi_epi16(high, high), 16)};
    for (int k = 0; k < 4; ++k) _mm_stream_ps(y + i + 4 * k, _mm_mul_ps(_mm_cvtepi32_ps(words[k]), scale));
  }
  _mm_sfence();
#endif
  for (; i < n; ++i) y[i] = static_cast<float>(x[i]) * sample_scale;
}

}  // namespace

image_mode parse_image_mode(const std::string& mode, std::span<const std::string_view> allowed) {
  if (const image_mode* found = image_modes.find(mode);
      found && std::find(allowed.begin(), allowed.end(), mode) != allowed.end())
    return *found;
  refuse("Unsupported image type: " + mode, choice_details("mode", mode, allowed));
}

scan_image sam_scan::image(image_mode mode) {
  ensure_loaded();
  switch (mode) {
    case image_mode::max: return reduce_rows<std::int8_t>(*this, row_max);
    case image_mode::absmax: return reduce_rows<std::int8_t>(*this, row_absmax);
    case image_mode::p2p: return reduce_rows<std::int16_t>(*this, row_p2p);
    case image_mode::rms: return reduce_rows<float>(*this, row_rms);
    case image_mode::power: break;
  }
  return reduce_rows<float>(*this, row_power);
}

array2d<float> sam_scan::normalized_data() {
  ensure_loaded();
  array2d<float> out = array2d<float>::uninitialized(data.rows(), data.cols());
  // Rows are contiguous in both matrices: the samples go through in equal
  // pieces, whatever the row length.
  const std::size_t n = data.size();
  constexpr std::size_t piece = 65536;
  parallel_rows((n + piece - 1) / piece, min_rows::chunks, [&](std::size_t p) noexcept {
    const std::size_t first = p * piece;
    scale_samples(data.data() + first, std::min(piece, n - first), out.data() + first);
  });
  return out;
}

}  // namespace korvane
