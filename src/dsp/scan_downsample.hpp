#pragma once

#include <cstddef>
#include <cstdint>

#include "base/array2d.hpp"

namespace korvane {

enum class downsample_mode { decimate = 0, mean = 1, median = 2, sample = 3 };

// Every row reduced by `factor` (>= 1, <= cols): floor(cols / factor)
// samples, trailing samples dropped. Rows run in parallel (except
// 'sample'). Throws before any work when a 'decimate' row would be too short
// for its filter.
array2d<std::int8_t> downsample_rows(const array2d<std::int8_t>& data, std::uint64_t factor, downsample_mode mode);

}  // namespace korvane
