#pragma once

#include <cstddef>
#include <cstdint>

#include "base/array2d.hpp"

namespace korvane {

// Where a deferred scan's samples come from until they are first needed
// (an open file, for instance). The scan owns its source and drops it once
// the samples are read; the shape is known without reading them.
class sample_source {
 public:
  virtual ~sample_source() = default;
  virtual std::size_t rows() const = 0;
  virtual std::size_t cols() const = 0;
  // Every sample; a failure leaves the source usable for another attempt.
  virtual array2d<std::int8_t> read_all() const = 0;
};

}  // namespace korvane
