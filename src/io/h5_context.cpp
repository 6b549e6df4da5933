#include "io/h5_context.hpp"

#include <functional>
#include <mutex>
#include <vector>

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

std::recursive_mutex& library_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

std::mutex pending_mutex;
std::vector<std::function<void()>> pending_closes;
thread_local int lock_depth = 0;

// Closes what destructors on other threads left for the lock's holder.
void run_pending_closes() noexcept {
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      const std::lock_guard<std::mutex> guard(pending_mutex);
      batch.swap(pending_closes);
    }
    if (batch.empty()) return;
    for (std::function<void()>& close : batch) {
      try {
        close();
      } catch (...) {  // closing never fails the operation that happens to hold the lock
      }
    }
  }
}

}  // namespace

h5_library_lock::h5_library_lock() : lock_(library_mutex()) {
  if (++lock_depth == 1) run_pending_closes();
}

h5_library_lock::~h5_library_lock() {
  if (lock_depth == 1) run_pending_closes();
  --lock_depth;
}

void close_under_h5_lock(std::function<void()> close) {
  std::unique_lock<std::recursive_mutex> lock(library_mutex(), std::try_to_lock);
  if (!lock) {
    const std::lock_guard<std::mutex> guard(pending_mutex);
    pending_closes.push_back(std::move(close));
    return;
  }
  ++lock_depth;
  try {
    close();
  } catch (...) {
  }
  if (lock_depth == 1) run_pending_closes();
  --lock_depth;
}

void silence_hdf5_errors() {
  // The thread-safe library keeps one error stack, and so one printing
  // setting, per thread: every thread that calls into it sets it.
  thread_local bool silenced = false;
  if (silenced) return;
  H5::Exception::dontPrint();
  H5Eset_auto2(H5E_DEFAULT, record_failure, nullptr);
  silenced = true;
}

std::size_t hdf5_open_objects() {
  const h5_library_lock lock;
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
