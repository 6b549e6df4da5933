#include "core/sam_dataset.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "core/parallel.hpp"
#include "core/sam_scan.hpp"
#include "io/h5samd.hpp"

namespace korvane {
namespace {

constexpr const char* unsupervised_message = "This dataset is unsupervised. Labels are not available.";

// Converting a row is cheap: only large pools are worth the threads.
constexpr std::size_t parallel_min_rows = 256;

std::string cube_text(std::size_t c) { return "Cube " + std::to_string(c); }

std::size_t checked_add(std::size_t a, std::size_t b, const char* message) {
  std::size_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) throw std::overflow_error(message);
  return sum;
}

// Shapes read from a file may be negative; such a cube has no rows to address.
std::size_t signal_count(const cube_shape& shape, std::size_t cube) {
  if (shape.nlines < 0 || shape.cols < 0)
    throw std::invalid_argument(cube_text(cube) + " has a negative shape (" + std::to_string(shape.nlines) + ", " +
                                std::to_string(shape.cols) + ").");
  return static_cast<std::size_t>(shape.nlines) * static_cast<std::size_t>(shape.cols);
}

// Every cube's shape checked; the number of records the provenance views build.
std::size_t total_signals(std::span<const cube_shape> shapes) {
  std::size_t total = 0;
  for (std::size_t c = 0; c < shapes.size(); ++c)
    total = checked_add(total, signal_count(shapes[c], c), "cube signal count overflows");
  return total;
}

bool fits_int32(std::int64_t v) { return v >= 0 && v <= std::numeric_limits<std::int32_t>::max(); }

// What one scan contributes, checked before anything is allocated.
struct cube_source {
  const array2d<std::int8_t>* data;
  sam_labels labels;
};

cube_source checked_cube(sam_scan& scan, std::size_t c) {
  scan.ensure_loaded();
  // The header may have been replaced since the matrix was built; the
  // cube's shape and length are taken from it, so they must describe it.
  try {
    scan.require_header_matches_data();
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(cube_text(c) + ": data mismatch with header.");
  }
  const sam_header& h = scan.header;
  if (!fits_int32(h.nlines) || !fits_int32(h.scanspline) || !fits_int32(h.scanlen))
    throw std::overflow_error(cube_text(c) + ": grid shape or scan length does not fit in 32 bits.");
  return {&scan.data, scan.labels.copy()};
}

bool any_unlabeled(const std::vector<cube_source>& cubes) {
  return std::any_of(cubes.begin(), cubes.end(), [](const cube_source& c) { return !c.labels.is_labeled(); });
}

// A supervised pool needs every cube labeled, one value per signal.
void require_supervisable(const std::vector<cube_source>& cubes) {
  for (std::size_t c = 0; c < cubes.size(); ++c) {
    if (!cubes[c].labels.is_labeled())
      throw std::invalid_argument(cube_text(c) +
                                  " is unlabeled but dataset is supervised. Either set unsupervised=true or ensure "
                                  "all cubes have labels.");
    if (cubes[c].labels.size() != cubes[c].data->rows())
      throw std::invalid_argument(cube_text(c) + " has " + std::to_string(cubes[c].labels.size()) + " labels for " +
                                  std::to_string(cubes[c].data->rows()) + " signals.");
  }
}

sam_labels merged_labels(std::vector<cube_source>& cubes) {
  if (cubes.size() == 1) return std::move(cubes.front().labels);
  std::vector<const sam_labels*> sets;
  sets.reserve(cubes.size());
  for (const cube_source& c : cubes) sets.push_back(&c.labels);
  return merge_labels(std::span<const sam_labels* const>(sets));
}

void copy_padded(const array2d<std::int8_t>& source, array2d<float>& X, std::size_t first_row, float pad) {
  const std::size_t length = source.cols();
  const std::size_t maxlen = X.cols();
  parallel_rows(source.rows(), parallel_min_rows, [&](std::size_t j) noexcept {
    const std::int8_t* in = source.row(j);
    float* out = X.row(first_row + j);
    for (std::size_t k = 0; k < length; ++k) out[k] = static_cast<float>(in[k]);
    std::fill(out + length, out + maxlen, pad);
  });
}

std::vector<std::int64_t> all_rows(std::size_t count) {
  std::vector<std::int64_t> rows(count);
  std::iota(rows.begin(), rows.end(), std::int64_t{0});
  return rows;
}

// Rows of a cube inside a matrix (or label list) that may be shorter than
// the cube shapes claim.
cube_rows located_inside(std::span<const cube_shape> shapes, std::int64_t idx, std::size_t available,
                         const std::string& what) {
  const cube_rows block = locate_cube(shapes, idx);
  if (block.first > available || block.count() > available - block.first)
    throw std::out_of_range(cube_text(static_cast<std::size_t>(idx)) + " covers rows " + std::to_string(block.first) +
                            " to " + std::to_string(block.first + block.count()) + " (exclusive) but " + what +
                            " has " + std::to_string(available) + ".");
  return block;
}

array3d<float> cube_block(const array2d<float>& matrix, const cube_rows& block) {
  array3d<float> out = array3d<float>::uninitialized(block.nlines, block.cols, matrix.cols());
  std::copy_n(matrix.row(block.first), block.count() * matrix.cols(), out.data());
  return out;
}

}  // namespace

cube_rows locate_cube(std::span<const cube_shape> shapes, std::int64_t idx) {
  if (idx < 0 || static_cast<std::uint64_t>(idx) >= shapes.size()) throw std::out_of_range("cube index out of range");
  const auto cube = static_cast<std::size_t>(idx);
  std::size_t first = 0;
  for (std::size_t c = 0; c < cube; ++c)
    first = checked_add(first, signal_count(shapes[c], c), "cube offset overflows");
  signal_count(shapes[cube], cube);
  return {first, static_cast<std::size_t>(shapes[cube].nlines), static_cast<std::size_t>(shapes[cube].cols)};
}

sam_dataset sam_dataset::from_scans(std::span<sam_scan* const> scans, float pad_value,
                                    std::optional<bool> unsupervised) {
  if (scans.empty()) throw std::invalid_argument("SAMDataset must be initialized with at least one SAMHandler.");
  std::vector<cube_source> cubes;
  cubes.reserve(scans.size());
  sam_dataset ds;
  std::size_t total = 0;
  std::size_t maxlen = 0;
  for (std::size_t c = 0; c < scans.size(); ++c) {
    cubes.push_back(checked_cube(*scans[c], c));
    const sam_header& h = scans[c]->header;
    ds.cube_shapes.push_back({static_cast<std::int32_t>(h.nlines), static_cast<std::int32_t>(h.scanspline)});
    ds.cube_resolutions.push_back(h.resolution);
    ds.scanlens.push_back(static_cast<std::int32_t>(h.scanlen));
    total = checked_add(total, cubes.back().data->rows(), array2d_overflow_message);
    maxlen = std::max(maxlen, cubes.back().data->cols());
  }

  ds.unsupervised = unsupervised.value_or(any_unlabeled(cubes));
  if (!ds.unsupervised) {
    require_supervisable(cubes);
    ds.labels = merged_labels(cubes);
  }

  ds.X = array2d<float>::uninitialized(total, maxlen);
  std::size_t first = 0;
  for (const cube_source& c : cubes) {
    copy_padded(*c.data, ds.X, first, pad_value);
    first += c.data->rows();
  }
  ds.pad_value = pad_value;
  ds.train_indices = all_rows(total);
  return ds;
}

sam_dataset sam_dataset::load(const std::string& path) {
  h5samd_contents contents = read_h5samd(path);
  sam_dataset ds;
  ds.X = std::move(contents.X);
  ds.labels = std::move(contents.labels);
  ds.cube_shapes = std::move(contents.cube_shapes);
  ds.cube_resolutions = std::move(contents.cube_resolutions);
  ds.scanlens = std::move(contents.scanlens);
  ds.unsupervised = contents.unsupervised;
  ds.Z = std::move(contents.Z);
  ds.V = std::move(contents.V);
  ds.train_indices = all_rows(ds.X.rows());
  return ds;
}

void sam_dataset::save(const std::string& path) const {
  write_h5samd(path, X, labels ? &*labels : nullptr, cube_shapes, cube_resolutions, scanlens, unsupervised,
               Z ? &*Z : nullptr, V ? &*V : nullptr);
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
    const double mm_per_pixel = cube_resolutions[c] * 0.001;
    const auto lines = static_cast<std::size_t>(cube_shapes[c].nlines);
    const auto cols = static_cast<std::size_t>(cube_shapes[c].cols);
    for (std::size_t line = 0; line < lines; ++line) {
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
  return cube_block(X, located_inside(cube_shapes, idx, X.rows(), "X"));
}

array3d<float> sam_dataset::cube_Z(std::int64_t idx) const {
  if (!Z) throw std::runtime_error("Z has not been built yet.");
  return cube_block(*Z, located_inside(cube_shapes, idx, Z->rows(), "Z"));
}

array3d<float> sam_dataset::cube_V(std::int64_t idx) const {
  if (!V) throw std::runtime_error("V has not been set.");
  return cube_block(*V, located_inside(cube_shapes, idx, V->rows(), "V"));
}

array2d<label_value> sam_dataset::cube_labels(std::int64_t idx) const {
  const sam_labels& set = require_labels();
  const cube_rows block = located_inside(cube_shapes, idx, set.size(), "the label set");
  array2d<label_value> out = array2d<label_value>::uninitialized(block.nlines, block.cols);
  std::copy_n(set.data() + block.first, block.count(), out.data());
  return out;
}

const sam_labels& sam_dataset::require_labels() const {
  if (!labels) throw std::runtime_error(unsupervised_message);
  return *labels;
}

sam_labels& sam_dataset::require_labels() {
  if (!labels) throw std::runtime_error(unsupervised_message);
  return *labels;
}

}  // namespace korvane
