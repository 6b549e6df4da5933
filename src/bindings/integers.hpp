#pragma once
// Integer arguments of every binding: a Python int, or an object that is an
// integer by its own account (it has __index__: NumPy integer scalars, bool).
// nanobind's own caster also takes anything int() accepts in its conversion
// pass, so the string "3", np.float32(3.5) or a Fraction would be truncated
// silently; here they do not match, and the call ends in TypeError exactly as
// a Python float does.
//
// These are explicit specializations of nanobind's caster, so every binding
// unit must see them before it registers anything: register.hpp and
// convert.hpp include this header.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <type_traits>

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

}  // namespace korvane::bindings::integers

namespace nanobind::detail {

template <class T>
struct index_integer_caster {
  NB_TYPE_CASTER(T, const_name("int"))

  bool from_python(handle src, uint8_t flags, cleanup_list*) noexcept {
    PyObject* o = src.ptr();
    if (korvane::bindings::integers::load_exact(o, &value)) return true;
    if (!(flags & static_cast<uint8_t>(cast_flags::convert)) || PyFloat_Check(o) || !PyIndex_Check(o)) return false;
    PyObject* index = PyNumber_Index(o);
    if (!index) {
      PyErr_Clear();
      return false;
    }
    const bool loaded = korvane::bindings::integers::load_exact(index, &value);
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
