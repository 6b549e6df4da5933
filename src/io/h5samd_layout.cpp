/*
 * Writes the datasets of an .h5samd group through the HDF5 C++ API. Float matrices are stored in
 * chunks of whole rows, sized by float_chunk_rows to about one MiB, and deflated. The short
 * per-cube lists and the flag are stored unchunked. write_cube_times first asks cube_times_fault
 * whether the rates and time origins give usable sample times, and throws before creating either
 * dataset when they do not.
 */
#include "io/h5samd_layout.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "io/h5_chunks.hpp"
#include "io/h5_util.hpp"

namespace korvane::h5samd_layout {
namespace {

// The byte budget of one chunk; float_chunk_rows divides it by the bytes of one row.
constexpr std::size_t max_chunk_bytes = 1048576;

// Small lists are stored without chunking or compression.
void write_contiguous(H5::Group& location, const std::string& name, std::span<const hsize_t> dims, const void* values,
                      std::size_t count, const H5::PredType& type) {
  H5::DataSpace space(static_cast<int>(dims.size()), dims.data());
  H5::DataSet dataset = location.createDataSet(name, type, space);
  // An empty list still gets its dataset with a zero extent, but no write is issued for it.
  if (count > 0) dataset.write(values, type);
}

}  // namespace

std::size_t float_chunk_rows(std::size_t rows, std::size_t cols) {
  // Empty shapes and rows wider than the budget (over 262144 floats) fall back to one row per
  // chunk, so the count is never zero.
  if (rows == 0 || cols == 0 || cols > max_chunk_bytes / sizeof(float)) return 1;
  // Example: 1000 columns take 4000 bytes, so 1048576 / 4000 gives 262 rows per chunk, or fewer
  // when the matrix has fewer rows.
  return std::min(rows, max_chunk_bytes / (cols * sizeof(float)));
}

H5::DataSet create_float_matrix(H5::Group& location, const std::string& name, std::size_t rows, std::size_t cols) {
  return h5::create_matrix(location, name, rows, cols, float_chunk_rows(rows, cols), H5::PredType::NATIVE_FLOAT);
}

void write_float_matrix(H5::Group& location, const std::string& name, const array2d<float>& matrix) {
  // Computed once, so the chunking declared at creation and the row groups handed to
  // write_deflated_rows use the same count.
  const std::size_t chunk_rows = float_chunk_rows(matrix.rows(), matrix.cols());
  const H5::DataSet dataset =
      h5::create_matrix(location, name, matrix.rows(), matrix.cols(), chunk_rows, H5::PredType::NATIVE_FLOAT);
  h5::write_deflated_rows(dataset, matrix.data(), matrix.rows(), matrix.cols(), sizeof(float), chunk_rows,
                          h5::deflate_level);
}

void write_labels(H5::Group& location, std::span<const std::int8_t> values, const std::vector<std::string>& names) {
  h5::write_vector(location, "labels", values.data(), values.size(), H5::PredType::NATIVE_INT8);
  h5::write_fixed_strings(location, "label_names", names, 1);
}

void write_cube_lists(H5::Group& location, std::span<const cube_shape> shapes, std::span<const double> resolutions,
                      std::span<const std::int32_t> scanlens) {
  std::vector<std::int32_t> pairs;
  pairs.reserve(2 * shapes.size());
  // Flattened in row-major order as (nlines, cols) pairs, which matches the (n, 2) extent declared
  // below.
  for (const cube_shape& s : shapes) {
    pairs.push_back(s.nlines);
    pairs.push_back(s.cols);
  }
  const hsize_t shape_dims[2] = {shapes.size(), 2};
  write_contiguous(location, "cube_shapes", shape_dims, pairs.data(), pairs.size(), H5::PredType::NATIVE_INT32);
  const hsize_t resolution_dims[1] = {resolutions.size()};
  write_contiguous(location, "cube_resolutions", resolution_dims, resolutions.data(), resolutions.size(),
                   H5::PredType::NATIVE_DOUBLE);
  const hsize_t scanlen_dims[1] = {scanlens.size()};
  write_contiguous(location, "scanlens", scanlen_dims, scanlens.data(), scanlens.size(), H5::PredType::NATIVE_INT32);
}

namespace {

// Whether tzero + k * step, k = 0 .. length - 1, computed in double as the
// coordinates are, are finite and strictly increasing: the step must stand
// clear of the rounding of the largest time (a few units in its last place).
bool gives_increasing_times(double samplerate, std::int64_t tzero, std::size_t length) {
  if (!std::isfinite(samplerate)) return false;
  // NaN and infinite rates are refused above, before this comparison, which NaN would fail.
  if (samplerate <= 0.0 || length == 0) return true;  // an unknown rate: no times
  // Converts a rate in MHz to a step in ns: 100 MHz gives 10 ns.
  const double step = 1000.0 / samplerate;
  const double first = static_cast<double>(tzero);
  const double last = first + static_cast<double>(length - 1) * step;
  if (!std::isfinite(step) || !std::isfinite(last)) return false;
  if (length == 1) return true;
  const double largest = std::max(std::fabs(first), std::fabs(last));
  // One unit in the last place of the largest time. Example: at tzero 1e18 ns that unit is 128, so
  // the step must exceed 512 ns, and a 100 MHz rate fails.
  const double spacing = std::nextafter(largest, std::numeric_limits<double>::infinity()) - largest;
  return step > 4.0 * spacing;
}

std::string number_text(double value) {
  std::ostringstream text;
  // 17 significant digits print the rate as the exact double that was refused.
  text << std::setprecision(17) << value;
  return text.str();
}

}  // namespace

std::string cube_times_fault(std::span<const double> samplerates, std::span<const std::int64_t> tzeros,
                             std::size_t length) {
  // Only as many cubes as both lists hold are checked.
  const std::size_t cubes = std::min(samplerates.size(), tzeros.size());
  for (std::size_t c = 0; c < cubes; ++c) {
    if (gives_increasing_times(samplerates[c], tzeros[c], length)) continue;
    // Stops at the first failing cube, numbered from 0.
    return "'cube_samplerates' and 'cube_tzeros' of cube " + std::to_string(c) + " (" +
           number_text(samplerates[c]) + " MHz, " + std::to_string(tzeros[c]) + " ns) do not give " +
           std::to_string(length) + " finite, increasing sample times";
  }
  return {};
}

void write_cube_times(H5::Group& location, std::span<const double> samplerates, std::span<const std::int64_t> tzeros,
                      std::size_t length) {
  if (samplerates.empty() && tzeros.empty()) return;
  // The check runs before any write, so refused times leave neither dataset in the group.
  if (const std::string fault = cube_times_fault(samplerates, tzeros, length); !fault.empty())
    throw std::invalid_argument(fault);
  const hsize_t rate_dims[1] = {samplerates.size()};
  write_contiguous(location, "cube_samplerates", rate_dims, samplerates.data(), samplerates.size(),
                   H5::PredType::NATIVE_DOUBLE);
  const hsize_t tzero_dims[1] = {tzeros.size()};
  write_contiguous(location, "cube_tzeros", tzero_dims, tzeros.data(), tzeros.size(), H5::PredType::NATIVE_INT64);
}

void write_unsupervised(H5::Group& location, bool unsupervised) {
  const std::uint8_t flag = unsupervised ? 1 : 0;
  H5::DataSet dataset = location.createDataSet("unsupervised", H5::PredType::NATIVE_UINT8, H5::DataSpace(H5S_SCALAR));
  dataset.write(&flag, H5::PredType::NATIVE_UINT8);
}

}  // namespace korvane::h5samd_layout
