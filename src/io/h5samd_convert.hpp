#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/array2d.hpp"
#include "core/pooling.hpp"

namespace korvane {

// Pools .h5sam files into one .h5samd file with the layout of a saved
// dataset, holding at most one input's samples in memory: a first pass
// reads shapes and labels, a second streams the samples into X. The output
// replaces `output_path` only once it is complete.
void convert_h5sam_to_h5samd(const std::vector<std::string>& input_paths, const std::string& output_path,
                             float pad_value, std::optional<bool> unsupervised);

// The conversion's checks of its paths, before any file is opened: the
// output must end with .h5samd, the list must not be empty, every input
// must end with .h5sam (case kept).
void check_conversion_paths(const std::vector<std::string>& input_paths, const std::string& output_path);

// The samples of cube i, asked for once per cube in order.
using cube_samples = std::function<array2d<std::int8_t>(std::size_t cube)>;

// The same conversion with the first pass done by the caller: `cubes`
// summarises each cube (summarize_cube), `names` names them in messages,
// and `samples` delivers their signal matrices in order (read or prepared
// elsewhere, in other processes for instance). A matrix that differs from
// its summary ends the conversion. The output path must end with .h5samd.
void convert_cubes_to_h5samd(const std::vector<cube_summary>& cubes, const std::vector<std::string>& names,
                             const std::string& output_path, float pad_value, std::optional<bool> unsupervised,
                             const cube_samples& samples);

}  // namespace korvane
