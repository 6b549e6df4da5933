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

void mean_rows(const array2d<std::int8_t>& in, array2d<std::int8_t>& out, std::size_t q) {
  parallel_rows(in.rows(), min_rows::per_signal, [&](std::size_t r) noexcept {
    const std::int8_t* x = in.row(r);
    std::int8_t* y = out.row(r);
    for (std::size_t j = 0; j < out.cols(); ++j) {
      double sum = 0.0;
      for (std::size_t i = 0; i < q; ++i) sum += x[j * q + i];
      y[j] = static_cast<std::int8_t>(std::trunc(sum / static_cast<double>(q)));
    }
  });
}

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
  for (std::size_t r = 0; r < in.rows(); ++r) {
    const std::int8_t* x = in.row(r);
    std::int8_t* y = out.row(r);
    for (std::size_t j = 0; j < out.cols(); ++j) y[j] = x[j * q];
  }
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
