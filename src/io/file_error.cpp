#include "io/file_error.hpp"

#include <cerrno>

namespace korvane {

// The same classes as Python's own OSError subclasses.
file_failure failure_of_errno(int error_number, file_failure otherwise) {
  switch (error_number) {
    case 0:
      return otherwise;
    case ENOENT:
      return file_failure::missing;
    case EISDIR:
      return file_failure::directory;
    case EACCES:
    case EPERM:
      return file_failure::denied;
    default:
      return file_failure::system;
  }
}

}  // namespace korvane
