/*
 * Turns per-cube headers, matrices and labels into the sizes, labels and row layout of one pooled
 * matrix, and converts int8 rows into it. summarize_cube checks each cube and keeps what pooling
 * needs; plan_pool gathers those summaries into per-cube lists, the total row count, the widest
 * scan and the supervision decision; convert_padded_rows then fills the caller's buffer. The
 * cube-shape helpers map between cube indices and pooled rows by summing nlines x cols over
 * earlier cubes with overflow checks, so a row's cube is derived from the shapes rather than
 * stored.
 */
#include "core/pooling.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "base/checked.hpp"
#include "base/refusal.hpp"
#include "base/parallel.hpp"
#include "core/sam_scan.hpp"

namespace korvane {
namespace {

// The shortest text that reads back as the same double (500, 312.5).
std::string format_number(double value) {
  // 32 characters leave room for the longest shortest form of any double, so the conversion cannot
  // run out of space.
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// NaN rates (a header never filled in) group together.
bool same_rate(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Negative values are refused as well, since the int32 fields hold counts.
bool fits_int32(std::int64_t v) { return v >= 0 && v <= std::numeric_limits<std::int32_t>::max(); }

// A supervised pool needs every cube labeled.
void require_supervisable(const std::vector<cube_summary>& cubes) {
  for (std::size_t c = 0; c < cubes.size(); ++c) {
    // Names the first unlabeled cube by its index.
    if (!cubes[c].labels.is_labeled())
      throw std::invalid_argument(cube_name(c) +
                                  " is unlabeled but dataset is supervised. Either set unsupervised=true or ensure "
                                  "all cubes have labels.");
  }
}

sam_labels merged_labels(const std::vector<cube_summary>& cubes) {
  // A single cube's labels are copied as they are, without going through the merge.
  if (cubes.size() == 1) return cubes.front().labels;
  std::vector<const sam_labels*> sets;
  sets.reserve(cubes.size());
  for (const cube_summary& c : cubes) sets.push_back(&c.labels);
  // The merge reads the label sets through pointers, so none is copied before merging.
  return merge_labels(std::span<const sam_labels* const>(sets));
}

}  // namespace

std::string cube_name(std::size_t index) { return "Cube " + std::to_string(index); }

std::size_t signal_count(const cube_shape& shape, std::size_t cube) {
  // Checked before the casts below, where a negative int32 would become a huge size_t.
  if (shape.nlines < 0 || shape.cols < 0)
    throw std::invalid_argument(cube_name(cube) + " has a negative shape (" + std::to_string(shape.nlines) + ", " +
                                std::to_string(shape.cols) + ").");
  return static_cast<std::size_t>(shape.nlines) * static_cast<std::size_t>(shape.cols);
}

cube_rows locate_cube(std::span<const cube_shape> shapes, std::int64_t idx) {
  if (idx < 0 || static_cast<std::uint64_t>(idx) >= shapes.size()) throw std::out_of_range("cube index out of range");
  const auto cube = static_cast<std::size_t>(idx);
  std::size_t first = 0;
  // Summing every earlier cube also checks its shape, so a negative shape anywhere before idx
  // throws.
  for (std::size_t c = 0; c < cube; ++c) first = checked_add(first, signal_count(shapes[c], c), "cube offset overflows");
  // The count is discarded; the call only throws for a negative shape of this cube before its
  // fields are cast.
  signal_count(shapes[cube], cube);
  // Shapes (2, 3) and (4, 5) with idx 1 give first 6, nlines 4, cols 5, count 20.
  return {first, static_cast<std::size_t>(shapes[cube].nlines), static_cast<std::size_t>(shapes[cube].cols)};
}

std::size_t pooled_signal_count(std::span<const cube_shape> shapes) {
  std::size_t total = 0;
  for (std::size_t c = 0; c < shapes.size(); ++c)
    total = checked_add(total, signal_count(shapes[c], c), "cube signal count overflows");
  return total;
}

std::vector<std::int32_t> cube_ids_of_rows(std::span<const cube_shape> shapes, std::size_t start, std::size_t stop) {
  std::vector<std::int32_t> ids;
  ids.reserve(stop > start ? stop - start : 0);
  std::size_t cube_start = 0;
  // The loop stops once the cubes reach stop, so shapes of later cubes are not checked.
  for (std::size_t c = 0; c < shapes.size() && cube_start < stop; ++c) {
    const std::size_t cube_stop = checked_add(cube_start, signal_count(shapes[c], c), "cube signal count overflows");
    const std::size_t lo = std::max(start, cube_start);
    const std::size_t hi = std::min(stop, cube_stop);
    // Shapes (2, 3), (4, 5) with start 4, stop 9 give two ids 0 (rows 4, 5) and three ids 1 (rows
    // 6 to 8).
    if (lo < hi) ids.insert(ids.end(), hi - lo, static_cast<std::int32_t>(c));
    cube_start = cube_stop;
  }
  // Too few ids means stop lies beyond the last cube; cube_start is then the total signal count.
  if (ids.size() != (stop > start ? stop - start : 0))
    throw std::out_of_range("rows " + std::to_string(start) + ":" + std::to_string(stop) + " lie beyond the " +
                            std::to_string(cube_start) + " signals of the cubes");
  return ids;
}

cube_summary summarize_cube(const sam_header& header, std::size_t rows, std::size_t cols, const sam_labels& labels,
                            const std::string& cube) {
  // The shape and length recorded for the cube come from its header, the
  // rows from its matrix: they must agree, or the pool cannot be cut back
  // into cubes. The labels are pooled with the rows (the conversion stores
  // them even for an unsupervised pool), so they must match them too.
  // A cube's label set is copied as a label set, which cannot be empty: said
  // first, with the label set's own words.
  if (labels.size() == 0)
    refuse("Labels array cannot be empty.", cube + " has no label values for its " + std::to_string(rows) + " signals.");
  // Fails when the header's grid and scan length disagree with the matrix shape or with the label
  // count.
  require_consistent(header, rows, cols, labels.size(), std::nullopt, scan_parts::grid | scan_parts::labels, cube);
  // These header values are stored in int32 fields, so larger ones are refused rather than
  // truncated.
  if (!fits_int32(header.nlines) || !fits_int32(header.scanspline) || !fits_int32(header.scanlen))
    throw std::overflow_error(cube + ": grid shape or scan length does not fit in 32 bits.");
  cube_summary summary;
  summary.rows = rows;
  summary.cols = cols;
  // The grid column count comes from the header's scanspline; the matrix column count is kept as
  // cols.
  summary.shape = {static_cast<std::int32_t>(header.nlines), static_cast<std::int32_t>(header.scanspline)};
  summary.resolution = header.resolution;
  summary.samplerate = header.samplerate;
  summary.tzero = header.tzero;
  // An explicit copy through the label-set constructor, so the summary owns its labels apart from
  // the scan.
  summary.labels = labels.copy();
  return summary;
}

pool_plan plan_pool(const std::vector<cube_summary>& cubes, std::optional<bool> unsupervised, label_merge merge) {
  pool_plan plan;
  for (const cube_summary& c : cubes) {
    plan.shapes.push_back(c.shape);
    plan.resolutions.push_back(c.resolution);
    plan.scanlens.push_back(static_cast<std::int32_t>(c.cols));
    plan.samplerates.push_back(c.samplerate);
    plan.tzeros.push_back(c.tzero);
    plan.rows.push_back(c.rows);
    plan.total_rows = checked_add(plan.total_rows, c.rows, array2d_overflow_message);
    // The widest scan sets the pooled row length; shorter scans are padded up to it.
    plan.maxlen = std::max(plan.maxlen, c.cols);
  }
  // With label_merge::always a merge failure throws here even for an unsupervised pool.
  if (merge == label_merge::always) plan.labels = merged_labels(cubes);
  plan.unsupervised = unsupervised.value_or(
      std::any_of(cubes.begin(), cubes.end(), [](const cube_summary& c) { return !c.labels.is_labeled(); }));
  if (!plan.unsupervised) {
    // An explicit unsupervised=false with an unlabeled cube throws here.
    require_supervisable(cubes);
    // Under if_supervised this is the only merge; under always the label set merged above is kept.
    if (!plan.labels) plan.labels = merged_labels(cubes);
  }
  return plan;
}

std::string distinct_samplerates(std::span<const double> samplerates) {
  // Each distinct rate with the cubes that have it, in order of appearance.
  std::vector<std::pair<double, std::vector<std::size_t>>> groups;
  for (std::size_t c = 0; c < samplerates.size(); ++c) {
    const double rate = samplerates[c];
    auto group = std::find_if(groups.begin(), groups.end(), [rate](const auto& g) { return same_rate(g.first, rate); });
    // A new rate starts a group at the end, keeping groups in order of first appearance.
    if (group == groups.end()) group = groups.insert(groups.end(), {rate, {}});
    group->second.push_back(c);
  }
  // Zero or one group means the rates agree, signalled by the empty string.
  if (groups.size() < 2) return {};
  std::string text;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // Rates {250, NaN, 250} give "250 MHz (cubes 0, 2), nan MHz (cube 1)".
    text.append(g == 0 ? "" : ", ").append(format_number(groups[g].first)).append(" MHz (cube");
    if (groups[g].second.size() > 1) text += "s";
    for (std::size_t i = 0; i < groups[g].second.size(); ++i)
      text.append(i == 0 ? " " : ", ").append(std::to_string(groups[g].second[i]));
    text += ")";
  }
  return text;
}

std::string mixed_samplerates_warning(std::span<const double> samplerates) {
  const std::string rates = distinct_samplerates(samplerates);
  if (rates.empty()) return {};
  return "Pooling cubes of different sample rates: " + rates +
         ". A column of X then stands for a different time in each cube; resample the scans to one rate "
         "(for example with downsample) before pooling to compare them sample by sample.";
}

void convert_padded_row(const std::int8_t* in, std::size_t length, float* row, std::size_t maxlen,
                        float pad) noexcept {
  for (std::size_t k = 0; k < length; ++k) row[k] = static_cast<float>(in[k]);
  // Requires length <= maxlen; the samples from length to maxlen all take the pad value.
  std::fill(row + length, row + maxlen, pad);
}

void convert_padded_rows(const array2d<std::int8_t>& source, std::size_t first, std::size_t count, float* out,
                         std::size_t maxlen, float pad) {
  const std::size_t length = source.cols();
  // Each index j writes only its own output row, so the rows convert independently in parallel.
  parallel_rows(count, min_rows::pooled_copy, [&](std::size_t j) noexcept {
    convert_padded_row(source.row(first + j), length, out + j * maxlen, maxlen, pad);
  });
}

}  // namespace korvane
