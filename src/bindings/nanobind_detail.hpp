#pragma once
// The one place that uses nanobind's `detail` namespace. Everything else in
// the bindings uses nanobind's public interface; what is here has no public
// form in nanobind and is written against the version checked below:
//
// - type_caster specializations for our own argument types. Writing a caster
//   is nanobind's documented way to convert a type of one's own, but its
//   pieces (type_caster, NB_TYPE_CASTER, const_name, cast_flags,
//   cleanup_list, make_caster) live in `detail`:
//     * strict<T>: the integer rule of integers.hpp; for a list, optional or
//       pair it runs nanobind's caster of the strict form, passing on the
//       call's flags and cleanup list (nanobind::try_cast would drop both);
//     * given<T>: def_operation's argument (operation.hpp), which keeps an
//       argument that the parameter's caster refused so that it can be named;
//     * a type that converts itself (file_path, label_values_arg): it says
//       its Python type and loads itself through the public interface; this
//       bridge is all that nanobind needs to see of it.
// - caster_text<T>(): the type a caster shows in signatures (its Name), from
//   which def_operation writes the signatures it generates.
//
// Never specialize nanobind's casters of its own types (int, str, ...): a
// unit that used the type before it saw the specialization would make the
// program ill-formed.

#include <nanobind/nanobind.h>

#include <concepts>
#include <string_view>
#include <type_traits>
#include <utility>

#if NB_VERSION_MAJOR != 2 || NB_VERSION_MINOR != 12
#error "src/bindings/nanobind_detail.hpp was written against nanobind 2.12 (its caster interface: type_caster, make_caster, cast_flags, cleanup_list, Name); check it against this nanobind, then update the version test"
#endif

#include "bindings/integers.hpp"

namespace korvane::bindings {

template <class T>
struct given;

// A type that converts itself from Python: `python_type` is its type as
// signatures show it, `load` takes an object (`convert`: nanobind's
// conversion pass) through nanobind's public interface.
template <class T>
concept loads_itself = requires(T& target, nanobind::handle source, bool convert) {
  { T::python_type } -> std::convertible_to<const char*>;
  { target.load(source, convert) } noexcept -> std::same_as<bool>;
};

// The type T's caster shows in signatures ("int", "str | None", ...).
template <class T>
std::string_view caster_text() {
  return nanobind::detail::make_caster<T>::Name.text;
}

}  // namespace korvane::bindings

namespace nanobind::detail {

inline bool converting(uint8_t flags) noexcept { return (flags & static_cast<uint8_t>(cast_flags::convert)) != 0; }

template <class T>
constexpr auto strict_name() {
  if constexpr (korvane::bindings::is_strict_integer<T>) return const_name("int");
  else return make_caster<korvane::bindings::strict_form_t<T>>::Name;
}

template <class T>
struct type_caster<korvane::bindings::strict<T>> {
  using strict_form = korvane::bindings::strict_form_t<T>;
  static constexpr bool is_integer = korvane::bindings::is_strict_integer<T>;
  NB_TYPE_CASTER(korvane::bindings::strict<T>, strict_name<T>())

  bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
    if constexpr (is_integer) {
      return korvane::bindings::integers::load_strict(src.ptr(), converting(flags), value.value);
    } else {
      make_caster<strict_form> inner;
      if (!inner.from_python(src, flags, cleanup) || !inner.template can_cast<strict_form>()) return false;
      try {
        value.value = korvane::bindings::from_strict_form<T>(inner.operator cast_t<strict_form>());
      } catch (...) {  // no memory for the copy: no match rather than a crash
        return false;
      }
      return true;
    }
  }

  static handle from_cpp(const korvane::bindings::strict<T>& src, rv_policy policy, cleanup_list* cleanup) noexcept {
    return make_caster<T>::from_cpp(src.value, policy, cleanup);
  }
};

template <class T>
struct type_caster<korvane::bindings::given<T>> {
  using strict_form = korvane::bindings::strict_form_t<T>;
  using inner_caster = make_caster<strict_form>;
  NB_TYPE_CASTER(korvane::bindings::given<T>, inner_caster::Name)

  bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
    namespace integers = korvane::bindings::integers;
    integers::last_out_of_range = {};
    inner_caster inner;
    if (inner.from_python(src, flags, cleanup) && inner.template can_cast<strict_form>()) {
      try {
        value.value = korvane::bindings::from_strict_form<T>(inner.operator cast_t<strict_form>());
      } catch (...) {
        return false;
      }
      value.refused = nullptr;
      return true;
    }
    if (!converting(flags)) return false;
    value.refused = src.ptr();
    // An int too large for the parameter, or for an item of it.
    value.too_large = std::move(integers::last_out_of_range);
    integers::last_out_of_range = {};
    return true;
  }

  static handle from_cpp(const korvane::bindings::given<T>&, rv_policy, cleanup_list*) noexcept { return handle(); }
};

template <korvane::bindings::loads_itself T>
struct type_caster<T> {
  NB_TYPE_CASTER(T, const_name(T::python_type))

  bool from_python(handle src, uint8_t flags, cleanup_list*) noexcept { return value.load(src, converting(flags)); }

  // Back to Python when the type says how (to_python), otherwise not at all.
  static handle from_cpp(const T& src, rv_policy, cleanup_list*) noexcept {
    if constexpr (requires { T::to_python(src); }) return T::to_python(src);
    else return handle();
  }
};

}  // namespace nanobind::detail
