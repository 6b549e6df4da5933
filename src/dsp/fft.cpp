#include "dsp/fft.hpp"

#include <pocketfft_hdronly.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "base/buffer.hpp"
#include "base/parallel.hpp"

namespace korvane {
namespace {

using complex = std::complex<double>;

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

// a * b without the checks for infinite parts that std::complex's product
// makes on every call (the operands here are finite).
inline complex times(complex a, complex b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// exp(2 pi i k / n) for k in [0, n), from two tables of about sqrt(n)
// entries each (k = high * step + low), every entry computed directly in long
// double: one rounding per entry and one per product, where a recurrence
// would accumulate errors along k.
class unit_roots {
 public:
  explicit unit_roots(std::size_t n) : n_(n) {
    while ((std::size_t{1} << shift_) * (std::size_t{1} << shift_) < n) ++shift_;
    const std::size_t step = std::size_t{1} << shift_;
    low_.resize(step);
    high_.resize((n + step - 1) / step);
    for (std::size_t k = 0; k < low_.size(); ++k) low_[k] = root(k);
    for (std::size_t k = 0; k < high_.size(); ++k) high_[k] = root(k * step);
  }

  complex operator[](std::size_t k) const {
    return times(high_[k >> shift_], low_[k & ((std::size_t{1} << shift_) - 1)]);
  }

 private:
  complex root(std::size_t k) const {
    constexpr long double two_pi = 6.283185307179586476925286766559005768L;
    const long double angle = two_pi * static_cast<long double>(k) / static_cast<long double>(n_);
    return {static_cast<double>(std::cos(angle)), static_cast<double>(std::sin(angle))};
  }

  std::size_t n_;
  std::size_t shift_ = 0;
  std::vector<complex> low_, high_;
};

// Forward transforms, in place, of `count` rows of `length` complex values
// stored one after the other: one library call, so that it runs
// neighbouring rows together in its SIMD lanes.
void transform_rows(complex* rows, std::size_t count, std::size_t length) {
  const auto cell = static_cast<std::ptrdiff_t>(sizeof(complex));
  const pocketfft::stride_t stride{static_cast<std::ptrdiff_t>(length) * cell, cell};
  pocketfft::c2c<double>({count, length}, stride, stride, {1}, pocketfft::FORWARD, rows, rows, 1.0, 1);
}

// The library allocates its own work buffers in each call.
struct no_scratch_t {};
constexpr auto no_scratch = [] { return no_scratch_t{}; };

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
  // columns are read straight from the samples in groups of two cache lines
  // of each row, widened into a contiguous block per thread that the library
  // transforms, and written back as whole lines, so that nothing strides
  // through the matrix one value at a time.
  const shared_buffer<double> buffer = allocate_uninitialized<double>(n);
  auto* z = reinterpret_cast<complex*>(buffer.get());
  constexpr std::size_t column_group = 8;
  parallel_row_groups_may_throw(
      n2, column_group, min_rows::chunks, [&] { return std::vector<complex>(column_group * n1); },
      [&](std::vector<complex>& columns, std::size_t first, std::size_t count) {
        for (std::size_t a = 0; a < n1; ++a) {
          const float* samples = x + 2 * (a * n2 + first);
          for (std::size_t j = 0; j < count; ++j) columns[j * n1 + a] = {samples[2 * j], samples[2 * j + 1]};
        }
        transform_rows(columns.data(), count, n1);
        for (std::size_t a = 0; a < n1; ++a) {
          complex* row = z + a * n2 + first;
          for (std::size_t j = 0; j < count; ++j) row[j] = columns[j * n1 + a];
        }
      });
  const unit_roots roots_m(m);
  constexpr std::size_t row_group = 4;
  parallel_row_groups_may_throw(
      n1, row_group, min_rows::chunks, no_scratch, [&](no_scratch_t, std::size_t first, std::size_t count) {
        for (std::size_t c = first; c < first + count; ++c) {
          complex* row = z + c * n2;
          // The forward twiddle: conj(w) with w = exp(2 pi i bc / m), bc < m.
          for (std::size_t b = 1; b < n2; ++b) row[b] = times(row[b], std::conj(roots_m[b * c]));
        }
        transform_rows(z + first * n2, count, n2);
      });

  // X[k] = E[k] + w_n^k O[k] with E = (Z[k] + conj Z[m - k]) / 2 and
  // O = -i (Z[k] - conj Z[m - k]) / 2, the spectra of the even and the odd
  // samples. Z is stored along d but output k = c + n1 d runs along c: the
  // pass goes through square tiles, reading each tile's rows of Z as short
  // contiguous runs and writing its results through a small transposed
  // buffer, so that neither side strides a whole row per value (a stride
  // the caches alias and the prefetchers do not follow).
  const unit_roots roots_n(n);
  constexpr std::size_t tile = 32;
  const std::size_t c_tiles = (n1 + tile - 1) / tile, d_tiles = (n2 + tile - 1) / tile;
  parallel_rows(c_tiles * d_tiles, min_rows::chunks, [&](std::size_t t) noexcept {
    const std::size_t c_first = (t % c_tiles) * tile, c_last = std::min(n1, c_first + tile);
    const std::size_t d_first = (t / c_tiles) * tile, d_last = std::min(n2, d_first + tile);
    double transposed[tile * tile];
    for (std::size_t c = c_first; c < c_last; ++c) {
      const complex* row = z + c * n2;
      // m - k = c' + n1 d' with c' = n1 - c, d' = n2 - 1 - d, or for c = 0
      // c' = 0, d' = n2 - d.
      const complex* mirror = c > 0 ? z + (n1 - c) * n2 + (n2 - 1) : z + n2;
      for (std::size_t d = d_first; d < d_last; ++d) {
        const std::size_t k = c + n1 * d;
        double& out = transposed[(d - d_first) * tile + (c - c_first)];
        if (k == 0) {
          out = std::abs(z[0].real() + z[0].imag());
          continue;
        }
        const complex a = row[d];
        const complex b = *(mirror - d);
        // even = (a + conj b) / 2, odd = -i (a - conj b) / 2, w = conj(root).
        const double even_re = 0.5 * (a.real() + b.real()), even_im = 0.5 * (a.imag() - b.imag());
        const double odd_re = 0.5 * (a.imag() + b.imag()), odd_im = -0.5 * (a.real() - b.real());
        const complex root = roots_n[k];
        const double re = even_re + root.real() * odd_re + root.imag() * odd_im;
        const double im = even_im + root.real() * odd_im - root.imag() * odd_re;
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
  const pocketfft::stride_t stride{static_cast<std::ptrdiff_t>(sizeof(double))};
  pocketfft::r2r_fftpack<double>({n}, stride, stride, {0}, true, pocketfft::FORWARD, x, x, 1.0, 1);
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
