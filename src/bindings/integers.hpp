#pragma once
// Integer arguments of every binding: a Python int, or an object that is an
// integer by its own account (it has __index__: NumPy integer scalars, bool).
// nanobind's own caster also takes anything int() accepts in its conversion
// pass, so the string "3", np.float32(3.5) or a Fraction would be truncated
// silently; here they do not match, and the call ends in TypeError exactly as
// a Python float does.
//
// An int that the parameter's C++ type cannot hold (a negative one for an
// unsigned parameter, one beyond 64 bits) does not match either: nanobind's
// own TypeError lists the signatures. The caster keeps that int aside, per
// thread (last_out_of_range), for the callers that word their own refusal:
// def_operation (operation.hpp) names the function, the parameter and the
// range, also for an int inside a list or an optional, and
// try_cast_integers does so for the lists that bindings convert themselves.

// These are explicit specializations of nanobind's caster, so every binding
// unit must see them before it registers anything: register.hpp and
// convert.hpp include this header.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

namespace korvane::bindings::integers {

// An exact Python int (no conversion) into T, range-checked by nanobind.
template <class T>
bool load_exact(PyObject* o, T* out) noexcept {
  namespace d = nanobind::detail;
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 8) return d::load_i64(o, 0, reinterpret_cast<std::int64_t*>(out));
    else if constexpr (sizeof(T) == 4) return d::load_i32(o, 0, reinterpret_cast<std::int32_t*>(out));
    else if constexpr (sizeof(T) == 2) return d::load_i16(o, 0, reinterpret_cast<std::int16_t*>(out));
    else return d::load_i8(o, 0, reinterpret_cast<std::int8_t*>(out));
  } else {
    if constexpr (sizeof(T) == 8) return d::load_u64(o, 0, reinterpret_cast<std::uint64_t*>(out));
    else if constexpr (sizeof(T) == 4) return d::load_u32(o, 0, reinterpret_cast<std::uint32_t*>(out));
    else if constexpr (sizeof(T) == 2) return d::load_u16(o, 0, reinterpret_cast<std::uint16_t*>(out));
    else return d::load_u8(o, 0, reinterpret_cast<std::uint8_t*>(out));
  }
}

// An int outside the range of the parameter's type: its text and the range.
struct out_of_range_int {
  std::string value;
  std::string lowest;
  std::string highest;

  bool empty() const noexcept { return value.empty(); }
  // "<subject> <value> is out of range (allowed: <lowest> to <highest>)".
  std::string message(const std::string& subject) const {
    return subject + " " + value + " is out of range (allowed: " + lowest + " to " + highest + ")";
  }
};

// The last int this thread's integer casters found out of range; a caller
// that wants to name the parameter clears it before the conversion.
inline thread_local out_of_range_int last_out_of_range;

// The int's decimal text; empty when Python cannot give it.
inline std::string decimal_text(PyObject* integer) noexcept {
  std::string text;
  PyObject* str = PyObject_Str(integer);
  if (str) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);
    if (utf8) text.assign(utf8, static_cast<std::size_t>(size));
    Py_DECREF(str);
  }
  if (text.empty()) PyErr_Clear();
  return text;
}

inline void remember_out_of_range(const out_of_range_int& refused) noexcept {
  try {
    last_out_of_range = refused;
  } catch (...) {
    last_out_of_range = {};
  }
}

template <class T>
out_of_range_int out_of_range_of(PyObject* integer) noexcept {
  try {
    return {decimal_text(integer), std::to_string(std::numeric_limits<T>::min()),
            std::to_string(std::numeric_limits<T>::max())};
  } catch (...) {  // no memory for the texts: an unnamed refusal
    return {};
  }
}

}  // namespace korvane::bindings::integers

namespace nanobind::detail {

template <class T>
struct index_integer_caster {
  NB_TYPE_CASTER(T, const_name("int"))

  bool from_python(handle src, uint8_t flags, cleanup_list*) noexcept {
    namespace integers = korvane::bindings::integers;
    PyObject* o = src.ptr();
    if (integers::load_exact(o, &value)) return true;
    if (!(flags & static_cast<uint8_t>(cast_flags::convert)) || PyFloat_Check(o) || !PyIndex_Check(o)) return false;
    PyObject* index = PyNumber_Index(o);
    if (!index) {
      PyErr_Clear();
      return false;
    }
    const bool loaded = integers::load_exact(index, &value);
    // An int fails load_exact only by its size.
    if (!loaded) integers::remember_out_of_range(integers::out_of_range_of<T>(index));
    Py_DECREF(index);
    return loaded;
  }

  static handle from_cpp(T src, rv_policy, cleanup_list*) noexcept {
    if constexpr (std::is_signed_v<T>) return PyLong_FromLongLong(static_cast<long long>(src));
    else return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(src));
  }
};

template <> struct type_caster<signed char> : index_integer_caster<signed char> {};
template <> struct type_caster<unsigned char> : index_integer_caster<unsigned char> {};
template <> struct type_caster<short> : index_integer_caster<short> {};
template <> struct type_caster<unsigned short> : index_integer_caster<unsigned short> {};
template <> struct type_caster<int> : index_integer_caster<int> {};
template <> struct type_caster<unsigned int> : index_integer_caster<unsigned int> {};
template <> struct type_caster<long> : index_integer_caster<long> {};
template <> struct type_caster<unsigned long> : index_integer_caster<unsigned long> {};
template <> struct type_caster<long long> : index_integer_caster<long long> {};
template <> struct type_caster<unsigned long long> : index_integer_caster<unsigned long long> {};

}  // namespace nanobind::detail

namespace korvane::bindings::integers {

// nanobind::try_cast for an argument that holds integers (a list of them):
// false when it does not match, but TypeError "<subject>: int <value> is out
// of range (allowed: ...)" when it failed for an int out of range.
template <class T>
bool try_cast_integers(nanobind::handle value, T& out, const char* subject) {
  last_out_of_range = {};
  if (nanobind::try_cast(value, out, true)) return true;
  if (!last_out_of_range.empty())
    throw nanobind::type_error(last_out_of_range.message(std::string(subject) + ": int").c_str());
  return false;
}

}  // namespace korvane::bindings::integers
