/*
 * Shrinks every row of an int8 matrix by an integer factor q, turning each block of q consecutive
 * samples into one output, so a row keeps cols / q values and any trailing partial block is
 * dropped. downsample_rows picks one of four kernels by mode. The mean, median and decimate
 * kernels spread rows over workers through parallel_rows, which receives the caller's minimum row
 * count, while sample runs on the calling thread.
 */
#include "core/scan_downsample.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/parallel.hpp"
#include "dsp/decimator.hpp"

namespace korvane {
namespace {

// Decimated values back to int8: saturate, truncate toward zero, NaN -> 127.
inline std::int8_t to_int8(double v) {
  // Written as a negated comparison so that NaN, which fails every comparison, also lands here and
  // becomes 127.
  if (!(v <= 127.0)) return 127;
  if (v < -128.0) return -128;
  return static_cast<std::int8_t>(v);
}

void mean_rows(const array2d<std::int8_t>& in, array2d<std::int8_t>& out, std::size_t q, std::size_t min_rows) {
  parallel_rows(in.rows(), min_rows, [&](std::size_t r) noexcept {
    const std::int8_t* x = in.row(r);
    std::int8_t* y = out.row(r);
    for (std::size_t j = 0; j < out.cols(); ++j) {
      double sum = 0.0;
      for (std::size_t i = 0; i < q; ++i) sum += x[j * q + i];
      // The mean of int8 values stays within int8 range, so the cast cannot overflow; for example
      // q = 2 over -3 and -2 gives -2.5, truncated to -2.
      y[j] = static_cast<std::int8_t>(std::trunc(sum / static_cast<double>(q)));
    }
  });
}

void median_rows(const array2d<std::int8_t>& in, array2d<std::int8_t>& out, std::size_t q, std::size_t min_rows) {
  parallel_rows(
      in.rows(), min_rows, [&] { return std::vector<double>(q); },
      [&](std::vector<double>& segment, std::size_t r) noexcept {
        const std::int8_t* x = in.row(r);
        std::int8_t* y = out.row(r);
        const std::size_t mid = q / 2;
        for (std::size_t j = 0; j < out.cols(); ++j) {
          std::copy_n(x + j * q, q, segment.begin());
          std::nth_element(segment.begin(), segment.begin() + mid, segment.end());
          double median = segment[mid];
          // After nth_element every element before mid is no greater than segment[mid], so their
          // maximum is the lower middle value; for example q = 4 over 1, 2, 5, 9 gives 5 and 2, a
          // median of 3.5, stored as 3.
          if (q % 2 == 0) median = (median + *std::max_element(segment.begin(), segment.begin() + mid)) / 2.0;
          y[j] = static_cast<std::int8_t>(std::trunc(median));
        }
      });
}

void sample_rows(const array2d<std::int8_t>& in, array2d<std::int8_t>& out, std::size_t q) {
  for (std::size_t r = 0; r < in.rows(); ++r) {
    const std::int8_t* x = in.row(r);
    std::int8_t* y = out.row(r);
    // Keeps only the first sample of each block.
    for (std::size_t j = 0; j < out.cols(); ++j) y[j] = x[j * q];
  }
}

void decimate_rows(const array2d<std::int8_t>& in, array2d<std::int8_t>& out, std::size_t q, std::size_t min_rows) {
  // Only whole blocks are filtered, so every row hands the decimator the same length.
  const std::size_t used = q * out.cols();
  const decimator filter(q, used);  // validates the length once, before the loop
  parallel_rows(
      in.rows(), min_rows, [&] { return filter.make_workspace(); },
      [&](decimator::workspace& work, std::size_t r) noexcept {
        const std::int8_t* x = in.row(r);
        double* signal = work.input();
        for (std::size_t i = 0; i < used; ++i) signal[i] = x[i];
        const double* y = filter.run(work);
        std::int8_t* target = out.row(r);
        for (std::size_t j = 0; j < out.cols(); ++j) target[j] = to_int8(y[j]);
      });
}

}  // namespace

array2d<std::int8_t> downsample_rows(const array2d<std::int8_t>& data, std::uint64_t factor, downsample_mode mode,
                                     std::size_t parallel_min_rows) {
  const auto q = static_cast<std::size_t>(factor);
  // Integer division drops a partial last block; factor must be at least 1.
  array2d<std::int8_t> out = array2d<std::int8_t>::uninitialized(data.rows(), data.cols() / q);
  switch (mode) {
    case downsample_mode::mean: mean_rows(data, out, q, parallel_min_rows); break;
    case downsample_mode::median: median_rows(data, out, q, parallel_min_rows); break;
    case downsample_mode::sample: sample_rows(data, out, q); break;
    case downsample_mode::decimate: decimate_rows(data, out, q, parallel_min_rows); break;
  }
  return out;
}

}  // namespace korvane
