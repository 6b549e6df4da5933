#pragma once

#include <H5Cpp.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace korvane {

// Silences the HDF5 library's own error printing (once per thread); every
// failure is reported through the exception instead.
void silence_hdf5_errors();

// Runs fn() as file function `name` on `path`: an HDF5 library failure becomes
// runtime_error("name(path): detail"), with
// the failing function's name when the library gives no detail. Every other exception passes unchanged,
// and RAII objects inside fn() close whatever they opened on both paths.
template <class Fn>
auto with_h5_context(const std::string& name, const std::string& path, Fn&& fn) -> decltype(fn()) {
  silence_hdf5_errors();
  try {
    return std::forward<Fn>(fn)();
  } catch (const H5::Exception& e) {
    const std::string detail = e.getDetailMsg();
    throw std::runtime_error(name + "(" + path + "): " + (detail.empty() ? e.getFuncName() : detail));
  }
}

}  // namespace korvane
