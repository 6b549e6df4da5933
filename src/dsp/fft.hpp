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

}  // namespace korvane
