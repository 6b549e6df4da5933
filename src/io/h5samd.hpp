#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/array2d.hpp"
#include "core/pooling.hpp"
#include "core/sam_labels.hpp"

namespace korvane {

// Both functions below check the path's extension (path_role::dataset_file
// in io/file_paths) before touching the file.

// Without a label set the file is marked unsupervised and gets one -1 per
// row of X and no names. The sample rates and time origins are written when
// known (one per cube), left out of the file when both are empty. Atomic: a
// failure leaves an existing file at `path` untouched.
void write_h5samd(const std::string& path, const pool_contents& pool);

// The reader guarantees one resolution and one scan length per cube shape.
pool_contents read_h5samd(const std::string& path);

// What a reader of row ranges needs to know of a .h5samd file without
// reading X: its shape and row chunking, the labels as a load gives them
// (none for an unsupervised file) and the cube shapes. The cube shapes and
// the labels must account for every row of X.
struct h5samd_outline {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::size_t chunk_rows = 1;  // rows per stored chunk of X
  std::optional<sam_labels> labels;
  std::vector<cube_shape> cube_shapes;
  std::vector<double> cube_resolutions;  // one per cube
  std::vector<std::int32_t> scanlens;    // one per cube
  std::vector<double> cube_samplerates;   // one per cube (MHz), or empty when the file stores none
  std::vector<std::int64_t> cube_tzeros;  // one per cube (ns), or empty likewise
};

h5samd_outline read_h5samd_outline(const std::string& path);

// The matrix `name` ("Z" or "V") of a .h5samd file alone; none when the file
// has no such dataset.
std::optional<array2d<float>> read_h5samd_matrix(const std::string& path, const std::string& name);

// Rows start .. stop - 1 of X, their label values (none for an unsupervised
// file) and their cube ids. Only the chunks of X that hold the rows are
// read; a range beyond X is invalid_argument "read_h5samd_rows: range out
// of bounds".
struct h5samd_rows {
  array2d<float> X;
  std::optional<std::vector<std::int8_t>> labels;
  std::vector<std::int32_t> cube_ids;
};

h5samd_rows read_h5samd_rows(const std::string& path, std::uint64_t start, std::uint64_t stop);

}  // namespace korvane
