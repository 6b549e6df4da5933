#include "dsp/median_filter.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "base/parallel.hpp"
#include "dsp/signal_rows.hpp"

namespace korvane {
namespace {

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

void medfilt_into(const float* x, std::size_t n, std::size_t kernel_size, medfilt_scratch& s, float* y) noexcept {
  if (kernel_size == 1) {
    for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<float>(static_cast<double>(x[i]));
    return;
  }
  if (kernel_size == 3) return medfilt3(x, n, y);
  const std::size_t h = kernel_size / 2;
  if (kernel_size == 5) {
    mirror_pad(x, n, h, s.padded_float.data());
    return medfilt5(s.padded_float.data(), n, y);
  }
  double* padded = s.padded.data();
  double* window = s.window.data();
  mirror_pad(x, n, h, padded);
  for (std::size_t i = 0; i < n; ++i) {
    std::copy_n(padded + i, kernel_size, window);
    std::nth_element(window, window + h, window + kernel_size, less_nan_last);
    y[i] = static_cast<float>(window[h]);
  }
}

// Kernels 3 and 5 need no double copy of the row.
medfilt_scratch make_medfilt_scratch(std::size_t n, std::size_t kernel_size) {
  const std::size_t padded = n + 2 * (kernel_size / 2);
  return {std::vector<double>(kernel_size > 5 ? padded : 0), std::vector<double>(kernel_size > 5 ? kernel_size : 0),
          std::vector<float>(kernel_size == 5 ? padded : 0)};
}

}  // namespace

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

}  // namespace korvane
