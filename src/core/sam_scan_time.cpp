// Time-axis operations of a scan: time windows, the Z-gate and the surface
// gate, downsampling, and the times of flight of its echoes.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/parallel.hpp"
#include "base/refusal.hpp"
#include "core/sam_scan.hpp"
#include "core/sam_scan_crossing.hpp"

namespace korvane {
namespace {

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

// One gate over every signal: `length` samples from the first sample
// reaching the level, moved by `offset` samples and clamped to the signal.
struct sam_scan::gate_plan {
  crossing_level at;
  std::int64_t offset;
  std::int64_t length;
};

namespace {

// Where a gate of `length` samples starts for a crossing at j: j + offset,
// clamped to 0 .. max_start without overflowing for any offset.
std::int64_t gate_start(std::int64_t j, std::int64_t offset, std::int64_t max_start) {
  if (offset >= 0) return offset > max_start - j ? max_start : j + offset;
  return std::clamp<std::int64_t>(j + offset, 0, max_start);  // j >= 0: no overflow
}

void require_threshold(double threshold) {
  if (!(threshold >= 0.0 && threshold <= 1.0))
    refuse("Threshold must be between 0.0 and 1.0.",
           "threshold=" + std::to_string(threshold) + " given; allowed: 0.0 <= threshold <= 1.0.");
}

}  // namespace

void sam_scan::gate_into(const gate_plan& plan, sam_scan& target) {
  require_consistent(scan_parts::grid | scan_parts::starts);

  const std::size_t rows = data.rows();
  const auto gate = static_cast<std::size_t>(plan.length);
  const std::int64_t max_start = header.scanlen - plan.length;
  array2d<std::int8_t> gated(rows, gate);
  std::vector<std::int32_t> relative(rows, -1);
  const std::size_t scanlen = data.cols();
  parallel_rows(rows, min_rows::per_signal, [&](std::size_t r) noexcept {
    const std::int8_t* row = data.row(r);
    const std::size_t j = first_reaching(row, 0, scanlen, plan.at);
    if (j == scanlen) return;
    const auto p = static_cast<std::size_t>(gate_start(static_cast<std::int64_t>(j), plan.offset, max_start));
    std::copy_n(row + p, gate, gated.row(r));
    relative[r] = static_cast<std::int32_t>(p);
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
  target.header.scanlen = plan.length;
  target.header.tzero = new_tzero;
  if (collapse) target.starts.reset();
  else target.starts = std::move(new_starts);
}

namespace {

// The Z-gate's checks, length first, then the threshold.
void require_zgate_arguments(double threshold, std::int64_t length, std::int64_t scanlen) {
  if (length < 1 || scanlen < length) {
    std::string why = bound_details("length", length, 1, "scanlen", scanlen);
    if (length < 1) refuse("Length must be a positive integer.", std::move(why));
    refuse("Zgate length cannot be greater than scan length.", std::move(why));
  }
  require_threshold(threshold);
}

}  // namespace

void sam_scan::zgate(double threshold, std::int64_t length, std::int64_t offset) {
  ensure_loaded();
  require_zgate_arguments(threshold, length, header.scanlen);
  gate_into({crossing_level(threshold, magnitude_rule::zgate), offset, length}, *this);
}

sam_scan sam_scan::zgated(double threshold, std::int64_t length, std::int64_t offset) {
  ensure_loaded();
  require_zgate_arguments(threshold, length, header.scanlen);
  sam_scan result = copy_without_samples();
  gate_into({crossing_level(threshold, magnitude_rule::zgate), offset, length}, result);
  return result;
}

namespace {

// The surface gate in samples: the offset and length that start_ns and
// stop_ns round to, checked against the signals.
std::pair<std::int64_t, std::int64_t> surface_gate_samples(double start_ns, double stop_ns, double threshold,
                                                            const sam_header& header) {
  if (!(std::isfinite(start_ns) && std::isfinite(stop_ns) && start_ns < stop_ns))
    refuse("", "surface_gate: start_ns=" + shortest(start_ns) + ", stop_ns=" + shortest(stop_ns) +
                   " ns; allowed: finite times with start_ns < stop_ns (ns after each A-scan's surface crossing).");
  if (!(threshold >= 0.0 && threshold <= 1.0))
    refuse("", "surface_gate: threshold=" + shortest(threshold) + "; allowed: 0.0 <= threshold <= 1.0.");
  const double dt = 1000.0 / header.samplerate;
  const auto first = rounded_int64(start_ns / dt);
  const auto last = rounded_int64(stop_ns / dt);
  const double span = dt * static_cast<double>(header.scanlen);
  std::int64_t length = 0;
  if (!first || !last || __builtin_sub_overflow(*last, *first, &length) || length < 1 || length > header.scanlen)
    refuse("", "surface_gate: start_ns=" + shortest(start_ns) + " to stop_ns=" + shortest(stop_ns) + " ns holds " +
                   (length < 1 ? std::string("no sample") : "more samples than the signals") + " (one every " +
                   shortest(dt) + " ns); allowed: a gate of 1 to " + std::to_string(header.scanlen) +
                   " samples, at most " + shortest(span) + " ns long.");
  return {*first, length};
}

}  // namespace

void sam_scan::surface_gate(double start_ns, double stop_ns, double threshold) {
  ensure_loaded();
  const auto [offset, length] = surface_gate_samples(start_ns, stop_ns, threshold, header);
  gate_into({crossing_level(threshold, magnitude_rule::true_magnitude), offset, length}, *this);
}

sam_scan sam_scan::surface_gated(double start_ns, double stop_ns, double threshold) {
  ensure_loaded();
  const auto [offset, length] = surface_gate_samples(start_ns, stop_ns, threshold, header);
  sam_scan result = copy_without_samples();
  gate_into({crossing_level(threshold, magnitude_rule::true_magnitude), offset, length}, result);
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
  return downsample_modes.parse(mode, [](std::string_view, const auto& names) {
    return "Invalid mode. Choose from " + spoken_choices(names, ", or ") + ".";
  });
}

}  // namespace korvane

// ---- times of flight

namespace korvane {
namespace {

// What every row of a time-of-flight image is computed with.
struct flight_plan {
  crossing_level at;
  double dt;                        // ns per sample
  std::optional<ns_window> window;  // in the row's time, or after its surface crossing
  bool after_surface;
};

// The samples [first, last) of a row of n whose times (from its sample 0)
// lie within [start_ns, stop_ns]. A time a rounding error away from a sample
// counts as that sample's.
std::pair<std::size_t, std::size_t> samples_within(double start_ns, double stop_ns, double dt, std::size_t n) {
  constexpr double slack = 1e-9;
  const double limit = static_cast<double>(n);
  const double first = std::clamp(std::ceil(start_ns / dt - slack), 0.0, limit);
  const double last = std::clamp(std::floor(stop_ns / dt + slack) + 1.0, first, limit);
  return {static_cast<std::size_t>(first), static_cast<std::size_t>(last)};
}

// One signal's time of flight in ns, or NaN: its first crossing (inside the
// window), measured from tzero or, after the surface, from its own first
// crossing. `origin_ns` is the time of its sample 0.
double row_time_of_flight(const std::int8_t* x, std::size_t n, double origin_ns, const flight_plan& plan) noexcept {
  constexpr double none = std::numeric_limits<double>::quiet_NaN();
  double reference_ns = 0.0;  // what the window and the result are measured from
  std::size_t first = 0;
  std::size_t last = n;
  if (plan.after_surface) {
    const std::size_t surface = first_reaching(x, 0, n, plan.at);
    if (surface == n) return none;
    reference_ns = origin_ns + refined_crossing(x, surface, 0, plan.at) * plan.dt;
    // Without a window the next echo is the next sample to reach the level
    // after the surface echo has fallen below it.
    if (!plan.window) first = first_below(x, surface, n, plan.at);
  }
  if (plan.window) {
    std::tie(first, last) = samples_within(plan.window->start + reference_ns - origin_ns,
                                           plan.window->stop + reference_ns - origin_ns, plan.dt, n);
  }
  const std::size_t j = first_reaching(x, first, last, plan.at);
  if (j == last) return none;
  return origin_ns + refined_crossing(x, j, first, plan.at) * plan.dt - reference_ns;
}

void require_unit_threshold(const char* function, double threshold) {
  if (!(threshold >= 0.0 && threshold <= 1.0))
    refuse("", std::string(function) + ": threshold=" + shortest(threshold) +
                   "; allowed: 0.0 <= threshold <= 1.0 (a fraction of full scale, 127).");
}

}  // namespace

array2d<float> sam_scan::flight_image(const char* function, double threshold, std::optional<ns_window> window,
                                      bool after_surface, double scale) {
  require_unit_threshold(function, threshold);
  require_consistent(scan_parts::grid | scan_parts::starts);
  const double dt = 1000.0 / header.samplerate;
  if (!(std::isfinite(dt) && dt > 0.0))
    refuse("", std::string(function) + ": the header's samplerate=" + shortest(header.samplerate) +
                   " MHz gives no time axis; allowed: a positive sample rate.");
  const double tzero_ns = static_cast<double>(header.tzero);
  const double span = dt * static_cast<double>(header.scanlen);
  if (window) {
    // The signals' times: from the earliest start to the latest end (each
    // signal's own axis begins at its start, when the scan has starts).
    double low = after_surface ? -span : tzero_ns;
    double high = after_surface ? span : tzero_ns + span;
    if (!after_surface && starts) {
      const auto aligned = [](std::int32_t s) { return s >= 0; };
      if (std::any_of(starts->begin(), starts->end(), aligned)) {
        std::int32_t lo = std::numeric_limits<std::int32_t>::max(), hi = 0;
        for (std::int32_t s : *starts)
          if (s >= 0) lo = std::min(lo, s), hi = std::max(hi, s);
        low = tzero_ns + dt * lo;
        high = tzero_ns + dt * hi + span;
      }
    }
    if (!(window->start >= low && window->start < window->stop && window->stop <= high))
      refuse("", std::string(function) + ": window=(" + shortest(window->start) + ", " + shortest(window->stop) +
                     ") ns; allowed: " + shortest(low) + " <= start < stop <= " + shortest(high) + " ns (" +
                     (after_surface ? "times after each A-scan's surface crossing" : "the signals' times") + ").");
  }

  const flight_plan plan{crossing_level(threshold, magnitude_rule::true_magnitude), dt, window, after_surface};
  array2d<float> image(static_cast<std::size_t>(header.nlines), static_cast<std::size_t>(header.scanspline));
  const std::size_t n = data.cols();
  parallel_rows(data.rows(), min_rows::per_signal, [&](std::size_t k) noexcept {
    // A signal whose start is -1 (unaligned: its gate found nothing) has no time.
    const std::int32_t start = starts ? (*starts)[k] : 0;
    const double value = start < 0 ? std::numeric_limits<double>::quiet_NaN()
                                   : row_time_of_flight(data.row(k), n, tzero_ns + dt * start, plan) * scale;
    image.data()[k] = static_cast<float>(value);
  });
  return image;
}

array2d<float> sam_scan::time_of_flight(double threshold, std::optional<ns_window> window, bool after_surface) {
  ensure_loaded();
  return flight_image("tof", threshold, window, after_surface, 1.0);
}

array2d<float> sam_scan::depth(double velocity_m_s, double threshold, std::optional<ns_window> window) {
  ensure_loaded();
  if (!(std::isfinite(velocity_m_s) && velocity_m_s > 0.0))
    refuse("", "depth: velocity_m_s=" + shortest(velocity_m_s) +
                   "; allowed: a positive speed of sound in m/s (e.g. 6320 for aluminium).");
  // ns x m/s = 1e-6 mm, halved for the way there and back.
  return flight_image("depth", threshold, window, true, velocity_m_s * 0.5e-6);
}

}  // namespace korvane
