#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace korvane {

// Forward real-to-complex FFT of n doubles (n / 2 + 1 bins), single-threaded.
std::vector<std::complex<double>> rfft(const double* x, std::size_t n);

// Inverse complex-to-complex FFT in place, unnormalised (scaled by 1 when
// scale is 1; pass 1 / n for the normalised inverse).
void inverse_fft_inplace(std::complex<double>* x, std::size_t n, double scale);

// The same transforms for `rows` signals stored one after the other in a
// single call, which lets the library run several rows at once in SIMD
// lanes. rfft_rows reads rows of n doubles and writes rows of n / 2 + 1
// bins; inverse_fft_rows_inplace transforms rows of n values. Single-threaded;
// the library allocates its work buffers per call (std::bad_alloc).
void rfft_rows(const double* x, std::size_t rows, std::size_t n, std::complex<double>* bins);
void inverse_fft_rows_inplace(std::complex<double>* x, std::size_t rows, std::size_t n, double scale);

}  // namespace korvane
