#pragma once
// Integer arguments of every binding: a Python int, or an object that is an
// integer by its own account (it has __index__: NumPy integer scalars, bool).
// nanobind's own caster also takes anything int() accepts in its conversion
// pass, so the string "3", np.float32(3.5) or a Fraction would be truncated
// silently; a parameter typed `strict<T>` (or any parameter of
// def_operation, whose table types are made strict there) does not take
// them, and the call ends in TypeError exactly as a Python float does.
//
// An int that the parameter's C++ type cannot hold (a negative one for an
// unsigned parameter, one beyond 64 bits) does not match either: nanobind's
// own TypeError lists the signatures. The caster keeps that int aside, per
// thread (last_out_of_range), for the callers that word their own refusal:
// def_operation (operation.hpp) names the function, the parameter and the
// range, also for an int inside a list or an optional, and
// try_cast_integers does so for the lists that bindings convert themselves.
//
// `strict<T>` is a type of our own, so its caster (nanobind_detail.hpp,
// included here) is seen wherever the type is: the order of includes does
// not matter, and every other integer keeps nanobind's own caster.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::bindings {

// An argument converted by the strict integer rule: T itself when T is an
// integer, otherwise a list, optional or pair whose integers follow it.
template <class T>
struct strict {
  T value{};
  operator const T&() const& noexcept { return value; }
  operator T&&() && noexcept { return std::move(value); }
};

template <class T>
inline constexpr bool is_strict_integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// The type a caster loads for T: every integer inside T as strict<integer>.
template <class T>
struct strict_form {
  using type = T;
};
template <class T>
  requires is_strict_integer<T>
struct strict_form<T> {
  using type = strict<T>;
};
template <class T>
struct strict_form<std::vector<T>> {
  using type = std::vector<typename strict_form<T>::type>;
};
template <class T>
struct strict_form<std::optional<T>> {
  using type = std::optional<typename strict_form<T>::type>;
};
template <class A, class B>
struct strict_form<std::pair<A, B>> {
  using type = std::pair<typename strict_form<A>::type, typename strict_form<B>::type>;
};
template <class... T>
struct strict_form<std::variant<T...>> {
  using type = std::variant<typename strict_form<T>::type...>;
};
template <class T>
using strict_form_t = typename strict_form<T>::type;

template <class T>
struct is_variant : std::false_type {};
template <class... T>
struct is_variant<std::variant<T...>> : std::true_type {};

// Back from the strict form to T.
template <class T>
T from_strict_form(strict_form_t<T>&& loaded) {
  if constexpr (std::is_same_v<strict_form_t<T>, T>) {
    return std::move(loaded);
  } else if constexpr (is_strict_integer<T>) {
    return loaded.value;
  } else if constexpr (requires { typename T::allocator_type; }) {  // a vector
    T out;
    out.reserve(loaded.size());
    for (auto& item : loaded) out.push_back(from_strict_form<typename T::value_type>(std::move(item)));
    return out;
  } else if constexpr (is_variant<T>::value) {
    return std::visit(
        [](auto&& alternative) -> T {
          using loaded_type = std::remove_cvref_t<decltype(alternative)>;
          if constexpr (requires { alternative.value; } && !std::is_same_v<loaded_type, std::string>)
            return T(std::move(alternative.value));
          else return T(std::move(alternative));
        },
        std::move(loaded));
  } else if constexpr (requires { typename T::first_type; }) {  // a pair
    return {from_strict_form<typename T::first_type>(std::move(loaded.first)),
            from_strict_form<typename T::second_type>(std::move(loaded.second))};
  } else {  // an optional
    if (!loaded) return std::nullopt;
    return from_strict_form<typename T::value_type>(std::move(*loaded));
  }
}

// A parameter of a bound function as the binding declares it: its strict
// form when it holds integers, otherwise as the function takes it.
template <class Arg>
using strict_parameter_t =
    std::conditional_t<std::is_same_v<strict_form_t<std::remove_cvref_t<Arg>>, std::remove_cvref_t<Arg>>, Arg,
                       strict_form_t<std::remove_cvref_t<Arg>>>;

template <class Arg>
decltype(auto) from_strict_parameter(strict_parameter_t<Arg>&& given) {
  if constexpr (std::is_same_v<strict_parameter_t<Arg>, Arg>) return std::forward<Arg>(given);
  else return from_strict_form<std::remove_cvref_t<Arg>>(std::move(given));
}

// A function (or member function) bound with its integers converted by the
// strict rule: `strictly(&sam_labels::label_name)`.
template <class R, class... Args>
auto strictly(R (*function)(Args...)) {
  return [function](strict_parameter_t<Args>... args) -> R {
    return function(from_strict_parameter<Args>(std::forward<strict_parameter_t<Args>>(args))...);
  };
}
template <class R, class C, class... Args>
auto strictly(R (C::*function)(Args...) const) {
  return [function](const C& self, strict_parameter_t<Args>... args) -> R {
    return (self.*function)(from_strict_parameter<Args>(std::forward<strict_parameter_t<Args>>(args))...);
  };
}

}  // namespace korvane::bindings

namespace korvane::bindings::integers {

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

// An exact Python int into T: nanobind's own caster without its conversion
// pass takes exactly that, range-checked.
template <class T>
bool load_exact(PyObject* o, T& out) noexcept {
  return nanobind::try_cast(nanobind::handle(o), out, false);
}

// The strict rule: an exact int at once; in the conversion pass, any other
// object with __index__ that is not a float, by its index.
template <class T>
bool load_strict(PyObject* o, bool convert, T& out) noexcept {
  if (load_exact(o, out)) return true;
  if (!convert || PyFloat_Check(o) || !PyIndex_Check(o)) return false;
  PyObject* index = PyNumber_Index(o);
  if (!index) {
    PyErr_Clear();
    return false;
  }
  const bool loaded = load_exact(index, out);
  // An int fails load_exact only by its size.
  if (!loaded) remember_out_of_range(out_of_range_of<T>(index));
  Py_DECREF(index);
  return loaded;
}

// nanobind::try_cast for an argument that holds integers (a list of them),
// by the strict rule: false when it does not match, but TypeError
// "<subject>: int <value> is out of range (allowed: ...)" when it failed for
// an int out of range.
template <class T>
bool try_cast_integers(nanobind::handle value, T& out, const char* subject) {
  last_out_of_range = {};
  strict<T> loaded;
  if (nanobind::try_cast(value, loaded, true)) {
    out = std::move(loaded.value);
    return true;
  }
  if (!last_out_of_range.empty())
    throw nanobind::type_error(last_out_of_range.message(std::string(subject) + ": int").c_str());
  return false;
}

// nanobind::cast by the strict rule (cast_error "bad cast" when it does not match).
template <class T>
T cast_integers(nanobind::handle value) {
  return nanobind::cast<strict<T>>(value).value;
}

}  // namespace korvane::bindings::integers

#include "bindings/nanobind_detail.hpp"
