#include "dsp/filtering.hpp"

#include <stdexcept>

namespace korvane {
namespace {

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

}  // namespace korvane
