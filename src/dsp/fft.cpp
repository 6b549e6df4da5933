#include "dsp/fft.hpp"

#include <pocketfft_hdronly.h>

#include <algorithm>
#include <memory>
#include <type_traits>
#include <vector>

#include "base/buffer.hpp"
#include "base/parallel.hpp"

namespace korvane {
namespace {

using pocketfft::detail::cmplx;

// Long signals only: below this the serial transform stays in cache and the
// steps below cost more than they save.
constexpr std::size_t four_step_min_length = std::size_t{1} << 16;
constexpr std::size_t four_step_min_factor = 16;

// The largest factor of m not above its square root.
std::size_t balanced_factor(std::size_t m) {
  std::size_t best = 1;
  for (std::size_t f = 2; f * f <= m; ++f)
    if (m % f == 0) best = f;
  return best;
}

// The library transforms several sequences at once in SIMD lanes, each
// complex value holding one vector of real and one of imaginary parts. The
// long transform packs its columns and rows into such lanes itself, so that
// it reads and writes whole cache lines of the matrix instead of striding
// through it two values at a time.
#ifndef POCKETFFT_NO_VECTORS
using lane_vector = pocketfft::detail::vtype_t<double>;
#else
using lane_vector = double;
#endif
constexpr std::size_t lanes = sizeof(lane_vector) / sizeof(double);
using lane_complex = cmplx<lane_vector>;
using lane_scratch = std::vector<lane_complex>;

template <class V>
void set_lane(cmplx<V>& v, std::size_t lane, std::complex<double> value) {
  if constexpr (std::is_same_v<V, double>) {
    v = {value.real(), value.imag()};
  } else {
    v.r[lane] = value.real();
    v.i[lane] = value.imag();
  }
}

template <class V>
std::complex<double> get_lane(const cmplx<V>& v, std::size_t lane) {
  if constexpr (std::is_same_v<V, double>)
    return {v.r, v.i};
  else
    return {v.r[lane], v.i[lane]};
}

}  // namespace

bool rfft_magnitudes_parallel(const float* x, std::size_t n, double* magnitude) {
  if (n % 2 != 0 || n < four_step_min_length) return false;
  const std::size_t m = n / 2;
  const std::size_t n1 = balanced_factor(m);
  if (n1 < four_step_min_factor) return false;
  const std::size_t n2 = m / n1;

  // z[a * n2 + b] = x[2 (a n2 + b)] + i x[2 (a n2 + b) + 1]: the samples
  // in place order, a matrix of n1 rows and n2 columns.
  //
  // Z[c + n1 d] = sum_b w_m^(bc) w_n2^(bd) sum_a z[a n2 + b] w_n1^(ac): first
  // the n2 columns (length n1), then each row c twiddled by w_m^(bc) and
  // transformed along b. Row c then holds Z[c + n1 d] at column d. The
  // columns are read straight from the samples, widened as they are packed
  // into lanes, and written into the matrix.
  const shared_buffer<double> buffer = allocate_uninitialized<double>(n);
  auto* z = reinterpret_cast<std::complex<double>*>(buffer.get());
  using pocketfft::detail::pocketfft_c;
  constexpr std::size_t column_group = 2 * std::max<std::size_t>(lanes, 4);  // two cache lines of each row
  constexpr std::size_t group_vectors = column_group / lanes;
  const auto column_plan = pocketfft::detail::get_plan<pocketfft_c<double>>(n1);
  parallel_rows_may_throw(
      (n2 + column_group - 1) / column_group, min_rows::chunks, [&] { return lane_scratch(group_vectors * n1); },
      [&](lane_scratch& packed, std::size_t g) {
        const std::size_t first = g * column_group, count = std::min(column_group, n2 - first);
        for (std::size_t a = 0; a < n1; ++a) {
          const float* samples = x + 2 * (a * n2 + first);
          for (std::size_t j = 0; j < column_group; ++j) {
            const std::complex<double> value =
                j < count ? std::complex<double>(samples[2 * j], samples[2 * j + 1]) : std::complex<double>();
            set_lane(packed[(j / lanes) * n1 + a], j % lanes, value);
          }
        }
        for (std::size_t v = 0; v * lanes < count; ++v) column_plan->exec(packed.data() + v * n1, 1.0, true);
        for (std::size_t a = 0; a < n1; ++a)
          for (std::size_t j = 0; j < count; ++j)
            z[a * n2 + first + j] = get_lane(packed[(j / lanes) * n1 + a], j % lanes);
      });
  const pocketfft::detail::sincos_2pibyn<double> roots_m(m);
  const auto row_plan = pocketfft::detail::get_plan<pocketfft_c<double>>(n2);
  parallel_rows_may_throw(
      (n1 + lanes - 1) / lanes, min_rows::chunks, [&] { return lane_scratch(n2); },
      [&](lane_scratch& packed, std::size_t g) {
        const std::size_t first = g * lanes, count = std::min(lanes, n1 - first);
        for (std::size_t l = 0; l < lanes; ++l) {
          const std::size_t c = first + l;
          if (l >= count) {
            for (std::size_t b = 0; b < n2; ++b) set_lane(packed[b], l, {});
            continue;
          }
          const cmplx<double>* row = reinterpret_cast<const cmplx<double>*>(z + c * n2);
          set_lane(packed[0], l, {row[0].r, row[0].i});
          for (std::size_t b = 1; b < n2; ++b) {
            const cmplx<double> twiddled = row[b].special_mul<true>(roots_m[b * c]);
            set_lane(packed[b], l, {twiddled.r, twiddled.i});
          }
        }
        row_plan->exec(packed.data(), 1.0, true);
        for (std::size_t l = 0; l < count; ++l)
          for (std::size_t b = 0; b < n2; ++b) z[(first + l) * n2 + b] = get_lane(packed[b], l);
      });

  // X[k] = E[k] + w_n^k O[k] with E = (Z[k] + conj Z[m - k]) / 2 and
  // O = -i (Z[k] - conj Z[m - k]) / 2, the spectra of the even and the odd
  // samples. Z is stored along d but output k = c + n1 d runs along c: the
  // pass goes through square tiles, reading each tile's rows of Z as short
  // contiguous runs and writing its results through a small transposed
  // buffer, so that neither side strides a whole row per value (a stride
  // the caches alias and the prefetchers do not follow).
  const pocketfft::detail::sincos_2pibyn<double> roots_n(n);
  constexpr std::size_t tile = 32;
  const std::size_t c_tiles = (n1 + tile - 1) / tile, d_tiles = (n2 + tile - 1) / tile;
  parallel_rows(c_tiles * d_tiles, min_rows::chunks, [&](std::size_t t) noexcept {
    const std::size_t c_first = (t % c_tiles) * tile, c_last = std::min(n1, c_first + tile);
    const std::size_t d_first = (t / c_tiles) * tile, d_last = std::min(n2, d_first + tile);
    double transposed[tile * tile];
    for (std::size_t c = c_first; c < c_last; ++c) {
      const std::complex<double>* row = z + c * n2;
      // m - k = c' + n1 d' with c' = n1 - c, d' = n2 - 1 - d, or for c = 0
      // c' = 0, d' = n2 - d.
      const std::complex<double>* mirror = c > 0 ? z + (n1 - c) * n2 + (n2 - 1) : z + n2;
      for (std::size_t d = d_first; d < d_last; ++d) {
        const std::size_t k = c + n1 * d;
        double& out = transposed[(d - d_first) * tile + (c - c_first)];
        if (k == 0) {
          out = std::abs(z[0].real() + z[0].imag());
          continue;
        }
        const std::complex<double> a = row[d];
        const std::complex<double> b = *(mirror - d);
        // even = (a + conj b) / 2, odd = -i (a - conj b) / 2, w = conj(root).
        const double even_re = 0.5 * (a.real() + b.real()), even_im = 0.5 * (a.imag() - b.imag());
        const double odd_re = 0.5 * (a.imag() + b.imag()), odd_im = -0.5 * (a.real() - b.real());
        const cmplx<double> root = roots_n[k];
        const double re = even_re + root.r * odd_re + root.i * odd_im;
        const double im = even_im + root.r * odd_im - root.i * odd_re;
        out = std::sqrt(re * re + im * im);
      }
    }
    for (std::size_t d = d_first; d < d_last; ++d)
      std::copy_n(transposed + (d - d_first) * tile, c_last - c_first, magnitude + c_first + n1 * d);
  });
  magnitude[m] = std::abs(z[0].real() - z[0].imag());
  return true;
}

void rfft_packed_inplace(double* x, std::size_t n) {
  if (n == 0) return;
  pocketfft::detail::get_plan<pocketfft::detail::pocketfft_r<double>>(n)->exec(x, 1.0, pocketfft::FORWARD);
}

namespace {

// Real transforms of d0 x d1 frames of n samples; the bins of a frame are
// written contiguously or, transposed, d1 apart (frequency-major per row).
void rfft_frames(const float* in, std::complex<float>* out, std::size_t d0, std::size_t d1, std::size_t n,
                 bool transposed, float scale) {
  if (d0 == 0 || d1 == 0 || n == 0) return;
  const auto bins = static_cast<std::ptrdiff_t>(n / 2 + 1);
  const auto frame = static_cast<std::ptrdiff_t>(n);
  const auto real = static_cast<std::ptrdiff_t>(sizeof(float));
  const auto cplx = static_cast<std::ptrdiff_t>(sizeof(std::complex<float>));
  const auto frames = static_cast<std::ptrdiff_t>(d1);
  const pocketfft::shape_t shape{d0, d1, n};
  const pocketfft::stride_t stride_in{frames * frame * real, frame * real, real};
  const pocketfft::stride_t stride_out = transposed
                                             ? pocketfft::stride_t{frames * bins * cplx, cplx, frames * cplx}
                                             : pocketfft::stride_t{frames * bins * cplx, bins * cplx, cplx};
  pocketfft::r2c(shape, stride_in, stride_out, 2, pocketfft::FORWARD, in, out, scale, 1);
}

}  // namespace

void rfft_last_axis(const float* in, std::complex<float>* out, std::size_t d0, std::size_t d1, std::size_t n) {
  rfft_frames(in, out, d0, d1, n, false, 1.0f);
}

void rfft_last_axis_transposed(const float* in, std::complex<float>* out, std::size_t d0, std::size_t d1,
                               std::size_t n, float scale) {
  rfft_frames(in, out, d0, d1, n, true, scale);
}

void rfft_rows(const double* x, std::size_t rows, std::size_t n, std::complex<double>* bins) {
  if (rows == 0 || n == 0) return;
  const pocketfft::shape_t shape{rows, n};
  const pocketfft::stride_t stride_in{static_cast<std::ptrdiff_t>(n * sizeof(double)), sizeof(double)};
  const pocketfft::stride_t stride_out{static_cast<std::ptrdiff_t>((n / 2 + 1) * sizeof(std::complex<double>)),
                                       sizeof(std::complex<double>)};
  pocketfft::r2c(shape, stride_in, stride_out, 1, pocketfft::FORWARD, x, bins, 1.0, 1);
}

void inverse_rfft_rows(const std::complex<double>* bins, std::size_t rows, std::size_t n, double* x, double scale) {
  if (rows == 0 || n == 0) return;
  const pocketfft::shape_t shape{rows, n};
  const pocketfft::stride_t stride_in{static_cast<std::ptrdiff_t>((n / 2 + 1) * sizeof(std::complex<double>)),
                                      sizeof(std::complex<double>)};
  const pocketfft::stride_t stride_out{static_cast<std::ptrdiff_t>(n * sizeof(double)), sizeof(double)};
  pocketfft::c2r(shape, stride_in, stride_out, 1, pocketfft::BACKWARD, bins, x, scale, 1);
}

}  // namespace korvane
