#include "io/h5_context.hpp"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

namespace korvane {
namespace {

thread_local hdf5_failure last_failure;

// The library's codes for a system call that failed (opening, creating,
// reading, writing, extending, locking or closing a file); such an entry
// carries the system's error number.
bool is_system_call_failure(H5E_minor_t minor) {
  for (const H5E_minor_t code : {H5E_CANTOPENFILE, H5E_CANTCREATE, H5E_READERROR, H5E_WRITEERROR, H5E_SEEKERROR,
                                 H5E_CANTLOCKFILE, H5E_CANTUNLOCKFILE, H5E_BADFILE, H5E_CANTCLOSEFILE, H5E_SYSERRSTR})
    if (minor == code) return true;
  return false;
}

// The error number of a failed system call's entry. The library has no field
// for it: it writes every such entry as "<what>, errno = <number>, error
// message = '<strerror>'", a form its sources keep stable for exactly this
// use.
int error_number_of(const char* description) {
  if (!description) return 0;
  const char* marker = std::strstr(description, "errno = ");
  if (!marker) return 0;
  int number = 0;
  const char* digits = marker + std::strlen("errno = ");
  const auto [end, error] = std::from_chars(digits, digits + std::strlen(digits), number);
  (void)end;
  return error == std::errc() && number > 0 ? number : 0;
}

herr_t take_entry(unsigned n, const H5E_error2_t* entry, void*) {
  if (n == 0) {
    last_failure.present = true;
    last_failure.major = entry->maj_num;
    last_failure.minor = entry->min_num;
    last_failure.description = entry->desc ? entry->desc : "";
  }
  if (last_failure.error_number == 0 && is_system_call_failure(entry->min_num))
    last_failure.error_number = error_number_of(entry->desc);
  return 0;
}

// Called by the library for every failing API call in place of printing:
// the stack from its innermost entry outwards.
herr_t record_failure(hid_t stack, void*) {
  last_failure = hdf5_failure{};
  H5Ewalk2(stack, H5E_WALK_UPWARD, take_entry, nullptr);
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

int recorded_hdf5_errno() { return last_failure.present ? last_failure.error_number : 0; }

file_failure failure_of_context(file_role role, int error_number) {
  return failure_of_errno(error_number, role == file_role::reading ? file_failure::format : file_failure::write);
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
  // A failed system call: what the library tried and the system's words,
  // without the many details that follow them in the entry.
  if (is_system_call_failure(failure.minor) && failure.error_number != 0) {
    const std::string& text = failure.description;
    const std::string operation = text.substr(0, std::min(text.find(':'), text.find(", errno = ")));
    return fallback + ": " + operation + ": " + std::generic_category().message(failure.error_number);
  }
  return fallback + ": " + failure.description;
}

}  // namespace korvane
