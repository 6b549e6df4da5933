#pragma once
// The failures of the file functions, by what the caller can do about them:
// a file that is missing, a folder, not readable, or that exists but cannot
// be read as what it should be. The binding turns each kind into its own
// Python class; every kind stays a runtime_error with the message it always had.

#include <stdexcept>
#include <string>
#include <utility>

namespace korvane {

enum class file_failure {
  format,     // damaged, truncated, not HDF5, or parts that disagree
  mismatch,   // a format failure that is also an invalid argument: a scan's
              // parts that disagree, refused as the same arrays given directly are
  missing,    // no such file or folder
  directory,  // a folder where a file belongs
  denied,     // permission denied
  system,     // any other failure the system reports (a full disk, ...)
  write,      // a write the HDF5 library refused, without a system error
};

class file_error : public std::runtime_error {
 public:
  file_error(file_failure failure, int error_number, std::string path, const std::string& message)
      : std::runtime_error(message), failure_(failure), error_number_(error_number), path_(std::move(path)) {}

  file_failure failure() const noexcept { return failure_; }
  // The system's errno, or 0 when the failure is not a system error.
  int error_number() const noexcept { return error_number_; }
  const std::string& path() const noexcept { return path_; }

 private:
  file_failure failure_;
  int error_number_;
  std::string path_;
};

// The kind a system error number stands for; `otherwise` when it is 0.
file_failure failure_of_errno(int error_number, file_failure otherwise);

}  // namespace korvane
