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

// Everything a .h5samd file stores. The reader guarantees one resolution
// and one scan length per cube shape.
struct h5samd_contents {
  array2d<float> X;
  std::optional<sam_labels> labels;
  std::vector<cube_shape> cube_shapes;
  std::vector<double> cube_resolutions;
  std::vector<std::int32_t> scanlens;
  bool unsupervised = false;
  std::optional<array2d<float>> Z;
  std::optional<array2d<float>> V;
};

// invalid_argument "Path must end with .h5samd" unless the extension is
// exactly that; both functions below check it before touching the file.
void check_h5samd_path(const std::string& path);

// Without a label set the file gets one -1 per row of X and no names.
// Atomic: a failure leaves an existing file at `path` untouched.
void write_h5samd(const std::string& path, const array2d<float>& X, const sam_labels* labels,
                  std::span<const cube_shape> cube_shapes, std::span<const double> cube_resolutions,
                  std::span<const std::int32_t> scanlens, bool unsupervised, const array2d<float>* Z,
                  const array2d<float>* V);

h5samd_contents read_h5samd(const std::string& path);

}  // namespace korvane
