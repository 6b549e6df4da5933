#include "io/h5_context.hpp"

#include <mutex>

namespace korvane {
namespace {

struct recorded_failure {
  bool present = false;
  H5E_major_t major = 0;
  H5E_minor_t minor = 0;
  std::string description;
};

thread_local recorded_failure last_failure;

herr_t take_innermost(unsigned n, const H5E_error2_t* entry, void*) {
  if (n != 0) return 0;
  last_failure.present = true;
  last_failure.major = entry->maj_num;
  last_failure.minor = entry->min_num;
  last_failure.description = entry->desc ? entry->desc : "";
  return 1;  // the innermost entry is all we keep
}

// Called by the library for every failing API call in place of printing.
herr_t record_failure(hid_t stack, void*) {
  H5Ewalk2(stack, H5E_WALK_UPWARD, take_innermost, nullptr);
  return 0;
}

}  // namespace

void silence_hdf5_errors() {
  static std::once_flag once;
  std::call_once(once, [] {
    H5::Exception::dontPrint();
    H5Eset_auto2(H5E_DEFAULT, record_failure, nullptr);
  });
}

std::size_t hdf5_open_objects() {
  const ssize_t count = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL);
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

void forget_hdf5_failure() { last_failure = recorded_failure{}; }

std::string describe_hdf5_failure(const std::string& fallback) {
  const recorded_failure failure = last_failure;
  forget_hdf5_failure();
  if (!failure.present || failure.description.empty()) return fallback;
  if (failure.minor == H5E_NOTHDF5) return "not an HDF5 file (" + failure.description + ")";
  if (failure.minor == H5E_TRUNCATED) return "truncated or damaged file (" + failure.description + ")";
  return fallback + ": " + failure.description;
}

}  // namespace korvane
