#pragma once
// Parallel deflate for row-chunked 2-D datasets. Compression, not HDF5, is
// the bottleneck when reading and writing signal matrices; these helpers
// (de)compress whole chunks with libdeflate on all cores and leave HDF5 only
// the raw chunk I/O. Each chunk is a standard zlib stream, the format of
// HDF5's own deflate filter, so any HDF5 reader sees an ordinary deflated
// dataset, and chunks written by any deflate filter are read.

#include <H5Cpp.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace korvane::h5 {

// Writes rows x cols elements of elem_size bytes into `dataset`, which must
// have been created 2-D with chunks of (chunk_rows, cols) and deflate at
// `level` as its only filter.
void write_deflated_rows(const H5::DataSet& dataset, const void* data, std::size_t rows, std::size_t cols,
                         std::size_t elem_size, std::size_t chunk_rows, int level);

// The same for a block of rows starting at first_row, a multiple of
// chunk_rows, so that a matrix can be written in several blocks. Every
// block but the one holding the dataset's last row must end on a chunk
// boundary: a short chunk is stored as the dataset's zero-padded edge chunk.
void write_deflated_block(const H5::DataSet& dataset, std::size_t first_row, const void* data, std::size_t rows,
                          std::size_t cols, std::size_t elem_size, std::size_t chunk_rows, int level);

// The plain bytes of chunk i (counted from the first chunk written): a
// pointer to chunk_bytes bytes, the caller's own or `scratch` (chunk_bytes
// bytes of the worker calling) after filling it. Called on any worker
// thread, for several chunks at once; must not throw.
using chunk_source = std::function<const void*(std::size_t i, void* scratch)>;

// Stores `count` chunks as chunks first_chunk, first_chunk + 1, ... of a
// dataset created as for write_deflated_rows: workers fill and deflate
// chunks while the calling thread writes the finished ones in order.
// Progress counts the dataset's rows up to the end of each chunk written.
void write_deflated_chunks(const H5::DataSet& dataset, std::size_t first_chunk, std::size_t count,
                           std::size_t chunk_rows, std::size_t chunk_bytes, int level, const chunk_source& plain);

// One chunk in stored form: the deflated bytes of chunk_rows full rows.
using packed_chunk = std::vector<unsigned char>;

// Deflates `chunk_count` chunks of chunk_rows x cols elements, batch by batch
// on all cores: fill(first_row, rows, out) puts rows first_row .. +rows - 1
// (relative to the first chunk) into `out`. A last chunk with fewer rows
// is zero-padded to full size, as HDF5 stores a dataset's edge chunk, so
// the bytes equal what write_deflated_block stores.
std::vector<packed_chunk> deflate_chunks(std::size_t rows, std::size_t cols, std::size_t elem_size,
                                         std::size_t chunk_rows, int level,
                                         const std::function<void(std::size_t, std::size_t, void*)>& fill);

// Stores deflated chunks as chunks first_chunk, first_chunk + 1, ... of a
// dataset created as for write_deflated_rows.
void write_packed_chunks(const H5::DataSet& dataset, std::size_t first_chunk, std::size_t chunk_rows,
                         const std::vector<packed_chunk>& chunks);

// Whole-row chunks of `cols` elements with deflate as the only filter,
// stored in the memory type and with a zero fill value: such raw chunks can
// be inflated directly. Sets chunk_rows when true.
bool inflatable_layout(const H5::DataSet& dataset, std::size_t cols, const H5::PredType& memory_type,
                       std::size_t& chunk_rows);

// Reads the whole 2-D dataset into `data` (rows x cols elements of the
// memory type) with parallel inflation when its layout allows (whole-row
// chunks, a single deflate filter, stored in the memory type); otherwise
// through the library's reads in blocks of rows (h5::read_exact_rows).
void read_rows(const H5::DataSet& dataset, void* data, std::size_t rows, std::size_t cols,
               const H5::PredType& memory_type);

// Rows first_row .. first_row + count - 1 of a 2-D dataset of total_rows x
// cols into `data` (count x cols elements), inflating only the chunks that
// hold them, in parallel when the layout allows. The caller has checked the
// range against the dataset's extent; the storage is checked here
// (h5::require_intact_storage).
void read_row_range(const H5::DataSet& dataset, std::size_t first_row, std::size_t count, std::size_t total_rows,
                    std::size_t cols, void* data, const H5::PredType& memory_type);

}  // namespace korvane::h5
