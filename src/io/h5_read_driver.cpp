#include "io/h5_read_driver.hpp"

#include <H5FDdevelop.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstring>
#include <new>
#include <string>

namespace korvane::h5 {

std::string heap_collection_fault(unsigned long long address, unsigned long long collection_size,
                                  unsigned length_size, const read_bytes& read) {
  constexpr unsigned long long object_header = 16;  // id, references, reserved, size: aligned to 8
  unsigned long long offset = object_header;        // past signature, version and the collection's size
  while (offset < collection_size) {
    if (collection_size - offset < object_header) return "";  // the tail is free space
    unsigned char object[object_header];
    if (!read(address + offset, object_header, object)) return "";  // the library reports the read itself
    unsigned long long id = 0, size = 0;
    for (unsigned i = 2; i-- > 0;) id = (id << 8) | object[i];
    for (unsigned i = length_size; i-- > 0;) size = (size << 8) | object[8 + i];
    // The free-space object (id 0) counts its own header; the others are
    // padded to 8 bytes after theirs.
    unsigned long long step = size;
    if (id != 0) {
      if (size > collection_size) return "object " + std::to_string(id) + " is larger than its collection";
      step = object_header + (size + 7) / 8 * 8;
    }
    if (step == 0) return "an object of size 0 at offset " + std::to_string(offset);
    if (step > collection_size - offset)
      return "object " + std::to_string(id) + " runs past the collection's end";
    offset += step;
  }
  return "";
}

namespace {

// The heap_free_read scopes alive on this thread. The library runs a read's
// driver calls on the thread that called it, so the count is the thread's.
thread_local int heap_free_reads = 0;

// Values that the library converts without a global heap: numbers and texts
// of fixed length, stored in this dataset's own space.
bool reads_no_heap(const H5::DataSet& dataset) {
  if (dataset.getCreatePlist().getLayout() == H5D_VIRTUAL) return false;
  switch (dataset.getTypeClass()) {
    case H5T_INTEGER:
    case H5T_FLOAT:
      return true;
    case H5T_STRING:
      return !dataset.getStrType().isVariableStr();
    default:
      return false;  // compounds, arrays, references, variable lengths: may hold heap references
  }
}

}  // namespace

heap_free_read::heap_free_read(const H5::DataSet& dataset) : marked_(reads_no_heap(dataset)) {
  if (marked_) ++heap_free_reads;
}

heap_free_read::~heap_free_read() {
  if (marked_) --heap_free_reads;
}

namespace {

struct reading_file {
  H5FD_t base;  // first member: the library sees only this part
  int fd;
  haddr_t eoa;
  haddr_t eof;
  dev_t device;
  ino_t inode;
  unsigned length_size;  // from the superblock; 8 until it was read
};

reading_file* as_reading(H5FD_t* file) { return reinterpret_cast<reading_file*>(file); }
const reading_file* as_reading(const H5FD_t* file) { return reinterpret_cast<const reading_file*>(file); }

void push_error(H5E_major_t major, H5E_minor_t minor, const std::string& text) {
  H5Epush2(H5E_DEFAULT, __FILE__, "korvane_read_driver", __LINE__, H5E_ERR_CLS, major, minor, "%s", text.c_str());
}

H5FD_t* open_file(const char* name, unsigned flags, hid_t, haddr_t) {
  if (flags & (H5F_ACC_RDWR | H5F_ACC_TRUNC | H5F_ACC_CREAT | H5F_ACC_EXCL)) {
    push_error(H5E_VFL, H5E_UNSUPPORTED, "the reading driver opens files read-only");
    return nullptr;
  }
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    push_error(H5E_FILE, H5E_CANTOPENFILE,
               std::string("unable to open file: name = '") + name + "', errno = " + std::to_string(error) +
                   ", error message = '" + std::strerror(error) + "'");
    return nullptr;
  }
  auto* file = new (std::nothrow) reading_file{};
  if (!file) {
    ::close(fd);
    push_error(H5E_RESOURCE, H5E_NOSPACE, "unable to allocate file struct");
    return nullptr;
  }
  file->fd = fd;
  file->eof = static_cast<haddr_t>(status.st_size);
  file->device = status.st_dev;
  file->inode = status.st_ino;
  file->length_size = 8;
  return &file->base;
}

herr_t close_file(H5FD_t* base) {
  reading_file* file = as_reading(base);
  const int result = ::close(file->fd);
  delete file;
  return result == 0 ? 0 : -1;
}

int compare_files(const H5FD_t* a, const H5FD_t* b) {
  const reading_file* x = as_reading(a);
  const reading_file* y = as_reading(b);
  if (x->device != y->device) return x->device < y->device ? -1 : 1;
  if (x->inode != y->inode) return x->inode < y->inode ? -1 : 1;
  return 0;
}

// Unlocked opens are never the same file to the library: a writer may have
// rewritten the file since another open read its structure, which the
// library would otherwise share with the new open.
int compare_opens(const H5FD_t* a, const H5FD_t* b) { return a < b ? -1 : (b < a ? 1 : 0); }

herr_t query_features(const H5FD_t*, unsigned long* flags) {
  // What the library's own POSIX driver offers a reader, except the metadata
  // accumulator: it would serve a heap collection out of a larger read of
  // another kind, which the check below never sees.
  *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_DATA_SIEVE | H5FD_FEAT_AGGREGATE_SMALLDATA |
           H5FD_FEAT_POSIX_COMPAT_HANDLE | H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;
  return 0;
}

haddr_t get_eoa(const H5FD_t* file, H5FD_mem_t) { return as_reading(file)->eoa; }

herr_t set_eoa(H5FD_t* file, H5FD_mem_t, haddr_t address) {
  as_reading(file)->eoa = address;
  return 0;
}

haddr_t get_eof(const H5FD_t* file, H5FD_mem_t) { return as_reading(file)->eof; }

herr_t get_handle(H5FD_t* file, hid_t, void** handle) {
  *handle = &as_reading(file)->fd;
  return 0;
}

// `count` bytes at `address`, zeros beyond the end of the file.
bool read_at(int fd, haddr_t address, std::size_t count, unsigned char* out) {
  while (count > 0) {
    const ssize_t got = ::pread(fd, out, count, static_cast<off_t>(address));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) {
      std::memset(out, 0, count);
      return true;
    }
    out += got;
    count -= static_cast<std::size_t>(got);
    address += static_cast<haddr_t>(got);
  }
  return true;
}

constexpr unsigned char hdf5_signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};

// The width of sizes, which global heap objects are written with.
void learn_length_size(reading_file& file, const unsigned char* superblock, std::size_t size) {
  if (size < 16 || std::memcmp(superblock, hdf5_signature, 8) != 0) return;
  const unsigned version = superblock[8];
  const unsigned width = version < 2 ? superblock[14] : superblock[10];
  if (width == 2 || width == 4 || width == 8) file.length_size = width;
}

// Refuses a global heap collection the library's decoder would never finish.
bool heap_collection_decodes(reading_file& file, haddr_t address, const unsigned char* image, std::size_t size) {
  if (size < 16 || std::memcmp(image, "GCOL\1", 5) != 0) return true;  // not its start: the library says so
  unsigned long long collection_size = 0;
  for (unsigned i = file.length_size; i-- > 0;) collection_size = (collection_size << 8) | image[8 + i];
  // A collection beyond the allocated space fails in the library before decoding.
  if (collection_size > file.eoa || address > file.eoa - collection_size) return true;
  const read_bytes read = [&](unsigned long long at, std::size_t count, unsigned char* out) {
    if (at + count <= address + size) {
      std::memcpy(out, image + (at - address), count);
      return true;
    }
    return read_at(file.fd, at, count, out);
  };
  const std::string fault = heap_collection_fault(address, collection_size, file.length_size, read);
  if (fault.empty()) return true;
  push_error(H5E_HEAP, H5E_BADVALUE,
             "damaged global heap collection at address " + std::to_string(address) + ": " + fault);
  return false;
}

herr_t read_file(H5FD_t* base, H5FD_mem_t type, hid_t, haddr_t address, size_t size, void* buffer) {
  reading_file& file = *as_reading(base);
  if (address == HADDR_UNDEF || address + size < address) {
    push_error(H5E_ARGS, H5E_OVERFLOW, "address overflow, address = " + std::to_string(address));
    return -1;
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  if (!read_at(file.fd, address, size, bytes)) {
    const int error = errno;
    push_error(H5E_IO, H5E_READERROR,
               std::string("file read failed: error message = '") + std::strerror(error) + "'");
    return -1;
  }
  if (type == H5FD_MEM_SUPER) learn_length_size(file, bytes, size);
  // The library passes a global heap's reads on as raw data reads; inside a
  // heap-free read every raw read is a dataset's values, never a heap.
  const bool may_be_heap = type == H5FD_MEM_GHEAP || (type == H5FD_MEM_DRAW && heap_free_reads == 0);
  if (may_be_heap && !heap_collection_decodes(file, address, bytes, size)) return -1;
  return 0;
}

herr_t write_file(H5FD_t*, H5FD_mem_t, hid_t, haddr_t, size_t, const void*) {
  push_error(H5E_VFL, H5E_UNSUPPORTED, "the reading driver does not write");
  return -1;
}

herr_t truncate_file(H5FD_t*, hid_t, hbool_t) { return 0; }  // never written, nothing to cut

herr_t lock_file(H5FD_t* file, hbool_t) {
  // Shared, like the library's own readers, so writers of the file wait.
  if (::flock(as_reading(file)->fd, LOCK_SH | LOCK_NB) == 0 || errno == ENOSYS) return 0;
  push_error(H5E_VFL, H5E_CANTLOCKFILE, "unable to lock file");
  return -1;
}

herr_t unlock_file(H5FD_t* file) {
  if (::flock(as_reading(file)->fd, LOCK_UN) == 0 || errno == ENOSYS) return 0;
  push_error(H5E_VFL, H5E_CANTUNLOCKFILE, "unable to unlock file");
  return -1;
}

H5FD_class_t make_reading_class(H5FD_class_value_t value, const char* name, bool shared) {
  H5FD_class_t cls{};
  cls.version = H5FD_CLASS_VERSION;
  cls.value = value;
  cls.name = name;
  cls.maxaddr = static_cast<haddr_t>(INT64_MAX);
  cls.fc_degree = H5F_CLOSE_WEAK;
  cls.open = open_file;
  cls.close = close_file;
  cls.cmp = shared ? compare_files : compare_opens;
  cls.query = query_features;
  cls.get_eoa = get_eoa;
  cls.set_eoa = set_eoa;
  cls.get_eof = get_eof;
  cls.get_handle = get_handle;
  cls.read = read_file;
  cls.write = write_file;
  cls.truncate = truncate_file;
  cls.lock = lock_file;
  cls.unlock = unlock_file;
  const H5FD_mem_t free_lists[H5FD_MEM_NTYPES] = H5FD_FLMAP_DICHOTOMY;  // as the library's POSIX driver
  std::copy(std::begin(free_lists), std::end(free_lists), std::begin(cls.fl_map));
  return cls;
}

// Registered once per process (and again after the library was shut down).
hid_t registered(hid_t& id, const H5FD_class_t& cls) {
  if (id == H5I_INVALID_HID || H5Iis_valid(id) <= 0) id = H5FDregister(&cls);
  if (id < 0) throw H5::FileIException("H5FDregister", "cannot register the reading driver");
  return id;
}

hid_t reading_driver(bool lock_file) {
  // "KV" and the next value, from the user range.
  static const H5FD_class_t locking_class =
      make_reading_class(static_cast<H5FD_class_value_t>(H5_VFD_RESERVED + 0x4b56), "korvane_read", true);
  static const H5FD_class_t unlocked_class =
      make_reading_class(static_cast<H5FD_class_value_t>(H5_VFD_RESERVED + 0x4b57), "korvane_read_unlocked",
                         false);
  static hid_t locking_id = H5I_INVALID_HID;
  static hid_t unlocked_id = H5I_INVALID_HID;
  return lock_file ? registered(locking_id, locking_class) : registered(unlocked_id, unlocked_class);
}

}  // namespace

H5::FileAccPropList reading_access(bool lock_file) {
  H5::FileAccPropList access;
  if (H5Pset_driver(access.getId(), reading_driver(lock_file), nullptr) < 0)
    throw H5::PropListIException("H5Pset_driver", "cannot select the reading driver");
  if (!lock_file && H5Pset_file_locking(access.getId(), false, true) < 0)
    throw H5::PropListIException("H5Pset_file_locking", "cannot turn file locking off");
  return access;
}

}  // namespace korvane::h5
