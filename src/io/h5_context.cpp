#include "io/h5_context.hpp"

#include <pthread.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace korvane {
namespace {

thread_local hdf5_failure last_failure;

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

std::mutex pending_mutex;
std::vector<std::function<void()>> pending_closes;
thread_local int lock_depth = 0;

void register_fork_handlers();

std::recursive_mutex& library_mutex() {
  static std::recursive_mutex mutex;
  static const bool registered = (register_fork_handlers(), true);
  (void)registered;
  return mutex;
}

// A child of fork has only the thread that called it: a lock another thread
// held at that moment would stay held in the child for good, and the
// library's state could be half changed. So fork waits until no korvane
// thread uses the library (holders never wait for the interpreter lock the
// forking thread holds) and keeps both locks until it is done; the parent
// then lets go of them, the child starts with fresh ones (a mutex cannot be
// unlocked in the child: its owner was a thread of the parent). Files open
// at the fork are open for reading only, and reads do not share a position.
void lock_before_fork() noexcept {
  library_mutex().lock();
  pending_mutex.lock();
}

void unlock_in_parent() noexcept {
  pending_mutex.unlock();
  library_mutex().unlock();
}

void unlock_in_child() noexcept {
  new (&pending_mutex) std::mutex;
  new (&library_mutex()) std::recursive_mutex;
  // Holds the forking thread had (a fork from inside a file call) stay its own.
  for (int i = 0; i < lock_depth; ++i) library_mutex().lock();
}

void register_fork_handlers() { pthread_atfork(lock_before_fork, unlock_in_parent, unlock_in_child); }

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

h5_library_released::h5_library_released() : depth_(lock_depth) {
  for (int i = 0; i < depth_; ++i) library_mutex().unlock();
  lock_depth = 0;
}

h5_library_released::~h5_library_released() {
  for (int i = 0; i < depth_; ++i) library_mutex().lock();
  lock_depth = depth_;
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

hdf5_errors_recorded::hdf5_errors_recorded() {
  // The thread-safe library keeps one error stack, and so one printing
  // setting, per thread.
  saved_ = H5Eget_auto2(H5E_DEFAULT, &previous_function_, &previous_data_) >= 0;
  H5Eset_auto2(H5E_DEFAULT, record_failure, nullptr);
}

hdf5_errors_recorded::~hdf5_errors_recorded() {
  if (saved_) H5Eset_auto2(H5E_DEFAULT, previous_function_, previous_data_);
}

std::size_t hdf5_open_objects() {
  const h5_library_lock lock;
  const ssize_t count = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_FILE | H5F_OBJ_DATASET | H5F_OBJ_GROUP | H5F_OBJ_ATTR);
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

int recorded_hdf5_errno() {
  if (!last_failure.present) return 0;
  const std::string marker = "errno = ";
  const auto at = last_failure.description.find(marker);
  if (at == std::string::npos) return 0;
  return std::atoi(last_failure.description.c_str() + at + marker.size());
}

file_failure failure_of_context(const std::string& name, int error_number) {
  const bool reading = name.rfind("read", 0) == 0;
  return failure_of_errno(error_number, reading ? file_failure::format : file_failure::write);
}

std::size_t hdf5_open_identifiers() {
  const h5_library_lock lock;
  std::size_t count = 0;
  const auto tally = [](hid_t, void* total) -> herr_t {
    ++*static_cast<std::size_t*>(total);
    return 0;
  };
  for (const H5I_type_t type : {H5I_FILE, H5I_GROUP, H5I_DATATYPE, H5I_DATASPACE, H5I_DATASET, H5I_ATTR,
                                H5I_GENPROP_LST})
    H5Iiterate(type, tally, &count);
  return count;
}

void forget_hdf5_failure() { last_failure = hdf5_failure{}; }

hdf5_failure recorded_hdf5_failure() { return last_failure; }

void restore_hdf5_failure(hdf5_failure failure) { last_failure = std::move(failure); }

std::string describe_hdf5_failure(const std::string& fallback) {
  const hdf5_failure failure = last_failure;
  forget_hdf5_failure();
  if (!failure.present || failure.description.empty()) return fallback;
  if (failure.minor == H5E_NOTHDF5) return "not an HDF5 file (" + failure.description + ")";
  if (failure.minor == H5E_TRUNCATED) return "truncated or damaged file (" + failure.description + ")";
  // System call failures carry the system's words among many details.
  const std::string marker = "error message = '";
  const auto from = failure.description.find(marker);
  if (from != std::string::npos) {
    const auto start = from + marker.size();
    const auto end = failure.description.find('\'', start);
    const std::string operation = failure.description.substr(0, failure.description.find(':'));
    return fallback + ": " + operation + ": " + failure.description.substr(start, end - start);
  }
  return fallback + ": " + failure.description;
}

}  // namespace korvane
