#include "dsp/fft.hpp"

#include <pocketfft_hdronly.h>

#include <algorithm>
#include <exception>
#include <memory>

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

// Runs body(i) for i < count on the row-loop workers; the first exception
// a body throws (the library's work buffers) is rethrown on this thread.
template <class Body>
void parallel_steps(std::size_t count, std::size_t min_count, Body&& body) {
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(std::max(available_workers(), 1)));
  parallel_rows(count, min_count, [&](std::size_t i) noexcept {
    auto& failure = failures[static_cast<std::size_t>(omp_get_thread_num())];
    if (failure) return;
    try {
      body(i);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

bool rfft_magnitudes_parallel(const float* x, std::size_t n, double* magnitude) {
  if (n % 2 != 0 || n < four_step_min_length) return false;
  const std::size_t m = n / 2;
  const std::size_t n1 = balanced_factor(m);
  if (n1 < four_step_min_factor) return false;
  const std::size_t n2 = m / n1;

  // z[a * n2 + b] = x[2 (a n2 + b)] + i x[2 (a n2 + b) + 1]: the samples
  // widened in place order, a matrix of n1 rows and n2 columns.
  const shared_buffer<double> buffer = allocate_uninitialized<double>(n);
  auto* z = reinterpret_cast<std::complex<double>*>(buffer.get());
  constexpr std::size_t chunk = 8192;
  parallel_rows((n + chunk - 1) / chunk, min_rows::chunks, [&](std::size_t c) noexcept {
    const std::size_t first = c * chunk, last = std::min(n, first + chunk);
    for (std::size_t i = first; i < last; ++i) buffer[i] = static_cast<double>(x[i]);
  });

  // Z[c + n1 d] = sum_b w_m^(bc) w_n2^(bd) sum_a z[a n2 + b] w_n1^(ac): first
  // the n2 columns (length n1, in groups of columns that the library runs
  // in SIMD lanes), then each row c twiddled by w_m^(bc) and transformed
  // along b. Row c then holds Z[c + n1 d] at column d.
  constexpr std::size_t column_group = 16;
  const auto row_bytes = static_cast<std::ptrdiff_t>(n2 * sizeof(std::complex<double>));
  parallel_steps((n2 + column_group - 1) / column_group, min_rows::chunks, [&](std::size_t g) {
    const std::size_t first = g * column_group, count = std::min(column_group, n2 - first);
    const pocketfft::stride_t stride{row_bytes, sizeof(std::complex<double>)};
    pocketfft::c2c<double>({n1, count}, stride, stride, {0}, pocketfft::FORWARD, z + first, z + first, 1.0, 1);
  });
  const pocketfft::detail::sincos_2pibyn<double> roots_m(m);
  const auto row_plan = pocketfft::detail::get_plan<pocketfft::detail::pocketfft_c<double>>(n2);
  parallel_steps(n1, min_rows::chunks, [&](std::size_t c) {
    auto* row = reinterpret_cast<cmplx<double>*>(z + c * n2);
    for (std::size_t b = 1; b < n2; ++b) row[b] = row[b].special_mul<true>(roots_m[b * c]);
    row_plan->exec(row, 1.0, true);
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

std::vector<std::complex<double>> rfft(const double* x, std::size_t n) {
  if (n == 0) return {};
  std::vector<std::complex<double>> out(n / 2 + 1);
  const pocketfft::shape_t shape{n};
  const pocketfft::stride_t stride_in{sizeof(double)};
  const pocketfft::stride_t stride_out{sizeof(std::complex<double>)};
  pocketfft::r2c(shape, stride_in, stride_out, 0, pocketfft::FORWARD, x, out.data(), 1.0, 1);
  return out;
}

void inverse_fft_inplace(std::complex<double>* x, std::size_t n, double scale) {
  if (n == 0) return;
  const pocketfft::shape_t shape{n};
  const pocketfft::stride_t stride{sizeof(std::complex<double>)};
  pocketfft::c2c(shape, stride, stride, {0}, pocketfft::BACKWARD, x, x, scale, 1);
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
