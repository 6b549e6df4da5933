// Row helpers of the preprocessing primitives that have no Python entry of
// their own (the primitives themselves are compared with SciPy in Python).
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

TEST(MedfiltRow, ReflectsWithoutRepeatingTheEndSamples) {
  EXPECT_EQ(medfilt_row(std::vector<double>{1, 9, 2}, 3), (std::vector<double>{9, 2, 9}));
  // Kernel 5 over [4, 1, 3]: windows 3 1 4 1 3 | 1 4 1 3 1 | 4 1 3 1 4.
  EXPECT_EQ(medfilt_row(std::vector<double>{4, 1, 3}, 5), (std::vector<double>{3, 1, 3}));
  EXPECT_TRUE(medfilt_row(std::vector<double>{}, 3).empty());
  EXPECT_THROW(medfilt_row(std::vector<double>{1, 2, 3}, 4), std::invalid_argument);
  EXPECT_THROW(medfilt_row(std::vector<double>{1, 2, 3}, 7), std::invalid_argument);
}

TEST(HilbertEnvelope, CosineHasUnitEnvelope) {
  for (std::size_t n : {8u, 9u, 64u}) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = std::cos(2 * M_PI * 3 * static_cast<double>(i) / static_cast<double>(n));
    for (double v : hilbert_envelope(x)) EXPECT_NEAR(v, 1.0, 1e-12) << "n " << n;
  }
  EXPECT_EQ(hilbert_envelope(std::vector<double>{-2.5}), std::vector<double>{2.5});
  EXPECT_TRUE(hilbert_envelope(std::vector<double>{}).empty());
}
