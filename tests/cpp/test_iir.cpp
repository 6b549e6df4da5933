// Filter designs against their defining properties and against reference
// coefficients and responses computed once with scipy.signal (butter, cheby1,
// sosfreqz) and written in here.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "dsp/iir.hpp"

using namespace korvane;
using complex = std::complex<double>;

namespace {

// Invalid inputs for the argument checks below.
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Sums c[k] * z_inverse^k with a running power, so coefficients go in ascending powers of z^-1,
// the filter coefficient order.
complex polynomial_response(const std::vector<double>& c, complex z_inverse) {
  complex sum = 0.0, power = 1.0;
  for (double coefficient : c) {
    sum += coefficient * power;
    power *= z_inverse;
  }
  return sum;
}

complex tf_response(const tf_coeffs& tf, double omega) {
  // z^-1 = e^(-i omega) puts the evaluation on the unit circle, with omega in radians per sample
  // and pi at Nyquist.
  const complex z_inverse = std::polar(1.0, -omega);
  return polynomial_response(tf.b, z_inverse) / polynomial_response(tf.a, z_inverse);
}

complex sos_response(const sos_matrix& sos, double omega) {
  const complex z_inverse = std::polar(1.0, -omega);
  complex h = 1.0;
  // The cascade's response is the product of each section's b0..b2 over a0..a2 ratio.
  for (const sos_section& s : sos)
    h *= polynomial_response({s[0], s[1], s[2]}, z_inverse) / polynomial_response({s[3], s[4], s[5]}, z_inverse);
  return h;
}

void expect_coefficients(const std::vector<double>& actual, const std::vector<double>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  // Lengths must match exactly; values agree to 1e-13.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-13) << "index " << i;
}

// Like a plain failure check, but only invalid_argument is caught and its message must match
// exactly.
template <class F>
void expect_invalid(F f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "expected invalid_argument: " << message;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), message);
  }
}

}  // namespace

TEST(PolyFromRoots, RealAndConjugateRoots) {
  const std::vector<complex> real_roots{1.0, 2.0};
  // (x - 1)(x - 2) = x^2 - 3x + 2, highest power first.
  expect_coefficients(poly_from_roots(real_roots), {1.0, -3.0, 2.0});
  const std::vector<complex> conjugates{{1.0, 2.0}, {1.0, -2.0}, {-1.0, 0.0}};
  expect_coefficients(poly_from_roots(conjugates), {1.0, -1.0, 3.0, 5.0});  // (x^2 - 2x + 5)(x + 1)
  // No roots gives the constant polynomial 1.
  expect_coefficients(poly_from_roots(std::vector<complex>{}), {1.0});
}

TEST(ButterLowpass, MatchesReferenceAndHasUnitDcGain) {
  const tf_coeffs tf = butter_lowpass(10.0, 100.0);  // 0.2 of Nyquist
  expect_coefficients(tf.b, {0.018098933007514428, 0.05429679902254328, 0.05429679902254328, 0.018098933007514428});
  expect_coefficients(tf.a, {1.0, -1.7600418803431688, 1.182893262037831, -0.27805991763454646});
  // Denominators are normalised so a[0] is exactly 1.
  EXPECT_EQ(tf.a[0], 1.0);
  // The numerator is b[0] times 1, 3, 3, 1, that is (1 + z^-1)^3: three zeros at Nyquist.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(tf.b[i] / tf.b[0], (i == 0 || i == 3) ? 1.0 : 3.0, 1e-12);
  const double b_sum = std::accumulate(tf.b.begin(), tf.b.end(), 0.0);
  const double a_sum = std::accumulate(tf.a.begin(), tf.a.end(), 0.0);
  // At z = 1 the response is sum(b) / sum(a), the DC gain, which must be 1.
  EXPECT_NEAR(b_sum / a_sum, 1.0, 1e-12);
}

TEST(ButterLowpass, CutoffMustLieBelowNyquist) {
  const std::string message = "butter_lowpass: cutoff must be in (0, fs/2)";
  // The largest double below fs/2 is accepted, so the upper bound is open at exactly 50.
  EXPECT_NO_THROW(butter_lowpass(std::nextafter(50.0, 0.0), 100.0));
  // NaN fails every comparison and an infinite fs has no finite Nyquist, so both must be refused
  // like out-of-range values.
  for (auto [cutoff, fs] : std::vector<std::pair<double, double>>{{50.0, 100.0},
                                                                  {0.0, 100.0},
                                                                  {-1.0, 100.0},
                                                                  {not_a_number, 100.0},
                                                                  {10.0, not_a_number},
                                                                  {10.0, -100.0},
                                                                  {10.0, inf}})
    expect_invalid([&] { butter_lowpass(cutoff, fs); }, message);
}

TEST(ButterBandpass, MatchesReferenceAndHasUnitGainAtCentre) {
  const double fs = 100.0, lo = 5.0, hi = 15.0;
  const tf_coeffs tf = butter_bandpass(lo, hi, fs);  // 0.1 .. 0.3 of Nyquist
  expect_coefficients(
      tf.b, {0.018098933007514438, 0.0, -0.054296799022543314, 0.0, 0.054296799022543314, 0.0, -0.018098933007514438});
  expect_coefficients(tf.a, {1.0, -4.049133473303481, 7.333968416898271, -7.604997716929629, 4.771988881571717,
                             -1.7158247906650477, 0.2780599176345464});
  // (1 - z^-2)^3 = 1 - 3z^-2 + 3z^-4 - z^-6, giving three zeros at DC and three at Nyquist.
  const std::vector<double> shape{1, 0, -3, 0, 3, 0, -1};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_NEAR(tf.b[i] / tf.b[0], shape[i], 1e-12);

  // Band edges prewarped to analog frequencies by 2 fs tan(pi f / fs).
  const double wl = 2 * fs * std::tan(M_PI * lo / fs), wh = 2 * fs * std::tan(M_PI * hi / fs);
  // The geometric mean of the analog edges, mapped back through omega = 2 atan(Omega / (2 fs)), is
  // where the bandpass gain is 1.
  const double centre = 2 * std::atan(std::sqrt(wl * wh) / (2 * fs));
  EXPECT_NEAR(std::abs(tf_response(tf, centre)), 1.0, 1e-12);
}

TEST(ButterBandpass, CutoffsMustBeOrderedInsideTheBand) {
  const std::string message = "butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2";
  // Edges 1 and 49 lie close to both ends of (0, 50) and must still pass.
  EXPECT_NO_THROW(butter_bandpass(1.0, 49.0, 100.0));
  for (auto [lo, hi, fs] : std::vector<std::tuple<double, double, double>>{{10, 10, 100},
                                                                           {20, 10, 100},
                                                                           {0, 10, 100},
                                                                           {10, 50, 100},
                                                                           {not_a_number, 10, 100},
                                                                           {10, not_a_number, 100},
                                                                           {10, 20, not_a_number},
                                                                           {10, 20, -100},
                                                                           {10, 20, inf}})
    expect_invalid([&] { butter_bandpass(lo, hi, fs); }, message);
}

TEST(Cheby1, DecimationDesignMatchesReferenceResponse) {
  // Order 8 gives four sections, with cutoff 0.4 of Nyquist.
  const sos_matrix sos = cheby1_sos(8, 0.05, 0.4);
  ASSERT_EQ(sos.size(), 4u);
  for (const sos_section& s : sos) {
    EXPECT_EQ(s[3], 1.0);
    // Each numerator is b0 times (1 + z^-1)^2, putting zeros at Nyquist.
    EXPECT_NEAR(s[1] / s[0], 2.0, 1e-12);  // numerator proportional to [1, 2, 1]
    EXPECT_NEAR(s[2] / s[0], 1.0, 1e-12);
  }
  EXPECT_NEAR(std::abs(sos_response(sos, 0.0)), std::pow(10.0, -0.05 / 20), 1e-12);
  // Sections in order of the pairs' distance from the real axis, row 0 nearest.
  auto pole_imag = [](const sos_section& s) { return std::sqrt(4 * s[5] - s[4] * s[4]) / 2; };
  for (std::size_t j = 1; j < 4; ++j) EXPECT_LT(pole_imag(sos[j - 1]), pole_imag(sos[j]));

  // Frequencies as fractions of Nyquist: 0.39 lies just inside the 0.4 cutoff and 0.5 beyond it.
  const std::vector<double> omega{0.0, 0.1, 0.3, 0.39, 0.5, 0.8};
  const std::vector<double> expected{0.9942600739529562, 0.9997993118742056,   0.9942843881258168,
                                     0.9987699781901496, 0.021978490955806968, 7.846780410848185e-07};
  for (std::size_t i = 0; i < omega.size(); ++i)
    EXPECT_NEAR(std::abs(sos_response(sos, omega[i] * M_PI)), expected[i], 1e-9 + 1e-9 * expected[i])
        << "omega " << omega[i];
}

TEST(Cheby1, DcGainForEveryDecimationFactor) {
  for (std::size_t q : {2, 3, 4, 8, 13}) {
    // The cutoff 0.8 / q shrinks with q, while the even order keeps the DC gain at the ripple
    // bottom.
    const sos_matrix sos = cheby1_sos(8, 0.05, 0.8 / static_cast<double>(q));
    ASSERT_EQ(sos.size(), 4u);
    EXPECT_NEAR(std::abs(sos_response(sos, 0.0)), std::pow(10.0, -0.05 / 20), 1e-10) << "q " << q;
  }
}

TEST(Cheby1, OddOrderKeepsConjugatePairsAndEndsWithTheRealPole) {
  const sos_matrix sos = cheby1_sos(5, 0.05, 0.3);
  ASSERT_EQ(sos.size(), 3u);
  // With odd order the last section holds the single real pole, so its z^-2 terms are zero.
  EXPECT_EQ(sos[2][2], 0.0);
  EXPECT_EQ(sos[2][5], 0.0);
  const std::vector<double> omega{0.0, 0.1, 0.3, 0.39, 0.5, 0.8};
  // An odd order puts DC at the ripple top, so the gain there is 1 up to rounding.
  const std::vector<double> expected{1.0000000000000002, 0.9942606009807482,   0.9942600739529588,
                                     0.2615137613887018, 0.028624624084472843, 7.477906315859441e-05};
  for (std::size_t i = 0; i < omega.size(); ++i)
    EXPECT_NEAR(std::abs(sos_response(sos, omega[i] * M_PI)), expected[i], 1e-9) << "omega " << omega[i];
  // Order 1 is a single first-order section.
  EXPECT_EQ(cheby1_sos(1, 0.05, 0.5).size(), 1u);
}

TEST(Cheby1, RejectsZeroOrderAndCutoffOutsideTheBand) {
  for (auto [order, wn] :
       std::vector<std::pair<std::size_t, double>>{{0, 0.5}, {8, 0.0}, {8, 1.0}, {8, -0.1}, {8, not_a_number}})
    expect_invalid([&] { cheby1_sos(order, 0.05, wn); }, "cheby1_sos: invalid order or wn");
}
