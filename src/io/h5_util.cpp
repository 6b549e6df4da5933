#include "io/h5_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/checked.hpp"
#include "base/monitor.hpp"
#include "io/file_paths.hpp"
#include "io/h5_context.hpp"
#include "io/h5_read_driver.hpp"

namespace korvane::h5 {

bool has_link(const H5::Group& location, const std::string& name) {
  // The library answers "could not tell" (a damaged group) with a negative
  // value: that is a damaged file, never a part the file does not have.
  const htri_t answer = H5Lexists(location.getId(), name.c_str(), H5P_DEFAULT);
  if (answer < 0) throw h5_file_error("cannot tell whether the file holds '" + name + "': the group is damaged");
  return answer > 0;
}

namespace {

std::string open_failure_text(int error) {
  if (error == ENOENT) return "no such file";
  if (error == EACCES) return "permission denied";
  return std::string("cannot open the file: ") + std::strerror(error);
}

// At exit the library frees what it still holds and, through the exiting
// thread's error printing, complains about blocks its own failure paths
// never gave back (after some damaged objects failed to decode: memory of
// its free lists, no identifier of ours). That thread prints nothing then,
// as every thread prints nothing while korvane uses the library.
void quiet_library_exit() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

}  // namespace

void start_library() {
  if (H5check_version(H5_VERS_MAJOR, H5_VERS_MINOR, H5_VERS_RELEASE) < 0 || H5open() < 0)
    throw H5::LibraryIException("start_library", "HDF5 library initialisation failed");
  // Registered after the library's own exit handler, so it runs before it.
  static const bool registered = std::atexit(quiet_library_exit) == 0;
  (void)registered;
}

namespace {

[[noreturn]] void throw_open_failure(int error) {
  throw h5_file_error(open_failure_text(error), failure_of_errno(error, file_failure::system), error);
}

// The checks before the library sees a file, made on one descriptor, so
// that they all concern the same file: it exists, is not a folder and is not
// empty. A folder is named as one even where it may not be read.
void examine(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) throw_open_failure(errno);
  if (S_ISDIR(status.st_mode)) throw h5_file_error("is a directory, not a file", file_failure::directory, EISDIR);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_open_failure(errno);
  const int examined = ::fstat(fd, &status);
  const int error = errno;
  ::close(fd);
  if (examined != 0) throw_open_failure(error);
  if (S_ISDIR(status.st_mode)) throw h5_file_error("is a directory, not a file", file_failure::directory, EISDIR);
  if (S_ISREG(status.st_mode) && status.st_size == 0) throw h5_file_error("empty file, not an HDF5 file");
}

}  // namespace

H5::H5File open_for_reading(const std::string& path, bool lock_file) {
  require_whole_path(path);
  // The library opens the file again by its name, after korvane examined
  // it, and while it opens it looks the name up once more. Another process
  // may delete the file (and create it again) in between; the library then
  // fails with "can't retrieve stat info for file", as if the file were
  // damaged. That failure of the lookup is tried again (a damaged file
  // never fails there), and a name that names no file by then is a missing
  // file, never a damaged one.
  constexpr int attempts = 50;
  for (int attempt = 1;; ++attempt) {
    examine(path);
    try {
      return H5::H5File(path, H5F_ACC_RDONLY, H5::FileCreatPropList::DEFAULT, reading_access(lock_file));
    } catch (const H5::Exception&) {
      const hdf5_failure why = recorded_hdf5_failure();
      examine(path);  // no such file (or a folder, an empty file) by now
      restore_hdf5_failure(why);
      const bool name_lookup = why.present && why.major == H5E_FILE && why.minor == H5E_CANTGET;
      if (!name_lookup || attempt == attempts) throw;
    }
  }
}

namespace {

// Closes a file that failed to be written. Closing writes what the library
// still holds, and a close that fails half way leaves parts of the file
// behind inside the library for good. So the file is flushed first, while
// it is still open: where that cannot be written (a full disk) the data
// already written are dropped, which frees their space, and the flush is
// tried once more before the close.
void close_failed_file(hid_t id, const std::string& path) {
  if (H5Fflush(id, H5F_SCOPE_LOCAL) < 0 && ::truncate(path.c_str(), 0) == 0) H5Fflush(id, H5F_SCOPE_LOCAL);
  if (H5Fclose(id) >= 0) return;
  if (::truncate(path.c_str(), 0) == 0 && H5Fclose(id) >= 0) return;
  // Last resort: release the identifier so the library can shut down.
  while (H5Iis_valid(id) > 0 && H5Idec_ref(id) > 0) {
  }
}

}  // namespace

void write_new_file(const std::string& path, const std::function<void(H5::H5File&)>& fill) {
  const hid_t id = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  if (id < 0) throw H5::FileIException("H5Fcreate", "H5Fcreate failed");
  try {
    {
      H5::H5File file(id);  // a second reference: its destructor never flushes
      fill(file);
    }
    if (H5Fclose(id) < 0) throw H5::FileIException("H5Fclose", "H5Fclose failed");
  } catch (...) {
    // Keep the failure that ended the write: closing may record another.
    hdf5_failure why = recorded_hdf5_failure();
    close_failed_file(id, path);
    restore_hdf5_failure(std::move(why));
    throw;
  }
}

std::vector<hsize_t> dimensions(const H5::DataSet& dataset) {
  const H5::DataSpace space = dataset.getSpace();
  const int rank = space.getSimpleExtentNdims();
  if (rank < 0 || rank > H5S_MAX_RANK) throw h5_file_error(describe(dataset) + " has a damaged dataspace");
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
  if (!dims.empty()) space.getSimpleExtentDims(dims.data());
  return dims;
}

namespace {

// The machine's physical memory: no read can hold more. At most half the
// address space, so byte counts never overflow.
std::size_t memory_bytes() {
  static const std::size_t bytes = [] {
    std::size_t total = static_cast<std::size_t>(PTRDIFF_MAX);
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0 && static_cast<std::size_t>(pages) < total / static_cast<std::size_t>(page))
      total = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
    return total;
  }();
  return bytes;
}

}  // namespace

std::size_t stored_chunk_rows(const H5::DataSet& dataset, std::size_t fallback) {
  const H5::DSetCreatPropList properties = dataset.getCreatePlist();
  hsize_t chunk[2] = {0, 0};
  if (properties.getLayout() == H5D_CHUNKED && properties.getChunk(2, chunk) == 2 && chunk[0] > 0)
    return static_cast<std::size_t>(chunk[0]);
  return fallback;
}

std::string describe(const H5::DataSet& dataset) {
  std::string name = dataset.getObjName();
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  return "dataset '" + name + "'";
}

std::size_t checked_elements(const std::string& what, const std::vector<hsize_t>& dims, std::size_t elem_size) {
  const std::size_t limit = memory_bytes() / std::max<std::size_t>(elem_size, 1);
  std::size_t count = 1;
  for (const hsize_t d : dims) {
    if (d == 0) return 0;
    if (d > limit || count > limit / d) {
      std::string shape;
      for (const hsize_t e : dims) shape += (shape.empty() ? "" : " x ") + std::to_string(e);
      throw h5_file_error(what + " declares " + shape + " elements, more than memory can hold");
    }
    count *= static_cast<std::size_t>(d);
  }
  return count;
}

void require_numeric(const std::string& what, const H5::DataType& type) {
  // Conversions to native numbers exist from these classes only.
  switch (type.getClass()) {
    case H5T_INTEGER:
    case H5T_FLOAT:
      return;
    default:
      throw h5_file_error(what + " does not hold numbers");
  }
}

H5::DataSet open_numeric(const H5::Group& location, const std::string& name) {
  H5::DataSet dataset = location.openDataSet(name);
  require_numeric(describe(dataset), dataset.getDataType());
  return dataset;
}

// ------------------------------------------------------------ storage checks

namespace {

constexpr hsize_t beyond_any_file = std::numeric_limits<hsize_t>::max();

// a * b, or beyond_any_file when that does not fit.
hsize_t saturating_mul(hsize_t a, hsize_t b) { return b != 0 && a > beyond_any_file / b ? beyond_any_file : a * b; }

// The facts of the dataset's file that its storage is checked against.
struct file_facts {
  hsize_t size = 0;           // bytes
  std::size_t address_bytes;  // width of the file's addresses
};

file_facts facts_of_file(const H5::DataSet& dataset) {
  struct closing {
    hid_t id;
    ~closing() {
      if (id >= 0) H5Idec_ref(id);
    }
  };
  const closing file{H5Iget_file_id(dataset.getId())};
  if (file.id < 0) throw H5::FileIException("H5Iget_file_id", "cannot find the dataset's file");
  file_facts facts{};
  if (H5Fget_filesize(file.id, &facts.size) < 0)
    throw H5::FileIException("H5Fget_filesize", "cannot learn the size of the file");
  const closing properties{H5Fget_create_plist(file.id)};
  std::size_t length_bytes = 0;
  if (properties.id < 0 || H5Pget_sizes(properties.id, &facts.address_bytes, &length_bytes) < 0)
    throw H5::FileIException("H5Pget_sizes", "cannot learn the file's address width");
  return facts;
}

// Elements the dataspace declares, saturated; 0 for a null dataspace.
hsize_t declared_points(const H5::DataSet& dataset) {
  if (dataset.getSpace().getSimpleExtentType() == H5S_NULL) return 0;
  hsize_t points = 1;
  for (const hsize_t d : dimensions(dataset)) points = saturating_mul(points, d);
  return points;
}

// Bytes one element takes in the file: the type's size, or a variable-length
// value's reference into the global heap (length, heap address, index);
// none for a compound or array type, whose members may vary so (korvane
// reads neither).
std::optional<hsize_t> stored_element_bytes(const H5::DataType& type, const file_facts& file) {
  switch (type.getClass()) {
    case H5T_COMPOUND:
    case H5T_ARRAY:
    case H5T_REFERENCE:
      return std::nullopt;
    case H5T_VLEN:
      return 4 + file.address_bytes + 4;
    case H5T_STRING:
      if (H5Tis_variable_str(type.getId()) > 0) return 4 + file.address_bytes + 4;
      return type.getSize();
    default:
      return type.getSize();
  }
}

std::string byte_count(hsize_t bytes) {
  return bytes == beyond_any_file ? std::string("more bytes than any file can hold") : std::to_string(bytes) + " bytes";
}

// Compact values live in the object header: their stored size must be what
// the extent and type declare, or the library reads past its own buffer.
void require_compact(const H5::DataSet& dataset, std::optional<hsize_t> declared) {
  const hsize_t stored = H5Dget_storage_size(dataset.getId());
  if (declared && stored != *declared)
    throw h5_file_error(describe(dataset) + " is damaged: its compact storage holds " + std::to_string(stored) +
                        " bytes for the " + byte_count(*declared) + " its extent and type declare");
}

void require_contiguous(const H5::DataSet& dataset, const H5::DSetCreatPropList& properties,
                        std::optional<hsize_t> declared, const file_facts& file) {
  if (properties.getExternalCount() > 0)
    throw h5_file_error(describe(dataset) + " keeps its values in external files, which korvane does not read");
  if (declared && *declared == 0) return;
  const haddr_t address = H5Dget_offset(dataset.getId());
  if (address == HADDR_UNDEF)
    throw h5_file_error(describe(dataset) + " declares " + (declared ? byte_count(*declared) : std::string("values")) +
                        " but stores none of them");
  const hsize_t stored = H5Dget_storage_size(dataset.getId());
  if (declared && stored != *declared)
    throw h5_file_error(describe(dataset) + " is damaged: its contiguous storage holds " + std::to_string(stored) +
                        " bytes for the " + byte_count(*declared) + " its extent and type declare");
  if (address > file.size || stored > file.size - address)
    throw h5_file_error(describe(dataset) + " is damaged: its " + std::to_string(stored) + " bytes at address " +
                        std::to_string(address) + " lie beyond the end of the file (" + std::to_string(file.size) +
                        " bytes)");
}

// Chunks the dataset's extent spans, saturated.
hsize_t chunk_grid_size(const H5::DataSet& dataset, const H5::DSetCreatPropList& properties) {
  const std::vector<hsize_t> dims = dimensions(dataset);
  if (dims.empty()) return 1;
  std::vector<hsize_t> chunk(dims.size(), 0);
  if (properties.getChunk(static_cast<int>(chunk.size()), chunk.data()) != static_cast<int>(chunk.size()))
    throw h5_file_error(describe(dataset) + " has a chunk shape of another rank than its extent");
  hsize_t count = 1;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (chunk[i] == 0) throw h5_file_error(describe(dataset) + " has an empty chunk shape");
    count = saturating_mul(count, dims[i] / chunk[i] + (dims[i] % chunk[i] != 0));
  }
  return count;
}

void require_chunked(const H5::DataSet& dataset, const H5::DSetCreatPropList& properties, const file_facts& file) {
  const hsize_t chunks = chunk_grid_size(dataset, properties);
  if (chunks > file.size)
    throw h5_file_error(describe(dataset) + " declares " +
                        (chunks == beyond_any_file ? std::string("more chunks than any file can hold")
                                                   : std::to_string(chunks) + " chunks") +
                        ", more than a file of " + std::to_string(file.size) + " bytes can store");
}

}  // namespace

void require_intact_storage(const H5::DataSet& dataset) {
  const H5::DSetCreatPropList properties = dataset.getCreatePlist();
  const file_facts file = facts_of_file(dataset);
  std::optional<hsize_t> declared = stored_element_bytes(dataset.getDataType(), file);
  if (declared) declared = saturating_mul(declared_points(dataset), *declared);
  switch (properties.getLayout()) {
    case H5D_COMPACT:
      return require_compact(dataset, declared);
    case H5D_CONTIGUOUS:
      return require_contiguous(dataset, properties, declared, file);
    case H5D_CHUNKED:
      return require_chunked(dataset, properties, file);
    default:
      throw h5_file_error(describe(dataset) + " keeps its values in other datasets (virtual storage), which "
                          "korvane does not read");
  }
}

// ------------------------------------------------------------ reading in blocks of rows

namespace {

// Chunks one read may select: the library's bookkeeping for a read grows
// with the chunks it selects (kilobytes each), whatever their size.
constexpr hsize_t max_chunks_per_read = 4096;

// Rows per block read, a whole number of chunk rows: the bands of chunks
// that together span at most max_chunks_per_read chunks (one band at least).
// Unbounded for storage without chunks.
std::size_t rows_per_block(const H5::DataSet& dataset, const std::vector<hsize_t>& dims) {
  const H5::DSetCreatPropList properties = dataset.getCreatePlist();
  if (properties.getLayout() != H5D_CHUNKED) return std::numeric_limits<std::size_t>::max();
  std::vector<hsize_t> chunk(dims.size(), 0);
  if (properties.getChunk(static_cast<int>(chunk.size()), chunk.data()) != static_cast<int>(chunk.size()) ||
      chunk[0] == 0)
    return std::numeric_limits<std::size_t>::max();  // refused before by require_intact_storage
  hsize_t across = 1;  // chunks in one band of chunk rows
  for (std::size_t i = 1; i < dims.size(); ++i)
    if (chunk[i] > 0) across = saturating_mul(across, dims[i] / chunk[i] + (dims[i] % chunk[i] != 0));
  const hsize_t bands = std::max<hsize_t>(1, max_chunks_per_read / std::max<hsize_t>(across, 1));
  return static_cast<std::size_t>(std::min<hsize_t>(saturating_mul(bands, chunk[0]),
                                                    std::numeric_limits<std::size_t>::max()));
}

}  // namespace

void read_in_row_blocks(const H5::DataSet& dataset, std::size_t first_row, std::size_t count, std::size_t row_bytes,
                        void* buffer, const block_read& read) {
  require_intact_storage(dataset);
  const std::vector<hsize_t> dims = dimensions(dataset);
  if (dims.empty()) {
    read(buffer, H5::DataSpace::ALL, H5::DataSpace::ALL);
    return;
  }
  const std::size_t block = rows_per_block(dataset, dims);
  std::vector<hsize_t> offset(dims.size(), 0);
  std::vector<hsize_t> extent = dims;
  auto* out = static_cast<unsigned char*>(buffer);
  const std::size_t stop = first_row + count;
  for (std::size_t row = first_row; row < stop;) {
    // Blocks end on multiples of the block size, so each spans whole bands.
    const std::size_t room = block - row % block;
    const std::size_t end = stop - row <= room ? stop : row + room;
    offset[0] = row;
    extent[0] = end - row;
    H5::DataSpace file_space = dataset.getSpace();
    file_space.selectHyperslab(H5S_SELECT_SET, extent.data(), offset.data());
    const H5::DataSpace memory_space(static_cast<int>(extent.size()), extent.data());
    read(out + (row - first_row) * row_bytes, memory_space, file_space);
    row = end;
    if (row < stop) check_stop();
  }
}

namespace {

// Set by the conversion callback when it refused a value on this thread.
thread_local bool value_refused = false;

H5T_conv_ret_t refuse_inexact(H5T_conv_except_t kind, hid_t, hid_t, void*, void*, void*) {
  switch (kind) {
    case H5T_CONV_EXCEPT_RANGE_HI:
    case H5T_CONV_EXCEPT_RANGE_LOW:
    case H5T_CONV_EXCEPT_TRUNCATE:
    case H5T_CONV_EXCEPT_PINF:
    case H5T_CONV_EXCEPT_NINF:
    case H5T_CONV_EXCEPT_NAN:
      value_refused = true;
      return H5T_CONV_ABORT;
    default:
      return H5T_CONV_UNHANDLED;  // precision of a wide integer in a float: kept as the library rounds it
  }
}

std::string field_name(const H5::PredType& type) {
  const std::pair<const H5::PredType*, const char*> names[] = {
      {&H5::PredType::NATIVE_INT8, "int8"},     {&H5::PredType::NATIVE_UINT8, "uint8"},
      {&H5::PredType::NATIVE_INT32, "int32"},   {&H5::PredType::NATIVE_INT64, "int64"},
      {&H5::PredType::NATIVE_FLOAT, "float32"}, {&H5::PredType::NATIVE_DOUBLE, "float64"}};
  for (const auto& [candidate, name] : names)
    if (*candidate == type) return name;
  return "its field";
}

}  // namespace

void read_exact(const H5::DataSet& dataset, void* buffer, const H5::PredType& memory_type,
                const H5::DataSpace& memory_space, const H5::DataSpace& file_space) {
  H5::DSetMemXferPropList transfer;
  if (H5Pset_type_conv_cb(transfer.getId(), refuse_inexact, nullptr) < 0)
    throw H5::PropListIException("H5Pset_type_conv_cb", "setting the conversion check failed");
  value_refused = false;
  const heap_free_read numbers_only(dataset);
  try {
    dataset.read(buffer, memory_type, memory_space, file_space, transfer);
  } catch (const H5::Exception&) {
    if (!value_refused) throw;
    value_refused = false;
    forget_hdf5_failure();
    throw h5_file_error(describe(dataset) + " holds a value that does not fit " + field_name(memory_type));
  }
}

namespace {

// Elements of one row of the first dimension; the caller has checked the
// dataset's element count against memory.
std::size_t row_elements(const std::vector<hsize_t>& dims) {
  std::size_t elements = 1;
  for (std::size_t i = 1; i < dims.size(); ++i) elements *= static_cast<std::size_t>(dims[i]);
  return elements;
}

// Every point of the dataset as values of memory_type, read in blocks of rows.
void read_points(const H5::DataSet& dataset, const std::vector<hsize_t>& dims, void* buffer,
                 const H5::DataType& memory_type) {
  const std::size_t rows = dims.empty() ? 1 : static_cast<std::size_t>(dims[0]);
  read_in_row_blocks(dataset, 0, rows, row_elements(dims) * memory_type.getSize(), buffer,
                     [&](void* out, const H5::DataSpace& memory_space, const H5::DataSpace& file_space) {
                       dataset.read(out, memory_type, memory_space, file_space);
                     });
}

std::vector<std::string> read_variable_strings(const H5::DataSet& dataset) {
  const std::vector<hsize_t> dims = dimensions(dataset);
  const std::size_t count = checked_elements(describe(dataset), dims, sizeof(char*));
  H5::StrType memory_type(H5::PredType::C_S1, H5T_VARIABLE);
  memory_type.setCset(dataset.getStrType().getCset());
  std::vector<char*> pointers(count, nullptr);
  // Texts already read are freed when a later block fails.
  const auto free_texts = [&pointers] {
    for (char*& p : pointers)
      if (p) H5free_memory(std::exchange(p, nullptr));
  };
  try {
    if (count > 0) read_points(dataset, dims, pointers.data(), memory_type);
  } catch (...) {
    free_texts();
    throw;
  }
  std::vector<std::string> texts;
  texts.reserve(count);
  for (char* p : pointers) texts.emplace_back(p ? p : "");
  free_texts();
  return texts;
}

std::vector<std::string> read_fixed_strings(const H5::DataSet& dataset) {
  const H5::StrType file_type = dataset.getStrType();
  const std::size_t size = file_type.getSize();
  const std::vector<hsize_t> dims = dimensions(dataset);
  const std::size_t count = checked_elements(describe(dataset), dims, size);
  std::vector<char> buffer(count * size);
  const heap_free_read texts_only(dataset);
  if (count > 0) read_points(dataset, dims, buffer.data(), file_type);
  std::vector<std::string> texts;
  texts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string text(buffer.data() + i * size, size);
    text.erase(text.find_last_not_of('\0') + 1);
    texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace

void read_exact_rows(const H5::DataSet& dataset, void* buffer, const H5::PredType& memory_type, std::size_t first_row,
                     std::size_t count) {
  read_in_row_blocks(dataset, first_row, count, row_elements(dimensions(dataset)) * memory_type.getSize(), buffer,
                     [&](void* out, const H5::DataSpace& memory_space, const H5::DataSpace& file_space) {
                       read_exact(dataset, out, memory_type, memory_space, file_space);
                     });
}

std::vector<std::string> read_strings(const H5::DataSet& dataset) {
  if (dataset.getTypeClass() != H5T_STRING) throw std::runtime_error("expected a string dataset");
  if (dataset.getStrType().isVariableStr()) return read_variable_strings(dataset);
  return read_fixed_strings(dataset);
}

void write_vector(H5::Group& location, const std::string& name, const void* values, std::size_t count,
                  const H5::PredType& type) {
  const hsize_t dims[1] = {count};
  H5::DataSpace space(1, dims);
  H5::DSetCreatPropList properties;
  if (count > 0) {
    const hsize_t chunk[1] = {std::min(count, max_vector_chunk)};
    properties.setChunk(1, chunk);
    properties.setDeflate(deflate_level);
  }
  H5::DataSet dataset = location.createDataSet(name, type, space, properties);
  if (count > 0) dataset.write(values, type);
}

void write_fixed_strings(H5::Group& location, const std::string& name, const std::vector<std::string>& texts,
                         std::size_t chunk) {
  std::size_t size = 1;
  for (const auto& t : texts) size = std::max(size, t.size());
  H5::StrType type(H5::PredType::C_S1, size);
  type.setStrpad(H5T_STR_NULLTERM);
  type.setCset(H5T_CSET_ASCII);
  const hsize_t dims[1] = {texts.size()};
  H5::DataSpace space(1, dims);
  H5::DSetCreatPropList properties;
  if (!texts.empty()) {
    const hsize_t chunk_dims[1] = {std::min(chunk, texts.size())};
    properties.setChunk(1, chunk_dims);
    properties.setDeflate(deflate_level);
  }
  H5::DataSet dataset = location.createDataSet(name, type, space, properties);
  if (texts.empty()) return;
  std::vector<char> buffer(texts.size() * size, '\0');
  for (std::size_t i = 0; i < texts.size(); ++i) std::memcpy(buffer.data() + i * size, texts[i].data(), texts[i].size());
  dataset.write(buffer.data(), type);
}

H5::DataSet create_matrix(H5::Group& location, const std::string& name, std::size_t rows, std::size_t cols,
                          std::size_t chunk_rows, const H5::PredType& type) {
  const hsize_t dims[2] = {rows, cols};
  H5::DataSpace space(2, dims);
  H5::DSetCreatPropList properties;
  const hsize_t chunk[2] = {chunk_rows, cols};
  properties.setChunk(2, chunk);
  properties.setDeflate(deflate_level);
  return location.createDataSet(name, type, space, properties);
}

}  // namespace korvane::h5
