/*
 * Builds pooled datasets from loaded scans or from stored parts and answers per-cube questions
 * about them. from_scans summarises every scan, lets plan_pool decide sizes and labels, then
 * converts each scan's rows into X in scan order, so cube c occupies the rows after all earlier
 * cubes. The cube views find a cube's block through locate_cube, check it against the rows
 * actually present and copy it out. Provenance (spatial, cube_ids, cube_counts) is derived from
 * the cube shapes on each call, and require_consistent checks the per-cube lists and row counts
 * against X.
 */
#include "core/sam_dataset.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "base/checked.hpp"
#include "base/parallel.hpp"
#include "base/refusal.hpp"
#include "core/sam_scan.hpp"

namespace korvane {
namespace {

// Shared by both require_labels overloads, so the const and mutable accessors fail with the same
// message.
constexpr const char* unsupervised_message = "This dataset is unsupervised. Labels are not available.";

// Every cube's shape checked; the number of records the provenance views build.
std::size_t total_signals(std::span<const cube_shape> shapes) {
  std::size_t total = 0;
  for (std::size_t c = 0; c < shapes.size(); ++c)
    total = checked_add(total, signal_count(shapes[c], c), "cube signal count overflows");
  return total;
}

std::vector<std::int64_t> all_rows(std::size_t count) {
  std::vector<std::int64_t> rows(count);
  // Row indices 0 to count - 1, every row in training order.
  std::iota(rows.begin(), rows.end(), std::int64_t{0});
  return rows;
}

// Rows of a cube inside a matrix (or label list) that may be shorter than
// the cube shapes claim.
cube_rows located_inside(std::span<const cube_shape> shapes, std::int64_t idx, std::size_t available,
                         const std::string& what) {
  const cube_rows block = locate_cube(shapes, idx);
  // Compares first with available before subtracting, so the test cannot wrap; with 10 rows, first
  // 6 and count 20 it reports "Cube 1 covers rows 6 to 26 (exclusive) but X has 10."
  if (block.first > available || block.count() > available - block.first)
    throw std::out_of_range(cube_name(static_cast<std::size_t>(idx)) + " covers rows " + std::to_string(block.first) +
                            " to " + std::to_string(block.first + block.count()) + " (exclusive) but " + what +
                            " has " + std::to_string(available) + ".");
  return block;
}

array3d<float> cube_block(const array2d<float>& matrix, const cube_rows& block) {
  array3d<float> out = array3d<float>::uninitialized(block.nlines, block.cols, matrix.cols());
  // A cube's rows are consecutive in the row-major matrix, so one contiguous copy of count rows of
  // every column fills the whole uninitialized block.
  std::copy_n(matrix.row(block.first), block.count() * matrix.cols(), out.data());
  return out;
}

}  // namespace

sam_dataset sam_dataset::from_scans(std::span<sam_scan* const> scans, float pad_value,
                                    std::optional<bool> unsupervised) {
  // The message keeps its established words, among them SAMScan's former
  // name; the note names the class as it is now.
  if (scans.empty())
    refuse("SAMDataset must be initialized with at least one SAMHandler.",
           "scans=[]: a dataset pools at least one SAMScan");
  std::vector<cube_summary> cubes;
  cubes.reserve(scans.size());
  for (std::size_t c = 0; c < scans.size(); ++c) {
    sam_scan& scan = *scans[c];
    // Loads are completed before the header, data and labels are read for the summary.
    scan.ensure_loaded();
    cubes.push_back(summarize_cube(scan.header, scan.data.rows(), scan.data.cols(), scan.labels, cube_name(c)));
  }
  // Every check and the label merge happen here, before X is allocated or any row converted.
  pool_plan plan = plan_pool(cubes, unsupervised, label_merge::if_supervised);

  sam_dataset ds;
  // Left uninitialized because each row is written completely below, samples and padding alike.
  ds.X = array2d<float>::uninitialized(plan.total_rows, plan.maxlen);
  std::size_t first = 0;
  for (sam_scan* scan : scans) {
    // Rows go in scan order from offset first, matching the cube order of the shapes in the plan.
    convert_padded_rows(scan->data, 0, scan->data.rows(), ds.X.row(first), plan.maxlen, pad_value);
    first += scan->data.rows();
  }
  ds.labels = std::move(plan.labels);
  ds.cube_shapes = std::move(plan.shapes);
  ds.cube_resolutions = std::move(plan.resolutions);
  ds.scanlens = std::move(plan.scanlens);
  ds.cube_samplerates = std::move(plan.samplerates);
  ds.cube_tzeros = std::move(plan.tzeros);
  ds.pad_value = pad_value;
  // All rows start in training; the test list stays empty and shuffled false.
  ds.train_indices = all_rows(plan.total_rows);
  return ds;
}

sam_dataset sam_dataset::from_parts(pool_contents parts) {
  sam_dataset ds;
  // Assigns only the stored part; pad_value, test_indices and shuffled keep their defaults, and no
  // consistency check is made.
  static_cast<pool_contents&>(ds) = std::move(parts);
  // The training rows follow X's row count, not the cube shapes.
  ds.train_indices = all_rows(ds.X.rows());
  return ds;
}

void sam_dataset::require_consistent() const {
  const std::size_t cubes = cube_shapes.size();
  if (cube_resolutions.size() != cubes || scanlens.size() != cubes)
    throw std::invalid_argument("The dataset has " + std::to_string(cubes) + " cube shapes, " +
                                std::to_string(cube_resolutions.size()) + " cube resolutions and " +
                                std::to_string(scanlens.size()) + " scan lengths.");
  // Both lists empty is accepted; once either is present both must have one entry per cube.
  const bool times_known = !cube_samplerates.empty() || !cube_tzeros.empty();
  if (times_known && (cube_samplerates.size() != cubes || cube_tzeros.size() != cubes))
    throw std::invalid_argument("The dataset has " + std::to_string(cubes) + " cube shapes, " +
                                std::to_string(cube_samplerates.size()) + " cube sample rates and " +
                                std::to_string(cube_tzeros.size()) + " cube time origins.");
  // Throws for a negative cube shape before any count is compared.
  const std::size_t signals = total_signals(cube_shapes);
  // "<whose> <count> <what> for <rows> rows of X."
  const auto per_row = [&](const char* whose, std::size_t count, const char* what) {
    if (count != X.rows())
      throw std::invalid_argument(std::string(whose) + " " + std::to_string(count) + " " + what + " for " +
                                  std::to_string(X.rows()) + " rows of X.");
  };
  // Shapes (2, 3) and (4, 5) require 6 + 20 = 26 rows of X.
  per_row("The cube shapes hold", signals, "signals");
  if (labels) per_row("The dataset has", labels->size(), "labels");
  if (Z) per_row("Z has", Z->rows(), "rows");
  if (V) per_row("V has", V->rows(), "rows");
}

double sam_dataset::common_samplerate() const {
  if (cube_samplerates.empty())
    throw std::invalid_argument(
        "The sample rate of this dataset is unknown: its file was written without 'cube_samplerates'.");
  const std::string rates = distinct_samplerates(cube_samplerates);
  if (!rates.empty())
    throw std::invalid_argument("The cubes of this dataset have different sample rates (" + rates +
                                "); use cube_samplerates for the rate of each cube.");
  // Reached only when every rate is in one group, so the first rate stands for all.
  return cube_samplerates.front();
}

spatial_columns sam_dataset::spatial() const {
  // Loading guarantees one resolution per shape; the fields are public, so stay safe anyway.
  if (cube_resolutions.size() != cube_shapes.size())
    throw std::invalid_argument("cube_resolutions must hold one value per cube shape");
  const std::size_t total = total_signals(cube_shapes);
  spatial_columns out;
  out.idx.reserve(total);
  out.x.reserve(total);
  out.y.reserve(total);
  for (std::size_t c = 0; c < cube_shapes.size(); ++c) {
    // Scales the resolution by 0.001 to mm per pixel: a resolution of 50 gives 0.05 mm, so column
    // 4 lies at x = 0.2.
    const double mm_per_pixel = cube_resolutions[c] * 0.001;
    const auto lines = static_cast<std::size_t>(cube_shapes[c].nlines);
    const auto cols = static_cast<std::size_t>(cube_shapes[c].cols);
    for (std::size_t line = 0; line < lines; ++line) {
      // The y position depends only on the line, so it is computed once per line.
      const auto y = static_cast<float>(static_cast<double>(line) * mm_per_pixel);
      for (std::size_t col = 0; col < cols; ++col) {
        out.idx.push_back(static_cast<std::int32_t>(c));
        out.x.push_back(static_cast<float>(static_cast<double>(col) * mm_per_pixel));
        out.y.push_back(y);
      }
    }
  }
  return out;
}

std::vector<std::int32_t> sam_dataset::cube_ids() const {
  std::vector<std::int32_t> ids;
  ids.reserve(total_signals(cube_shapes));
  for (std::size_t c = 0; c < cube_shapes.size(); ++c)
    ids.insert(ids.end(), signal_count(cube_shapes[c], c), static_cast<std::int32_t>(c));
  return ids;
}

cube_count_map sam_dataset::cube_counts() const {
  cube_count_map counts;
  for (std::size_t c = 0; c < cube_shapes.size(); ++c) {
    // 32-bit product semantics without signed overflow: C++20 conversion wraps.
    const std::int64_t product = std::int64_t{cube_shapes[c].nlines} * std::int64_t{cube_shapes[c].cols};
    counts.emplace(c, static_cast<std::int32_t>(product));
  }
  return counts;
}

array3d<float> sam_dataset::cube_X(std::int64_t idx) const {
  // X may have fewer rows than the shapes claim, since the fields are public; located_inside then
  // throws out_of_range.
  return cube_block(X, located_inside(cube_shapes, idx, X.rows(), "X"));
}

array3d<float> sam_dataset::cube_Z(std::int64_t idx) const {
  // Z is optional, and is checked before its rows are used.
  if (!Z) throw std::runtime_error("Z has not been built yet.");
  return cube_block(*Z, located_inside(cube_shapes, idx, Z->rows(), "Z"));
}

array3d<float> sam_dataset::cube_V(std::int64_t idx) const {
  if (!V) throw std::runtime_error("V has not been set.");
  return cube_block(*V, located_inside(cube_shapes, idx, V->rows(), "V"));
}

array2d<label_value> sam_dataset::cube_labels(std::int64_t idx) const {
  const sam_labels& set = require_labels();
  // The label set is checked against the cube's rows in the same way as X.
  const cube_rows block = located_inside(cube_shapes, idx, set.size(), "the label set");
  array2d<label_value> out = array2d<label_value>::uninitialized(block.nlines, block.cols);
  // Label values lie in pooled row order, so a cube's labels are one contiguous slice.
  std::copy_n(set.data() + block.first, block.count(), out.data());
  return out;
}

sam_dataset sam_dataset::snapshot() const {
  sam_dataset copy;
  copy.X = array2d<float>::sharing(X);
  // Labels and index lists are copied by value, so later changes to this dataset's lists do not
  // reach the snapshot.
  copy.labels = labels;
  copy.cube_shapes = cube_shapes;
  copy.cube_resolutions = cube_resolutions;
  copy.scanlens = scanlens;
  copy.cube_samplerates = cube_samplerates;
  copy.cube_tzeros = cube_tzeros;
  copy.pad_value = pad_value;
  if (Z) copy.Z = array2d<float>::sharing(*Z);
  if (V) copy.V = array2d<float>::sharing(*V);
  copy.train_indices = train_indices;
  copy.test_indices = test_indices;
  copy.shuffled = shuffled;
  return copy;
}

void sam_dataset::preprocess(const std::string& strategy, const preprocess_params& params) {
  // X is assigned only after preprocess_matrix returns, so an exception leaves X as it was.
  X = preprocess_matrix(strategy, params, X.view());
}

const sam_labels& sam_dataset::require_labels() const {
  if (!labels) throw std::runtime_error(unsupervised_message);
  return *labels;
}

sam_labels& sam_dataset::require_labels() {
  // Same check as the const overload, for callers that change the label set.
  if (!labels) throw std::runtime_error(unsupervised_message);
  return *labels;
}

}  // namespace korvane
