#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace korvane {

// Forward real FFT of x[0 .. n) in place, scale 1, in packed order: x[0] is
// Re X[0], then Re X[k], Im X[k] follow for k = 1 ... (n - 1) / 2, and for an
// even n the last element is Re X[n / 2]. For one long signal this skips the
// working copy and the complex output array of rfft_rows.
void rfft_packed_inplace(double* x, std::size_t n);

// |X[k]| for k = 0 .. n / 2, X the forward real FFT of the n samples x
// (scale 1), on the row-loop workers: a four-step transform of the n / 2
// complex numbers x[2m] + i x[2m + 1], split into n1 x n2 with n1 the largest
// factor of n / 2 not above its square root, then unpacked into the real
// spectrum. Returns false and writes nothing when the length does not suit it
// (odd, short, or without a factor n1 of at least 16); the caller then
// transforms serially. Can throw std::bad_alloc, and operation_stopped in a
// monitored call.
bool rfft_magnitudes_parallel(const float* x, std::size_t n, double* magnitude);

// Forward real-to-complex FFTs over the last axis of a contiguous float32
// array of shape (d0, d1, n), written to a contiguous complex array of shape
// (d0, d1, n / 2 + 1). One library call transforms the whole array so that
// the library can batch neighbouring frames; single-threaded, scale 1.
void rfft_last_axis(const float* in, std::complex<float>* out, std::size_t d0, std::size_t d1, std::size_t n);

// As rfft_last_axis, with every bin multiplied by scale and the spectra
// written transposed, into a contiguous complex array of shape
// (d0, n / 2 + 1, d1): each of the d0 blocks is frequency by frame.
void rfft_last_axis_transposed(const float* in, std::complex<float>* out, std::size_t d0, std::size_t d1,
                               std::size_t n, float scale);

// Transforms of `rows` signals stored one after the other, in a single call
// that lets the library run several rows at once in SIMD lanes.
// Single-threaded; the library allocates its work buffers per call, so these
// can throw std::bad_alloc.
//   rfft_rows: rows of n doubles -> rows of n / 2 + 1 bins, scale 1.
//   inverse_rfft_rows: rows of n / 2 + 1 bins of a Hermitian spectrum -> rows
//   of n real samples, multiplied by scale (imaginary parts of the DC and,
//   for even n, the Nyquist bin are ignored).
void rfft_rows(const double* x, std::size_t rows, std::size_t n, std::complex<double>* bins);
void inverse_rfft_rows(const std::complex<double>* bins, std::size_t rows, std::size_t n, double* x, double scale);

}  // namespace korvane
