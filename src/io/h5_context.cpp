#include "io/h5_context.hpp"

#include <mutex>

namespace korvane {

void silence_hdf5_errors() {
  static std::once_flag once;
  std::call_once(once, [] { H5::Exception::dontPrint(); });
}

}  // namespace korvane
