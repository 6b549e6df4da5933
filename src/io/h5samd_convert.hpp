#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvane {

// Pools .h5sam files into one .h5samd file with the layout of a saved
// dataset, holding at most one input's samples in memory: a first pass
// reads shapes and labels, a second streams the samples into X. The output
// replaces `output_path` only once it is complete.
void convert_h5sam_to_h5samd(const std::vector<std::string>& input_paths, const std::string& output_path,
                             float pad_value, std::optional<bool> unsupervised);

}  // namespace korvane
