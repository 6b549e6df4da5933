// Spatial rearrangement of a scan's grid: rotation, mirroring, rectangles.
#include <algorithm>
#include <stdexcept>
#include <string>

#include <utility>

#include "base/refusal.hpp"
#include "core/sam_scan.hpp"

namespace korvane {
namespace {

struct grid {
  std::size_t lines;
  std::size_t cols;
};

// The grid of a scan whose header and starts agree with its matrix.
grid checked_grid(const sam_scan& scan, scan_parts parts = scan_parts::grid | scan_parts::starts) {
  scan.require_consistent(parts);
  return {static_cast<std::size_t>(scan.header.nlines), static_cast<std::size_t>(scan.header.scanspline)};
}

// Source index of every new signal; new grid lines x cols given by the caller.
std::vector<std::size_t> rotation_sources(grid g, int quarter_turns) {
  // Each new signal k takes old signal source[k]; source has lines x cols entries, one per signal.
  const std::size_t n = g.lines * g.cols;
  std::vector<std::size_t> source(n);
  // A half turn reverses the flat order and keeps the grid's shape: on a 2 x 3 grid, new signal 0
  // takes old 5 and new 5 takes old 0.
  if (quarter_turns == 2) {
    for (std::size_t k = 0; k < n; ++k) source[k] = n - 1 - k;
    return source;
  }
  // New grid: g.cols lines of g.lines columns.
  for (std::size_t r = 0; r < g.cols; ++r) {
    for (std::size_t c = 0; c < g.lines; ++c) {
      source[r * g.lines + c] = quarter_turns == 1 ? (g.lines - 1 - c) * g.cols + r : c * g.cols + (g.cols - 1 - r);
    }
  }
  return source;
}

std::vector<std::size_t> mirror_sources(grid g, char axis) {
  std::vector<std::size_t> source(g.lines * g.cols);
  for (std::size_t i = 0; i < g.lines; ++i) {
    for (std::size_t j = 0; j < g.cols; ++j) {
      // 'y' reverses the order of the lines and 'x' reverses the columns within each line: on a 2
      // x 3 grid, 'x' gives new index 0 old index 2.
      source[i * g.cols + j] = axis == 'y' ? (g.lines - 1 - i) * g.cols + j : i * g.cols + (g.cols - 1 - j);
    }
  }
  return source;
}

array2d<std::int8_t> gather_rows(const array2d<std::int8_t>& data, const std::vector<std::size_t>& source) {
  // Every out row is written below, so uninitialized storage is never read; out has one row per
  // source entry, which for a rectangle is fewer than data has.
  array2d<std::int8_t> out = array2d<std::int8_t>::uninitialized(source.size(), data.cols());
  for (std::size_t k = 0; k < source.size(); ++k) std::copy_n(data.row(source[k]), data.cols(), out.row(k));
  return out;
}

template <class T>
std::vector<T> gather(const std::vector<T>& values, const std::vector<std::size_t>& source) {
  std::vector<T> out(source.size());
  for (std::size_t k = 0; k < source.size(); ++k) out[k] = values[source[k]];
  return out;
}

char parse_orientation(const std::string& orientation) {
  if (orientation.size() == 1) {
    // Upper-case X and Y are folded to lower case; any other text, or more than one character, is
    // refused.
    const char c = orientation[0] == 'X' ? 'x' : orientation[0] == 'Y' ? 'y' : orientation[0];
    if (c == 'x' || c == 'y') return c;
  }
  refuse("orientation must be 'x' or 'y'", choice_details("orientation", orientation, {"x", "y"}));
}

}  // namespace

void sam_scan::permute_signals_into(const std::vector<std::size_t>& source, std::int64_t new_lines,
                                    std::int64_t new_cols, sam_scan& target) const {
  // The moved matrix is built before target.data is replaced, so when target is this scan no
  // source row is overwritten while still being read.
  array2d<std::int8_t> moved = gather_rows(data, source);
  std::optional<std::vector<std::int32_t>> moved_starts;
  if (starts) moved_starts = gather(*starts, source);
  // Label values that do not match the signals are left where they are.
  if (labels.size() == source.size()) {
    // The old labels are copied out first because target may be this scan, whose labels are
    // overwritten in place while later entries are still read.
    const std::vector<label_value> old(labels.data(), labels.data() + labels.size());
    for (std::size_t k = 0; k < source.size(); ++k) target.labels.data()[k] = old[source[k]];
  }
  target.data = std::move(moved);
  target.starts = std::move(moved_starts);
  target.header.nlines = new_lines;
  target.header.scanspline = new_cols;
}

void sam_scan::rotate_into(std::int32_t degrees, sam_scan& target) {
  ensure_loaded();
  // C++ keeps the sign of %, so -90 gives -90 here and 270 after the correction below.
  int turn = degrees % 360;
  if (turn < 0) turn += 360;
  if (turn != 0 && turn != 90 && turn != 180 && turn != 270)
    refuse("degrees must be 90, 180, or 270.",
           "degrees=" + std::to_string(degrees) + " given; allowed: a multiple of 90 (0, 90, 180, 270 and their " +
               "equivalents modulo 360).");
  // A whole number of full turns moves nothing; into another scan only the matrix is copied.
  if (turn == 0) {
    if (&target != this) target.data = data;
    return;
  }
  const grid g = checked_grid(*this);
  const int quarter_turns = turn / 90;
  // Quarter and three-quarter turns swap the counts: a 2 x 3 grid becomes 3 x 2; a half turn keeps
  // 2 x 3.
  const bool swap = quarter_turns != 2;
  permute_signals_into(rotation_sources(g, quarter_turns), swap ? header.scanspline : header.nlines,
                       swap ? header.nlines : header.scanspline, target);
}

void sam_scan::mirror_into(const std::string& orientation, sam_scan& target) {
  // The orientation is checked before the samples are loaded.
  const char axis = parse_orientation(orientation);
  ensure_loaded();
  const grid g = checked_grid(*this);
  permute_signals_into(mirror_sources(g, axis), header.nlines, header.scanspline, target);
}

void sam_scan::rotate(std::int32_t degrees) { rotate_into(degrees, *this); }

sam_scan sam_scan::rotated(std::int32_t degrees) {
  ensure_loaded();
  // The samples are loaded before the copy so that rotate_into reads this scan's matrix into
  // result.
  sam_scan result = copy_without_samples();
  rotate_into(degrees, result);
  return result;
}

void sam_scan::mirror(const std::string& orientation) { mirror_into(orientation, *this); }

sam_scan sam_scan::mirrored(const std::string& orientation) {
  ensure_loaded();
  sam_scan result = copy_without_samples();
  mirror_into(orientation, result);
  return result;
}

sam_scan sam_scan::rectangle_select(std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
                                    std::int64_t col_end) {
  ensure_loaded();
  const std::int64_t lines = header.nlines;
  const std::int64_t cols = header.scanspline;
  // range_details returns an empty string for an allowed range and the reason otherwise.
  if (std::string why = range_details("line_start", line_start, "line_end", line_end, "nlines", lines); !why.empty())
    refuse("Line range out of bounds for nlines=" + std::to_string(lines), std::move(why));
  if (std::string why = range_details("col_start", col_start, "col_end", col_end, "cols", cols); !why.empty())
    refuse("Column range out of bounds for cols=" + std::to_string(cols), std::move(why));
  checked_grid(*this, scan_parts::all);  // the labels are taken with the signals

  std::vector<std::size_t> source;
  source.reserve(static_cast<std::size_t>((line_end - line_start) * (col_end - col_start)));
  for (std::int64_t i = line_start; i < line_end; ++i)
    for (std::int64_t j = col_start; j < col_end; ++j) source.push_back(static_cast<std::size_t>(i * cols + j));

  // Apart from the grid size, the header is kept as it was.
  sam_header selected = header;
  selected.nlines = line_end - line_start;
  selected.scanspline = col_end - col_start;
  std::optional<std::vector<std::int32_t>> selected_starts;
  if (starts) selected_starts = gather(*starts, source);
  return from_arrays(gather_rows(data, source), std::move(selected), std::move(selected_starts), labels.take(source));
}

}  // namespace korvane
