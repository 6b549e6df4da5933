#pragma once

#include <H5Cpp.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

#include "io/file_error.hpp"
#include "io/file_paths.hpp"
#include "io/h5_util.hpp"

namespace korvane {

// A file that is not what a reader can hold (an attribute of the wrong
// shape, an extent beyond memory, a damaged size): reported like a library
// failure, with the file function's context in front.
class h5_file_error : public std::runtime_error {
 public:
  explicit h5_file_error(const std::string& message, file_failure failure = file_failure::format,
                         int error_number = 0)
      : std::runtime_error(message), failure_(failure), error_number_(error_number) {}

  file_failure failure() const noexcept { return failure_; }
  int error_number() const noexcept { return error_number_; }

 private:
  file_failure failure_;
  int error_number_;
};

// While in scope, the HDF5 library does not print its errors on this thread
// but records the innermost entry of the error stack of each failing call,
// which the error context reports. The thread's previous setting comes back
// at the end, so other code in the process (h5py, a user's own HDF5 calls)
// keeps its own.
class hdf5_errors_recorded {
 public:
  hdf5_errors_recorded();
  ~hdf5_errors_recorded();
  hdf5_errors_recorded(const hdf5_errors_recorded&) = delete;
  hdf5_errors_recorded& operator=(const hdf5_errors_recorded&) = delete;

 private:
  H5E_auto2_t previous_function_ = nullptr;
  void* previous_data_ = nullptr;
  bool saved_ = false;
};

// Why the last failing HDF5 call failed, in words: the innermost entry of its
// error stack, with the common cases (not HDF5, truncated) named plainly;
// `fallback` (the C++ API's detail) when nothing was recorded.
std::string describe_hdf5_failure(const std::string& fallback);

// HDF5 files, groups, datasets and attributes open in this
// process right now, as the library counts them: zero between calls, apart
// from the sources of deferred scans.
std::size_t hdf5_open_objects();

// Identifiers of every kind (datatypes, dataspaces and property lists
// included) that the process holds, the library's own constants apart:
// a failure that leaves one behind keeps the library from shutting down.
std::size_t hdf5_open_identifiers();

// The recorded failure, kept aside while cleanup calls that may fail in
// turn run, then put back: the codes and words of the innermost entry of the
// error stack, and the system's error number when an entry of the stack is a
// failed system call (0 otherwise).
struct hdf5_failure {
  bool present = false;
  H5E_major_t major = 0;
  H5E_minor_t minor = 0;
  std::string description;
  int error_number = 0;
};
hdf5_failure recorded_hdf5_failure();
void restore_hdf5_failure(hdf5_failure failure);

// Forgets the recorded failure, after a failure the caller expected and handled.
void forget_hdf5_failure();

// The system error number of the recorded failure, or 0.
int recorded_hdf5_errno();

// What a file function does with its file; it decides whom a failure blames.
enum class file_role { reading, writing };

// A reader's failure is the file's (format) unless the system said
// otherwise; a writer's is the write's.
file_failure failure_of_context(file_role role, int error_number);

// Runs fn() as file function `name` on `path`, which it reads or writes
// (`role`): an HDF5 library failure becomes
// runtime_error("name(path): detail"), the detail taken from the innermost
// entry of the library's error stack (the exception's detail message, or the
// failing function's name, when the stack gave none); an h5_file_error gets the
// same prefix; both become file_error of the kind found. A reader's other
// runtime errors keep their message and become file_error (format). Every
// other exception passes unchanged, and RAII objects inside
// fn() close whatever they opened on both paths.
// Heavy calls run on several threads at once. A thread-safe HDF5 build only
// serialises single library calls, its C++ objects are not safe to share,
// and a build without thread safety corrupts its state: every use of the
// library by korvane holds this process-wide lock, from opening a file to
// closing it. It is re-entrant (file functions nest).
class h5_library_lock {
 public:
  h5_library_lock();
  ~h5_library_lock();
  h5_library_lock(const h5_library_lock&) = delete;
  h5_library_lock& operator=(const h5_library_lock&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> lock_;
};

// Lets go of the library lock, at every level this thread holds it, while
// in scope, and takes it back at the end. For calls out to user code in the
// middle of a file function (progress callbacks, Ctrl-C handlers): the user
// code may wait for another thread's file call, which needs the lock. The
// library itself (built thread-safe) serialises its calls meanwhile, and the
// objects this thread has open are used by no other thread.
class h5_library_released {
 public:
  h5_library_released();
  ~h5_library_released();
  h5_library_released(const h5_library_released&) = delete;
  h5_library_released& operator=(const h5_library_released&) = delete;

 private:
  int depth_;
};

// Runs `close` (which closes HDF5 objects) under the lock: at once when the
// lock is free or this thread holds it, otherwise on the thread holding it,
// before that thread lets go. For destructors, which must never wait for the
// lock: their thread may hold the interpreter lock the holder waits for.
void close_under_h5_lock(std::function<void()> close);

template <class Fn>
auto with_h5_context(file_role role, const std::string& name, const std::string& path, Fn&& fn) -> decltype(fn()) {
  const h5_library_lock lock;
  const hdf5_errors_recorded recorded;
  forget_hdf5_failure();
  try {
    return std::forward<Fn>(fn)();
  } catch (const H5::Exception& e) {
    const std::string detail = e.getDetailMsg();
    const int error_number = recorded_hdf5_errno();
    throw file_error(failure_of_context(role, error_number), error_number, path,
                     name + "(" + path + "): " + describe_hdf5_failure(detail.empty() ? e.getFuncName() : detail));
  } catch (const h5_file_error& e) {
    throw file_error(e.failure(), e.error_number(), path, name + "(" + path + "): " + e.what());
  } catch (const file_error&) {
    throw;  // a nested file function's, about its own file
  } catch (const std::runtime_error& e) {
    // A reader's own checks of what it found ("'data' dataset must be 2-D"):
    // the same message, now also saying that the file is at fault. Derived
    // kinds (overflow_error, ...) keep their own class.
    if (typeid(e) != typeid(std::runtime_error) || role != file_role::reading) throw;
    throw file_error(file_failure::format, 0, path, e.what());
  }
}

// The frame of a reader: the path's extension checked for `role`, then
// body(file) on the file opened read-only, as file function `name`.
template <class Body>
auto with_file_for_reading(path_role role, const std::string& name, const std::string& path, Body&& body) {
  require_extension(role, path);
  return with_h5_context(file_role::reading, name, path, [&] {
    h5::start_library();
    const H5::H5File file = h5::open_for_reading(path);
    return body(file);
  });
}

}  // namespace korvane
