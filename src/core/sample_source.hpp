#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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
  // Row rows[i] (any order, repeats allowed) into row i of `out`
  // (rows.size() x cols() samples), reading only what those rows need, so
  // that a few signals of a large file cost a few reads. out_of_range for a
  // row outside the source; safe from several threads at once; a failure
  // leaves the source usable, for these rows or any others.
  virtual void read_rows(std::span<const std::uint64_t> rows, std::int8_t* out) const = 0;
};

// The rows as a matrix of their own (rows.size() x source.cols()).
inline array2d<std::int8_t> read_source_rows(const sample_source& source, std::span<const std::uint64_t> rows) {
  array2d<std::int8_t> picked = array2d<std::int8_t>::uninitialized(rows.size(), source.cols());
  source.read_rows(rows, picked.data());
  return picked;
}

}  // namespace korvane
