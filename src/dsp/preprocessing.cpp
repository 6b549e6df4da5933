#include "dsp/preprocessing.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "base/parallel.hpp"
#include "base/refusal.hpp"
#include "dsp/correlation.hpp"
#include "dsp/fft.hpp"
#include "dsp/filtering.hpp"
#include "dsp/iir.hpp"
#include "dsp/reductions.hpp"
#include "dsp/signal_rows.hpp"

namespace korvane {
namespace {

using complex = std::complex<double>;

// ---------------------------------------------------------------- lp, bp

// Two signals side by side fill one SSE2 register; more lanes run out of registers.
constexpr std::size_t filter_lanes = 2;

array2d<float> filter_rows(matrix_view<float> data, const tf_coeffs& tf) {
  array2d<float> out = result_for(data);
  const std::span<const double> b(tf.b), a(tf.a);
  parallel_row_groups(
      data.rows, filter_lanes, min_rows::per_signal, [&] { return std::vector<double>(b.size() - 1); },
      [&](std::vector<double>& state, std::size_t first, std::size_t count) noexcept {
        if (count == filter_lanes) {
          const float* x[filter_lanes];
          float* y[filter_lanes];
          for (std::size_t l = 0; l < filter_lanes; ++l) {
            x[l] = data.row(first + l);
            y[l] = out.row(first + l);
          }
          if (lfilter_lanes_from_rest<filter_lanes>(b, a, x, data.cols, y)) return;
        }
        for (std::size_t r = first; r < first + count; ++r) {
          std::fill(state.begin(), state.end(), 0.0);
          lfilter_run(b, a, data.row(r), data.cols, out.row(r), std::span<double>(state));
        }
      });
  return out;
}

// ---------------------------------------------------------------- normalize

normalization parse_normalization(std::string_view mode) {
  return normalize_modes.parse(mode, [](std::string_view given, const auto&) {
    return "Unknown normalization mode: " + std::string(given);
  });
}

// 1 / value, or 1 when there is nothing to scale by.
double reciprocal_or_one(double value) { return value == 0.0 || std::isnan(value) ? 1.0 : 1.0 / value; }

// y = (x - offset) * scale in double precision.
void shift_and_scale(const float* x, std::size_t n, double offset, double scale, float* y) noexcept {
  for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<float>((static_cast<double>(x[i]) - offset) * scale);
}

// Whether a row holds a NaN; the loop has no early exit, so it vectorises.
bool holds_nan(const float* x, std::size_t n) noexcept {
  bool nan = false;
  for (std::size_t i = 0; i < n; ++i) nan |= x[i] != x[i];
  return nan;
}

void normalize_row(normalization mode, const float* x, std::size_t n, float* y) noexcept {
  if (n == 0) return;
  // The extremes skip a NaN, where NumPy's max and min give NaN and so a
  // row of NaN: a row holding a NaN becomes NaN, as in the NumPy
  // expressions (the z-score's mean is NaN already).
  if (mode != normalization::zscore && holds_nan(x, n)) {
    std::fill(y, y + n, std::numeric_limits<float>::quiet_NaN());
    return;
  }
  switch (mode) {
    case normalization::max: {
      const double scale = reciprocal_or_one(find_extremes(x, n).magnitude);
      for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<float>(static_cast<double>(x[i]) * scale);
      return;
    }
    case normalization::minmax: {
      const row_extremes e = find_extremes(x, n);
      const double lo = e.lo, hi = e.hi;
      return shift_and_scale(x, n, lo, reciprocal_or_one(hi - lo), y);
    }
    case normalization::zscore: {
      const double mean = lane_sum(n, [x](std::size_t i) { return static_cast<double>(x[i]); }) / static_cast<double>(n);
      const double squares = lane_sum(n, [x, mean](std::size_t i) {
        const double d = static_cast<double>(x[i]) - mean;
        return d * d;
      });
      return shift_and_scale(x, n, mean, reciprocal_or_one(std::sqrt(squares / static_cast<double>(n))), y);
    }
  }
}

// ---------------------------------------------------------------- envelope

// Rows transformed per library call: several rows share the SIMD lanes, while
// the scratch of a group (about 32 bytes per sample) stays within a few MiB.
std::size_t hilbert_group(std::size_t n) {
  constexpr std::size_t scratch_budget = std::size_t{4} << 20;
  return std::clamp<std::size_t>(scratch_budget / (32 * n), 1, 8);
}

struct hilbert_scratch {
  hilbert_scratch(std::size_t rows, std::size_t n) : x(rows * n), quadrature(rows * n), bins(rows * (n / 2 + 1)) {}
  std::vector<double> x, quadrature;
  std::vector<complex> bins;
};

// The analytic signal is x + i*H(x): its inverse transform has the samples
// themselves as real part, and as imaginary part the inverse real transform
// of -i*X over the positive frequencies (DC and, for even n, the Nyquist bin
// dropped). That takes two real transforms instead of a real and a full
// complex one, and the real part comes out exact.
template <class In>
void analytic_rows(const In* x, std::size_t rows, std::size_t n, hilbert_scratch& s) {
  load_row(x, rows * n, s.x.data());
  rfft_rows(s.x.data(), rows, n, s.bins.data());
  const std::size_t bin_count = n / 2 + 1;
  for (std::size_t r = 0; r < rows; ++r) {
    complex* bins = &s.bins[r * bin_count];
    bins[0] = 0.0;
    for (std::size_t k = 1; k <= (n - 1) / 2; ++k) bins[k] = complex(bins[k].imag(), -bins[k].real());
    if (n % 2 == 0) bins[n / 2] = 0.0;
  }
  inverse_rfft_rows(s.bins.data(), rows, n, s.quadrature.data(), 1.0 / static_cast<double>(n));
}

// |x + i*h| as sqrt(x^2 + h^2): the samples come from float32 rows, so the
// squares stay far inside the double range and hypot's rescaling (which
// costs more than both transforms together) is not needed.
template <class Out>
void store_magnitudes(const double* x, const double* h, std::size_t count, Out* y) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  // std::sqrt keeps a scalar errno path that blocks vectorisation; sqrtpd
  // rounds exactly like it.
  if constexpr (std::is_same_v<Out, float>) {
    for (; i + 2 <= count; i += 2) {
      const __m128d re = _mm_loadu_pd(x + i);
      const __m128d im = _mm_loadu_pd(h + i);
      const __m128d sum = _mm_add_pd(_mm_mul_pd(re, re), _mm_mul_pd(im, im));
      _mm_storel_pi(reinterpret_cast<__m64*>(y + i), _mm_cvtpd_ps(_mm_sqrt_pd(sum)));
    }
  }
#endif
  for (; i < count; ++i) y[i] = static_cast<Out>(std::sqrt(x[i] * x[i] + h[i] * h[i]));
}

// ---------------------------------------------------------------- moving_average

// Every term of the running mean is weight * x[k] for some sample k, the same
// product whichever output it belongs to: computing each product once and
// summing them gives exactly the sums of the term-by-term formula.
void weighted_samples(const float* x, std::size_t n, double weight, double* terms) noexcept {
  for (std::size_t k = 0; k < n; ++k) terms[k] = weight * static_cast<double>(x[k]);
}

// y[i] for i in [first, last) as the sum of weight * x[k] over the window's
// samples inside the row, in double: the outputs whose window crosses an end.
void window_border(const float* x, std::size_t n, std::size_t window, std::size_t half, double weight,
                   std::size_t first, std::size_t last, float* y) noexcept {
  for (std::size_t i = first; i < last; ++i) {
    double acc = 0.0;
    for (std::size_t j = 0; j < window; ++j)
      if (i + j >= half && i + j - half < n) acc += weight * static_cast<double>(x[i + j - half]);
    y[i] = static_cast<float>(acc);
  }
}

// y[i] = terms[i - half] + ... + terms[i - half + window - 1], in that order,
// leaving out indices outside [0, n).
void window_sums(const double* terms, std::size_t n, std::size_t window, std::size_t half, float* y) noexcept {
  auto border = [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      double acc = 0.0;
      for (std::size_t j = 0; j < window; ++j)
        if (i + j >= half && i + j - half < n) acc += terms[i + j - half];
      y[i] = static_cast<float>(acc);
    }
  };
  const std::size_t inside_end = n - window + half + 1;  // outputs whose window lies inside the row
  border(0, half);
  constexpr std::size_t block = 8;
  std::size_t i = half;
  for (; i + block <= inside_end; i += block) {
    const double* first_term = terms + (i - half);
    double acc[block] = {};
    for (std::size_t j = 0; j < window; ++j)
      for (std::size_t l = 0; l < block; ++l) acc[l] += first_term[j + l];
    for (std::size_t l = 0; l < block; ++l) y[i + l] = static_cast<float>(acc[l]);
  }
  border(i, n);
}

// ---------------------------------------------------------------- gate

// Copies n floats into a result that is not read again soon. Stores that
// bypass the cache skip reading each destination line before writing it,
// a third of the memory traffic of a plain copy. They are weakly ordered:
// a run of copies ends with stream_fence().
void stream_copy(const float* x, std::size_t n, float* y) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i < n && reinterpret_cast<std::uintptr_t>(y + i) % 16 != 0; ++i) y[i] = x[i];
  for (; i + 4 <= n; i += 4) _mm_stream_ps(y + i, _mm_loadu_ps(x + i));
#endif
  for (; i < n; ++i) y[i] = x[i];
}

// Makes the cache-bypassing stores before it visible before any later one.
// It waits for them to drain, so it ends a run of rows, not each row.
void stream_fence() noexcept {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

}  // namespace

// ---------------------------------------------------------------- public functions

array2d<float> lp(matrix_view<float> data, double cutoff, double fs) {
  require_samples(data);
  return filter_rows(data, butter_lowpass(cutoff, fs));
}

array2d<float> bp(matrix_view<float> data, double cutoff_low, double cutoff_high, double fs) {
  require_samples(data);
  return filter_rows(data, butter_bandpass(cutoff_low, cutoff_high, fs));
}

array2d<float> normalize(matrix_view<float> data, std::string_view mode) {
  const normalization m = parse_normalization(mode);
  array2d<float> out = result_for(data);
  parallel_rows(data.rows, min_rows::per_signal,
                [&](std::size_t r) noexcept { normalize_row(m, data.row(r), data.cols, out.row(r)); });
  return out;
}

array2d<float> gate(matrix_view<float> data, std::size_t start, std::size_t end) {
  const std::size_t stop = end != 0 ? end : data.cols;
  if (start >= stop || start > data.cols || stop > data.cols)
    throw std::invalid_argument("Invalid gate range [" + std::to_string(start) + ":" + std::to_string(stop) +
                                "] for signal length " + std::to_string(data.cols) + ".");
  const std::size_t width = stop - start;
  array2d<float> out = array2d<float>::uninitialized(data.rows, width);
  // A copy, but of a matrix that is mostly not in cache and into pages that
  // are touched for the first time: a second thread still shortens it.
  // Groups of 64 rows share one fence.
  parallel_row_groups(data.rows, 64, min_rows::per_signal, [&](std::size_t first, std::size_t count) noexcept {
    for (std::size_t r = first; r < first + count; ++r) stream_copy(data.row(r) + start, width, out.row(r));
    stream_fence();
  });
  return out;
}

array2d<float> detrend(matrix_view<float> data) {
  const std::size_t n = data.cols;
  if (n == 0) return array2d<float>::copy_of(data);
  double index_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) index_sum += static_cast<double>(i);
  const double t_mean = index_sum / static_cast<double>(n);
  std::vector<double> centred(n);
  double spread = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    centred[i] = static_cast<double>(i) - t_mean;
    spread += centred[i] * centred[i];
  }
  if (spread == 0.0 || std::isnan(spread)) return array2d<float>::copy_of(data);
  const double inverse_spread = 1.0 / spread;

  array2d<float> out = result_for(data);
  parallel_rows(data.rows, min_rows::per_signal, [&](std::size_t r) noexcept {
    const float* x = data.row(r);
    float* y = out.row(r);
    const double mean = lane_sum(n, [x](std::size_t i) { return static_cast<double>(x[i]); }) / static_cast<double>(n);
    const double covariance =
        lane_sum(n, [x, mean, t = centred.data()](std::size_t i) { return (static_cast<double>(x[i]) - mean) * t[i]; });
    for (std::size_t l = 0; l < n; ++l)
      y[l] = static_cast<float>(static_cast<double>(x[l]) - mean +
                                (t_mean - static_cast<double>(l)) * covariance * inverse_spread);
  });
  return out;
}

array2d<float> envelope(matrix_view<float> data) {
  require_samples(data);
  const std::size_t n = data.cols;
  const std::size_t group = hilbert_group(n);
  array2d<float> out = result_for(data);
  // The FFT library allocates work buffers: a failure is rethrown here.
  parallel_row_groups_may_throw(data.rows, group, min_rows::per_signal, [&] { return hilbert_scratch(group, n); },
                                [&](hilbert_scratch& s, std::size_t first, std::size_t count) {
                                  analytic_rows(data.row(first), count, n, s);
                                  store_magnitudes(s.x.data(), s.quadrature.data(), count * n, out.row(first));
                                });
  return out;
}

array2d<float> moving_average(matrix_view<float> data, std::size_t window) {
  // A mean over no samples is no smoothing at all, not a row of zeros.
  if (window == 0) throw std::invalid_argument("moving_average: window must be at least 1");
  if (data.cols < window) return array2d<float>::copy_of(data);
  const double weight = 1.0 / static_cast<double>(window);
  const std::size_t n = data.cols;
  const std::size_t half = (window - 1) / 2;
  array2d<float> out = result_for(data);
  if (window <= float_taps) {
    const std::vector<float> weights(window, static_cast<float>(weight));
    const std::size_t inside_end = n - window + half + 1;  // outputs whose window lies inside the row
    parallel_rows(data.rows, min_rows::per_signal, [&](std::size_t r) noexcept {
      const float* x = data.row(r);
      float* y = out.row(r);
      correlate_float(x, weights.data(), window, inside_end - half, y + half);
      window_border(x, n, window, half, weight, 0, half, y);
      window_border(x, n, window, half, weight, inside_end, n, y);
    });
    return out;
  }
  parallel_rows(
      data.rows, min_rows::per_signal, [&] { return std::vector<double>(n); },
      [&](std::vector<double>& terms, std::size_t r) noexcept {
        weighted_samples(data.row(r), n, weight, terms.data());
        window_sums(terms.data(), n, window, half, out.row(r));
      });
  return out;
}

}  // namespace korvane
