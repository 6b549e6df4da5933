#include "dsp/iir.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace korvane {
namespace {

using complex = std::complex<double>;

constexpr double pi = 3.141592653589793;
constexpr double half_pi = 1.5707963267948966;

// Left half-plane poles of the third-order Butterworth prototype (angles 2pi/3, pi, 4pi/3).
std::vector<complex> butterworth_prototype_poles() {
  std::vector<complex> poles;
  for (int k = 0; k < 3; ++k) {
    const double theta = k * 1.0471975511965976 + 2.0943951023931953;
    poles.emplace_back(std::cos(theta), std::sin(theta));
  }
  return poles;
}

// A sampling rate that is not a positive finite number gives no usable
// pre-warping (NaN coefficients), so it fails like an out-of-band cutoff.
bool valid_sampling_rate(double fs) { return fs > 0 && std::isfinite(fs); }

// The monic polynomial with these roots, evaluated at z0.
complex product_of_differences(complex z0, std::span<const complex> roots) {
  complex product = 1.0;
  for (const complex& r : roots) product *= z0 - r;
  return product;
}

// Puts one zero at z = -1 for each pole, so a one-pole section gets numerator gain * (1 + z^-1).
// Row layout is b0..b2 then a0..a2; slots beyond the pole count stay zero. Example: one real pole
// p gives b = {gain, gain, 0} and a = {1, -p, 0}.
sos_section biquad_from_poles(std::span<const complex> poles, double gain) {
  const std::vector<complex> zeros(poles.size(), complex(-1.0, 0.0));
  const std::vector<double> a = poly_from_roots(poles);
  const std::vector<double> b = poly_from_roots(zeros);
  sos_section row{};
  for (std::size_t i = 0; i < b.size(); ++i) row[i] = b[i] * gain;
  for (std::size_t i = 0; i < a.size(); ++i) row[3 + i] = a[i];
  return row;
}

}  // namespace

// Multiplies in (x - r) one root at a time with coefficients lowest degree first, then reverses
// them to highest first. Only real parts are kept, which holds the value only when complex roots
// come in conjugate pairs. Example: roots {-1, -1} give [1, 1], then [1, 2, 1].
std::vector<double> poly_from_roots(std::span<const complex> roots) {
  std::vector<complex> lowest_first{complex(1.0, 0.0)};
  lowest_first.reserve(roots.size() + 1);
  for (const complex& r : roots) {
    lowest_first.push_back(lowest_first.back());
    for (std::size_t j = lowest_first.size() - 2; j > 0; --j)
      lowest_first[j] = lowest_first[j - 1] - r * lowest_first[j];
    lowest_first[0] = -r * lowest_first[0];
  }
  std::vector<double> highest_first(lowest_first.size());
  std::transform(lowest_first.rbegin(), lowest_first.rend(), highest_first.begin(),
                 [](const complex& c) { return c.real(); });
  return highest_first;
}

// Zeros go at z = 1 (the image of s = 0), zeros_at_origin of them, plus three at z = -1. gain =
// |A(z0) / B(z0)|, so the response has magnitude 1 at z0.
tf_coeffs bilinear_to_tf(std::vector<complex> poles, double pole_scale, std::size_t zeros_at_origin, double fs2,
                         complex z0) {
  for (complex& p : poles) {
    p *= pole_scale;
    p = (fs2 + p) / (fs2 - p);
  }
  std::vector<complex> zeros(zeros_at_origin, complex(1.0, 0.0));
  zeros.insert(zeros.end(), 3, complex(-1.0, 0.0));

  const complex ratio = product_of_differences(z0, poles) / product_of_differences(z0, zeros);
  const double gain = std::hypot(ratio.real(), ratio.imag());

  tf_coeffs tf{poly_from_roots(zeros), poly_from_roots(poles)};
  for (double& c : tf.b) c *= gain;
  const double a0 = tf.a[0];
  for (double& c : tf.a) c /= a0;
  for (double& c : tf.b) c /= a0;
  return tf;
}

tf_coeffs butter_lowpass(double cutoff, double fs) {
  if (!(cutoff > 0) || cutoff >= 0.5 * fs || !valid_sampling_rate(fs))
    throw std::invalid_argument("butter_lowpass: cutoff must be in (0, fs/2)");
  // Pre-warps the cutoff so that the bilinear map lands it on the requested frequency. Example: fs
  // = 1000 and cutoff = 250 give tan(pi / 4) = 1, so warped = 2000 rad/s.
  const double warped = 2.0 * fs * std::tan(pi * cutoff / fs);
  // z0 = 1 normalises the gain at DC.
  return bilinear_to_tf(butterworth_prototype_poles(), warped, 0, 2.0 * fs, complex(1.0, 0.0));
}

tf_coeffs butter_bandpass(double lo, double hi, double fs) {
  if (!(lo > 0) || !(lo < hi) || hi >= 0.5 * fs || !valid_sampling_rate(fs))
    throw std::invalid_argument("butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2");
  const double fs2 = 2.0 * fs;
  const double wl = fs2 * std::tan(lo * pi * (1.0 / fs));
  const double wh = fs2 * std::tan(hi * pi * (1.0 / fs));
  const double bw = wh - wl;
  const double w0_squared = wl * wh;

  // Low-pass to band-pass: every prototype pole p splits into the two roots
  // of s^2 - p*bw*s + w0^2.
  std::vector<complex> poles;
  for (const complex& p : butterworth_prototype_poles()) {
    const double x = p.real(), y = p.imag();
    const complex q = p * bw;
    // The discriminant (p bw)^2 - 4 w0^2 written in real and imaginary parts, with p = x + iy.
    const complex discriminant(bw * bw * (x * x - y * y) - 4.0 * w0_squared, 2.0 * bw * bw * x * y);
    const complex d = std::sqrt(discriminant);
    poles.push_back((q + d) / 2.0);
    poles.push_back((q - d) / 2.0);
  }
  // The bilinear map sends an analog frequency w to the angle 2 atan(w / fs2), so this gives unit
  // gain at the image of the centre frequency sqrt(wl wh).
  const double theta = std::atan2(std::sqrt(w0_squared), fs2);
  const complex centre(std::cos(2.0 * theta), std::sin(2.0 * theta));
  return bilinear_to_tf(std::move(poles), 1.0, 3, fs2, centre);
}

sos_matrix cheby1_sos(std::size_t order, double rp, double wn) {
  if (order == 0 || !(wn > 0) || wn >= 1) throw std::invalid_argument("cheby1_sos: invalid order or wn");
  const double n = static_cast<double>(order);
  const double epsilon = std::sqrt(std::exp2(0.33219280948873625 * rp) - 1.0);
  const double mu = std::asinh(1.0 / epsilon) * (1.0 / n);
  // Uses the bilinear transform with fs2 = 4, so wn is a fraction of the Nyquist frequency in the
  // open interval (0, 1).
  const double warped = 4.0 * std::tan(wn * half_pi);

  const bool odd = order % 2 == 1;
  const std::size_t real_pole = order / 2;  // odd orders: theta = pi/2 exactly
  std::vector<complex> poles(order);
  for (std::size_t k = 0; k < order; ++k) {
    const double theta = (static_cast<double>(k) * pi + half_pi) * (1.0 / n);
    complex p(-std::sinh(mu) * std::sin(theta), std::cosh(mu) * std::cos(theta));
    if (odd && k == real_pole) p.imag(0.0);  // cos(pi/2) rounds to 6e-17, not 0
    poles[k] = (4.0 + warped * p) / (4.0 - warped * p);
  }

  // Every numerator zero sits at -1, so B(1) = 2^n and dc_ratio = A(1) / B(1). A gain of |A(1) /
  // B(1)| alone would make the DC response exactly 1.
  complex dc_product = 1.0;
  for (const complex& z : poles) dc_product *= 1.0 - z;
  const complex dc_ratio = dc_product / std::pow(2.0, n);
  // Even orders start the passband at the bottom of the ripple, odd orders at its top.
  const double ripple_floor = odd ? 1.0 : std::exp2(-0.16609640474436813 * rp);
  const double gain = std::hypot(dc_ratio.real(), dc_ratio.imag()) * ripple_floor;

  // Pair neighbours in order of |Im z|: conjugates share it. An odd order's
  // real pole would break every pair after it, so it gets a first-order
  // section of its own at the end of the cascade.
  std::vector<std::size_t> order_by_imag(order);
  std::iota(order_by_imag.begin(), order_by_imag.end(), std::size_t{0});
  if (odd) order_by_imag.erase(order_by_imag.begin() + static_cast<std::ptrdiff_t>(real_pole));
  std::stable_sort(order_by_imag.begin(), order_by_imag.end(),
                   [&](std::size_t i, std::size_t j) { return std::abs(poles[i].imag()) < std::abs(poles[j].imag()); });
  if (odd) order_by_imag.push_back(real_pole);

  sos_matrix sos;
  sos.reserve((order + 1) / 2);
  // The overall gain goes on the first section only. Example for order 3: real_pole = 1 and
  // order_by_imag becomes [0, 2, 1], giving sections {0, 2} and {1}.
  for (std::size_t first = 0; first < order; first += 2) {
    const std::size_t count = std::min<std::size_t>(2, order - first);
    const complex section_poles[2] = {poles[order_by_imag[first]],
                                      count == 2 ? poles[order_by_imag[first + 1]] : complex()};
    sos.push_back(biquad_from_poles(std::span<const complex>(section_poles, count), first == 0 ? gain : 1.0));
  }
  return sos;
}

}  // namespace korvane
