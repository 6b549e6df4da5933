// Small dense systems: pivoting, singular systems, and one elimination
// applied to several right-hand sides.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "dsp/linear_algebra.hpp"

using namespace korvane;

namespace {

// Small leading pivot: without row exchanges the elimination loses the answer.
const std::vector<double> tricky{1e-20, 1.0, 2.0, 1.0, 1.0, 3.0, 2.0, -1.0, 1.0};

// Multiplies an n x n row-major matrix by x, with n taken from x.size().
std::vector<double> times(const std::vector<double>& a, const std::vector<double>& x) {
  std::vector<double> b(x.size(), 0.0);
  for (std::size_t r = 0; r < x.size(); ++r)
    for (std::size_t c = 0; c < x.size(); ++c) b[r] += a[r * x.size() + c] * x[c];
  return b;
}

}  // namespace

TEST(SolveLinear, PivotsAndSolves) {
  // A zero at (0, 0) forces a row exchange; the exact answer just swaps the right-hand side,
  // giving 5, 3.
  const std::vector<double> swapped{0.0, 1.0, 1.0, 0.0};
  const std::vector<double> rhs{3.0, 5.0};
  EXPECT_EQ(solve_linear(swapped, 2, rhs), (std::vector<double>{5.0, 3.0}));

  const std::vector<double> expected{1.0, -2.0, 0.5};
  // The right-hand side is built from a known solution, so the answer can be checked against it.
  const std::vector<double> x = solve_linear(tricky, 3, times(tricky, expected));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(x[i], expected[i], 1e-12);
  // A 0 x 0 system has an empty solution and does not throw.
  EXPECT_TRUE(solve_linear({}, 0, {}).empty());
}

TEST(SolveLinear, SingularOrNanPivotFails) {
  // The second column is zero, so no pivot exists for it.
  const std::vector<double> zero_column{1.0, 0.0, 2.0, 0.0};
  try {
    solve_linear(zero_column, 2, std::vector<double>{1.0, 1.0});
    ADD_FAILURE() << "expected runtime_error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "solve_linear: singular system");
  }
  const std::vector<double> with_nan{NAN, 1.0, 1.0, 1.0};
  // A NaN pivot is reported as failure just like a zero one.
  EXPECT_THROW(solve_linear(with_nan, 2, std::vector<double>{1.0, 1.0}), std::runtime_error);
  // n = 3 needs nine matrix entries and gets four, an argument error rather than a singular
  // system.
  EXPECT_THROW(solve_linear(zero_column, 3, std::vector<double>{1.0, 1.0, 1.0}), std::invalid_argument);
}

TEST(SmallSystem, OneEliminationSolvesEveryRightHandSide) {
  for (pivot_multiplier form : {pivot_multiplier::quotient, pivot_multiplier::reciprocal}) {
    // Eliminates once; each solve then overwrites its right-hand side in place.
    const small_system system(tricky, 3, form);
    EXPECT_TRUE(system.regular());
    for (const std::vector<double>& expected : {std::vector<double>{1.0, -2.0, 0.5}, std::vector<double>{0, 0, 0},
                                                std::vector<double>{-3.0, 1e5, 7.25}}) {
      std::vector<double> x = times(tricky, expected);
      system.solve(x.data());
      // The tolerance grows with the size of each expected value.
      for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(x[i], expected[i], 1e-9 * (1 + std::abs(expected[i])));
      // The reciprocal form is solve_linear's elimination, bit for bit.
      if (form == pivot_multiplier::reciprocal) {
        EXPECT_EQ(x, solve_linear(tricky, 3, times(tricky, expected)));
      }
    }
  }
}

TEST(SmallSystem, SingularSystemGivesNonFiniteValuesWithoutFailing) {
  // The second row is twice the first, so the matrix is singular.
  const small_system system(std::vector<double>{1.0, 2.0, 2.0, 4.0}, 2, pivot_multiplier::quotient);
  EXPECT_FALSE(system.regular());
  std::vector<double> x{1.0, 1.0};
  system.solve(x.data());
  // Solving does not throw; at least one component comes out infinite or NaN.
  EXPECT_FALSE(std::isfinite(x[0]) && std::isfinite(x[1]));
  // Three values cannot form a 2 x 2 matrix.
  EXPECT_THROW(small_system(std::vector<double>(3, 1.0), 2, pivot_multiplier::quotient), std::invalid_argument);
}
