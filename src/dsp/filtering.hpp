#pragma once
// Linear filtering of one signal in double precision, as row kernels that
// write into caller-owned buffers so that row loops keep their scratch per
// thread: the direct-form recursion (lfilter), second-order-section
// cascades (sosfilt) and Chebyshev decimation. All are pure functions of
// their arguments, safe to call from parallel row loops.

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "dsp/iir.hpp"

namespace korvane {

// lfilter over len samples without allocating: b and a hold n >= 1
// coefficients each, state holds n - 1 values and is updated in place.
// Samples are read as double and the result converted to Out on store.
// (Mismatched lengths use the shortest of them and never read past a span.)
template <class In, class Out>
void lfilter_run(std::span<const double> b, std::span<const double> a, const In* x, std::size_t len, Out* y,
                 std::span<double> state) noexcept;

// lfilter from a zero state for `Lanes` signals of one length at once. The
// recursions are independent, so running them side by side hides the latency
// of each one's dependency chain; every lane computes exactly what
// lfilter_run computes for its signal. Handles the designs' coefficient
// counts (4 and 7, b and a of equal length); returns false without writing
// anything for others, which go through lfilter_run.
template <std::size_t Lanes, class In, class Out>
bool lfilter_lanes_from_rest(std::span<const double> b, std::span<const double> a, const In* const* x, std::size_t len,
                             Out* const* y) noexcept;

// x extended by m samples on each side, mirrored through the end samples
// (requires m < len, or m = 0), into out[0 .. len + 2m).
template <class In>
void odd_extend_into(const In* x, std::size_t len, std::size_t m, double* out) noexcept;

// Cascade of sections over x[0 .. len) in place; state holds (z0, z1) per
// section, read as the initial state and overwritten with the final one.
void sosfilt_inplace(const sos_matrix& sos, double* x, std::size_t len, double* state) noexcept;
// The same recursion run from the last sample to the first: sosfilt of the
// reversed signal, reversed back.
void sosfilt_reverse_inplace(const sos_matrix& sos, double* x, std::size_t len, double* state) noexcept;

// Chebyshev anti-aliasing (order 8, 0.05 dB ripple, cutoff 0.8 / q), zero
// phase, then every q-th sample starting with the first: ceil(length / q)
// samples; q <= 1 copies. For many signals of one length: designs the filter
// and checks the length once, then run() decimates one signal of
// input_length() samples into output_length() doubles, using a workspace
// from make_workspace() (one per thread; allocated there, so run() never
// allocates).
class decimator {
 public:
  class workspace {
    friend class decimator;
    explicit workspace(std::size_t size) : buffer(size) {}
    std::vector<double> buffer;
  };

  // Fails with "decimate: input too short" when q >= 2 and length <= 27.
  decimator(std::size_t length, std::size_t q);

  std::size_t input_length() const { return length_; }
  std::size_t output_length() const;
  workspace make_workspace() const;

  // A workspace made by a decimator of another length gives NaN samples.
  template <class In>
  void run(const In* x, double* out, workspace& w) const noexcept;

 private:
  std::size_t workspace_size() const;
  void filter_extended(double* extended, double* state) const noexcept;

  std::size_t length_;
  std::size_t q_;
  std::size_t padlen_ = 0;
  sos_matrix sos_;
  std::vector<double> steady_state_;  // unscaled (z0, z1) per section
};

// ---------------------------------------------------------------- implementation

namespace detail {

// Fixed coefficient counts keep the state in registers (n = 4: low-pass, n = 7: band-pass).
template <std::size_t N, class In, class Out>
void lfilter_fixed(const double* b_in, const double* a_in, const In* x, std::size_t len, Out* y,
                   double* state) noexcept {
  static_assert(N >= 2);
  std::array<double, N> b, a;
  std::array<double, N - 1> z;
  std::copy_n(b_in, N, b.begin());
  std::copy_n(a_in, N, a.begin());
  std::copy_n(state, N - 1, z.begin());
  for (std::size_t i = 0; i < len; ++i) {
    const double xi = static_cast<double>(x[i]);
    const double yi = b[0] * xi + z[0];
    for (std::size_t j = 0; j + 2 < N; ++j) z[j] = b[j + 1] * xi + z[j + 1] - a[j + 1] * yi;
    z[N - 2] = b[N - 1] * xi - a[N - 1] * yi;
    y[i] = static_cast<Out>(yi);
  }
  std::copy_n(z.begin(), N - 1, state);
}

template <class In, class Out>
void lfilter_dynamic(const double* b, const double* a, std::size_t n, const In* x, std::size_t len, Out* y,
                     double* z) noexcept {
  for (std::size_t i = 0; i < len; ++i) {
    const double xi = static_cast<double>(x[i]);
    const double yi = b[0] * xi + (n > 1 ? z[0] : 0.0);
    for (std::size_t j = 0; j + 2 < n; ++j) z[j] = b[j + 1] * xi + z[j + 1] - a[j + 1] * yi;
    if (n > 1) z[n - 2] = b[n - 1] * xi - a[n - 1] * yi;
    y[i] = static_cast<Out>(yi);
  }
}

template <std::size_t N, std::size_t Lanes, class In, class Out>
void lfilter_fixed_lanes(const double* b_in, const double* a_in, const In* const* x, std::size_t len,
                         Out* const* y) noexcept {
  static_assert(N >= 2);
  std::array<double, N> b, a;
  std::copy_n(b_in, N, b.begin());
  std::copy_n(a_in, N, a.begin());
  double z[N - 1][Lanes] = {};
  for (std::size_t i = 0; i < len; ++i) {
    double xi[Lanes], yi[Lanes];
    for (std::size_t l = 0; l < Lanes; ++l) xi[l] = static_cast<double>(x[l][i]);
    for (std::size_t l = 0; l < Lanes; ++l) yi[l] = b[0] * xi[l] + z[0][l];
    for (std::size_t j = 0; j + 2 < N; ++j)
      for (std::size_t l = 0; l < Lanes; ++l) z[j][l] = b[j + 1] * xi[l] + z[j + 1][l] - a[j + 1] * yi[l];
    for (std::size_t l = 0; l < Lanes; ++l) z[N - 2][l] = b[N - 1] * xi[l] - a[N - 1] * yi[l];
    for (std::size_t l = 0; l < Lanes; ++l) y[l][i] = static_cast<Out>(yi[l]);
  }
}

}  // namespace detail

template <std::size_t Lanes, class In, class Out>
bool lfilter_lanes_from_rest(std::span<const double> b, std::span<const double> a, const In* const* x, std::size_t len,
                             Out* const* y) noexcept {
  if (b.size() != a.size() || (b.size() != 4 && b.size() != 7)) return false;
  if (b.size() == 4)
    detail::lfilter_fixed_lanes<4, Lanes>(b.data(), a.data(), x, len, y);
  else
    detail::lfilter_fixed_lanes<7, Lanes>(b.data(), a.data(), x, len, y);
  return true;
}

template <class In, class Out>
void lfilter_run(std::span<const double> b, std::span<const double> a, const In* x, std::size_t len, Out* y,
                 std::span<double> state) noexcept {
  const std::size_t n = std::min({b.size(), a.size(), state.size() + 1});
  if (n == 0) return;
  if (n == 4 && b.size() == 4 && state.size() == 3)
    return detail::lfilter_fixed<4>(b.data(), a.data(), x, len, y, state.data());
  if (n == 7 && b.size() == 7 && state.size() == 6)
    return detail::lfilter_fixed<7>(b.data(), a.data(), x, len, y, state.data());
  detail::lfilter_dynamic(b.data(), a.data(), n, x, len, y, state.data());
}

template <class In>
void odd_extend_into(const In* x, std::size_t len, std::size_t m, double* out) noexcept {
  if (len == 0) return;
  const double first = static_cast<double>(x[0]);
  const double last = static_cast<double>(x[len - 1]);
  for (std::size_t k = 0; k < m; ++k) out[k] = 2.0 * first - static_cast<double>(x[m - k]);
  for (std::size_t k = 0; k < len; ++k) out[m + k] = static_cast<double>(x[k]);
  for (std::size_t k = 0; k < m; ++k) out[len + m + k] = 2.0 * last - static_cast<double>(x[len - 2 - k]);
}

template <class In>
void decimator::run(const In* x, double* out, workspace& w) const noexcept {
  if (q_ <= 1) {
    for (std::size_t i = 0; i < length_; ++i) out[i] = static_cast<double>(x[i]);
    return;
  }
  if (w.buffer.size() != workspace_size()) {
    std::fill_n(out, output_length(), std::numeric_limits<double>::quiet_NaN());
    return;
  }
  double* extended = w.buffer.data();
  double* state = extended + length_ + 2 * padlen_;
  odd_extend_into(x, length_, padlen_, extended);
  filter_extended(extended, state);
  const std::size_t count = output_length();
  for (std::size_t i = 0; i < count; ++i) out[i] = extended[padlen_ + q_ * i];
}

}  // namespace korvane
