#include "dsp/scan_downsample.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/parallel.hpp"
#include "dsp/filtering.hpp"

namespace korvane {
namespace {

// Decimated values back to int8: saturate, truncate toward zero, NaN -> 127.
inline std::int8_t to_int8(double v) {
  if (!(v <= 127.0)) return 127;
  if (v < -128.0) return -128;
  return static_cast<std::int8_t>(v);
}

// Runs segments(x, y, count) on every row, with the factor as a compile-time
// constant for the common factors, so that the loop over outputs vectorises
// (strided loads become shuffles, divisions by the factor become shifts).
template <template <std::size_t> class Kernel, class General>
void rows_by_factor(const array2d<std::int8_t>& in, array2d<std::int8_t>& out, std::size_t q, General general) {
  const auto run = [&](auto kernel) {
    parallel_rows(in.rows(), min_rows::per_signal,
                  [&](std::size_t r) noexcept { kernel(in.row(r), out.row(r), out.cols()); });
  };
  switch (q) {
    case 2: return run(Kernel<2>{});
    case 3: return run(Kernel<3>{});
    case 4: return run(Kernel<4>{});
    case 8: return run(Kernel<8>{});
    default: return run(general);
  }
}

// The sum of q int8 samples is exact as an int, and int division truncates
// toward zero: the same value as the double mean truncated.
template <std::size_t q>
struct mean_segments {
  void operator()(const std::int8_t* x, std::int8_t* y, std::size_t count) const noexcept {
    for (std::size_t j = 0; j < count; ++j) {
      int sum = 0;
      for (std::size_t i = 0; i < q; ++i) sum += x[j * q + i];
      y[j] = static_cast<std::int8_t>(sum / static_cast<int>(q));
    }
  }
};

void mean_rows(const array2d<std::int8_t>& in, array2d<std::int8_t>& out, std::size_t q) {
  rows_by_factor<mean_segments>(in, out, q, [q](const std::int8_t* x, std::int8_t* y, std::size_t count) noexcept {
    for (std::size_t j = 0; j < count; ++j) {
      double sum = 0.0;
      for (std::size_t i = 0; i < q; ++i) sum += x[j * q + i];
      y[j] = static_cast<std::int8_t>(std::trunc(sum / static_cast<double>(q)));
    }
  });
}

template <std::size_t q>
struct sample_segments {
  void operator()(const std::int8_t* x, std::int8_t* y, std::size_t count) const noexcept {
    for (std::size_t j = 0; j < count; ++j) y[j] = x[j * q];
  }
};

// Medians of 2, 3 and 4 samples by min/max networks on ints, one output per
// vector lane; an even count averages its middle two, truncated toward zero.
template <std::size_t q>
struct median_segments;

template <>
struct median_segments<2> {
  void operator()(const std::int8_t* x, std::int8_t* y, std::size_t count) const noexcept {
    for (std::size_t j = 0; j < count; ++j) y[j] = static_cast<std::int8_t>((x[2 * j] + x[2 * j + 1]) / 2);
  }
};

template <>
struct median_segments<3> {
  void operator()(const std::int8_t* x, std::int8_t* y, std::size_t count) const noexcept {
    for (std::size_t j = 0; j < count; ++j) {
      const int a = x[3 * j], b = x[3 * j + 1], c = x[3 * j + 2];
      y[j] = static_cast<std::int8_t>(std::max(std::min(a, b), std::min(std::max(a, b), c)));
    }
  }
};

template <>
struct median_segments<4> {
  void operator()(const std::int8_t* x, std::int8_t* y, std::size_t count) const noexcept {
    for (std::size_t j = 0; j < count; ++j) {
      const int a = x[4 * j], b = x[4 * j + 1], c = x[4 * j + 2], d = x[4 * j + 3];
      // The middle two of four: the larger pair minimum and the smaller pair maximum.
      const int middle = std::max(std::min(a, b), std::min(c, d)) + std::min(std::max(a, b), std::max(c, d));
      y[j] = static_cast<std::int8_t>(middle / 2);
    }
  }
};

// Median of an int8 segment, as the double median truncated toward zero.
// Short segments are insertion-sorted as integers, which is exact and much
// cheaper than a selection over doubles.
std::int8_t segment_median(const std::int8_t* x, std::size_t q, std::vector<int>& scratch) noexcept {
  int* v = scratch.data();
  for (std::size_t i = 0; i < q; ++i) {
    int value = x[i];
    std::size_t j = i;
    for (; j > 0 && v[j - 1] > value; --j) v[j] = v[j - 1];
    v[j] = value;
  }
  if (q % 2 == 1) return static_cast<std::int8_t>(v[q / 2]);
  return static_cast<std::int8_t>(std::trunc((v[q / 2 - 1] + v[q / 2]) / 2.0));
}

std::int8_t segment_median_long(const std::int8_t* x, std::size_t q, std::vector<int>& scratch) noexcept {
  std::copy_n(x, q, scratch.begin());
  const auto mid = scratch.begin() + static_cast<std::ptrdiff_t>(q / 2);
  std::nth_element(scratch.begin(), mid, scratch.begin() + static_cast<std::ptrdiff_t>(q));
  if (q % 2 == 1) return static_cast<std::int8_t>(*mid);
  const int lower = *std::max_element(scratch.begin(), mid);
  return static_cast<std::int8_t>(std::trunc((lower + *mid) / 2.0));
}

void median_rows(const array2d<std::int8_t>& in, array2d<std::int8_t>& out, std::size_t q) {
  constexpr std::size_t insertion_sort_limit = 32;
  if (q >= 2 && q <= 4) {
    const auto run = [&](auto kernel) {
      parallel_rows(in.rows(), min_rows::per_signal,
                    [&](std::size_t r) noexcept { kernel(in.row(r), out.row(r), out.cols()); });
    };
    if (q == 2) return run(median_segments<2>{});
    if (q == 3) return run(median_segments<3>{});
    return run(median_segments<4>{});
  }
  parallel_rows(
      in.rows(), min_rows::per_signal, [&] { return std::vector<int>(q); },
      [&](std::vector<int>& segment, std::size_t r) noexcept {
        const std::int8_t* x = in.row(r);
        std::int8_t* y = out.row(r);
        for (std::size_t j = 0; j < out.cols(); ++j)
          y[j] = q <= insertion_sort_limit ? segment_median(x + j * q, q, segment)
                                           : segment_median_long(x + j * q, q, segment);
      });
}

void sample_rows(const array2d<std::int8_t>& in, array2d<std::int8_t>& out, std::size_t q) {
  rows_by_factor<sample_segments>(in, out, q, [q](const std::int8_t* x, std::int8_t* y, std::size_t count) noexcept {
    for (std::size_t j = 0; j < count; ++j) y[j] = x[j * q];
  });
}

void decimate_rows(const array2d<std::int8_t>& in, array2d<std::int8_t>& out, std::size_t q) {
  const std::size_t used = q * out.cols();
  const decimator filter(used, q);  // designs once and checks the length before the loop
  struct scratch {
    decimator::workspace workspace;
    std::vector<double> decimated;
  };
  parallel_rows(
      in.rows(), min_rows::per_signal, [&] { return scratch{filter.make_workspace(), std::vector<double>(filter.output_length())}; },
      [&](scratch& work, std::size_t r) noexcept {
        filter.run(in.row(r), work.decimated.data(), work.workspace);
        std::int8_t* target = out.row(r);
        for (std::size_t j = 0; j < out.cols(); ++j) target[j] = to_int8(work.decimated[j]);
      });
}

}  // namespace

array2d<std::int8_t> downsample_rows(const array2d<std::int8_t>& data, std::uint64_t factor, downsample_mode mode) {
  const auto q = static_cast<std::size_t>(factor);
  array2d<std::int8_t> out = array2d<std::int8_t>::uninitialized(data.rows(), data.cols() / q);
  switch (mode) {
    case downsample_mode::mean: mean_rows(data, out, q); break;
    case downsample_mode::median: median_rows(data, out, q); break;
    case downsample_mode::sample: sample_rows(data, out, q); break;
    case downsample_mode::decimate: decimate_rows(data, out, q); break;
  }
  return out;
}

}  // namespace korvane
