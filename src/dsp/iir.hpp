#pragma once
// Recursive filter designs: Butterworth low-pass and band-pass as transfer
// functions, Chebyshev type I low-pass as second-order sections. Analog
// prototypes are mapped to the z-plane by the pre-warped bilinear transform.

#include <array>
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace korvane {

// H(z) = (b[0] + b[1] z^-1 + ...) / (a[0] + a[1] z^-1 + ...); designs deliver a[0] = 1.
struct tf_coeffs {
  std::vector<double> b;
  std::vector<double> a;
};

// One biquad [b0, b1, b2, a0, a1, a2]; a first-order section has b2 = a2 = 0.
using sos_section = std::array<double, 6>;
// Cascade of biquads, row 0 first.
using sos_matrix = std::vector<sos_section>;

// Third-order Butterworth low-pass; cutoff and fs in Hz, 0 < cutoff < fs / 2.
tf_coeffs butter_lowpass(double cutoff, double fs);

// Sixth-order Butterworth band-pass (third-order prototype); 0 < lo < hi < fs / 2.
tf_coeffs butter_bandpass(double lo, double hi, double fs);

// Chebyshev type I low-pass of the given order with passband ripple rp (dB)
// and cutoff wn as a fraction of Nyquist, as ceil(order / 2) sections.
sos_matrix cheby1_sos(std::size_t order, double rp, double wn);

// Real coefficients, highest power first, of the monic polynomial with these roots.
std::vector<double> poly_from_roots(std::span<const std::complex<double>> roots);

// Bilinear transform of an all-pole analog prototype (poles times pole_scale,
// zeros_at_origin analog zeros at s = 0) into a transfer function with three
// zeros at z = -1, normalised to |H(z0)| = 1. fs2 is twice the sampling rate.
tf_coeffs bilinear_to_tf(std::vector<std::complex<double>> poles, double pole_scale, std::size_t zeros_at_origin,
                         double fs2, std::complex<double> z0);

}  // namespace korvane
