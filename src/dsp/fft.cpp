#include "dsp/fft.hpp"

#include <pocketfft_hdronly.h>

namespace korvane {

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

void rfft_last_axis(const float* in, std::complex<float>* out, std::size_t d0, std::size_t d1, std::size_t n) {
  if (d0 == 0 || d1 == 0 || n == 0) return;
  const auto bins = static_cast<std::ptrdiff_t>(n / 2 + 1);
  const auto frame = static_cast<std::ptrdiff_t>(n);
  const auto real = static_cast<std::ptrdiff_t>(sizeof(float));
  const auto cplx = static_cast<std::ptrdiff_t>(sizeof(std::complex<float>));
  const auto frames = static_cast<std::ptrdiff_t>(d1);
  const pocketfft::shape_t shape{d0, d1, n};
  const pocketfft::stride_t stride_in{frames * frame * real, frame * real, real};
  const pocketfft::stride_t stride_out{frames * bins * cplx, bins * cplx, cplx};
  pocketfft::r2c(shape, stride_in, stride_out, 2, pocketfft::FORWARD, in, out, 1.0f, 1);
}

void rfft_rows(const double* x, std::size_t rows, std::size_t n, std::complex<double>* bins) {
  if (rows == 0 || n == 0) return;
  const pocketfft::shape_t shape{rows, n};
  const pocketfft::stride_t stride_in{static_cast<std::ptrdiff_t>(n * sizeof(double)), sizeof(double)};
  const pocketfft::stride_t stride_out{static_cast<std::ptrdiff_t>((n / 2 + 1) * sizeof(std::complex<double>)),
                                       sizeof(std::complex<double>)};
  pocketfft::r2c(shape, stride_in, stride_out, 1, pocketfft::FORWARD, x, bins, 1.0, 1);
}

void inverse_fft_rows_inplace(std::complex<double>* x, std::size_t rows, std::size_t n, double scale) {
  if (rows == 0 || n == 0) return;
  const pocketfft::shape_t shape{rows, n};
  const pocketfft::stride_t stride{static_cast<std::ptrdiff_t>(n * sizeof(std::complex<double>)),
                                   sizeof(std::complex<double>)};
  pocketfft::c2c(shape, stride, stride, {1}, pocketfft::BACKWARD, x, x, scale, 1);
}

}  // namespace korvane
