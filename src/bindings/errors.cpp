// The exception classes of korvane, defined once here so that the core's
// file failures and the Python package raise the same classes. Each class
// derives from the kind raised before it existed (RuntimeError for files,
// KeyError and IndexError for class names), so no existing `except` clause
// stops catching it, and its str() is the message alone.

#include <nanobind/eval.h>
#include <nanobind/nanobind.h>

#include <cstring>
#include <exception>

#include "bindings/register.hpp"
#include "core/sam_labels.hpp"
#include "io/file_error.hpp"

namespace korvane::bindings {
namespace nb = nanobind;

namespace {

constexpr const char* class_definitions = R"(
class KorvaneError(Exception):
    """Base class of the errors korvane raises itself."""

    # str() is the message alone, also for the OSError and KeyError kinds,
    # which would otherwise add errno or quotes to it.
    def __str__(self):
        return str(self.args[0]) if self.args else ""

    # A pickle (a worker process's failure) keeps the system's errno,
    # strerror and filename, which OSError keeps outside the instance dict.
    def __reduce__(self):
        state = dict(getattr(self, "__dict__", {}))
        if isinstance(self, OSError):
            state.update(errno=self.errno, strerror=self.strerror, filename=self.filename)
        return type(self), self.args, state


class FileFormatError(KorvaneError, RuntimeError):
    """A file that is damaged, truncated, not HDF5, or whose parts disagree."""


class FileMismatchError(FileFormatError, ValueError):
    """A file whose parts disagree (a header and its data), which the same arrays given directly would be refused for."""


class FileMissingError(KorvaneError, FileNotFoundError, RuntimeError):
    """No file (or folder) at the given path; ``filename`` and ``errno`` say which and why."""


class NotAFileError(KorvaneError, IsADirectoryError, RuntimeError):
    """A folder where a file belongs."""


class FileAccessError(KorvaneError, PermissionError, RuntimeError):
    """The file or its folder may not be read or written."""


class FileSystemError(KorvaneError, OSError, RuntimeError):
    """Any other failure the system reports for a file, such as a full disk."""


class FileWriteError(KorvaneError, RuntimeError):
    """A write that the file library refused without a system error."""


class LabelNotFoundError(KorvaneError, KeyError, IndexError):
    """A class name that the label set does not hold."""


# The korvane package names them its own when it is imported (see its __init__).
for _cls in (KorvaneError, FileFormatError, FileMismatchError, FileMissingError, NotAFileError, FileAccessError, FileSystemError,
             FileWriteError, LabelNotFoundError):
    _cls.__module__ = "_korvane"
del _cls
)";

nb::object file_error_class(nb::module_& m, file_failure failure) {
  switch (failure) {
    case file_failure::missing:
      return m.attr("FileMissingError");
    case file_failure::directory:
      return m.attr("NotAFileError");
    case file_failure::denied:
      return m.attr("FileAccessError");
    case file_failure::system:
      return m.attr("FileSystemError");
    case file_failure::write:
      return m.attr("FileWriteError");
    case file_failure::mismatch:
      return m.attr("FileMismatchError");
    case file_failure::format:
      break;
  }
  return m.attr("FileFormatError");
}

// The OSError kinds carry errno, strerror and filename like the ones open() raises.
void raise_file_error(nb::module_& m, const file_error& e) {
  nb::object error = file_error_class(m, e.failure())(nb::str(e.what()));
  if (e.error_number() != 0) {
    error.attr("errno") = e.error_number();
    error.attr("strerror") = nb::str(std::strerror(e.error_number()));
  }
  if (nb::isinstance(error, nb::handle(PyExc_OSError))) error.attr("filename") = nb::str(e.path().c_str());
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
}

}  // namespace

void register_errors(nb::module_& m) {
  nb::exec(nb::str(class_definitions), m.attr("__dict__"));
  // The module lives as long as the process: its handle is the translator's payload.
  nb::register_exception_translator(
      [](const std::exception_ptr& p, void* payload) {
        nb::module_ module = nb::borrow<nb::module_>(static_cast<PyObject*>(payload));
        try {
          std::rethrow_exception(p);
        } catch (const file_error& e) {
          raise_file_error(module, e);
        } catch (const label_name_error& e) {
          PyErr_SetObject(module.attr("LabelNotFoundError").ptr(), nb::str(e.what()).ptr());
        }
      },
      m.ptr());
}

}  // namespace korvane::bindings
