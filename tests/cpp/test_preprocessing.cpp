// Savitzky-Golay coefficients, and the primitives' behaviour at the ends of
// short rows (the primitives are compared with SciPy in Python).
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "dsp/preprocessing.hpp"

using namespace korvane;

TEST(SavgolCoeffs, OddWindowIsSymmetricAndEvenWindowIsReversed) {
  const std::vector<double> odd = savgol_coeffs(5, 2);
  const std::vector<double> expected{-3.0 / 35, 12.0 / 35, 17.0 / 35, 12.0 / 35, -3.0 / 35};
  ASSERT_EQ(odd.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(odd[i], expected[i], 1e-14);
  // A line fitted to positions -2 .. 1 and read at 0 weighs them 0.1 .. 0.4;
  // the coefficients are those weights reversed.
  const std::vector<double> even = savgol_coeffs(4, 1);
  const std::vector<double> reversed{0.4, 0.3, 0.2, 0.1};
  ASSERT_EQ(even.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(even[i], reversed[i], 1e-14);
  EXPECT_THROW(savgol_coeffs(5, 5), std::invalid_argument);
  EXPECT_THROW(savgol_coeffs(0, 0), std::invalid_argument);
}

namespace {

// The primitive applied to one row.
template <class Primitive>
std::vector<float> one_row(std::vector<float> x, Primitive&& primitive) {
  const array2d<float> y = primitive(matrix_view<float>{x.data(), 1, x.size()});
  return std::vector<float>(y.data(), y.data() + y.size());
}

}  // namespace

TEST(Medfilt, ReflectsWithoutRepeatingTheEndSamples) {
  const auto medfilt_of = [](std::vector<float> x, std::size_t kernel) {
    return one_row(std::move(x), [&](matrix_view<float> v) { return medfilt(v, kernel); });
  };
  EXPECT_EQ(medfilt_of({1, 9, 2}, 3), (std::vector<float>{9, 2, 9}));
  // Kernel 5 over [4, 1, 3]: windows 3 1 4 1 3 | 1 4 1 3 1 | 4 1 3 1 4.
  EXPECT_EQ(medfilt_of({4, 1, 3}, 5), (std::vector<float>{3, 1, 3}));
  // Kernel 7 (the general path) over [4, 1, 3, 5]: windows 5 3 1 4 1 3 5 | ...
  EXPECT_EQ(medfilt_of({4, 1, 3, 5}, 7), (std::vector<float>{3, 3, 3, 3}));
  EXPECT_THROW(medfilt_of({1, 2, 3}, 4), std::invalid_argument);
  EXPECT_THROW(medfilt_of({1, 2, 3}, 7), std::invalid_argument);
  EXPECT_THROW(medfilt_of({}, 3), std::invalid_argument);
}

TEST(Envelope, CosineHasUnitEnvelope) {
  for (std::size_t n : {8u, 9u, 64u}) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
      x[i] = static_cast<float>(std::cos(2 * M_PI * 3 * static_cast<double>(i) / static_cast<double>(n)));
    for (float v : one_row(x, [](matrix_view<float> v) { return envelope(v); })) EXPECT_NEAR(v, 1.0, 1e-6) << "n " << n;
  }
  EXPECT_EQ(one_row({-2.5f}, [](matrix_view<float> v) { return envelope(v); }), std::vector<float>{2.5f});
}
