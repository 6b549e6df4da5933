#pragma once
// Integer arguments of every binding: a Python int, or an object that is an
// integer by its own account (it has __index__: NumPy integer scalars, bool).
// nanobind's own caster also takes anything int() accepts in its conversion
// pass, so the string "3", np.float32(3.5) or a Fraction would be truncated
// silently; here they do not match, and the call ends in TypeError exactly as
// a Python float does.
//
// An int that the parameter's C++ type cannot hold (a negative one for an
// unsigned parameter, one beyond 64 bits) does not match either, so the call
// still ends in TypeError, but one that says so: in nanobind's conversion
// pass the caster takes the int, marked out of range, and the call ends in
//   TypeError: int -1 is out of range (allowed: 0 to 18446744073709551615)
// instead of "incompatible function arguments" and the list of overloads. The mark follows nanobind's protocol
// for a value that matched but cannot be produced: containers (lists,
// optionals, variants) ask can_cast() and refuse the whole argument, and
// the cast to the parameter throws. Each thread also keeps the last such int
// (last_out_of_range), so that def_operation (operation.hpp) names the
// parameter and its function, also for an int inside a list or optional.
//
// These are explicit specializations of nanobind's caster, so every binding
// unit must see them before it registers anything: register.hpp and
// convert.hpp include this header.

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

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
  using Value = T;
  static constexpr auto Name = const_name("int");
  template <typename T_>
  using Cast = movable_cast_t<T_>;

  bool from_python(handle src, uint8_t flags, cleanup_list*) noexcept {
    namespace integers = korvane::bindings::integers;
    PyObject* o = src.ptr();
    out_of_range_ = false;
    refused_ = {};
    if (integers::load_exact(o, &value)) return true;
    if (!(flags & static_cast<uint8_t>(cast_flags::convert)) || PyFloat_Check(o) || !PyIndex_Check(o)) return false;
    // An exact int fails load_exact only by its size; another integer is
    // first asked for its int.
    PyObject* index = PyLong_CheckExact(o) ? (Py_INCREF(o), o) : PyNumber_Index(o);
    if (!index) {
      PyErr_Clear();
      return false;
    }
    const bool fits = integers::load_exact(index, &value);
    if (!fits) {
      refused_ = integers::out_of_range_of<T>(index);
      integers::remember_out_of_range(refused_);
    }
    Py_DECREF(index);
    // nanobind::cast inside a method keeps its "bad cast" for any mismatch.
    if (!fits && (flags & static_cast<uint8_t>(cast_flags::manual))) return false;
    out_of_range_ = !fits;
    return true;
  }

  template <typename T_>
  bool can_cast() const noexcept {
    return !out_of_range_;
  }

  static handle from_cpp(T src, rv_policy, cleanup_list*) noexcept {
    if constexpr (std::is_signed_v<T>) return PyLong_FromLongLong(static_cast<long long>(src));
    else return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(src));
  }
  template <typename T_, enable_if_t<std::is_same_v<std::remove_cv_t<T_>, Value>> = 0>
  static handle from_cpp(T_* p, rv_policy policy, cleanup_list* list) {
    if (!p) return none().release();
    return from_cpp(*p, policy, list);
  }

  // Reached only for a parameter of this type itself: containers asked
  // can_cast() first.
  explicit operator Value*() { return &checked(); }
  explicit operator Value&() { return checked(); }
  explicit operator Value&&() { return std::move(checked()); }

  Value value;

 private:
  Value& checked() {
    if (out_of_range_)
      throw type_error((refused_.empty() ? std::string("an int argument is out of range") : refused_.message("int")).c_str());
    return value;
  }

  bool out_of_range_ = false;
  korvane::bindings::integers::out_of_range_int refused_;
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

// A list or optional of integers refused for an item out of range is taken
// marked, like the item itself, so that the call names the range instead of
// listing the overloads; containers around it again refuse it whole.
template <class Base>
struct out_of_range_reporting : Base {
  using Value = typename Base::Value;

  bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
    namespace integers = korvane::bindings::integers;
    out_of_range_ = false;
    integers::last_out_of_range = {};
    if (Base::from_python(src, flags, cleanup)) return true;
    if (!(flags & static_cast<uint8_t>(cast_flags::convert)) || (flags & static_cast<uint8_t>(cast_flags::manual)) ||
        integers::last_out_of_range.empty())
      return false;
    refused_ = integers::last_out_of_range;
    out_of_range_ = true;
    return true;
  }

  template <typename T_>
  bool can_cast() const noexcept {
    return !out_of_range_;
  }

  explicit operator Value*() { return &checked(); }
  explicit operator Value&() { return checked(); }
  explicit operator Value&&() { return std::move(checked()); }

 private:
  Value& checked() {
    if (out_of_range_) throw type_error(refused_.message("int").c_str());
    return this->value;
  }

  bool out_of_range_ = false;
  korvane::bindings::integers::out_of_range_int refused_;
};

#define KORVANE_INTEGER_CONTAINERS(T)                                                                        \
  template <>                                                                                                \
  struct type_caster<std::vector<T>> : out_of_range_reporting<list_caster<std::vector<T>, T>> {};            \
  template <>                                                                                                \
  struct type_caster<std::optional<T>> : out_of_range_reporting<optional_caster<std::optional<T>>> {};       \
  template <>                                                                                                \
  struct type_caster<std::optional<std::vector<T>>>                                                          \
      : out_of_range_reporting<optional_caster<std::optional<std::vector<T>>>> {};

KORVANE_INTEGER_CONTAINERS(std::int8_t)
KORVANE_INTEGER_CONTAINERS(std::int32_t)
KORVANE_INTEGER_CONTAINERS(std::int64_t)
KORVANE_INTEGER_CONTAINERS(std::size_t)
#undef KORVANE_INTEGER_CONTAINERS

// A class given by its value or its name (SAMLabels.to_binary): the value
// first, as nanobind's variant caster tries it; an int out of range is
// reported as above.
template <>
struct type_caster<std::variant<std::int8_t, std::string>> {
  using Value = std::variant<std::int8_t, std::string>;
  static constexpr auto Name = const_name("int | str");
  template <typename T_>
  using Cast = movable_cast_t<T_>;

  bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
    if (number_.from_python(src, flags, cleanup)) {
      if (number_.template can_cast<std::int8_t>()) value = number_.value;
      return true;  // an int out of range stays marked in number_
    }
    make_caster<std::string> text;
    if (!text.from_python(src, flags, cleanup)) return false;
    value = std::move(text.value);
    return true;
  }

  template <typename T_>
  bool can_cast() const noexcept {
    return number_.template can_cast<std::int8_t>();
  }

  static handle from_cpp(const Value& v, rv_policy policy, cleanup_list* cleanup) noexcept {
    return std::visit(
        [&](const auto& item) { return make_caster<std::decay_t<decltype(item)>>::from_cpp(item, policy, cleanup); },
        v);
  }

  explicit operator Value*() { return &checked(); }
  explicit operator Value&() { return checked(); }
  explicit operator Value&&() { return std::move(checked()); }

  Value value;

 private:
  Value& checked() {
    if (!number_.template can_cast<std::int8_t>()) (void)static_cast<std::int8_t&>(number_);  // throws the range
    return value;
  }

  make_caster<std::int8_t> number_;
};

}  // namespace nanobind::detail

namespace korvane::bindings::integers {

// nanobind::try_cast for an argument that holds integers (a list of them):
// false when it does not match, but TypeError "<subject>: int <value> is out
// of range (allowed: ...)" when it matched except for an int out of range.
template <class T>
bool try_cast_integers(nanobind::handle value, T& out, const char* subject) {
  last_out_of_range = {};
  if (nanobind::try_cast(value, out, true)) return true;
  if (!last_out_of_range.empty())
    throw nanobind::type_error(last_out_of_range.message(std::string(subject) + ": int").c_str());
  return false;
}

}  // namespace korvane::bindings::integers
