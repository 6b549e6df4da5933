/*
 * Builds Savitzky-Golay filters and applies them to each row of a float matrix. fit_polynomial
 * tabulates powers of the sample positions and the normal matrix of a least-squares polynomial
 * fit. coefficients_of turns the fit centred on the window into the smoothing weights.
 * design_savgol builds once per call both the centre weights and an edge fit at origin 0 whose
 * system is set up for reuse. savgol_row correlates the interior with the weights and evaluates
 * edge polynomials for the half windows at each end. Each worker's savgol_scratch holds a double
 * row and the coefficient slots.
 */
#include "dsp/savgol.hpp"

#include <algorithm>
#include <span>
#include <stdexcept>

#include "base/checked.hpp"
#include "base/parallel.hpp"
#include "dsp/correlation.hpp"
#include "dsp/linear_algebra.hpp"
#include "dsp/signal_rows.hpp"

namespace korvane {
namespace {

// The least-squares fit of a polynomial with `terms` coefficients to a window
// of samples at positions u = t - origin, t = 0 .. window - 1: the
// coefficients solve normal * p = sum over t of powers[t] * sample[t].
struct polynomial_fit {
  std::size_t window;
  std::size_t terms;
  std::vector<double> powers;  // window x terms: u^j
  std::vector<double> normal;  // terms x terms: sum over t of u^i * u^j
};

// origin shifts the positions: window 5 with origin 2 gives u = -2 .. 2, and origin 0 gives u = 0
// .. 4. terms is polyorder + 1, and checked_mul guards both table sizes.
polynomial_fit fit_polynomial(std::size_t window, std::size_t polyorder, std::size_t origin) {
  polynomial_fit f{window, polyorder + 1, {}, {}};
  f.powers.resize(checked_mul(window, f.terms, "savgol_coeffs: window too large"));
  for (std::size_t t = 0; t < window; ++t) {
    const double u = static_cast<double>(t) - static_cast<double>(origin);
    double power = 1.0;
    // power builds u^j by repeated multiplication, so u^0 is 1 even at u = 0.
    for (std::size_t j = 0; j < f.terms; ++j, power *= u) f.powers[t * f.terms + j] = power;
  }
  f.normal.assign(checked_mul(f.terms, f.terms, "savgol_coeffs: polyorder too large"), 0.0);
  for (std::size_t t = 0; t < window; ++t)
    for (std::size_t i = 0; i < f.terms; ++i)
      for (std::size_t j = 0; j < f.terms; ++j)
        f.normal[i * f.terms + j] += f.powers[t * f.terms + i] * f.powers[t * f.terms + j];
  return f;
}

void require_polyorder(std::size_t window_length, std::size_t polyorder) {
  // With terms at most window and distinct positions, the normal matrix has full rank.
  if (polyorder >= window_length) throw std::invalid_argument("polyorder must be less than window_length.");
}

// The coefficients from the fit centred on the window.
std::vector<double> coefficients_of(const polynomial_fit& centred) {
  const std::size_t window = centred.window, terms = centred.terms, centre = window / 2;
  const std::span<const double> centre_powers(centred.powers.data() + centre * terms, terms);
  // The centre position has u = 0, so its power row is (1, 0, ..., 0); p is the first column of
  // the normal inverse. h for sample i is then that sample's weight in the fitted value at the
  // centre.
  const std::vector<double> p = solve_linear(centred.normal, terms, centre_powers);
  std::vector<double> coefficients(window);
  for (std::size_t i = 0; i < window; ++i) {
    double h = 0.0;
    for (std::size_t j = 0; j < terms; ++j) h += p[j] * centred.powers[i * terms + j];
    // Stored back to front, which is correlation order.
    coefficients[window - 1 - i] = h;
  }
  return coefficients;
}

// Everything savgol computes once per call: the centre's weights and the
// edge fits' polynomial at positions t = 0 .. window - 1, eliminated once.
struct savgol_design {
  std::size_t window;
  std::size_t half;             // window / 2
  std::vector<double> weights;  // fit weights of the window centre (coefficients before reversal)
  std::vector<float> weights_float;
  polynomial_fit edge;
  small_system edge_system;
};

savgol_design design_savgol(std::size_t window_length, std::size_t polyorder) {
  require_polyorder(window_length, polyorder);
  std::vector<double> weights = coefficients_of(fit_polynomial(window_length, polyorder, window_length / 2));
  // Reversed again, so the weights are in sample order for correlate_float and correlate_inside.
  std::reverse(weights.begin(), weights.end());
  // Origin 0 makes the polynomial argument equal t, so one design serves both ends: each end
  // window is read as t = 0 .. window - 1.
  polynomial_fit edge = fit_polynomial(window_length, polyorder, 0);
  small_system edge_system(edge.normal, edge.terms, pivot_multiplier::quotient);
  std::vector<float> weights_float(weights.begin(), weights.end());
  return {window_length, window_length / 2, std::move(weights), std::move(weights_float), std::move(edge),
          std::move(edge_system)};
}

struct savgol_scratch {
  std::vector<double> x, coefficients;
};

// Least-squares polynomial through window samples (t = 0 .. window - 1),
// evaluated at t = first_t, first_t + 1, ... into out[0 .. count).
void fit_edge(const savgol_design& d, const double* samples, std::size_t first_t, std::size_t count, savgol_scratch& s,
              float* out) noexcept {
  const std::size_t terms = d.edge.terms;
  double* p = s.coefficients.data();
  std::fill_n(p, terms, 0.0);
  // Right-hand side: the sum over t of powers[t] * samples[t].
  for (std::size_t t = 0; t < d.window; ++t)
    for (std::size_t j = 0; j < terms; ++j) p[j] += d.edge.powers[t * terms + j] * samples[t];
  // solve overwrites p with the polynomial coefficients.
  d.edge_system.solve(p);
  for (std::size_t k = 0; k < count; ++k) {
    const double t = static_cast<double>(first_t + k);
    double value = p[terms - 1];
    // Horner's rule: with three terms, value = (p2 * t + p1) * t + p0.
    for (std::size_t j = terms - 1; j-- > 0;) value = value * t + p[j];
    out[k] = static_cast<float>(value);
  }
}

void savgol_row(const savgol_design& d, const float* x, std::size_t n, savgol_scratch& s, float* y) noexcept {
  double* xd = s.x.data();
  // For windows of at most float_taps, the interior is correlated directly from floats, giving n -
  // 2 * half outputs from y[half]. For n = 10 and window 5 that is y[2 .. 7], and only the two end
  // windows are loaded as double.
  if (d.window <= float_taps) {
    correlate_float(x, d.weights_float.data(), d.window, n - 2 * d.half, y + d.half);
    load_row(x, d.window, xd);
    fit_edge(d, xd, 0, d.half, s, y);
    load_row(x + (n - d.window), d.window, xd);
    // The right end window is x[n - window .. n), evaluated at t = window - half onward. For
    // window 5 that is t = 3, 4, written to y[8] and y[9].
    fit_edge(d, xd, d.window - d.half, d.half, s, y + (n - d.half));
    return;
  }
  load_row(x, n, xd);
  correlate_inside(xd, d.weights, d.half, d.half, n - d.half, y);
  fit_edge(d, xd, 0, d.half, s, y);
  fit_edge(d, xd + (n - d.window), d.window - d.half, d.half, s, y + (n - d.half));
}

}  // namespace

std::vector<double> savgol_coeffs(std::size_t window_length, std::size_t polyorder) {
  require_polyorder(window_length, polyorder);
  return coefficients_of(fit_polynomial(window_length, polyorder, window_length / 2));
}

array2d<float> savgol(matrix_view<float> data, std::size_t window_length, std::size_t polyorder) {
  require_samples(data);
  // cols >= window_length keeps n - 2 * half non-negative and both end windows inside the row.
  if (data.cols < window_length)
    throw std::invalid_argument("If mode is 'interp', window_length must be less than or equal to the size of x.");
  const savgol_design design = design_savgol(window_length, polyorder);
  array2d<float> out = result_for(data);
  const std::size_t n = data.cols;
  parallel_rows(
      data.rows, min_rows::savgol,
      [&] { return savgol_scratch{std::vector<double>(n), std::vector<double>(design.edge.terms)}; },
      [&](savgol_scratch& s, std::size_t r) noexcept { savgol_row(design, data.row(r), n, s, out.row(r)); });
  return out;
}

}  // namespace korvane
