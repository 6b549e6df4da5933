#pragma once
// File arguments: a str or any os.PathLike whose __fspath__ gives a str
// (pathlib.Path). The text reaches the core exactly as os.fspath returns it,
// so messages name the path the caller gave. Bytes paths are refused, as
// they are for every other str argument. A NUL inside the text is kept: the
// core's path rule (io/file_paths) refuses such a path with Python's own
// ValueError "embedded null byte" before any file is touched, where a C
// string would end at the NUL and name another file.

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "bindings/nanobind_detail.hpp"

namespace korvane::bindings {

struct file_path {
  std::string text;
  operator const std::string&() const { return text; }

  static constexpr char python_type[] = "str | os.PathLike[str]";

  bool load(nanobind::handle src, bool) noexcept {
    PyObject* path = PyOS_FSPath(src.ptr());
    if (!path) {
      PyErr_Clear();
      return false;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_Check(path) ? PyUnicode_AsUTF8AndSize(path, &size) : nullptr;
    if (utf8) text.assign(utf8, static_cast<std::size_t>(size));
    Py_DECREF(path);
    if (!utf8) PyErr_Clear();
    return utf8 != nullptr;
  }

  static nanobind::handle to_python(const file_path& value) noexcept {
    return PyUnicode_FromStringAndSize(value.text.data(), static_cast<Py_ssize_t>(value.text.size()));
  }
};

inline std::vector<std::string> path_texts(const std::vector<file_path>& paths) {
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (const file_path& p : paths) texts.push_back(p.text);
  return texts;
}

}  // namespace korvane::bindings
