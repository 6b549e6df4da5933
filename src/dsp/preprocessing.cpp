#include "dsp/preprocessing.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "base/checked.hpp"
#include "base/parallel.hpp"
#include "base/refusal.hpp"
#include "dsp/fft.hpp"
#include "dsp/filtering.hpp"
#include "dsp/iir.hpp"

namespace korvane {
namespace {

using complex = std::complex<double>;

void require_samples(matrix_view<float> data) {
  if (data.cols == 0) throw std::invalid_argument("preprocessing: empty signal rows");
}

// Every element of the result is written by the row loop.
array2d<float> result_for(matrix_view<float> data) { return array2d<float>::uninitialized(data.rows, data.cols); }

template <class In>
void load_row(const In* x, std::size_t n, double* out) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(x[i]);
}

// Sums term(i) for i < n in double with eight interleaved partial sums: with
// strict floating point a single running sum is one long dependency chain,
// while independent partials fill the vector units.
template <class Term>
double lane_sum(std::size_t n, Term&& term) noexcept {
  constexpr std::size_t lanes = 8;
  double partial[lanes] = {};
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes)
    for (std::size_t l = 0; l < lanes; ++l) partial[l] += term(i + l);
  double sum = 0.0;
  for (; i < n; ++i) sum += term(i);
  for (double p : partial) sum += p;
  return sum;
}

// y[j] = sum over i of weights[i] * x[j + i - centre] for j in [first, last),
// in double precision with terms added in order of i. Requires first >= centre
// and every index inside x. Blocks of consecutive j keep their sums in
// registers and vectorise.
template <class In, class Out>
void correlate_inside(const In* x, std::span<const double> weights, std::size_t centre, std::size_t first,
                      std::size_t last, Out* y) noexcept {
  constexpr std::size_t block = 8;
  const std::size_t taps = weights.size();
  std::size_t j = first;
  for (; j + block <= last; j += block) {
    const In* window = x + (j - centre);
    double acc[block] = {};
    for (std::size_t i = 0; i < taps; ++i) {
      const double w = weights[i];
      for (std::size_t l = 0; l < block; ++l) acc[l] += w * static_cast<double>(window[i + l]);
    }
    for (std::size_t l = 0; l < block; ++l) y[j + l] = static_cast<Out>(acc[l]);
  }
  for (; j < last; ++j) {
    const In* window = x + (j - centre);
    double acc = 0.0;
    for (std::size_t i = 0; i < taps; ++i) acc += weights[i] * static_cast<double>(window[i]);
    y[j] = static_cast<Out>(acc);
  }
}

// Windows up to this many taps are correlated in float32: a few roundings of
// the single-precision result's own size. Longer windows keep the double sums.
constexpr std::size_t float_taps = 16;

// y[j] = sum over i of w[i] * x[j + i] for j in [0, count), in float32 with
// the taps added in order. Blocks of 64 outputs stay in vector registers while
// every tap streams through them (the last block is narrower).
template <std::size_t block>
inline void correlate_block(const float* x, const float* w, std::size_t taps, std::size_t width, float* y) noexcept {
  float acc[block];
  for (std::size_t l = 0; l < width; ++l) acc[l] = w[0] * x[l];
  for (std::size_t i = 1; i < taps; ++i)
    for (std::size_t l = 0; l < width; ++l) acc[l] += w[i] * x[i + l];
  for (std::size_t l = 0; l < width; ++l) y[l] = acc[l];
}

template <std::size_t block = 64>
inline void correlate_float_body(const float* x, const float* w, std::size_t taps, std::size_t count,
                                 float* y) noexcept {
  std::size_t j = 0;
  for (; j + block <= count; j += block) correlate_block<block>(x + j, w, taps, block, y + j);
  if (j < count) correlate_block<block>(x + j, w, taps, count - j, y + j);
}

// The same loop compiled for processors with AVX2 and FMA (each multiply-add
// fused) and for the baseline; the choice is made once, at the first call.
__attribute__((target("avx2,fma"), optimize("fp-contract=fast"))) void correlate_float_fma(
    const float* x, const float* w, std::size_t taps, std::size_t count, float* y) noexcept {
  correlate_float_body(x, w, taps, count, y);
}

void correlate_float_baseline(const float* x, const float* w, std::size_t taps, std::size_t count,
                              float* y) noexcept {
  correlate_float_body(x, w, taps, count, y);
}

void correlate_float(const float* x, const float* w, std::size_t taps, std::size_t count, float* y) noexcept {
  static const bool fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  (fma ? correlate_float_fma : correlate_float_baseline)(x, w, taps, count, y);
}

// Runs body(scratch, first_row, count) over consecutive groups of `group`
// rows (the last one may be shorter), with the row loop's schedule and
// its threshold on the number of rows.
template <class MakeScratch, class Body>
void parallel_row_groups(std::size_t rows, std::size_t group, std::size_t min_rows, MakeScratch&& make_scratch,
                         Body&& body) {
  const std::size_t groups = rows / group + (rows % group != 0 ? 1 : 0);
  const std::size_t min_groups = rows >= min_rows ? 0 : std::numeric_limits<std::size_t>::max();
  parallel_rows(groups, min_groups, make_scratch, [&](auto& scratch, std::size_t g) noexcept {
    const std::size_t first = g * group;
    body(scratch, first, std::min(group, rows - first));
  });
}

// The same without scratch: body(first_row, count).
template <class Body>
void parallel_row_groups(std::size_t rows, std::size_t group, std::size_t min_rows, Body&& body) {
  parallel_row_groups(
      rows, group, min_rows, [] { return 0; },
      [&](int&, std::size_t first, std::size_t count) noexcept { body(first, count); });
}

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

enum class normalization { max, minmax, zscore };

normalization parse_normalization(std::string_view mode) {
  if (mode == "max") return normalization::max;
  if (mode == "minmax") return normalization::minmax;
  if (mode == "zscore") return normalization::zscore;
  refuse("Unknown normalization mode: " + std::string(mode), choice_details("mode", mode, {"max", "minmax", "zscore"}));
}

// 1 / value, or 1 when there is nothing to scale by.
double reciprocal_or_one(double value) { return value == 0.0 || std::isnan(value) ? 1.0 : 1.0 / value; }

// Smallest and largest sample and largest magnitude of a row of n >= 1
// floats, each updated as lo = x < lo ? x : lo (so a NaN never replaces a
// number already found). Float comparisons are exact, and SSE2's min/max
// instructions have exactly these semantics.
struct row_extremes {
  float lo, hi, magnitude;
};

row_extremes find_extremes(const float* x, std::size_t n) noexcept {
  row_extremes e{x[0], x[0], 0.0f};
  std::size_t i = 0;
#if defined(__SSE2__)
  if (n >= 4) {
    const __m128 sign = _mm_set1_ps(-0.0f);
    __m128 lo = _mm_set1_ps(x[0]), hi = lo, magnitude = _mm_setzero_ps();
    for (; i + 4 <= n; i += 4) {
      const __m128 v = _mm_loadu_ps(x + i);
      lo = _mm_min_ps(v, lo);
      hi = _mm_max_ps(v, hi);
      magnitude = _mm_max_ps(_mm_andnot_ps(sign, v), magnitude);
    }
    float l[4], h[4], m[4];
    _mm_storeu_ps(l, lo);
    _mm_storeu_ps(h, hi);
    _mm_storeu_ps(m, magnitude);
    for (std::size_t k = 0; k < 4; ++k) {
      e.lo = l[k] < e.lo ? l[k] : e.lo;
      e.hi = h[k] > e.hi ? h[k] : e.hi;
      e.magnitude = m[k] > e.magnitude ? m[k] : e.magnitude;
    }
  }
#endif
  for (; i < n; ++i) {
    e.lo = x[i] < e.lo ? x[i] : e.lo;
    e.hi = x[i] > e.hi ? x[i] : e.hi;
    e.magnitude = std::abs(x[i]) > e.magnitude ? std::abs(x[i]) : e.magnitude;
  }
  return e;
}

// y = (x - offset) * scale in double precision.
void shift_and_scale(const float* x, std::size_t n, double offset, double scale, float* y) noexcept {
  for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<float>((static_cast<double>(x[i]) - offset) * scale);
}

void normalize_row(normalization mode, const float* x, std::size_t n, float* y) noexcept {
  if (n == 0) return;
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

// ---------------------------------------------------------------- savgol

// Gaussian elimination with first-maximum partial pivoting on a small dense
// system; the solution replaces rhs. A zero pivot gives non-finite values
// rather than an error (the edge fits of a valid window never have one).
void solve_small_system(double* m, double* rhs, std::size_t n) noexcept {
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t pivot = k;
    for (std::size_t i = k + 1; i < n; ++i)
      if (std::abs(m[i * n + k]) > std::abs(m[pivot * n + k])) pivot = i;
    if (pivot != k) {
      std::swap_ranges(m + k * n, m + (k + 1) * n, m + pivot * n);
      std::swap(rhs[k], rhs[pivot]);
    }
    for (std::size_t i = k + 1; i < n; ++i) {
      const double f = m[i * n + k] / m[k * n + k];
      if (f == 0.0 || std::isnan(f)) continue;
      for (std::size_t j = k; j < n; ++j) m[i * n + j] -= f * m[k * n + j];
      rhs[i] -= f * rhs[k];
    }
  }
  for (std::size_t i = n; i-- > 0;) {
    double sum = rhs[i];
    for (std::size_t j = i + 1; j < n; ++j) sum -= m[i * n + j] * rhs[j];
    rhs[i] = sum / m[i * n + i];
  }
}

// Everything savgol computes once per call.
struct savgol_design {
  std::size_t window;
  std::size_t terms;            // polyorder + 1
  std::size_t half;             // window / 2
  std::vector<double> weights;  // fit weights of the window centre (coefficients before reversal)
  std::vector<float> weights_float;
  std::vector<double> powers;   // window x terms: t^j for the local edge coordinate t
  std::vector<double> normal;   // terms x terms: the edge fits' normal matrix
};

savgol_design design_savgol(std::size_t window_length, std::size_t polyorder) {
  savgol_design d;
  d.weights = savgol_coeffs(window_length, polyorder);
  std::reverse(d.weights.begin(), d.weights.end());
  d.weights_float.assign(d.weights.begin(), d.weights.end());
  d.window = window_length;
  d.terms = polyorder + 1;
  d.half = window_length / 2;
  d.powers.resize(checked_mul(d.window, d.terms, "savgol: window too large"));
  for (std::size_t t = 0; t < d.window; ++t) {
    double power = 1.0;
    for (std::size_t j = 0; j < d.terms; ++j, power *= static_cast<double>(t)) d.powers[t * d.terms + j] = power;
  }
  d.normal.assign(checked_mul(d.terms, d.terms, "savgol: polyorder too large"), 0.0);
  for (std::size_t i = 0; i < d.terms; ++i)
    for (std::size_t j = 0; j < d.terms; ++j)
      for (std::size_t t = 0; t < d.window; ++t)
        d.normal[i * d.terms + j] += d.powers[t * d.terms + i] * d.powers[t * d.terms + j];
  return d;
}

struct savgol_scratch {
  std::vector<double> x, system, coefficients;
};

// Least-squares polynomial through window samples (t = 0 .. window - 1),
// evaluated at t = first_t, first_t + 1, ... into out[0 .. count).
void fit_edge(const savgol_design& d, const double* samples, std::size_t first_t, std::size_t count, savgol_scratch& s,
              float* out) noexcept {
  double* p = s.coefficients.data();
  std::fill_n(p, d.terms, 0.0);
  for (std::size_t t = 0; t < d.window; ++t)
    for (std::size_t j = 0; j < d.terms; ++j) p[j] += d.powers[t * d.terms + j] * samples[t];
  std::copy(d.normal.begin(), d.normal.end(), s.system.begin());
  solve_small_system(s.system.data(), p, d.terms);
  for (std::size_t k = 0; k < count; ++k) {
    const double t = static_cast<double>(first_t + k);
    double value = p[d.terms - 1];
    for (std::size_t j = d.terms - 1; j-- > 0;) value = value * t + p[j];
    out[k] = static_cast<float>(value);
  }
}

void savgol_row(const savgol_design& d, const float* x, std::size_t n, savgol_scratch& s, float* y) noexcept {
  double* xd = s.x.data();
  if (d.window <= float_taps) {
    correlate_float(x, d.weights_float.data(), d.window, n - 2 * d.half, y + d.half);
    load_row(x, d.window, xd);
    fit_edge(d, xd, 0, d.half, s, y);
    load_row(x + (n - d.window), d.window, xd);
    fit_edge(d, xd, d.window - d.half, d.half, s, y + (n - d.half));
    return;
  }
  load_row(x, n, xd);
  correlate_inside(xd, d.weights, d.half, d.half, n - d.half, y);
  fit_edge(d, xd, 0, d.half, s, y);
  fit_edge(d, xd + (n - d.window), d.window - d.half, d.half, s, y + (n - d.half));
}

// ---------------------------------------------------------------- medfilt

// Orders NaN above every number, so that selection always sees a strict weak
// ordering (a plain < with NaN would not be one).
bool less_nan_last(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

void require_medfilt_kernel(std::size_t kernel_size) {
  if (kernel_size % 2 == 0) throw std::invalid_argument("kernel_size must be odd");
}

// One reflection about the end samples covers kernels up to 2 * n - 1.
void require_medfilt_reach(std::size_t kernel_size, std::size_t n) {
  if (kernel_size / 2 > n - 1) throw std::invalid_argument("kernel_size must be at most 2*scanlen - 1");
}

struct medfilt_scratch {
  std::vector<double> padded, window;
  std::vector<float> padded_float;  // the k = 5 network works on the samples' own type
};

template <class T>
T min_nan_last(T a, T b) {
  return (b < a || a != a) ? b : a;
}
template <class T>
T max_nan_last(T a, T b) {
  return (b < a || a != a) ? a : b;
}
template <class T>
T median_of_three(T a, T b, T c) {
  return max_nan_last(min_nan_last(a, b), min_nan_last(max_nan_last(a, b), c));
}

// Kernel 3 by a compare network on the samples' own type (the median is one
// of the samples, so no precision is involved); n >= 2.
template <class In, class Out>
void medfilt3(const In* x, std::size_t n, Out* y) noexcept {
  y[0] = static_cast<Out>(static_cast<double>(median_of_three(x[1], x[0], x[1])));
  for (std::size_t i = 1; i + 1 < n; ++i)
    y[i] = static_cast<Out>(static_cast<double>(median_of_three(x[i - 1], x[i], x[i + 1])));
  y[n - 1] = static_cast<Out>(static_cast<double>(median_of_three(x[n - 2], x[n - 1], x[n - 2])));
}

// x mirrored about its end samples by h on each side into padded[0 .. n + 2h);
// requires h <= n - 1.
template <class In, class T>
void mirror_pad(const In* x, std::size_t n, std::size_t h, T* padded) noexcept {
  for (std::size_t p = 0; p < h; ++p) padded[p] = static_cast<T>(x[h - p]);
  for (std::size_t i = 0; i < n; ++i) padded[h + i] = static_cast<T>(x[i]);
  for (std::size_t p = 0; p < h; ++p) padded[h + n + p] = static_cast<T>(x[n - 2 - p]);
}

// Kernel 5 by a min/max network over five shifted copies of the mirrored row,
// one output per lane: the middle two of the first four samples (the larger
// pair minimum and the smaller pair maximum) and the fifth sample have the
// window's median as their median. NaN orders above every number, as in the
// general path.
template <class T, class Out>
void medfilt5(const T* padded, std::size_t n, Out* y) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const T a = padded[i], b = padded[i + 1], c = padded[i + 2], d = padded[i + 3], e = padded[i + 4];
    const T lower = max_nan_last(min_nan_last(a, b), min_nan_last(c, d));
    const T upper = min_nan_last(max_nan_last(a, b), max_nan_last(c, d));
    y[i] = static_cast<Out>(static_cast<double>(median_of_three(e, lower, upper)));
  }
}

template <class In, class Out>
void medfilt_into(const In* x, std::size_t n, std::size_t kernel_size, medfilt_scratch& s, Out* y) noexcept {
  if (kernel_size == 1) {
    for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<Out>(static_cast<double>(x[i]));
    return;
  }
  if (kernel_size == 3) return medfilt3(x, n, y);
  const std::size_t h = kernel_size / 2;
  if (kernel_size == 5) {
    if constexpr (std::is_same_v<In, float>) {
      mirror_pad(x, n, h, s.padded_float.data());
      return medfilt5(s.padded_float.data(), n, y);
    } else {
      mirror_pad(x, n, h, s.padded.data());
      return medfilt5(s.padded.data(), n, y);
    }
  }
  double* padded = s.padded.data();
  double* window = s.window.data();
  mirror_pad(x, n, h, padded);
  for (std::size_t i = 0; i < n; ++i) {
    std::copy_n(padded + i, kernel_size, window);
    std::nth_element(window, window + h, window + kernel_size, less_nan_last);
    y[i] = static_cast<Out>(window[h]);
  }
}

medfilt_scratch make_medfilt_scratch(std::size_t n, std::size_t kernel_size) {
  const std::size_t padded = n + 2 * (kernel_size / 2);
  return {std::vector<double>(padded), std::vector<double>(kernel_size),
          std::vector<float>(kernel_size == 5 ? padded : 0)};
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

std::vector<double> savgol_coeffs(std::size_t window_length, std::size_t polyorder) {
  if (polyorder >= window_length) throw std::invalid_argument("polyorder must be less than window_length.");
  const std::size_t terms = polyorder + 1;
  const std::size_t centre = window_length / 2;
  std::vector<double> a(checked_mul(window_length, terms, "savgol_coeffs: window too large"));
  for (std::size_t i = 0; i < window_length; ++i) {
    const double u = static_cast<double>(i) - static_cast<double>(centre);
    double power = 1.0;
    for (std::size_t j = 0; j < terms; ++j, power *= u) a[i * terms + j] = power;
  }
  std::vector<double> rhs(a.begin() + static_cast<std::ptrdiff_t>(centre * terms),
                          a.begin() + static_cast<std::ptrdiff_t>((centre + 1) * terms));
  std::vector<double> normal(checked_mul(terms, terms, "savgol_coeffs: polyorder too large"), 0.0);
  for (std::size_t i = 0; i < window_length; ++i)
    for (std::size_t j = 0; j < terms; ++j)
      for (std::size_t l = 0; l < terms; ++l) normal[j * terms + l] += a[i * terms + j] * a[i * terms + l];
  const std::vector<double> p = solve_linear(normal, terms, rhs);

  std::vector<double> coefficients(window_length);
  for (std::size_t i = 0; i < window_length; ++i) {
    double h = 0.0;
    for (std::size_t j = 0; j < terms; ++j) h += p[j] * a[i * terms + j];
    coefficients[window_length - 1 - i] = h;
  }
  return coefficients;
}

array2d<float> savgol(matrix_view<float> data, std::size_t window_length, std::size_t polyorder) {
  require_samples(data);
  if (data.cols < window_length)
    throw std::invalid_argument("If mode is 'interp', window_length must be less than or equal to the size of x.");
  const savgol_design design = design_savgol(window_length, polyorder);
  array2d<float> out = result_for(data);
  const std::size_t n = data.cols;
  parallel_rows(
      data.rows, min_rows::savgol,
      [&] {
        return savgol_scratch{std::vector<double>(n), std::vector<double>(design.normal.size()),
                              std::vector<double>(design.terms)};
      },
      [&](savgol_scratch& s, std::size_t r) noexcept { savgol_row(design, data.row(r), n, s, out.row(r)); });
  return out;
}

std::vector<double> medfilt_row(std::span<const double> x, std::size_t kernel_size) {
  require_medfilt_kernel(kernel_size);
  if (x.empty()) return {};
  require_medfilt_reach(kernel_size, x.size());
  medfilt_scratch s = make_medfilt_scratch(x.size(), kernel_size);
  std::vector<double> y(x.size());
  medfilt_into(x.data(), x.size(), kernel_size, s, y.data());
  return y;
}

array2d<float> medfilt(matrix_view<float> data, std::size_t kernel_size) {
  require_medfilt_kernel(kernel_size);
  require_samples(data);
  require_medfilt_reach(kernel_size, data.cols);
  array2d<float> out = result_for(data);
  parallel_rows(
      data.rows, min_rows::per_signal, [&] { return make_medfilt_scratch(data.cols, kernel_size); },
      [&](medfilt_scratch& s, std::size_t r) noexcept {
        medfilt_into(data.row(r), data.cols, kernel_size, s, out.row(r));
      });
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

std::vector<double> hilbert_envelope(std::span<const double> x) {
  if (x.empty()) return {};
  hilbert_scratch s(1, x.size());
  analytic_rows(x.data(), 1, x.size(), s);
  std::vector<double> y(x.size());
  store_magnitudes(s.x.data(), s.quadrature.data(), x.size(), y.data());
  return y;
}

array2d<float> envelope(matrix_view<float> data) {
  require_samples(data);
  const std::size_t n = data.cols;
  const std::size_t group = hilbert_group(n);
  array2d<float> out = result_for(data);
  // The FFT library allocates work buffers; a failure there must not leave
  // a worker thread, so the first one is carried out of the loop.
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  parallel_row_groups(
      data.rows, group, min_rows::per_signal, [&] { return hilbert_scratch(group, n); },
      [&](hilbert_scratch& s, std::size_t first, std::size_t count) noexcept {
        if (failed.load(std::memory_order_relaxed)) return;
        try {
          analytic_rows(data.row(first), count, n, s);
          store_magnitudes(s.x.data(), s.quadrature.data(), count * n, out.row(first));
        } catch (...) {
          if (!failed.exchange(true)) failure = std::current_exception();
        }
      });
  if (failure) std::rethrow_exception(failure);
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
