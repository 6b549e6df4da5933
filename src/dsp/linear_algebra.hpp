#pragma once
// Small dense linear systems (a few unknowns: polynomial fits, filter
// initial states) by Gaussian elimination with first-maximum partial
// pivoting.

#include <cstddef>
#include <span>
#include <vector>

namespace korvane {

// How an elimination step forms the multiplier of a row: its entry divided
// by the pivot, or times the pivot's reciprocal. The two differ in the last
// bit; Savitzky-Golay's coefficients were always computed with the
// reciprocal and its edge fits with the quotient, and each keeps its form so
// that no result moves.
enum class pivot_multiplier { quotient, reciprocal };

// The elimination of one square matrix, done once, applied to any number of
// right-hand sides: solve() does to its vector exactly the row operations a
// full elimination of the matrix with that vector would do.
class small_system {
 public:
  // matrix: n x n, row-major. Never fails on a singular matrix: a zero or
  // NaN pivot makes regular() false and the solutions non-finite.
  small_system(std::span<const double> matrix, std::size_t n, pivot_multiplier form);

  std::size_t size() const { return n_; }
  // Whether every pivot was a nonzero number.
  bool regular() const { return regular_; }
  // Replaces rhs[0 .. size()) by the solution.
  void solve(double* rhs) const noexcept;

 private:
  std::size_t n_;
  std::vector<double> upper_;        // n x n; entries on and above the diagonal are read
  std::vector<double> multipliers_;  // n x n; entry (i, k), i > k: row i's multiplier at step k
  std::vector<std::size_t> pivots_;  // row swapped with row k at step k
  bool regular_ = true;
};

// Solves A x = rhs (A: n * n doubles, row-major), multipliers formed with the
// reciprocal. Fails with invalid_argument "solve_linear: size mismatch" and
// with runtime_error "solve_linear: singular system" on a zero or NaN pivot.
std::vector<double> solve_linear(std::span<const double> matrix, std::size_t n, std::span<const double> rhs);

}  // namespace korvane
