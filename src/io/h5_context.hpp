#pragma once

#include <H5Cpp.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

namespace korvane {

// A file that is not what a reader can hold (an attribute of the wrong
// shape, an extent beyond memory, a damaged size): reported like a library
// failure, with the file function's context in front.
class h5_file_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Silences the HDF5 library's own error printing (once per process) and
// records instead the innermost entry of the error stack of each failing
// library call, which the error context reports.
void silence_hdf5_errors();

// Why the last failing HDF5 call failed, in words: the innermost entry of its
// error stack, with the common cases (not HDF5, truncated) named plainly;
// `fallback` (the C++ API's detail) when nothing was recorded.
std::string describe_hdf5_failure(const std::string& fallback);

// HDF5 objects (files, groups, datasets, types, attributes) open in this
// process right now, as the library counts them: zero between calls, apart
// from the sources of deferred scans.
std::size_t hdf5_open_objects();

// Forgets the recorded failure, after a failure the caller expected and handled.
void forget_hdf5_failure();

// Runs fn() as file function `name` on `path`: an HDF5 library failure becomes
// runtime_error("name(path): detail"), the detail taken from the innermost
// entry of the library's error stack (the exception's detail message, or the
// failing function's name, when the stack gave none); an h5_file_error gets the
// same prefix. Every other exception passes unchanged, and RAII objects inside
// fn() close whatever they opened on both paths.
template <class Fn>
auto with_h5_context(const std::string& name, const std::string& path, Fn&& fn) -> decltype(fn()) {
  silence_hdf5_errors();
  forget_hdf5_failure();
  try {
    return std::forward<Fn>(fn)();
  } catch (const H5::Exception& e) {
    const std::string detail = e.getDetailMsg();
    throw std::runtime_error(name + "(" + path + "): " + describe_hdf5_failure(detail.empty() ? e.getFuncName() : detail));
  } catch (const h5_file_error& e) {
    throw std::runtime_error(name + "(" + path + "): " + e.what());
  }
}

}  // namespace korvane
