// Time-axis operations of a scan: time windows, Z-gate and downsampling.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/parallel.hpp"
#include "base/refusal.hpp"
#include "core/sam_scan.hpp"

namespace korvane {
namespace {

// Above this many signals the per-row loops run in parallel.

std::string fixed6(double v) {
  char text[512];
  std::snprintf(text, sizeof text, "%f", v);
  return text;
}

std::string shortest(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// nearbyint(v) as int64, or nullopt when it is NaN or does not fit.
std::optional<std::int64_t> rounded_int64(double v) {
  const double r = std::nearbyint(v);
  if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

std::int64_t checked_tzero_shift(std::int64_t tzero, double shift_ns) {
  const auto shift = rounded_int64(shift_ns);
  std::int64_t result = 0;
  if (!shift || __builtin_add_overflow(tzero, *shift, &result))
    throw std::overflow_error("tzero shift of " + fixed6(shift_ns) + " ns does not fit in 64 bits");
  return result;
}

// Magnitude in 8-bit two's complement: |-128| stays -128.
inline int magnitude8(std::int8_t v) { return v == -128 ? -128 : (v < 0 ? -v : v); }


// The samples [begin, end) of the header's axis that a window in ns holds;
// the window's refusal when it holds none.
std::pair<std::int64_t, std::int64_t> window_samples(const sam_header& header, double start_time, double end_time) {
  const double dt = 1000.0 / header.samplerate;
  const double inv = 1.0 / dt;
  const double tzero_ns = static_cast<double>(header.tzero);
  // The fixed message gives the window asked for; the note gives the times the scan holds.
  const auto invalid = [&] {
    refuse("Invalid time range [" + fixed6(start_time) + ", " + fixed6(end_time) + "] ns",
           "The scan's " + std::to_string(header.scanlen) + " samples span " + shortest(tzero_ns) + " to " +
               shortest(tzero_ns + dt * static_cast<double>(header.scanlen)) + " ns (one every " + shortest(dt) +
               " ns from tzero); start_time must be below end_time and the window must hold at least one of them.");
  };
  auto first = rounded_int64((start_time - tzero_ns) * inv);
  auto last = rounded_int64((end_time - tzero_ns) * inv);
  if (!first || !last) invalid();
  const std::int64_t begin = std::max<std::int64_t>(*first, 0);
  const std::int64_t end = std::min<std::int64_t>(*last, header.scanlen);
  if (end <= begin) invalid();
  return {begin, end};
}

}  // namespace

sam_scan sam_scan::time_range_select(double start_time, double end_time) {
  ensure_loaded();
  require_consistent(scan_parts::grid);  // the starts are dropped
  const auto [begin, end] = window_samples(header, start_time, end_time);
  const double dt = 1000.0 / header.samplerate;

  const auto count = static_cast<std::size_t>(end - begin);
  sam_header cut = header;
  cut.scanlen = end - begin;
  cut.tzero = checked_tzero_shift(0, dt * static_cast<double>(begin) + static_cast<double>(header.tzero));
  array2d<std::int8_t> window = array2d<std::int8_t>::uninitialized(data.rows(), count);
  for (std::size_t r = 0; r < data.rows(); ++r)
    std::copy_n(data.row(r) + begin, count, window.row(r));
  return from_arrays(std::move(window), std::move(cut), std::nullopt, labels);
}

sam_scan sam_scan::time_window(double start_time, double end_time) {
  ensure_loaded();
  require_consistent(scan_parts::grid | scan_parts::starts);
  const std::int64_t begin = window_samples(header, start_time, end_time).first;
  // tzero is whole ns: a shift of a fraction of a ns goes into starts instead,
  // which keep the times exact.
  const double shift_ns = 1000.0 / header.samplerate * static_cast<double>(begin);
  if (!starts && shift_ns == std::nearbyint(shift_ns)) return time_range_select(start_time, end_time);
  std::vector<std::int32_t> moved = starts ? *starts : std::vector<std::int32_t>(data.rows(), 0);
  for (std::int32_t& s : moved) {
    if (s < 0) continue;  // an unaligned signal holds zeros, wherever it is put
    std::int32_t shifted = 0;
    if (begin > std::numeric_limits<std::int32_t>::max() ||
        __builtin_add_overflow(s, static_cast<std::int32_t>(begin), &shifted))
      throw std::overflow_error("time_window: start index " + std::to_string(s) + " + " + std::to_string(begin) +
                                " does not fit in 32 bits");
    s = shifted;
  }
  sam_scan window = time_range_select(start_time, end_time);
  window.header.tzero = header.tzero;
  window.starts = std::move(moved);
  return window;
}

void sam_scan::zgate_into(double threshold, std::int64_t length, sam_scan& target) {
  ensure_loaded();
  if (length < 1 || header.scanlen < length) {
    std::string why = bound_details("length", length, 1, "scanlen", header.scanlen);
    if (length < 1) refuse("Length must be a positive integer.", std::move(why));
    refuse("Zgate length cannot be greater than scan length.", std::move(why));
  }
  if (!(threshold >= 0.0 && threshold <= 1.0))
    refuse("Threshold must be between 0.0 and 1.0.",
           "threshold=" + std::to_string(threshold) + " given; allowed: 0.0 <= threshold <= 1.0.");
  require_consistent(scan_parts::grid | scan_parts::starts);

  const std::size_t rows = data.rows();
  const auto gate = static_cast<std::size_t>(length);
  const auto max_start = static_cast<std::size_t>(header.scanlen - length);
  const double level = threshold * 127.0;
  array2d<std::int8_t> gated(rows, gate);
  std::vector<std::int32_t> relative(rows, -1);
  const std::size_t scanlen = data.cols();
  parallel_rows(rows, min_rows::per_signal, [&](std::size_t r) noexcept {
    const std::int8_t* row = data.row(r);
    for (std::size_t j = 0; j < scanlen; ++j) {
      if (magnitude8(row[j]) >= level) {
        const std::size_t p = std::min(j, max_start);
        std::copy_n(row + p, gate, gated.row(r));
        relative[r] = static_cast<std::int32_t>(p);
        return;
      }
    }
  });

  std::vector<std::int32_t> new_starts = relative;
  if (starts) {
    for (std::size_t k = 0; k < rows; ++k) {
      if (relative[k] != -1 && (*starts)[k] != -1) {
        std::int32_t sum = 0;
        if (__builtin_add_overflow((*starts)[k], relative[k], &sum))
          throw std::overflow_error("zgate: start index " + std::to_string((*starts)[k]) + " + " +
                                    std::to_string(relative[k]) + " does not fit in 32 bits");
        new_starts[k] = sum;
      } else {
        new_starts[k] = -1;
        std::fill_n(gated.row(k), gate, std::int8_t{0});
      }
    }
  }

  // Identical non-negative starts collapse into the time origin.
  std::int64_t new_tzero = header.tzero;
  const bool collapse = !new_starts.empty() && new_starts.front() >= 0 &&
                        std::all_of(new_starts.begin(), new_starts.end(), [&](std::int32_t s) { return s == new_starts.front(); });
  if (collapse)
    new_tzero = checked_tzero_shift(header.tzero, static_cast<double>(new_starts.front()) * 1000.0 / header.samplerate);

  target.data = std::move(gated);
  target.header.scanlen = length;
  target.header.tzero = new_tzero;
  if (collapse) target.starts.reset();
  else target.starts = std::move(new_starts);
}

void sam_scan::zgate(double threshold, std::int64_t length) { zgate_into(threshold, length, *this); }

sam_scan sam_scan::zgated(double threshold, std::int64_t length) {
  ensure_loaded();
  sam_scan result = copy_without_samples();
  zgate_into(threshold, length, result);
  return result;
}

void sam_scan::downsample_into(std::uint64_t factor, downsample_mode mode, sam_scan& target) {
  ensure_loaded();
  if (factor == 0 || header.scanlen < 0 || static_cast<std::uint64_t>(header.scanlen) < factor) {
    // A factor above the int64 range is larger than any scan length.
    const auto given =
        static_cast<std::int64_t>(std::min<std::uint64_t>(factor, std::numeric_limits<std::int64_t>::max()));
    std::string why = bound_details("factor", given, 1, "scanlen", header.scanlen);
    if (factor == 0) refuse("Downsampling factor must be at least 1.", std::move(why));
    refuse("Downsampling factor cannot be greater than scan length.", std::move(why));
  }
  require_consistent(scan_parts::grid | scan_parts::starts);
  std::int64_t new_factor = 0;
  if (factor > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      __builtin_mul_overflow(header.downsample_factor, static_cast<std::int64_t>(factor), &new_factor))
    throw std::overflow_error("downsample_factor * factor does not fit in 64 bits");

  array2d<std::int8_t> reduced = downsample_rows(data, factor, mode);
  std::optional<std::vector<std::int32_t>> reduced_starts = starts;
  if (reduced_starts) {
    for (auto& s : *reduced_starts) s = s < 0 ? -1 : static_cast<std::int32_t>(static_cast<std::uint64_t>(s) / factor);
  }
  target.data = std::move(reduced);
  target.header.samplerate = header.samplerate / static_cast<double>(factor);
  target.header.scanlen = static_cast<std::int64_t>(target.data.cols());
  target.header.downsample_factor = new_factor;
  target.starts = std::move(reduced_starts);
}

void sam_scan::downsample(std::uint64_t factor, downsample_mode mode) { downsample_into(factor, mode, *this); }

sam_scan sam_scan::downsampled(std::uint64_t factor, downsample_mode mode) {
  ensure_loaded();
  sam_scan result = copy_without_samples();
  downsample_into(factor, mode, result);
  return result;
}

downsample_mode parse_downsample_mode(const std::string& mode) {
  if (mode == "decimate") return downsample_mode::decimate;
  if (mode == "mean") return downsample_mode::mean;
  if (mode == "median") return downsample_mode::median;
  if (mode == "sample") return downsample_mode::sample;
  refuse("Invalid mode. Choose from 'decimate', 'mean', 'median', or 'sample'.",
         choice_details("mode", mode, downsample_mode_names));
}

}  // namespace korvane
