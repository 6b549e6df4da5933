#pragma once
// An open .h5sam or .h5samd file whose signal matrix ("data" or "X") is read
// a few rows at a time: the file stays open between reads, and the blocks of
// rows a read decompressed stay in a chunk_cache for the next ones. Reads
// from several threads at once are safe; the library's own calls are
// serialised by the HDF5 lock, decompression runs outside it, in parallel.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "io/chunk_cache.hpp"

namespace korvane {

// Which file and matrix: the int8 samples of a scan, or a pool's float32 rows.
enum class matrix_kind { scan_samples, pooled_rows };

class file_handle {
 public:
  // Opens `path` (its extension checked for the kind) and its matrix; file
  // errors as every reader gives them. A handle that does not lock the file
  // lets writers rewrite it in place; its owner checks the file before and
  // after each read instead.
  file_handle(const std::string& path, matrix_kind kind, std::size_t cache_bytes, bool lock_file = true);
  ~file_handle();
  file_handle(const file_handle&) = delete;
  file_handle& operator=(const file_handle&) = delete;

  const std::string& path() const noexcept { return path_; }
  matrix_kind kind() const noexcept { return kind_; }
  std::size_t rows() const noexcept { return rows_; }
  std::size_t cols() const noexcept { return cols_; }
  std::size_t element_size() const noexcept;
  // Rows per block that a read decompresses and the cache keeps.
  std::size_t block_rows() const noexcept { return block_rows_; }
  std::size_t cache_budget() const noexcept { return cache_.budget(); }
  std::size_t cached_bytes() const { return cache_.held_bytes(); }
  // Blocks decompressed (or read) from the file so far: what the cache saved shows here.
  std::size_t blocks_read() const noexcept { return blocks_read_.load(); }

  // Row rows[i] (any order, repeats allowed), columns col_begin .. col_end - 1,
  // into row i of `out` (rows.size() x (col_end - col_begin) elements of the
  // matrix's memory type). Each block needed is read once, in file order.
  // out_of_range for a row or column outside the matrix; a damaged block is
  // a file_error (format) naming the file and its rows, and is not cached.
  void read_rows(std::span<const std::uint64_t> rows, std::size_t col_begin, std::size_t col_end, void* out);

  // The library's number for the open file: two handles on one file (the
  // same file opened twice) have the same number.
  unsigned long file_number() const;

  // Closes the file; later reads are refused (logic_error). Idempotent.
  void close();
  bool closed() const;

  struct open_file;

 private:
  std::shared_ptr<open_file> file() const;
  void read_missing(const std::shared_ptr<open_file>& file, std::span<const std::size_t> blocks,
                    std::vector<cached_block>& into);

  std::string path_;
  matrix_kind kind_;
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  std::size_t block_rows_ = 1;
  chunk_cache cache_;
  std::atomic<std::size_t> blocks_read_{0};
  mutable std::mutex file_mutex_;
  std::shared_ptr<open_file> file_;
};

}  // namespace korvane
