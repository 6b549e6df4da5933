/*
 * Reads and writes the pooled .h5samd file: a float matrix X, one label per row, per-cube lists
 * (shapes, resolutions, scan lengths and optional sample rates and time origins), an unsupervised
 * flag and the optional matrices Z and V. A full load reads X first, because the scan lengths and
 * cube times are checked against its width, and then cube_shapes, whose row count is the cube
 * count every other per-cube list must match. The row-range path (open_X, has_row_labels,
 * row_cube_shapes) first proves that labels and cube shapes account for every row of X, and only
 * then reads a slice. Writing builds the file at the target that replace_file_atomically hands
 * over, laying out each dataset through h5samd_layout.
 */
#include "io/h5samd.hpp"

#include <H5Cpp.h>

#include <stdexcept>
#include <utility>

#include "base/monitor.hpp"
#include "io/atomic_file.hpp"
#include "io/file_paths.hpp"
#include "io/h5_chunks.hpp"
#include "io/h5_context.hpp"
#include "io/h5_util.hpp"
#include "io/h5samd_layout.hpp"

namespace korvane {
namespace {

// ------------------------------------------------------------ reading

array2d<float> read_float_matrix(const H5::DataSet& dataset) {
  const std::vector<hsize_t> dims = h5::dimensions(dataset);
  if (dims.size() != 2) throw std::runtime_error("expected a 2-D dataset");
  h5::require_numeric(h5::describe(dataset), dataset.getDataType());
  // This runs before the uninitialized allocation below, so an extent taken from the file is
  // vetted before any buffer is sized from it.
  h5::checked_elements(h5::describe(dataset), dims, sizeof(float));
  h5::require_intact_storage(dataset);
  array2d<float> matrix = array2d<float>::uninitialized(dims[0], dims[1]);
  h5::read_rows(dataset, matrix.data(), matrix.rows(), matrix.cols(), H5::PredType::NATIVE_FLOAT);
  return matrix;
}

// Progress of a load or save counts the rows of X alone.
std::optional<array2d<float>> read_optional_matrix(const H5::H5File& file, const std::string& name) {
  // A missing dataset is not an error: the caller gets nullopt, and read_h5samd_matrix passes that
  // on.
  if (!h5::has_link(file, name)) return std::nullopt;
  const progress_muted quiet;
  return read_float_matrix(file.openDataSet(name));
}

// One byte; a dataset of any other size would not fit in it.
bool read_unsupervised(const H5::H5File& file) {
  if (!h5::has_link(file, "unsupervised")) return false;
  const H5::DataSet dataset = h5::open_numeric(file, "unsupervised");
  if (dataset.getSpace().getSimpleExtentNpoints() != 1)
    throw std::runtime_error("'unsupervised' dataset must hold exactly one value");
  h5::require_intact_storage(dataset);
  std::uint8_t flag = 0;
  // Any nonzero stored byte counts as unsupervised.
  dataset.read(&flag, H5::PredType::NATIVE_UINT8);
  return flag != 0;
}

std::optional<sam_labels> read_label_set(const H5::H5File& file, bool unsupervised) {
  std::vector<std::int8_t> values;
  // Both datasets are read even when the result is dropped, so a malformed 'labels' or
  // 'label_names' fails the load of an unsupervised file too.
  if (h5::has_link(file, "labels"))
    values = h5::read_all_points<std::int8_t>(file.openDataSet("labels"), H5::PredType::NATIVE_INT8);
  std::vector<std::string> names;
  if (h5::has_link(file, "label_names")) names = h5::read_strings(file.openDataSet("label_names"));
  // An unsupervised file, or one whose labels are missing or empty, gives no label set, even when
  // names were stored.
  if (unsupervised || values.empty()) return std::nullopt;
  return sam_labels(values, std::move(names));
}

std::vector<cube_shape> read_cube_shapes(const H5::H5File& file) {
  // With no 'cube_shapes' there are zero cubes, and every per-cube list must then be empty.
  if (!h5::has_link(file, "cube_shapes")) return {};
  const H5::DataSet dataset = file.openDataSet("cube_shapes");
  const std::vector<hsize_t> dims = h5::dimensions(dataset);
  if (dims.size() != 2) throw std::runtime_error("'cube_shapes' dataset must be 2-D");
  if (dims[1] != 2) throw std::runtime_error("'cube_shapes' dataset must have 2 columns (nlines, cols)");
  const std::vector<std::int32_t> pairs = h5::read_all_points<std::int32_t>(dataset, H5::PredType::NATIVE_INT32);
  // The second dimension is checked to be 2, so the values come in pairs and each pair becomes one
  // cube: a 3×2 dataset gives 6 int32 values and 3 shapes.
  std::vector<cube_shape> shapes(pairs.size() / 2);
  for (std::size_t c = 0; c < shapes.size(); ++c) shapes[c] = {pairs[2 * c], pairs[2 * c + 1]};
  return shapes;
}

// Every per-cube list is indexed by cube id, so its length must match.
void require_one_per_cube(const char* name, std::size_t count, std::size_t cubes) {
  if (count != cubes)
    throw std::runtime_error(std::string("'") + name + "' dataset must hold one value per 'cube_shapes' row (" +
                             std::to_string(count) + " values for " + std::to_string(cubes) + " cubes)");
}

std::vector<double> read_resolutions(const H5::H5File& file, std::size_t cubes) {
  std::vector<double> values;
  if (h5::has_link(file, "cube_resolutions"))
    values = h5::read_all_points<double>(file.openDataSet("cube_resolutions"), H5::PredType::NATIVE_DOUBLE);
  // A missing dataset leaves the list empty, and that passes only when there are no cubes.
  require_one_per_cube("cube_resolutions", values.size(), cubes);
  return values;
}

std::vector<std::int32_t> read_scanlens(const H5::H5File& file, std::size_t cubes, std::size_t maxlen) {
  // Missing scan lengths default to the full width of X for every cube: 4 cubes and an X of 512
  // columns give {512, 512, 512, 512}.
  if (!h5::has_link(file, "scanlens")) return std::vector<std::int32_t>(cubes, static_cast<std::int32_t>(maxlen));
  std::vector<std::int32_t> values =
      h5::read_all_points<std::int32_t>(file.openDataSet("scanlens"), H5::PredType::NATIVE_INT32);
  require_one_per_cube("scanlens", values.size(), cubes);
  return values;
}

// Files written before the times were stored have neither list: unknown.
// Stored times must give the `length` samples of a row finite, increasing times.
void read_cube_times(const H5::H5File& file, std::size_t cubes, std::size_t length, std::vector<double>& samplerates,
                     std::vector<std::int64_t>& tzeros) {
  if (h5::has_link(file, "cube_samplerates")) {
    samplerates = h5::read_all_points<double>(file.openDataSet("cube_samplerates"), H5::PredType::NATIVE_DOUBLE);
    require_one_per_cube("cube_samplerates", samplerates.size(), cubes);
  }
  if (h5::has_link(file, "cube_tzeros")) {
    tzeros = h5::read_all_points<std::int64_t>(file.openDataSet("cube_tzeros"), H5::PredType::NATIVE_INT64);
    require_one_per_cube("cube_tzeros", tzeros.size(), cubes);
  }
  // Either both lists are present or neither is; both absent leaves the output vectors empty.
  if (samplerates.empty() != tzeros.empty())
    throw std::runtime_error("'cube_samplerates' and 'cube_tzeros' must be stored together");
  // The layout's own check judges the rates and origins against the row length; any message it
  // returns is thrown unchanged.
  if (const std::string fault = h5samd_layout::cube_times_fault(samplerates, tzeros, length); !fault.empty())
    throw std::runtime_error(fault);
}

pool_contents read_file(const H5::H5File& file) {
  pool_contents contents;
  // Without X the matrix stays default-constructed, and its column count is what the scan lengths
  // and cube times are checked against.
  if (h5::has_link(file, "X")) contents.X = read_float_matrix(file.openDataSet("X"));
  contents.labels = read_label_set(file, read_unsupervised(file));
  contents.cube_shapes = read_cube_shapes(file);
  contents.cube_resolutions = read_resolutions(file, contents.cube_shapes.size());
  contents.scanlens = read_scanlens(file, contents.cube_shapes.size(), contents.X.cols());
  read_cube_times(file, contents.cube_shapes.size(), contents.X.cols(), contents.cube_samplerates,
                  contents.cube_tzeros);
  contents.Z = read_optional_matrix(file, "Z");
  contents.V = read_optional_matrix(file, "V");
  return contents;
}

// ------------------------------------------------------------ row ranges

struct opened_X {
  H5::DataSet dataset;
  std::size_t rows;
  std::size_t cols;
};

opened_X open_X(const H5::H5File& file) {
  H5::DataSet dataset = file.openDataSet("X");
  const std::vector<hsize_t> dims = h5::dimensions(dataset);
  if (dims.size() != 2) throw std::runtime_error("expected a 2-D dataset");
  h5::require_numeric(h5::describe(dataset), dataset.getDataType());
  // Outlines promise the extent to lazy readers: a claim the file cannot
  // hold is refused here, at once, not block by block.
  h5::require_intact_storage(dataset);
  // The open dataset travels in the result, so callers read from it while with_file_for_reading
  // still holds the file open.
  return {dataset, static_cast<std::size_t>(dims[0]), static_cast<std::size_t>(dims[1])};
}

// Rows per stored chunk; a file written elsewhere may be contiguous or
// chunked otherwise, and is then read in blocks of the layout's size.
std::size_t stored_chunk_rows(const opened_X& X) {
  return h5::stored_chunk_rows(X.dataset, h5samd_layout::float_chunk_rows(X.rows, X.cols));
}

// The label values must be one per row of X to be cut into row ranges.
bool has_row_labels(const H5::H5File& file, bool unsupervised, std::size_t rows) {
  if (unsupervised || !h5::has_link(file, "labels")) return false;
  const H5::DataSet dataset = file.openDataSet("labels");
  const std::vector<hsize_t> dims = h5::dimensions(dataset);
  if (dims.size() != 1) throw std::runtime_error("'labels' dataset must be 1-D");
  // An empty 'labels' dataset means unlabeled, not a mismatch in length.
  if (dims[0] == 0) return false;
  // For example, 99 label values for an X of 100 rows are refused.
  if (dims[0] != rows)
    throw std::runtime_error("'labels' hold " + std::to_string(dims[0]) + " values for the " + std::to_string(rows) +
                             " rows of 'X'");
  return true;
}

std::vector<cube_shape> row_cube_shapes(const H5::H5File& file, std::size_t rows) {
  std::vector<cube_shape> shapes = read_cube_shapes(file);
  const std::size_t signals = pooled_signal_count(shapes);
  // The shapes must describe exactly one signal per row of X, so that every row can be given a
  // cube id.
  if (signals != rows)
    throw std::runtime_error("'cube_shapes' describe " + std::to_string(signals) + " signals for the " +
                             std::to_string(rows) + " rows of 'X'");
  return shapes;
}

std::vector<std::int8_t> read_label_range(const H5::H5File& file, std::size_t start, std::size_t count) {
  const H5::DataSet dataset = file.openDataSet("labels");
  std::vector<std::int8_t> values(count);
  // A count of zero skips the read and returns an empty vector, never asking the library for a
  // zero-length selection.
  if (count > 0) h5::read_exact_rows(dataset, values.data(), H5::PredType::NATIVE_INT8, start, count);
  return values;
}

// ------------------------------------------------------------ writing

std::vector<std::int8_t> unlabeled_values(std::size_t count) {
  return std::vector<std::int8_t>(count, label_unlabeled);
}

void write_file(const std::string& target, const pool_contents& pool) {
  h5::write_new_file(target, [&](H5::H5File& file) {
    h5samd_layout::write_float_matrix(file, "X", pool.X);
    if (pool.labels) {
      h5samd_layout::write_labels(file, pool.labels->values(), pool.labels->label_names());
    } else {
      // Without a label set each row of X gets the unlabeled value, and no names are written.
      h5samd_layout::write_labels(file, unlabeled_values(pool.X.rows()), {});
    }
    h5samd_layout::write_cube_lists(file, pool.cube_shapes, pool.cube_resolutions, pool.scanlens);
    // The flag is the absence of a label set, so a read gives no labels back.
    h5samd_layout::write_unsupervised(file, !pool.labels);
    // X's width is passed so the written times can be checked against the samples of a row.
    h5samd_layout::write_cube_times(file, pool.cube_samplerates, pool.cube_tzeros, pool.X.cols());
    const progress_muted quiet;  // progress counts the rows of X alone
    if (pool.Z) h5samd_layout::write_float_matrix(file, "Z", *pool.Z);
    if (pool.V) h5samd_layout::write_float_matrix(file, "V", *pool.V);
  });
}

}  // namespace


void write_h5samd(const std::string& path, const pool_contents& pool) {
  // The extension is checked before any file is created or replaced.
  require_extension(path_role::dataset_file, path);
  replace_file_atomically(path, "write_h5samd(" + path + ")", [&](const std::string& target) {
    with_h5_context(file_role::writing, "write_h5samd", path, [&] {
      // The library is started inside the context, so its failures are reported with the function
      // name and path.
      h5::start_library();
      write_file(target, pool);
    });
  });
}

h5samd_outline read_h5samd_outline(const std::string& path) {
  return with_file_for_reading(path_role::dataset_file, "read_h5samd", path, [&](const H5::H5File& file) {
    const opened_X X = open_X(file);
    h5samd_outline outline;
    outline.rows = X.rows;
    outline.cols = X.cols;
    outline.chunk_rows = stored_chunk_rows(X);
    // read_label_set is called with false because has_row_labels has already returned false for an
    // unsupervised file.
    if (has_row_labels(file, read_unsupervised(file), X.rows)) outline.labels = read_label_set(file, false);
    outline.cube_shapes = row_cube_shapes(file, X.rows);
    outline.cube_resolutions = read_resolutions(file, outline.cube_shapes.size());
    outline.scanlens = read_scanlens(file, outline.cube_shapes.size(), X.cols);
    read_cube_times(file, outline.cube_shapes.size(), outline.cols, outline.cube_samplerates, outline.cube_tzeros);
    return outline;
  });
}

h5samd_rows read_h5samd_rows(const std::string& path, std::uint64_t start, std::uint64_t stop) {
  return with_file_for_reading(path_role::dataset_file, "read_h5samd_rows", path, [&](const H5::H5File& file) {
    const opened_X X = open_X(file);
    // The start > stop test comes first, so stop - start below cannot wrap: start 5 with stop 3 is
    // refused, and so is any stop past the rows of X.
    if (start > stop || stop > X.rows) throw std::invalid_argument("read_h5samd_rows: range out of bounds");
    const auto first = static_cast<std::size_t>(start);
    const auto count = static_cast<std::size_t>(stop - start);
    const bool unsupervised = read_unsupervised(file);
    // The labels and cube shapes are validated against all of X even for an empty range, so a
    // slice is never served from a file whose lists do not cover its rows.
    const bool labeled = has_row_labels(file, unsupervised, X.rows);
    const std::vector<cube_shape> shapes = row_cube_shapes(file, X.rows);
    h5samd_rows block;
    block.X = array2d<float>::uninitialized(count, X.cols);
    // Only rows first .. first + count - 1 are read from X.
    h5::read_row_range(X.dataset, first, count, X.rows, X.cols, block.X.data(), H5::PredType::NATIVE_FLOAT);
    if (labeled) block.labels = read_label_range(file, first, count);
    // Cube ids cover the half-open range [first, first + count), one per row read.
    block.cube_ids = cube_ids_of_rows(shapes, first, first + count);
    return block;
  });
}

std::optional<array2d<float>> read_h5samd_matrix(const std::string& path, const std::string& name) {
  require_extension(path_role::dataset_file, path);
  // The name is checked before the file is opened, so any other dataset name fails without
  // touching the file.
  if (name != "Z" && name != "V") throw std::invalid_argument("name must be 'Z' or 'V', not '" + name + "'");
  return with_h5_context(file_role::reading, "read_h5samd", path, [&] {
    h5::start_library();
    // The file is opened directly here, because the extension was already checked above.
    return read_optional_matrix(h5::open_for_reading(path), name);
  });
}

pool_contents read_h5samd(const std::string& path) {
  return with_file_for_reading(path_role::dataset_file, "read_h5samd", path, read_file);
}

}  // namespace korvane
