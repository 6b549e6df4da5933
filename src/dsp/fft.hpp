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

// Forward real FFT of x[0 .. n) in place, scale 1, in packed order: x[0] is
// Re X[0], then Re X[k], Im X[k] follow for k = 1 ... (n - 1) / 2, and for an
// even n the last element is Re X[n / 2]. For one long signal this skips the
// working copy and the complex output array of rfft.
void rfft_packed_inplace(double* x, std::size_t n);

// Forward real-to-complex FFTs over the last axis of a contiguous float32
// array of shape (d0, d1, n), written to a contiguous complex array of shape
// (d0, d1, n / 2 + 1). One library call transforms the whole array so that
// the library can batch neighbouring frames; single-threaded, scale 1.
void rfft_last_axis(const float* in, std::complex<float>* out, std::size_t d0, std::size_t d1, std::size_t n);

// The same transforms for `rows` signals stored one after the other in a
// single call, which lets the library run several rows at once in SIMD
// lanes. rfft_rows reads rows of n doubles and writes rows of n / 2 + 1
// bins; inverse_fft_rows_inplace transforms rows of n values. Single-threaded;
// the library allocates its work buffers per call (std::bad_alloc).
void rfft_rows(const double* x, std::size_t rows, std::size_t n, std::complex<double>* bins);
void inverse_fft_rows_inplace(std::complex<double>* x, std::size_t rows, std::size_t n, double scale);

}  // namespace korvane
