/*
 * Factors a square matrix once by Gaussian elimination with partial pivoting. It keeps the reduced
 * upper triangle, each row's multiplier at each step and the row swapped in at each step, so
 * solve() can replay the same swaps and subtractions on any right-hand side and then
 * back-substitute. solve_linear checks the sizes, factors with the reciprocal form and refuses a
 * system that is not regular().
 */
#include "dsp/linear_algebra.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/checked.hpp"

namespace korvane {

small_system::small_system(std::span<const double> matrix, std::size_t n, pivot_multiplier form)
    : n_(n), upper_(matrix.begin(), matrix.end()), multipliers_(matrix.size(), 0.0), pivots_(n) {
  if (matrix.size() != checked_mul(n, n, "small_system: size overflows"))
    throw std::invalid_argument("small_system: size mismatch");
  auto at = [&](std::size_t row, std::size_t col) -> double& { return upper_[row * n + col]; };
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t pivot = k;
    // The strict > keeps the first of equal magnitudes: with 3 and -3 in column k, the upper row
    // stays the pivot.
    for (std::size_t i = k + 1; i < n; ++i)
      if (std::abs(at(i, k)) > std::abs(at(pivot, k))) pivot = i;
    pivots_[k] = pivot;
    // Multipliers of earlier steps are not swapped along with the rows, because solve() applies
    // step k's swap and then step k's multipliers in the same order.
    if (pivot != k) std::swap_ranges(&at(k, k), &at(k, 0) + n, &at(pivot, k));
    const double p = at(k, k);
    // Elimination goes on after a bad pivot, so the reciprocal and the multipliers become infinite
    // or NaN rather than throwing.
    if (p == 0.0 || std::isnan(p)) regular_ = false;
    const double reciprocal = 1.0 / p;
    for (std::size_t i = k + 1; i < n; ++i) {
      const double f = form == pivot_multiplier::quotient ? at(i, k) / p : reciprocal * at(i, k);
      multipliers_[i * n + k] = f;
      // solve() skips exactly these multipliers, so the right-hand side gets the same operations
      // as the rows.
      if (f == 0.0 || std::isnan(f)) continue;
      for (std::size_t j = k; j < n; ++j) at(i, j) -= f * at(k, j);
    }
  }
}

void small_system::solve(double* rhs) const noexcept {
  const std::size_t n = n_;
  for (std::size_t k = 0; k < n; ++k) {
    std::swap(rhs[k], rhs[pivots_[k]]);
    for (std::size_t i = k + 1; i < n; ++i) {
      const double f = multipliers_[i * n + k];
      if (f == 0.0 || std::isnan(f)) continue;
      rhs[i] -= f * rhs[k];
    }
  }
  // i-- > 0 counts i from n - 1 down to 0 without wrapping the unsigned index.
  for (std::size_t i = n; i-- > 0;) {
    double sum = rhs[i];
    for (std::size_t j = i + 1; j < n; ++j) sum -= upper_[i * n + j] * rhs[j];
    rhs[i] = sum / upper_[i * n + i];
  }
}

std::vector<double> solve_linear(std::span<const double> matrix, std::size_t n, std::span<const double> rhs) {
  if (rhs.size() != n || matrix.size() != checked_mul(n, n, "solve_linear: size overflows"))
    throw std::invalid_argument("solve_linear: size mismatch");
  const small_system system(matrix, n, pivot_multiplier::reciprocal);
  if (!system.regular()) throw std::runtime_error("solve_linear: singular system");
  std::vector<double> solution(rhs.begin(), rhs.end());
  system.solve(solution.data());
  return solution;
}

}  // namespace korvane
