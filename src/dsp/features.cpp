#include "dsp/features.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "base/parallel.hpp"
#include "dsp/reductions.hpp"

namespace korvane {
namespace {

// Matrices of at most 8 rows are reduced on the calling thread.
// Keeps the logarithm of empty bins finite; it enters the geometric mean only.
constexpr double flatness_floor = 1e-10;

// NaN counts as zero: a denominator must compare less or greater than zero.
bool is_nonzero(double v) { return v < 0.0 || v > 0.0; }

// Sum of ln(v[k] + offset). The logarithm dominates the cost, so groups of
// four positive terms share one: their product stays within double range for
// any float32 input (between 1e-40 and 1e154 for an offset of 1e-10). Groups
// with a term that is not positive (or NaN) take the logarithms one by one so
// that NaN and -inf come out as they would term by term.
double sum_of_logs(const float* v, std::size_t n, double offset) noexcept {
  double sum = 0.0;
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const double a = v[k] + offset, b = v[k + 1] + offset, c = v[k + 2] + offset, d = v[k + 3] + offset;
    if (a > 0.0 && b > 0.0 && c > 0.0 && d > 0.0)
      sum += std::log(a * b * c * d);
    else
      sum += std::log(a) + std::log(b) + std::log(c) + std::log(d);
  }
  for (; k < n; ++k) sum += std::log(v[k] + offset);
  return sum;
}

// reduce(row) must be noexcept: it runs inside the parallel row loop.
template <class Reduce>
std::vector<double> reduce_rows(matrix_view<float> m, Reduce&& reduce) {
  std::vector<double> out(m.rows);
  parallel_rows(m.rows, min_rows::per_signal, [&](std::size_t r) noexcept { out[r] = reduce(m.row(r)); });
  return out;
}

void require_one_freq_per_column(std::span<const float> freqs, matrix_view<float> psd, const char* message) {
  if (freqs.size() != psd.cols) throw std::invalid_argument(message);
}

double kurtosis(const float* x, std::size_t n) noexcept {
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  const auto count = static_cast<double>(n);
  const double mean = lane_sum(n, [x](std::size_t i) { return static_cast<double>(x[i]); }) / count;
  const double m2 = lane_sum(n, [x, mean](std::size_t i) {
    const double d = x[i] - mean;
    return d * d;
  });
  const double m4 = lane_sum(n, [x, mean](std::size_t i) {
    const double d = x[i] - mean;
    const double d2 = d * d;
    return d2 * d2;
  });
  const double variance = m2 / count;
  return m4 / (variance * variance * count);
}

double row_sum(const float* row, std::size_t n) noexcept {
  return lane_sum(n, [row](std::size_t k) { return static_cast<double>(row[k]); });
}

}  // namespace

std::vector<double> kurt(matrix_view<float> data) {
  return reduce_rows(data, [n = data.cols](const float* x) noexcept { return kurtosis(x, n); });
}

uninitialized_vector<double> time_index(double tzero, double delta_t, std::size_t num) {
  if (num == 0) return {};
  if (num == 1) return {tzero};
  uninitialized_vector<double> t(num);
  const double step = delta_t * (1.0 / static_cast<double>(num - 1));
  constexpr std::size_t chunk = 32768;
  parallel_rows((num + chunk - 1) / chunk, min_rows::chunks, [&, data = t.data()](std::size_t c) noexcept {
    const std::size_t last = std::min(num, (c + 1) * chunk);
    for (std::size_t i = c * chunk; i < last; ++i) data[i] = step * static_cast<double>(i) + tzero;
  });
  return t;
}

std::vector<double> spectral_entropy(matrix_view<float> psd, double base) {
  const double scale = 1.0 / std::log(base);
  return reduce_rows(psd, [n = psd.cols, scale](const float* row) noexcept {
    const double total = row_sum(row, n);
    if (!is_nonzero(total)) return 0.0;
    const double sum = lane_sum(n, [row, total](std::size_t k) {
      const double p = row[k] / total;
      return p > 0.0 ? p * std::log(p) : 0.0;
    });
    return -scale * sum;
  });
}

std::vector<double> spectral_flatness(matrix_view<float> psd) {
  return reduce_rows(psd, [n = psd.cols](const float* row) noexcept {
    if (n == 0) return 0.0;
    const auto count = static_cast<double>(n);
    const double mean = row_sum(row, n) / count;
    if (!is_nonzero(mean)) return 0.0;
    return std::exp(sum_of_logs(row, n, flatness_floor) / count) / mean;
  });
}

std::vector<double> spectral_centroid(std::span<const float> freqs, matrix_view<float> psd) {
  require_one_freq_per_column(freqs, psd, "spectral_centroid: freqs/psd length mismatch");
  return reduce_rows(psd, [freqs](const float* row) noexcept {
    const std::size_t n = freqs.size();
    const double total = row_sum(row, n);
    if (!is_nonzero(total)) return 0.0;
    // float32 product, double sum
    return lane_sum(n, [row, freqs](std::size_t k) { return static_cast<double>(row[k] * freqs[k]); }) / total;
  });
}

std::vector<double> spectral_energy_ratio(std::span<const float> freqs, matrix_view<float> psd, double critical_freq) {
  require_one_freq_per_column(freqs, psd, "spectral_energy_ratio: freqs/psd length mismatch");
  // The columns as runs of one band each, found once: for ascending
  // frequencies one run below the critical frequency and one from it on. Each
  // run is a contiguous sum, without a choice per element. A NaN frequency is
  // not below the critical one and counts with the rest.
  struct run {
    std::size_t first, count;
    bool below;
  };
  std::vector<run> runs;
  for (std::size_t k = 0; k < freqs.size(); ++k) {
    const bool below = freqs[k] < critical_freq;
    if (runs.empty() || runs.back().below != below)
      runs.push_back({k, 1, below});
    else
      ++runs.back().count;
  }
  return reduce_rows(psd, [&runs](const float* row) noexcept {
    double below = 0.0, rest = 0.0;
    for (const run& r : runs) (r.below ? below : rest) += row_sum(row + r.first, r.count);
    return is_nonzero(below) ? rest / below : 0.0;
  });
}

}  // namespace korvane
