#pragma once
// Small HDF5 building blocks shared by the file formats. All of them run
// inside a caller's error context (with_h5_context).

#include <H5Cpp.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvane::h5 {

inline constexpr int deflate_level = 3;
inline constexpr std::size_t max_vector_chunk = 65536;

// Whether `location` has a link `name`. A group the library cannot search
// (damaged) is a damaged file, h5_file_error, never an absent part.
bool has_link(const H5::Group& location, const std::string& name);

// Calls H5check_version against the headers we were built with, then H5open.
void start_library();

// Opens an existing file read-only. A path that is missing, a folder, not
// readable or empty fails with those words (h5_file_error) before the
// library sees it; the library's own failure says why it is not HDF5 or damaged.
// A file deleted while it is being opened is a missing file, never a damaged
// one; a path with a NUL is refused (require_whole_path). Without
// `lock_file` the file is not locked against writers (who may then rewrite
// it under the reader, which must look for that itself).
H5::H5File open_for_reading(const std::string& path, bool lock_file = true);

// Creates (truncates) `path`, runs fill(file) and closes the file, which
// writes what the library still holds. Every object fill opens must be
// closed when it returns. On failure, a full disk included, the file is
// closed all the same (emptied first when closing cannot write), so no
// HDF5 object outlives the call; the caller removes the file.
void write_new_file(const std::string& path, const std::function<void(H5::H5File&)>& fill);

std::vector<hsize_t> dimensions(const H5::DataSet& dataset);

// Rows per stored chunk of a 2-D dataset; `fallback` when it is not chunked.
std::size_t stored_chunk_rows(const H5::DataSet& dataset, std::size_t fallback);

// "dataset 'name'", for messages.
std::string describe(const H5::DataSet& dataset);

// The number of elements `dims` describe, refused (h5_file_error naming
// `what`) when elements of elem_size bytes would not fit in this machine's memory.
std::size_t checked_elements(const std::string& what, const std::vector<hsize_t>& dims, std::size_t elem_size);

// Refuses (h5_file_error naming `what`) a datatype that cannot be converted
// to a number: anything but integer, floating point, enumeration and bit field.
void require_numeric(const std::string& what, const H5::DataType& type);

// The open dataset `name` of `location`, which must hold numbers.
H5::DataSet open_numeric(const H5::Group& location, const std::string& name);

// Refuses (h5_file_error naming the dataset) storage that cannot hold what
// the dataset's extent declares, before the library reads any of it:
// compact values whose stored size is not extent x element size; contiguous
// values of another size, never written, or lying past the end of the file;
// a chunk grid of more chunks than the file has bytes (each stored chunk
// takes at least one byte and an index entry, so such a dataset is nearly
// all unwritten: korvane's writers write every chunk, and the claim costs
// time and memory in proportion to the grid, not to the data); values kept
// in other files (external or virtual storage).
void require_intact_storage(const H5::DataSet& dataset);

// What one block read does: read the file_space selection into `out`, laid
// out as memory_space.
using block_read = std::function<void(void* out, const H5::DataSpace& memory_space, const H5::DataSpace& file_space)>;

// Rows first_row .. first_row + count - 1 of the dataset's first dimension
// (all of the others) into `buffer`, row_bytes bytes of memory per row,
// after require_intact_storage. One read that selects a million chunks costs
// the library gigabytes of per-chunk bookkeeping; these reads go in blocks
// of rows that span a bounded number of chunks, so memory follows the data.
// A dataset without dimensions is read whole.
void read_in_row_blocks(const H5::DataSet& dataset, std::size_t first_row, std::size_t count, std::size_t row_bytes,
                        void* buffer, const block_read& read);

// Reads the selection of `dataset` into `buffer` as memory_type. A stored
// value that the memory type cannot hold exactly (out of range, a fraction,
// NaN or an infinity for an integer field) fails the read, h5_file_error
// naming the dataset, where the library would clamp or truncate it: values
// from files follow the rules for values from arrays.
void read_exact(const H5::DataSet& dataset, void* buffer, const H5::PredType& memory_type,
                const H5::DataSpace& memory_space = H5::DataSpace::ALL,
                const H5::DataSpace& file_space = H5::DataSpace::ALL);

// Rows first_row .. first_row + count - 1 (see read_in_row_blocks) of a
// numeric dataset, converted exactly (see read_exact) to memory_type.
void read_exact_rows(const H5::DataSet& dataset, void* buffer, const H5::PredType& memory_type, std::size_t first_row,
                     std::size_t count);

// Every point of a numeric dataset, converted exactly to the memory type; the
// element count is checked before anything is allocated.
template <class T>
std::vector<T> read_all_points(const H5::DataSet& dataset, const H5::PredType& memory_type) {
  const std::string what = describe(dataset);
  require_numeric(what, dataset.getDataType());
  const std::vector<hsize_t> dims = dimensions(dataset);
  const std::size_t count = checked_elements(what, dims, sizeof(T));
  std::vector<T> values(count);
  if (!values.empty())
    read_exact_rows(dataset, values.data(), memory_type, 0, dims.empty() ? 1 : static_cast<std::size_t>(dims[0]));
  return values;
}

// A string dataset (fixed or variable length) as texts; anything else is
// refused with "expected a string dataset".
std::vector<std::string> read_strings(const H5::DataSet& dataset);

// One-dimensional numeric dataset: chunked (chunk elements, at most 65536)
// and deflated when it has elements; contiguous and unwritten when empty.
void write_vector(H5::Group& location, const std::string& name, const void* values, std::size_t count,
                  const H5::PredType& type);

// Fixed-length, null-padded ASCII strings, element size = longest name
// (at least 1). Chunked by `chunk` elements and deflated when not empty.
void write_fixed_strings(H5::Group& location, const std::string& name, const std::vector<std::string>& texts,
                         std::size_t chunk);

// Two-dimensional dataset of `type` with chunk (chunk_rows, cols), deflated.
H5::DataSet create_matrix(H5::Group& location, const std::string& name, std::size_t rows, std::size_t cols,
                          std::size_t chunk_rows, const H5::PredType& type);

}  // namespace korvane::h5
