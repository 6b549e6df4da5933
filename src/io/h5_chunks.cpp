#include "io/h5_chunks.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/checked.hpp"
#include "base/monitor.hpp"
#include "base/parallel.hpp"
#include "base/pipeline.hpp"
#include "io/h5_context.hpp"
#include "io/h5_util.hpp"

namespace korvane::h5 {
namespace {

struct chunk_grid {
  std::size_t rows;
  std::size_t cols;
  std::size_t elem_size;
  std::size_t chunk_rows;

  std::size_t count() const { return rows / chunk_rows + (rows % chunk_rows != 0); }
  std::size_t chunk_bytes() const {
    return checked_mul(checked_mul(chunk_rows, cols, "chunk size overflows"), elem_size, "chunk size overflows");
  }
  std::size_t rows_in(std::size_t chunk) const { return std::min(chunk_rows, rows - chunk * chunk_rows); }
  std::size_t offset_bytes(std::size_t chunk) const { return chunk * chunk_rows * cols * elem_size; }
};

// Chunks compressed (or inflated) together before their raw I/O: enough to
// keep every core busy, small enough to bound the extra memory.
std::size_t batch_size() { return static_cast<std::size_t>(std::max(2, 2 * row_loop_threads(2, 1))); }

void throw_hdf5(const char* function, const char* what) { throw H5::DataSetIException(function, what); }

// libdeflate's (de)compressors hold their own tables and are used by one
// thread at a time: every worker gets its own, made before the loop.
struct compressor_free {
  void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};
struct decompressor_free {
  void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};
using compressor = std::unique_ptr<libdeflate_compressor, compressor_free>;
using decompressor = std::unique_ptr<libdeflate_decompressor, decompressor_free>;

compressor make_compressor(int level) {
  compressor c(libdeflate_alloc_compressor(level));
  if (!c) throw std::bad_alloc();
  return c;
}

decompressor make_decompressor() {
  decompressor d(libdeflate_alloc_decompressor());
  if (!d) throw std::bad_alloc();
  return d;
}

}  // namespace

void write_deflated_rows(const H5::DataSet& dataset, const void* data, std::size_t rows, std::size_t cols,
                         std::size_t elem_size, std::size_t chunk_rows, int level) {
  write_deflated_block(dataset, 0, data, rows, cols, elem_size, chunk_rows, level);
}

void write_deflated_chunks(const H5::DataSet& dataset, std::size_t first_chunk, std::size_t count,
                           std::size_t chunk_rows, std::size_t chunk_bytes, int level, const chunk_source& plain) {
  if (count == 0 || chunk_bytes == 0) return;
  const pipeline_plan plan = plan_pipeline(count);
  const std::size_t bound = libdeflate_zlib_compress_bound(nullptr, chunk_bytes);
  std::vector<std::vector<unsigned char>> packed(plan.window, std::vector<unsigned char>(bound));
  std::vector<std::size_t> packed_size(plan.window);
  std::vector<compressor> deflaters;
  std::vector<std::vector<unsigned char>> scratch;
  for (int t = 0; t < plan.threads; ++t) {
    deflaters.push_back(make_compressor(level));
    scratch.emplace_back(chunk_bytes);
  }
  // Progress counts the rows of the whole dataset, of which these chunks may be a part.
  const std::size_t total_rows = static_cast<std::size_t>(h5::dimensions(dataset).at(0));
  ordered_pipeline(
      plan, count, [](std::size_t, std::size_t) {},
      [&](std::size_t i, std::size_t slot, std::size_t worker) noexcept {
        const void* source = plain(i, scratch[worker].data());
        // Zlib streams, as HDF5's deflate filter stores them; 0 = did not fit.
        packed_size[slot] = libdeflate_zlib_compress(deflaters[worker].get(), source, chunk_bytes,
                                                     packed[slot].data(), bound);
      },
      [&](std::size_t i, std::size_t slot) {
        if (packed_size[slot] == 0) throw_hdf5("write_deflated_chunks", "deflate failed");
        const hsize_t offset[2] = {(first_chunk + i) * chunk_rows, 0};
        if (H5Dwrite_chunk(dataset.getId(), H5P_DEFAULT, 0, offset, packed_size[slot], packed[slot].data()) < 0)
          throw_hdf5("H5Dwrite_chunk", "writing a compressed chunk failed");
        report_progress(std::min(total_rows, (first_chunk + i + 1) * chunk_rows), total_rows);
      });
}

void write_deflated_block(const H5::DataSet& dataset, std::size_t first_row, const void* data, std::size_t rows,
                          std::size_t cols, std::size_t elem_size, std::size_t chunk_rows, int level) {
  const chunk_grid grid{rows, cols, elem_size, chunk_rows};
  if (rows == 0 || cols == 0) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  const std::size_t chunk_bytes = grid.chunk_bytes();
  write_deflated_chunks(dataset, first_row / chunk_rows, grid.count(), chunk_rows, chunk_bytes, level,
                        [&](std::size_t chunk, void* scratch) -> const void* {
                          // Always through the worker's own copy: the caller's memory may be a
                          // NumPy view that another thread writes into, and the stream's
                          // checksum must be taken over the very bytes that are compressed.
                          const unsigned char* source = bytes + grid.offset_bytes(chunk);
                          const std::size_t valid = grid.rows_in(chunk) * cols * elem_size;
                          std::memcpy(scratch, source, valid);
                          // The edge chunk is stored full size; its rows beyond the extent are zero.
                          std::memset(static_cast<unsigned char*>(scratch) + valid, 0, chunk_bytes - valid);
                          return scratch;
                        });
}

std::vector<packed_chunk> deflate_chunks(std::size_t rows, std::size_t cols, std::size_t elem_size,
                                         std::size_t chunk_rows, int level,
                                         const std::function<void(std::size_t, std::size_t, void*)>& fill) {
  const chunk_grid grid{rows, cols, elem_size, chunk_rows};
  std::vector<packed_chunk> packed(rows == 0 || cols == 0 ? 0 : grid.count());
  if (packed.empty()) return packed;
  const std::size_t chunk_bytes = grid.chunk_bytes();
  const std::size_t bound = libdeflate_zlib_compress_bound(nullptr, chunk_bytes);
  const std::size_t batch = batch_size();
  std::vector<unsigned char> plain(checked_mul(batch, chunk_bytes, "chunk size overflows"));
  std::vector<std::size_t> packed_size(batch);
  for (std::size_t first = 0; first < grid.count(); first += batch) {
    const std::size_t n = std::min(batch, grid.count() - first);
    const std::size_t first_row = first * chunk_rows;
    const std::size_t batch_rows = std::min(n * chunk_rows, rows - first_row);
    // The edge chunk's rows beyond the extent are zero.
    std::memset(plain.data() + batch_rows * cols * elem_size, 0, n * chunk_bytes - batch_rows * cols * elem_size);
    fill(first_row, batch_rows, plain.data());
    for (std::size_t i = 0; i < n; ++i) packed[first + i].resize(bound);
    // The same streams as the file writers store, byte for byte.
    parallel_rows(
        n, min_rows::chunks, [level] { return make_compressor(level); },
        [&](compressor& deflater, std::size_t i) noexcept {
          packed_size[i] = libdeflate_zlib_compress(deflater.get(), plain.data() + i * chunk_bytes, chunk_bytes,
                                                    packed[first + i].data(), bound);
        });
    for (std::size_t i = 0; i < n; ++i) {
      if (packed_size[i] == 0) throw_hdf5("deflate_chunks", "deflate failed");
      packed[first + i].resize(packed_size[i]);
      packed[first + i].shrink_to_fit();
    }
  }
  return packed;
}

void write_packed_chunks(const H5::DataSet& dataset, std::size_t first_chunk, std::size_t chunk_rows,
                         const std::vector<packed_chunk>& chunks) {
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const hsize_t offset[2] = {(first_chunk + i) * chunk_rows, 0};
    if (H5Dwrite_chunk(dataset.getId(), H5P_DEFAULT, 0, offset, chunks[i].size(), chunks[i].data()) < 0)
      throw_hdf5("H5Dwrite_chunk", "writing a compressed chunk failed");
  }
}

// Whole-row chunks with deflate as the only filter, stored in the memory
// type and with a zero fill value: then raw chunks can be inflated directly.
bool inflatable_layout(const H5::DataSet& dataset, std::size_t cols, const H5::PredType& memory_type,
                       std::size_t& chunk_rows) {
  const H5::DSetCreatPropList properties = dataset.getCreatePlist();
  if (properties.getLayout() != H5D_CHUNKED) return false;
  hsize_t chunk[2] = {0, 0};
  if (properties.getChunk(2, chunk) != 2 || chunk[1] != cols || chunk[0] == 0) return false;
  if (properties.getNfilters() != 1) return false;
  unsigned flags = 0;
  std::size_t values = 0;
  unsigned filter_config = 0;
  char name[32];
  if (properties.getFilter(0, flags, values, nullptr, sizeof name, name, filter_config) != H5Z_FILTER_DEFLATE)
    return false;
  H5D_fill_value_t fill_status;
  H5Pfill_value_defined(properties.getId(), &fill_status);
  if (fill_status == H5D_FILL_VALUE_USER_DEFINED) return false;
  if (!(dataset.getDataType() == memory_type)) return false;
  chunk_rows = static_cast<std::size_t>(chunk[0]);
  return true;
}

void read_rows(const H5::DataSet& dataset, void* data, std::size_t rows, std::size_t cols,
               const H5::PredType& memory_type) {
  read_row_range(dataset, 0, rows, rows, cols, data, memory_type);
}

namespace {

struct stored_chunk {
  std::size_t index;  // chunk number in row order
  std::size_t bytes;  // compressed size on disk, 0 when never written
};

// Ranges of more chunks than this list the chunks the file stores instead of
// asking for each one: a damaged extent that declares millions of chunks
// then costs nothing beyond zero-filling its rows.
constexpr std::size_t max_queried_chunks = 4096;

struct chunk_listing {
  std::size_t chunk_rows;
  std::size_t first_chunk;
  std::size_t chunk_count;
  std::vector<stored_chunk> chunks;
  bool regular = true;
};

int list_chunk(const hsize_t* offset, unsigned, haddr_t, hsize_t size, void* data) {
  auto& listing = *static_cast<chunk_listing*>(data);
  const std::size_t index = static_cast<std::size_t>(offset[0] / listing.chunk_rows);
  if (offset[1] != 0 || offset[0] % listing.chunk_rows != 0 || listing.chunks.size() >= listing.chunk_count) {
    listing.regular = false;
    return 1;  // stop: the index does not describe this dataset's grid
  }
  if (index >= listing.first_chunk && index - listing.first_chunk < listing.chunk_count)
    listing.chunks.push_back({index, static_cast<std::size_t>(size)});
  return 0;
}

// The chunks of the range with their stored sizes; nullopt when the library
// cannot say, and its own read must fill the range.
std::optional<std::vector<stored_chunk>> stored_chunks(const H5::DataSet& dataset, std::size_t chunk_rows,
                                                       std::size_t first_chunk, std::size_t chunk_count) {
  std::vector<stored_chunk> chunks;
  if (chunk_count > max_queried_chunks) {
    chunk_listing listing{chunk_rows, first_chunk, chunk_count, {}, true};
    if (H5Dchunk_iter(dataset.getId(), H5P_DEFAULT, list_chunk, &listing) < 0)
      throw_hdf5("H5Dchunk_iter", "listing the stored chunks failed");
    if (!listing.regular) throw_hdf5("read_row_range", "the chunk index does not match the dataset's extent");
    return std::move(listing.chunks);
  }
  chunks.reserve(chunk_count);
  for (std::size_t c = first_chunk; c < first_chunk + chunk_count; ++c) {
    const hsize_t offset[2] = {c * chunk_rows, 0};
    hsize_t stored = 0;
    if (H5Dget_chunk_storage_size(dataset.getId(), offset, &stored) < 0) {
      // Chunks that were never written cannot be queried in every HDF5
      // release; the library's own read fills them in.
      H5Eclear2(H5E_DEFAULT);
      forget_hdf5_failure();
      return std::nullopt;
    }
    chunks.push_back({c, static_cast<std::size_t>(stored)});
  }
  return chunks;
}

}  // namespace

void read_row_range(const H5::DataSet& dataset, std::size_t first_row, std::size_t count, std::size_t total_rows,
                    std::size_t cols, void* data, const H5::PredType& memory_type) {
  if (count == 0 || cols == 0) return;
  require_intact_storage(dataset);
  std::size_t chunk_rows = 0;
  if (!inflatable_layout(dataset, cols, memory_type, chunk_rows)) {
    read_exact_rows(dataset, data, memory_type, first_row, count);
    return;
  }
  const std::size_t row_bytes = cols * memory_type.getSize();
  const std::size_t chunk_bytes = chunk_rows * row_bytes;
  const std::size_t stop_row = first_row + count;
  const std::size_t first_chunk = first_row / chunk_rows;
  const std::size_t chunk_count = (stop_row - 1) / chunk_rows + 1 - first_chunk;
  auto* bytes = static_cast<unsigned char*>(data);
  const std::optional<std::vector<stored_chunk>> listed = stored_chunks(dataset, chunk_rows, first_chunk, chunk_count);
  if (!listed) {
    read_exact_rows(dataset, data, memory_type, first_row, count);
    return;
  }
  const std::vector<stored_chunk>& chunks = *listed;
  if (chunks.size() < chunk_count) std::memset(bytes, 0, count * row_bytes);  // unlisted: the fill value, zero
  // A compressed chunk is never much larger than its data; a bigger stored
  // size is a damaged index, not a size to allocate.
  const std::size_t max_stored = libdeflate_zlib_compress_bound(nullptr, chunk_bytes) + 1024;
  const pipeline_plan plan = plan_pipeline(chunks.size());
  std::vector<std::vector<unsigned char>> packed(plan.window);
  std::vector<std::vector<unsigned char>> scratch(plan.window);
  std::vector<char> intact(plan.window);
  std::vector<decompressor> inflaters;
  for (int t = 0; t < plan.threads; ++t) inflaters.push_back(make_decompressor());

  // Rows [lo, hi) of the range that chunk c holds.
  const auto span_of = [&](std::size_t c) {
    const std::size_t begin = c * chunk_rows;
    const std::size_t lo = std::max(first_row, begin);
    const std::size_t hi = std::min({stop_row, begin + chunk_rows, total_rows});
    return std::pair{lo, hi};
  };

  // The calling thread reads the stored chunks ahead while the workers
  // inflate the ones read before, each into its place in `data`.
  ordered_pipeline(
      plan, chunks.size(),
      [&](std::size_t i, std::size_t slot) {
        const std::size_t chunk = chunks[i].index;
        const std::size_t stored = chunks[i].bytes;
        const hsize_t offset[2] = {chunk * chunk_rows, 0};
        if (stored > max_stored) throw_hdf5("read_row_range", "a chunk's stored size is damaged");
        packed[slot].resize(stored);
        uint32_t filter_mask = 0;
        if (stored > 0 && H5Dread_chunk(dataset.getId(), H5P_DEFAULT, offset, &filter_mask, packed[slot].data()) < 0)
          throw_hdf5("H5Dread_chunk", "reading a compressed chunk failed");
        if (filter_mask != 0) throw_hdf5("H5Dread_chunk", "chunk stored without its deflate filter");
        const auto [lo, hi] = span_of(chunk);
        if (hi - lo < chunk_rows) scratch[slot].resize(chunk_bytes);
      },
      [&](std::size_t i, std::size_t slot, std::size_t worker) noexcept {
        const std::size_t chunk = chunks[i].index;
        const auto [lo, hi] = span_of(chunk);
        unsigned char* target = bytes + (lo - first_row) * row_bytes;
        const std::size_t valid = (hi - lo) * row_bytes;
        // A chunk wholly inside the range inflates in place; one cut by the
        // range (or the dataset's edge) inflates aside and copies its part.
        const bool whole = hi - lo == chunk_rows;
        unsigned char* inflate_into = whole ? target : scratch[slot].data();
        if (packed[slot].empty()) {  // never written: the fill value, zero
          std::memset(target, 0, valid);
          intact[slot] = 1;
          return;
        }
        // A chunk must inflate to exactly its full size.
        std::size_t size = 0;
        intact[slot] = libdeflate_zlib_decompress(inflaters[worker].get(), packed[slot].data(), packed[slot].size(),
                                                  inflate_into, chunk_bytes, &size) == LIBDEFLATE_SUCCESS &&
                       size == chunk_bytes;
        if (intact[slot] && !whole) std::memcpy(target, inflate_into + (lo - chunk * chunk_rows) * row_bytes, valid);
      },
      [&](std::size_t i, std::size_t slot) {
        if (!intact[slot]) throw_hdf5("read_row_range", "a compressed chunk is corrupt");
        report_progress(span_of(chunks[i].index).second - first_row, count);
      });
}

}  // namespace korvane::h5
