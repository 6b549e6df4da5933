#include "io/file_handle.hpp"

#include <H5Cpp.h>
#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "base/checked.hpp"
#include "base/monitor.hpp"
#include "base/parallel.hpp"
#include "io/file_paths.hpp"
#include "io/h5_chunks.hpp"
#include "io/h5_context.hpp"
#include "io/h5_read_driver.hpp"
#include "io/h5_util.hpp"

namespace korvane {

struct file_handle::open_file {
  H5::H5File file;
  H5::DataSet dataset;
  const H5::PredType* memory_type = nullptr;
  bool inflatable = false;  // raw chunks can be inflated here, outside the library
  pid_t opener = 0;
};

namespace {

constexpr std::size_t max_block_bytes = 1048576;

const char* matrix_name(matrix_kind kind) { return kind == matrix_kind::scan_samples ? "data" : "X"; }

const H5::PredType& memory_type_of(matrix_kind kind) {
  return kind == matrix_kind::scan_samples ? H5::PredType::NATIVE_INT8 : H5::PredType::NATIVE_FLOAT;
}

// The library's objects close under its lock, from any thread, without
// waiting for it. A child process created by fork inherits the parent's open
// file: closing it there would also drop the parent's lock on the file, so the
// child leaves it as it is and opens its own.
void close_open_file(file_handle::open_file* file) {
  if (file->opener != ::getpid()) return;
  close_under_h5_lock([file] { delete file; });
}

struct decompressor_free {
  void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};
using decompressor = std::unique_ptr<libdeflate_decompressor, decompressor_free>;

decompressor make_decompressor() {
  decompressor d(libdeflate_alloc_decompressor());
  if (!d) throw std::bad_alloc();
  return d;
}

// One block on its way from the file: the stored bytes to inflate, or the
// rows already in place when the library read them.
struct block_read {
  std::size_t block = 0;
  std::vector<unsigned char> stored;
  std::shared_ptr<std::vector<unsigned char>> plain;
  bool needs_inflating = false;
  bool intact = true;
};

std::string row_span(std::size_t first, std::size_t stop) {
  return "rows " + std::to_string(first) + " to " + std::to_string(stop - 1);
}

}  // namespace

file_handle::file_handle(const std::string& path, matrix_kind kind, std::size_t cache_bytes, bool lock_file)
    : path_(path), kind_(kind), cache_(cache_bytes) {
  require_extension(kind == matrix_kind::scan_samples ? path_role::h5sam_file : path_role::dataset_file, path);
  file_ = with_h5_context(file_role::reading, "open", path, [&] {
    h5::start_library();
    std::shared_ptr<open_file> opened(new open_file, close_open_file);
    opened->opener = ::getpid();
    opened->file = h5::open_for_reading(path, lock_file);
    opened->dataset = opened->file.openDataSet(matrix_name(kind));
    opened->memory_type = &memory_type_of(kind);
    const std::vector<hsize_t> dims = h5::dimensions(opened->dataset);
    if (dims.size() != 2) throw std::runtime_error(std::string("'") + matrix_name(kind) + "' dataset must be 2-D");
    h5::require_numeric(h5::describe(opened->dataset), opened->dataset.getDataType());
    h5::checked_elements(h5::describe(opened->dataset), dims, element_size());
    h5::require_intact_storage(opened->dataset);
    rows_ = static_cast<std::size_t>(dims[0]);
    cols_ = static_cast<std::size_t>(dims[1]);
    std::size_t chunk_rows = 0;
    opened->inflatable = cols_ > 0 && h5::inflatable_layout(opened->dataset, cols_, *opened->memory_type, chunk_rows);
    // Other layouts (contiguous, compact, other filters or types) are read by
    // the library in blocks of about a stored chunk.
    const std::size_t row_bytes = std::max<std::size_t>(1, cols_ * element_size());
    block_rows_ = opened->inflatable
                      ? chunk_rows
                      : h5::stored_chunk_rows(opened->dataset, std::max<std::size_t>(1, max_block_bytes / row_bytes));
    block_rows_ = std::max<std::size_t>(1, block_rows_);
    return opened;
  });
}

file_handle::~file_handle() = default;

std::size_t file_handle::element_size() const noexcept {
  return kind_ == matrix_kind::scan_samples ? sizeof(std::int8_t) : sizeof(float);
}

unsigned long file_handle::file_number() const {
  const std::shared_ptr<open_file> file = this->file();
  unsigned long number = 0;
  with_h5_context(file_role::reading, "open", path_, [&] {
    if (H5Fget_fileno(file->file.getId(), &number) < 0) throw std::runtime_error("the file has no number");
  });
  return number;
}

void file_handle::close() {
  std::shared_ptr<open_file> dropped;
  {
    const std::lock_guard lock(file_mutex_);
    dropped = std::move(file_);
  }
  cache_.clear();
}

bool file_handle::closed() const {
  const std::lock_guard lock(file_mutex_);
  return !file_;
}

std::shared_ptr<file_handle::open_file> file_handle::file() const {
  const std::lock_guard lock(file_mutex_);
  if (!file_) throw std::logic_error("I/O on a closed file");
  return file_;
}

void file_handle::read_rows(std::span<const std::uint64_t> rows, std::size_t col_begin, std::size_t col_end,
                            void* out) {
  if (col_begin > col_end || col_end > cols_)
    throw std::out_of_range("columns " + std::to_string(col_begin) + ":" + std::to_string(col_end) +
                            " are out of bounds for " + std::to_string(cols_) + " columns");
  for (const std::uint64_t row : rows)
    if (row >= rows_)
      throw std::out_of_range("row " + std::to_string(row) + " is out of bounds for " + std::to_string(rows_) +
                              " rows");
  const std::shared_ptr<open_file> file = this->file();
  if (rows.empty() || col_begin == col_end) return;

  // Positions of the request by row, so that each block's rows are one run.
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rows[a] < rows[b]; });
  std::vector<std::size_t> blocks;         // needed, in file order
  std::vector<std::size_t> first_position;  // into `order`, per block, plus the end
  for (std::size_t p = 0; p < order.size(); ++p) {
    const std::size_t block = static_cast<std::size_t>(rows[order[p]]) / block_rows_;
    if (blocks.empty() || blocks.back() != block) {
      blocks.push_back(block);
      first_position.push_back(p);
    }
  }
  first_position.push_back(order.size());

  const std::size_t elem = element_size();
  const std::size_t width_bytes = (col_end - col_begin) * elem;
  auto* target = static_cast<unsigned char*>(out);
  const auto copy_block = [&](std::size_t k, const std::vector<unsigned char>& plain) {
    const std::size_t first_row = blocks[k] * block_rows_;
    for (std::size_t p = first_position[k]; p < first_position[k + 1]; ++p) {
      const std::size_t position = order[p];
      const std::size_t within = static_cast<std::size_t>(rows[position]) - first_row;
      std::memcpy(target + position * width_bytes, plain.data() + (within * cols_ + col_begin) * elem, width_bytes);
    }
  };

  std::vector<std::size_t> missing;  // indices into `blocks`
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    if (const cached_block held = cache_.find(blocks[k])) copy_block(k, *held);
    else missing.push_back(k);
  }
  // Missing blocks come from the file a few at a time, so that a large
  // request holds no more than a batch besides its result.
  const std::size_t batch = static_cast<std::size_t>(std::max(2, 2 * row_loop_threads(2, 1)));
  std::vector<cached_block> fetched;
  for (std::size_t first = 0; first < missing.size(); first += batch) {
    check_stop();  // a Ctrl-C between batches of a long read
    std::vector<std::size_t> wanted;
    for (std::size_t i = first; i < std::min(missing.size(), first + batch); ++i) wanted.push_back(blocks[missing[i]]);
    fetched.clear();
    read_missing(file, wanted, fetched);
    for (std::size_t i = 0; i < wanted.size(); ++i) copy_block(missing[first + i], *fetched[i]);
  }
}

void file_handle::read_missing(const std::shared_ptr<open_file>& file, std::span<const std::size_t> blocks,
                               std::vector<cached_block>& into) {
  const std::size_t elem = element_size();
  const std::size_t row_bytes = cols_ * elem;
  const std::size_t block_bytes = checked_mul(block_rows_, row_bytes, "block size overflows");
  // A compressed chunk is never much larger than its data; a bigger stored
  // size is a damaged index, not a size to allocate.
  const std::size_t max_stored = libdeflate_zlib_compress_bound(nullptr, block_bytes) + 1024;
  const auto rows_of = [&](std::size_t block) {
    const std::size_t first = block * block_rows_;
    return std::pair{first, std::min(rows_, first + block_rows_)};
  };

  std::vector<block_read> reads(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    reads[i].block = blocks[i];
    reads[i].plain = std::make_shared<std::vector<unsigned char>>(block_bytes, 0);
  }
  // Under the library lock: the stored bytes, or the rows the library reads itself.
  const auto read_stored = [&](block_read& read) {
    const auto [first, stop] = rows_of(read.block);
    if (file->inflatable) {
      const hsize_t offset[2] = {first, 0};
      hsize_t stored = 0;
      if (H5Dget_chunk_storage_size(file->dataset.getId(), offset, &stored) >= 0) {
        if (stored == 0) return;  // never written: the fill value, zero
        if (stored > max_stored) {
          read.intact = false;
          return;
        }
        read.stored.resize(static_cast<std::size_t>(stored));
        std::uint32_t filter_mask = 0;
        const h5::heap_free_read numbers_only(file->dataset);
        if (H5Dread_chunk(file->dataset.getId(), H5P_DEFAULT, offset, &filter_mask, read.stored.data()) < 0 ||
            filter_mask != 0) {
          H5Eclear2(H5E_DEFAULT);
          forget_hdf5_failure();
          read.intact = false;
          return;
        }
        read.needs_inflating = true;
        return;
      }
      // Some releases cannot size a chunk that was never written; the
      // library's own read fills it in.
      H5Eclear2(H5E_DEFAULT);
      forget_hdf5_failure();
    }
    try {
      h5::read_exact_rows(file->dataset, read.plain->data(), *file->memory_type, first, stop - first);
    } catch (const H5::Exception&) {
      forget_hdf5_failure();
      read.intact = false;
    } catch (const h5_file_error&) {
      read.intact = false;
    }
  };
  with_h5_context(file_role::reading, "read_rows", path_, [&] {
    for (block_read& read : reads) read_stored(read);
  });

  // Outside the lock, on all cores: a chunk must inflate to exactly its full size.
  parallel_rows(reads.size(), min_rows::chunks, make_decompressor, [&](decompressor& inflater, std::size_t i) noexcept {
    block_read& read = reads[i];
    if (!read.needs_inflating) return;
    std::size_t size = 0;
    read.intact = libdeflate_zlib_decompress(inflater.get(), read.stored.data(), read.stored.size(),
                                             read.plain->data(), block_bytes, &size) == LIBDEFLATE_SUCCESS &&
                  size == block_bytes;
  });

  const block_read* damaged = nullptr;
  for (block_read& read : reads) {
    read.stored = {};
    if (!read.intact) {
      if (!damaged) damaged = &read;
      continue;
    }
    cached_block plain = std::move(read.plain);
    cache_.insert(read.block, plain);
    ++blocks_read_;
    into.push_back(std::move(plain));
  }
  if (damaged) {
    const auto [first, stop] = rows_of(damaged->block);
    throw file_error(file_failure::format, 0, path_,
                     "read_rows(" + path_ + "): " + row_span(first, stop) + " of '" + matrix_name(kind_) +
                         "' are damaged (a stored chunk cannot be read); the other rows can still be read");
  }
}

}  // namespace korvane
