#include "dsp/features.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "base/parallel.hpp"

// The row kernels are memory-bound single passes (a row is read from memory
// once; a second look at it, where one is needed, finds it in the cache).
// They load float32 and accumulate in double in `lanes` independent partial
// sums, which the compiler turns into vector instructions. On x86-64 each
// kernel is also compiled for AVX2 and the loader picks the version the
// processor runs (function multi-versioning), so one build serves baseline
// processors and uses the wider registers where they exist.
// The loader's choice (an indirect function) needs an ELF system with glibc.
#if defined(__x86_64__) && defined(__GNUC__) && defined(__ELF__) && defined(__GLIBC__)
#define KORVANE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KORVANE_VECTOR_CLONES
#endif

namespace korvane {
namespace {

// Keeps the logarithm of empty bins finite; it enters the geometric mean only.
constexpr double flatness_floor = 1e-10;

// Partial sums per accumulator: four AVX2 registers of doubles, enough to
// hide the adder's latency.
constexpr std::size_t lanes = 16;

// NaN counts as zero: a denominator must compare less or greater than zero.
bool is_nonzero(double v) { return v < 0.0 || v > 0.0; }

// The partial sums added in a fixed order, so a result does not depend on
// the processor's version of the kernel. Written out (not as a loop over
// halving widths) so the sums stay in registers.
static_assert(lanes == 16);
inline double total_of(double (&partial)[lanes]) noexcept {
  for (std::size_t l = 0; l < 8; ++l) partial[l] += partial[l + 8];
  for (std::size_t l = 0; l < 4; ++l) partial[l] += partial[l + 4];
  return (partial[0] + partial[2]) + (partial[1] + partial[3]);
}

// Calls add(i, lane) for every i < n: whole groups of `lanes` (lane l
// takes i = group start + l), then groups of four, then one at a time into
// lane 0, so that short rows and the runs of the energy ratio stay
// vectorized up to their last three elements.
template <class Add>
inline void for_lanes(std::size_t n, Add&& add) noexcept {
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes)
    for (std::size_t l = 0; l < lanes; ++l) add(i + l, l);
  for (; i + 4 <= n; i += 4)
    for (std::size_t l = 0; l < 4; ++l) add(i + l, l);
  for (; i < n; ++i) add(i, 0);
}

// Adds term(i) for i < n into the partial sums.
template <class Term>
inline void accumulate(double (&partial)[lanes], std::size_t n, Term&& term) noexcept {
  for_lanes(n, [&](std::size_t i, std::size_t l) { partial[l] += term(i); });
}

inline double sum_of(const float* x, std::size_t n) noexcept {
  double partial[lanes] = {};
  accumulate(partial, n, [x](std::size_t i) { return static_cast<double>(x[i]); });
  return total_of(partial);
}

// Natural logarithm of a positive, finite, normal double without branches,
// so that a loop of them vectorizes (0 gives a finite -709.1): x = 2^k * m
// with m in [sqrt(2)/2, sqrt(2)), log(m) = log(1 + f) from s = f / (2 + f)
// and a polynomial in s^2 (the classic reduction; within about one unit in
// the last place).
inline double log_positive(double x) noexcept {
  constexpr double ln2_hi = 6.93147180369123816490e-01, ln2_lo = 1.90821492927058770002e-10;
  constexpr double lg1 = 6.666666666666735130e-01, lg2 = 3.999999999940941908e-01, lg3 = 2.857142874366239149e-01,
                   lg4 = 2.222219843214978396e-01, lg5 = 1.818357216161805012e-01, lg6 = 1.531383769920937332e-01,
                   lg7 = 1.479819860511658591e-01;
  // Shifting the exponent field by the bits of sqrt(2)/2 makes the biased
  // exponent of x / sqrt(2) the top bits and leaves m's fraction below them.
  constexpr std::uint64_t half_root_two_high = 0x3fe6a09eULL << 32;
  constexpr std::uint64_t one_high = 0x3ff00000ULL << 32;
  const std::uint64_t u = std::bit_cast<std::uint64_t>(x) + (one_high - half_root_two_high);
  const std::uint64_t biased_exponent = u >> 52;
  const double m = std::bit_cast<double>((u & 0x000fffffffffffffULL) + half_root_two_high);
  // The exponent as a double through the bits of 2^52 + e (exact; AVX2 has
  // no conversion from 64-bit integers).
  const double k = std::bit_cast<double>(biased_exponent | 0x4330000000000000ULL) - (0x1p52 + 1023.0);
  const double f = m - 1.0;
  const double half_f_squared = 0.5 * f * f;
  const double s = f / (2.0 + f);
  const double z = s * s;
  const double w = z * z;
  const double t1 = w * (lg2 + w * (lg4 + w * lg6));
  const double t2 = z * (lg1 + w * (lg3 + w * (lg5 + w * lg7)));
  return s * (half_f_squared + t1 + t2) + k * ln2_lo - half_f_squared + f + k * ln2_hi;
}

// ---- row kernels (one version per instruction set)

struct centroid_sums {
  double total, weighted;
};

// The power and the frequency-weighted power of a row in one pass; the
// product is taken in float32, as the float32 arrays give it, and summed in
// double.
KORVANE_VECTOR_CLONES centroid_sums centroid_row(const float* x, const float* freqs, std::size_t n) noexcept {
  double total[lanes] = {}, weighted[lanes] = {};
  for_lanes(n, [&](std::size_t i, std::size_t l) {
    total[l] += x[i];
    weighted[l] += x[i] * freqs[i];
  });
  return {total_of(total), total_of(weighted)};
}

// Columns [first, first + count) of one band.
struct band_run {
  std::size_t first, count;
  bool below;
};

struct band_sums {
  double below, rest;
};

KORVANE_VECTOR_CLONES band_sums band_row(const float* x, const band_run* runs, std::size_t run_count) noexcept {
  band_sums sums{0.0, 0.0};
  for (std::size_t r = 0; r < run_count; ++r) {
    double partial[lanes] = {};
    const float* v = x + runs[r].first;
    accumulate(partial, runs[r].count, [v](std::size_t i) { return static_cast<double>(v[i]); });
    (runs[r].below ? sums.below : sums.rest) += total_of(partial);
  }
  return sums;
}

// Pearson kurtosis with population moments: the mean, then the second and
// fourth central moments in one more pass over the (now cached) row.
KORVANE_VECTOR_CLONES double kurtosis_row(const float* x, std::size_t n) noexcept {
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  const auto count = static_cast<double>(n);
  const double mean = sum_of(x, n) / count;
  double m2[lanes] = {}, m4[lanes] = {};
  for_lanes(n, [&](std::size_t i, std::size_t l) {
    const double d = x[i] - mean;
    const double d2 = d * d;
    m2[l] += d2;
    m4[l] += d2 * d2;
  });
  const double variance = total_of(m2) / count;
  return total_of(m4) / (variance * variance * count);
}

// The power of a row, and whether any of its values has the sign bit set
// (a negative value, or -0, which only sends the row to the exact path): an
// OR of the bits, which vectorizes where a running minimum does not.
struct power_and_sign {
  double total;
  bool any_sign_bit;
};

KORVANE_VECTOR_CLONES power_and_sign power_row(const float* x, std::size_t n) noexcept {
  double total[lanes] = {};
  std::uint32_t bits[lanes] = {};
  for_lanes(n, [&](std::size_t i, std::size_t l) {
    total[l] += x[i];
    bits[l] |= std::bit_cast<std::uint32_t>(x[i]);
  });
  std::uint32_t all = 0;
  for (std::uint32_t b : bits) all |= b;
  return {total_of(total), (all >> 31) != 0};
}

// Sum of p * log(p) over the positive p = x / total of a row whose total is
// finite and not zero (so every p is finite and normal or zero). The terms
// of a block are computed first, in a loop of independent elements that the
// compiler vectorizes, then added into the partial sums.
KORVANE_VECTOR_CLONES double entropy_terms(const float* x, std::size_t n, double total) noexcept {
  constexpr std::size_t block = 256;
  // One division per row; p then differs from x / total by at most one
  // unit in the last place.
  const double inverse = 1.0 / total;
  double partial[lanes] = {};
  double terms[block];
  for (std::size_t first = 0; first < n; first += block) {
    const std::size_t count = std::min(block, n - first);
    for (std::size_t i = 0; i < count; ++i) {
      const double p = x[first + i] * inverse;
      // Without a branch, so that the loop vectorizes: the logarithm of
      // every |p| (finite, about -709 for 0), kept only where p > 0.
      terms[i] = (p > 0.0 ? p : 0.0) * log_positive(std::fabs(p));
    }
    accumulate(partial, count, [&terms](std::size_t i) { return terms[i]; });
  }
  return total_of(partial);
}

// Sum of log(x + floor) over a row of finite values >= 0. The logarithm is
// the cost, so four terms share one: their product stays within double
// range (between 1e-40 and 1e154 for a floor of 1e-10).
KORVANE_VECTOR_CLONES double log_sum_row(const float* x, std::size_t n, double floor) noexcept {
  double partial[lanes] = {};
  std::size_t i = 0;
  for (; i + 4 * lanes <= n; i += 4 * lanes)
    for (std::size_t l = 0; l < lanes; ++l) {
      const double product = (x[i + l] + floor) * (x[i + lanes + l] + floor) * (x[i + 2 * lanes + l] + floor) *
                             (x[i + 3 * lanes + l] + floor);
      partial[l] += log_positive(product);
    }
  accumulate(partial, n - i, [v = x + i, floor](std::size_t k) { return log_positive(v[k] + floor); });
  return total_of(partial);
}

// ---- exact fallbacks for rows with infinities, NaN or negative values

// Sum of ln(v[k] + offset), term by term, so that NaN and -inf come out as
// they would for each term.
double sum_of_logs(const float* v, std::size_t n, double offset) noexcept {
  double sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) sum += std::log(v[k] + offset);
  return sum;
}

double entropy_terms_exact(const float* x, std::size_t n, double total) noexcept {
  double sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double p = x[k] / total;
    sum += p > 0.0 ? p * std::log(p) : 0.0;
  }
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

}  // namespace

std::vector<double> kurt(matrix_view<float> data) {
  return reduce_rows(data, [n = data.cols](const float* x) noexcept { return kurtosis_row(x, n); });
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
    const double total = power_row(row, n).total;
    if (!is_nonzero(total)) return 0.0;
    const double sum = std::isfinite(total) ? entropy_terms(row, n, total) : entropy_terms_exact(row, n, total);
    return -scale * sum;
  });
}

std::vector<double> spectral_flatness(matrix_view<float> psd) {
  return reduce_rows(psd, [n = psd.cols](const float* row) noexcept {
    if (n == 0) return 0.0;
    const auto count = static_cast<double>(n);
    const power_and_sign power = power_row(row, n);
    const double mean = power.total / count;
    if (!is_nonzero(mean)) return 0.0;
    const bool plain = std::isfinite(mean) && !power.any_sign_bit;
    const double logs = plain ? log_sum_row(row, n, flatness_floor) : sum_of_logs(row, n, flatness_floor);
    return std::exp(logs / count) / mean;
  });
}

std::vector<double> spectral_centroid(std::span<const float> freqs, matrix_view<float> psd) {
  require_one_freq_per_column(freqs, psd, "spectral_centroid: freqs/psd length mismatch");
  return reduce_rows(psd, [freqs](const float* row) noexcept {
    const centroid_sums sums = centroid_row(row, freqs.data(), freqs.size());
    return is_nonzero(sums.total) ? sums.weighted / sums.total : 0.0;
  });
}

std::vector<double> spectral_energy_ratio(std::span<const float> freqs, matrix_view<float> psd, double critical_freq) {
  require_one_freq_per_column(freqs, psd, "spectral_energy_ratio: freqs/psd length mismatch");
  // The columns as runs of one band each, found once: for ascending
  // frequencies one run below the critical frequency and one from it on. Each
  // run is a contiguous sum, without a choice per element. A NaN frequency is
  // not below the critical one and counts with the rest.
  std::vector<band_run> runs;
  for (std::size_t k = 0; k < freqs.size(); ++k) {
    const bool below = freqs[k] < critical_freq;
    if (runs.empty() || runs.back().below != below)
      runs.push_back({k, 1, below});
    else
      ++runs.back().count;
  }
  return reduce_rows(psd, [&runs](const float* row) noexcept {
    const band_sums sums = band_row(row, runs.data(), runs.size());
    return is_nonzero(sums.below) ? sums.rest / sums.below : 0.0;
  });
}

}  // namespace korvane
