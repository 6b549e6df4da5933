#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/array2d.hpp"
#include "core/sam_header.hpp"
#include "core/sam_labels.hpp"
#include "core/sample_source.hpp"
#include "io/file_handle.hpp"

namespace korvane {

// Start indices of a scan: absent, or one int32 per signal (-1 = unaligned).
using start_list = std::optional<std::vector<std::int32_t>>;

struct h5sam_contents {
  array2d<std::int8_t> data;
  sam_header header;
  sam_labels labels;
  start_list starts;
};

// The still-open file and `data` dataset of a deferred scan. Closing happens
// on destruction; the owner keeps it until it reads the samples. A few rows
// are read through a file_handle on the same open file, which inflates only
// the chunks holding them and keeps them for the next reads.
class h5sam_source final : public sample_source {
 public:
  struct handles;
  // `rows_handle` may be null: rows are then read by the library, one run at a time.
  h5sam_source(std::unique_ptr<handles> open, std::unique_ptr<file_handle> rows_handle);
  ~h5sam_source() override;
  h5sam_source(const h5sam_source&) = delete;
  h5sam_source& operator=(const h5sam_source&) = delete;

  std::size_t rows() const override { return rows_; }
  std::size_t cols() const override { return cols_; }
  // Reads the whole dataset; HDF5 failures become runtime_error with the
  // library's detail.
  array2d<std::int8_t> read_all() const override;
  // Damaged chunks are file_error (format) naming the file and the rows.
  void read_rows(std::span<const std::uint64_t> rows, std::int8_t* out) const override;
  // Blocks of rows inflated (or read) for read_rows so far.
  std::size_t blocks_read() const noexcept;

 private:
  void read_rows_by_library(std::span<const std::uint64_t> rows, std::int8_t* out) const;

  std::unique_ptr<handles> open_;
  std::unique_ptr<file_handle> rows_handle_;
  int opener_ = 0;  // the process that opened the file handle
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
};

struct h5sam_lazy_contents {
  sam_header header;
  sam_labels labels;
  start_list starts;
  std::unique_ptr<h5sam_source> source;
};

// The most extra entries a .h5sam header holds. Each is an attribute of the
// `header` group, whose attributes the library finds by a linear search:
// writing refuses more, and reading refuses a group with more attributes
// than these plus the header fields.
inline constexpr std::size_t max_h5sam_extra_entries = 10000;

// write_h5sam refuses (invalid_argument, before touching the file) a header
// text (mode, transducers, cell id, extra keys and string values) holding a
// NUL character: the file stores texts as C strings, which would end there.
h5sam_contents read_h5sam(const std::string& path);
// The budget of a deferred scan's cache of inflated chunks, in bytes: that of
// korvane.open, so that both keep the same chunks of a file.
inline constexpr std::size_t deferred_cache_bytes = std::size_t{64} << 20;
h5sam_lazy_contents read_h5sam_lazy(const std::string& path);
// As read_h5sam without the samples (errors name read_h5sam): what a reader
// that only needs the shape, header and labels asks for.
h5sam_lazy_contents read_h5sam_metadata(const std::string& path);
array2d<std::int8_t> read_h5sam_rows(const std::string& path, std::uint64_t start, std::uint64_t count);
void write_h5sam(const std::string& path, const array2d<std::int8_t>& data, const sam_header& header,
                 const sam_labels& labels, const start_list& starts);

// Everything of a file but its samples: header, labels and starts as read,
// the shape of `data` and its rows per stored chunk. Nothing is compared
// and nothing stays open (errors name read_h5sam).
struct h5sam_layout {
  sam_header header;
  sam_labels labels;
  start_list starts;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::size_t chunk_rows = 1;
};
h5sam_layout read_h5sam_layout(const std::string& path);

// Rows per `data` chunk: whole rows, at most 1 MiB of samples per chunk.
std::size_t h5sam_chunk_rows(std::size_t rows, std::size_t scanlen);

}  // namespace korvane
