#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include "base/array2d.hpp"
#include "core/pooling.hpp"

namespace korvane {

// Pools .h5sam files into one .h5samd file with the layout of a saved
// dataset, holding at most one input's samples in memory: a first pass
// reads shapes and labels, a second streams the samples into X. The output
// replaces `output_path` only once it is complete. Returns the sample rate
// of each cube, for the caller to warn about a pool of mixed rates.
std::vector<double> convert_h5sam_to_h5samd(const std::vector<std::string>& input_paths,
                                            const std::string& output_path, float pad_value,
                                            std::optional<bool> unsupervised);

// The conversion's checks of its paths, before any file is opened: the
// output must end with .h5samd, the list must not be empty, every input
// must end with .h5sam (case kept).
void check_conversion_paths(const std::vector<std::string>& input_paths, const std::string& output_path);

// Where one cube's rows go in the pooled X: the first row, the pool's total
// rows and width; the stored chunks follow from the last two.
struct cube_place {
  std::size_t first_row = 0;
  std::size_t total_rows = 0;
  std::size_t maxlen = 0;
};

// One cube's rows of X in stored form, made where the cube was read: the
// chunks wholly inside the cube deflated, the rows that share a chunk with
// the cubes before and after it as float32 rows (head and tail). The
// writer then only assembles the shared chunks, so the deflate work
// spreads over the readers.
struct packed_cube {
  std::size_t source_rows = 0;  // shape of the int8 matrix packed
  std::size_t source_cols = 0;
  array2d<float> head;
  std::size_t first_chunk = 0;
  std::vector<std::vector<unsigned char>> chunks;
  array2d<float> tail;
};

// The rows of `data` converted and padded as the conversion does, packed
// for `place`.
packed_cube pack_cube_rows(const array2d<std::int8_t>& data, const cube_place& place, float pad_value);

// The samples of cube i, asked for once per cube in order: its int8 signal
// matrix, or its rows already packed for their place.
using cube_block = std::variant<array2d<std::int8_t>, packed_cube>;
using cube_samples = std::function<cube_block(std::size_t cube)>;

// The same conversion with the first pass done by the caller: `cubes`
// summarises each cube (summarize_cube), `names` names them in messages,
// and `samples` delivers their signal matrices in order (read or prepared
// elsewhere, in other processes for instance). A matrix that differs from
// its summary ends the conversion. The output path must end with .h5samd.
// Returns the sample rate of each cube.
std::vector<double> convert_cubes_to_h5samd(const std::vector<cube_summary>& cubes,
                                            const std::vector<std::string>& names, const std::string& output_path,
                                            float pad_value, std::optional<bool> unsupervised,
                                            const cube_samples& samples);

}  // namespace korvane
