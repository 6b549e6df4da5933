#include "io/library_info.hpp"

#include <dlfcn.h>
#include <hdf5.h>
#include <libdeflate.h>
#include <omp.h>

#include "io/h5_context.hpp"

namespace korvane {
namespace {

// The file of the shared object that defines `symbol`; empty when the
// symbol is linked statically or the loader cannot say.
std::string object_file_of(const void* symbol) {
  Dl_info info{};
  if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

}  // namespace

library_info linked_library_info() {
  library_info info;
  unsigned major = 0, minor = 0, release = 0;
  hbool_t threadsafe = false;
  {
    const h5_library_lock lock;
    H5get_libversion(&major, &minor, &release);
    H5is_library_threadsafe(&threadsafe);
  }
  info.hdf5_version = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release);
  info.hdf5_threadsafe = threadsafe;
  info.hdf5_path = object_file_of(reinterpret_cast<const void*>(&H5get_libversion));
  info.libdeflate_version = LIBDEFLATE_VERSION_STRING;
  info.libdeflate_path = object_file_of(reinterpret_cast<const void*>(&libdeflate_alloc_compressor));
#ifdef _OPENMP
  info.openmp_date = _OPENMP;
#endif
  info.openmp_path = object_file_of(reinterpret_cast<const void*>(&omp_get_max_threads));
  return info;
}

}  // namespace korvane
