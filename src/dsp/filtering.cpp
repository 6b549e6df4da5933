#include "dsp/filtering.hpp"

#include <cmath>
#include <stdexcept>

#include "base/checked.hpp"

namespace korvane {
namespace {

std::vector<double> zero_padded(std::span<const double> c, std::size_t n) {
  std::vector<double> out(n, 0.0);
  std::copy(c.begin(), c.end(), out.begin());
  return out;
}

std::size_t coefficient_count(std::span<const double> b, std::span<const double> a) {
  return std::max({b.size(), a.size(), std::size_t{1}});
}

// Initial state of lfilter for which a constant input of 1 gives a constant
// output from the first sample on (the filter's step response at rest).
std::vector<double> steady_state_zi(std::vector<double> b, std::vector<double> a) {
  const std::size_t n = b.size();
  if (n <= 1) return {};
  const double a0 = a[0];
  for (double& c : b) c /= a0;
  for (double& c : a) c /= a0;
  const std::size_t m = n - 1;
  std::vector<double> system(m * m, 0.0);
  std::vector<double> rhs(m);
  for (std::size_t r = 0; r < m; ++r) {
    system[r * m + r] = 1.0;
    system[r * m] += a[r + 1];
    if (r + 1 < m) system[r * m + r + 1] -= 1.0;
    rhs[r] = b[r + 1] - a[r + 1] * b[0];
  }
  return solve_linear(system, m, rhs);
}

void run_section(const sos_section& s, double* x, std::size_t len, std::ptrdiff_t step, double* state) noexcept {
  const double t = 1.0 / s[3];
  const double b0 = s[0] * t, b1 = s[1], b2 = s[2] * t, a1 = s[4], a2 = s[5] * t;
  double z0 = state[0], z1 = state[1];
  for (std::size_t i = 0; i < len; ++i, x += step) {
    const double xi = *x;
    const double yi = b0 * xi + z0;
    z0 = (b1 * xi - a1 * yi) * t + z1;
    z1 = b2 * xi - a2 * yi;
    *x = yi;
  }
  state[0] = z0;
  state[1] = z1;
}

}  // namespace

std::vector<double> lfilter(std::span<const double> b, std::span<const double> a, std::span<const double> x,
                            std::optional<std::span<const double>> zi) {
  const std::size_t n = coefficient_count(b, a);
  if (zi && zi->size() != n - 1) throw std::invalid_argument("lfilter: zi length mismatch");
  const std::vector<double> bp = zero_padded(b, n), ap = zero_padded(a, n);
  std::vector<double> state(n - 1, 0.0);
  if (zi) std::copy(zi->begin(), zi->end(), state.begin());
  std::vector<double> y(x.size());
  lfilter_run(std::span<const double>(bp), std::span<const double>(ap), x.data(), x.size(), y.data(),
              std::span<double>(state));
  return y;
}

std::vector<double> odd_extend(std::span<const double> x, std::size_t m) {
  if (m != 0 && m >= x.size())
    throw std::invalid_argument("odd_extend: pad length must be less than the signal length");
  std::vector<double> out(x.size() + 2 * m);
  odd_extend_into(x.data(), x.size(), m, out.data());
  return out;
}

std::vector<double> filtfilt(std::span<const double> b, std::span<const double> a, std::span<const double> x) {
  const std::size_t n = coefficient_count(b, a);
  const std::size_t padlen = checked_mul(3, n, "filtfilt: coefficient count overflows");
  if (padlen >= x.size())
    throw std::invalid_argument("filtfilt: input length must be greater than 3*max(len(a), len(b))");
  const std::vector<double> bp = zero_padded(b, n), ap = zero_padded(a, n);
  const std::vector<double> zi = steady_state_zi(bp, ap);

  std::vector<double> e = odd_extend(x, padlen);
  std::vector<double> state(n - 1);
  for (std::size_t k = 0; k + 1 < n; ++k) state[k] = zi[k] * e.front();
  lfilter_run(std::span<const double>(bp), std::span<const double>(ap), e.data(), e.size(), e.data(),
              std::span<double>(state));

  std::reverse(e.begin(), e.end());
  for (std::size_t k = 0; k + 1 < n; ++k) state[k] = zi[k] * e.front();
  lfilter_run(std::span<const double>(bp), std::span<const double>(ap), e.data(), e.size(), e.data(),
              std::span<double>(state));
  std::reverse(e.begin(), e.end());

  const auto middle = e.begin() + static_cast<std::ptrdiff_t>(padlen);
  return std::vector<double>(middle, middle + static_cast<std::ptrdiff_t>(x.size()));
}

std::vector<double> solve_linear(std::span<const double> matrix, std::size_t n, std::span<const double> rhs) {
  if (rhs.size() != n || matrix.size() != checked_mul(n, n, "solve_linear: size overflows"))
    throw std::invalid_argument("solve_linear: size mismatch");
  std::vector<double> m(matrix.begin(), matrix.end());
  std::vector<double> r(rhs.begin(), rhs.end());
  auto at = [&](std::size_t row, std::size_t col) -> double& { return m[row * n + col]; };

  for (std::size_t k = 0; k < n; ++k) {
    std::size_t pivot = k;
    for (std::size_t i = k + 1; i < n; ++i)
      if (std::abs(at(i, k)) > std::abs(at(pivot, k))) pivot = i;
    if (pivot != k) {
      std::swap_ranges(m.begin() + static_cast<std::ptrdiff_t>(k * n),
                       m.begin() + static_cast<std::ptrdiff_t>((k + 1) * n),
                       m.begin() + static_cast<std::ptrdiff_t>(pivot * n));
      std::swap(r[k], r[pivot]);
    }
    const double p = at(k, k);
    if (p == 0.0 || std::isnan(p)) throw std::runtime_error("solve_linear: singular system");
    const double inverse = 1.0 / p;
    for (std::size_t i = k + 1; i < n; ++i) {
      const double f = inverse * at(i, k);
      if (f == 0.0 || std::isnan(f)) continue;
      for (std::size_t j = k; j < n; ++j) at(i, j) -= f * at(k, j);
      r[i] -= f * r[k];
    }
  }

  std::vector<double> solution(n);
  for (std::size_t i = n; i-- > 0;) {
    double sum = r[i];
    for (std::size_t j = i + 1; j < n; ++j) sum -= at(i, j) * solution[j];
    solution[i] = sum / at(i, i);
  }
  return solution;
}

namespace {

// All sections of a cascade of `Sections` in one pass: each sample runs
// through every section before the next sample. Each section's recursion is
// its own dependency chain, so the processor overlaps the chains of the
// sections instead of waiting out one chain per pass; every section computes
// exactly what run_section computes.
template <std::size_t Sections>
void run_cascade(const sos_matrix& sos, double* x, std::size_t len, std::ptrdiff_t step, double* state) noexcept {
  double t[Sections], b0[Sections], b1[Sections], b2[Sections], a1[Sections], a2[Sections];
  double z0[Sections], z1[Sections];
  for (std::size_t s = 0; s < Sections; ++s) {
    t[s] = 1.0 / sos[s][3];
    b0[s] = sos[s][0] * t[s];
    b1[s] = sos[s][1];
    b2[s] = sos[s][2] * t[s];
    a1[s] = sos[s][4];
    a2[s] = sos[s][5] * t[s];
    z0[s] = state[2 * s];
    z1[s] = state[2 * s + 1];
  }
  for (std::size_t i = 0; i < len; ++i, x += step) {
    double v = *x;
    for (std::size_t s = 0; s < Sections; ++s) {
      const double yi = b0[s] * v + z0[s];
      z0[s] = (b1[s] * v - a1[s] * yi) * t[s] + z1[s];
      z1[s] = b2[s] * v - a2[s] * yi;
      v = yi;
    }
    *x = v;
  }
  for (std::size_t s = 0; s < Sections; ++s) {
    state[2 * s] = z0[s];
    state[2 * s + 1] = z1[s];
  }
}

// The decimation filter (order 8) has four sections; other cascades run
// section by section.
void run_sections(const sos_matrix& sos, double* x, std::size_t len, std::ptrdiff_t step, double* state) noexcept {
  if (sos.size() == 4) return run_cascade<4>(sos, x, len, step, state);
  for (std::size_t s = 0; s < sos.size(); ++s) run_section(sos[s], x, len, step, state + 2 * s);
}

}  // namespace

void sosfilt_inplace(const sos_matrix& sos, double* x, std::size_t len, double* state) noexcept {
  run_sections(sos, x, len, 1, state);
}

void sosfilt_reverse_inplace(const sos_matrix& sos, double* x, std::size_t len, double* state) noexcept {
  if (len == 0) return;
  run_sections(sos, x + (len - 1), len, -1, state);
}

std::vector<double> sosfilt(const sos_matrix& sos, std::span<const double> x, std::span<double> state) {
  if (state.size() != 2 * sos.size()) throw std::invalid_argument("sosfilt: state length mismatch");
  std::vector<double> y(x.begin(), x.end());
  sosfilt_inplace(sos, y.data(), y.size(), state.data());
  return y;
}

decimator::decimator(std::size_t length, std::size_t q) : length_(length), q_(q) {
  if (q <= 1) return;
  sos_ = cheby1_sos(8, 0.05, 0.8 / static_cast<double>(q));
  padlen_ = 6 * sos_.size() + 3;
  if (padlen_ >= length) throw std::invalid_argument("decimate: input too short");

  // Per-section steady state for a unit step entering the cascade; each
  // section sees the step scaled by the DC gain of the sections before it.
  double scale = 1.0;
  for (const sos_section& s : sos_) {
    const double b0 = s[0] / s[3], b1 = s[1] / s[3], b2 = s[2] / s[3];
    const double a1 = s[4] / s[3], a2 = s[5] / s[3];
    const double denominator = 1.0 + a1 + a2;
    const double z0 = ((b1 - b0 * a1) + (b2 - b0 * a2)) / denominator;
    const double z1 = (b2 - b0 * a2) - a2 * z0;
    steady_state_.push_back(z0 * scale);
    steady_state_.push_back(z1 * scale);
    scale *= (b0 + b1 + b2) / denominator;
  }
}

std::size_t decimator::output_length() const {
  if (q_ <= 1) return length_;
  return length_ / q_ + (length_ % q_ != 0 ? 1 : 0);
}

std::size_t decimator::workspace_size() const { return q_ <= 1 ? 0 : length_ + 2 * padlen_ + steady_state_.size(); }

decimator::workspace decimator::make_workspace() const { return workspace(workspace_size()); }

void decimator::filter_extended(double* extended, double* state) const noexcept {
  const std::size_t len = length_ + 2 * padlen_;
  const std::size_t count = steady_state_.size();
  for (std::size_t k = 0; k < count; ++k) state[k] = steady_state_[k] * extended[0];
  sosfilt_inplace(sos_, extended, len, state);
  for (std::size_t k = 0; k < count; ++k) state[k] = steady_state_[k] * extended[len - 1];
  sosfilt_reverse_inplace(sos_, extended, len, state);
}

std::vector<double> decimate(std::span<const double> x, std::size_t q) {
  const decimator d(x.size(), q);
  decimator::workspace workspace = d.make_workspace();
  std::vector<double> out(d.output_length());
  d.run(x.data(), out.data(), workspace);
  return out;
}

}  // namespace korvane
