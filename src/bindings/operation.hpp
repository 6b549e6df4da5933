#pragma once
// One registration per operation. An operation is described once: its
// name, its parameters (name, default, the literal choices of a mode) and
// the function that runs it; def_operation binds that description, and the
// scan transforms derive their copying, in-place and public forms from one
// row each (scan_operations.cpp).
//
// Every operation registered here tells a caller's mistake in one short
// TypeError instead of nanobind's "incompatible function arguments" and the
// list of every overload:
//   crop(): line_start must be int, not float (1.5)
//   zgate() got an unexpected keyword argument 'thresh' (its keywords: threshold, length, inplace)
// An argument is first offered to its parameter's own caster; only in
// nanobind's conversion pass, when that caster refuses it too, is it kept
// aside to be named (so an operation registered here has one overload). An
// int that the parameter's type cannot hold says so:
//   zgate(): length 99999999999999999999 is out of range (allowed: -9223372036854775808 to 9223372036854775807)
// An
// unknown keyword lands in a trailing **kwargs, which the generated
// signature does not show.

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <array>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "bindings/integers.hpp"
#include "bindings/nanobind_detail.hpp"

namespace korvane::bindings {

namespace nb = nanobind;

// An argument as its parameter's caster took it, or the object it refused.
template <class T>
struct given {
  T value{};
  PyObject* refused = nullptr;          // borrowed from the call in progress
  integers::out_of_range_int too_large;  // when refused for an int out of its range
};

// A parameter: its name, its default (none: required) and, for a mode or
// name argument, the strings it takes (shown as a Literal in signatures).
struct parameter {
  const char* name;
  nb::object default_value = nb::object();
  std::vector<std::string_view> choices = {};
};

template <std::size_t N>
std::vector<std::string_view> choices_of(const std::array<std::string_view, N>& list) {
  return {list.begin(), list.end()};
}

// TypeError: "<function>(): <parameter> must be <takes>, not <type> (<value>)".
[[noreturn]] void refuse_argument(const char* function, const char* parameter, std::string_view takes,
                                  PyObject* value);

// TypeError: "<function>(): <parameter> <value> is out of range (allowed: <lowest> to <highest>)".
[[noreturn]] void refuse_out_of_range(const char* function, const char* parameter,
                                      const integers::out_of_range_int& given);

// TypeError for the first keyword of `extra`, listing the function's own.
void refuse_unknown_keywords(const char* function, const std::vector<std::string>& keywords, const nb::kwargs& extra);

// "def name(self, a: int = 3, *, b: str = 'x') -> R": `lead` is "self" or
// the text of a leading parameter that is not part of the table.
std::string signature_text(const char* name, std::string_view lead, const std::vector<std::string>& types,
                           const parameter* params, std::size_t count, std::size_t keyword_only_from,
                           std::string_view returns);

// Where the binding keeps the texts nanobind holds on to by pointer.
const char* kept_text(std::string text);

// The names one operation is bound under: its public name, the underscore
// twins that run the same operation, and whether the public name takes
// `inplace`. Recorded where the public name is bound (a scan transform's row
// records its own) and exported as `_korvane._operations`, from which the
// stub's typed `inplace` overloads, the docs' table of underscore names and
// the tests of the twins are derived.
struct operation_forms {
  const char* name;
  const char* copy = nullptr;      // the twin that returns its result and leaves the object alone
  const char* in_place = nullptr;  // the twin that changes the object and returns None
  bool inplace_switch = false;
};

void record_forms(nb::handle owner, const operation_forms& forms);

// `_korvane._operations`: a tuple of read-only records (owner, name, copy,
// in_place, inplace), one per recorded operation, in registration order.
void export_operation_forms(nb::module_& m);

namespace detail {

// The type a signature shows for a parameter: its caster's, or the Literal
// of its choices.
template <class T>
std::string type_text(const parameter& p) {
  std::string text(caster_text<T>());
  if (p.choices.empty()) return text;
  std::string literal = "typing.Literal[";
  for (std::size_t i = 0; i < p.choices.size(); ++i)
    literal += (i ? ", '" : "'") + std::string(p.choices[i]) + "'";
  literal += "]";
  const std::string_view str = caster_text<std::string>();
  const std::size_t at = text.find(str);
  return at == std::string::npos ? literal : text.replace(at, str.size(), literal);
}

template <class T>
T take(given<T>&& g, const char* function, const parameter& p) {
  if (!g.refused) return std::move(g.value);
  if (!g.too_large.empty()) refuse_out_of_range(function, p.name, g.too_large);
  refuse_argument(function, p.name, caster_text<T>(), g.refused);
}

// The default a required parameter is bound with: no caster takes it, so
// an argument left out is named like any other refused one.
nb::handle missing_marker();

inline nb::arg_v annotated(const parameter& p) {
  // None reaches the parameter's caster too, so that it can be named.
  return nb::arg(p.name).none() = p.default_value.is_valid() ? p.default_value : nb::borrow(missing_marker());
}

}  // namespace detail

// A leading parameter bound as nanobind binds it (the object of a method,
// or the data of a free function) and the table parameters after it.
template <class Lead, class... Args>
struct operation {
  const char* name;
  std::array<parameter, sizeof...(Args)> params;
  const char* returns;  // the signature's result type
  const char* doc;
  const char* lead_name = nullptr;  // free functions: the leading parameter's name
  const char* lead_type = nullptr;  // and its type text
};

namespace detail {

template <class Lead, class... Args, class Body, std::size_t... I>
auto wrapper(const operation<Lead, Args...>& op, Body body, std::index_sequence<I...>) {
  std::vector<std::string> keywords;
  for (const parameter& p : op.params) keywords.emplace_back(p.name);
  return [name = op.name, params = op.params, keywords = std::move(keywords), body](
             Lead lead, given<Args>... values, const nb::kwargs& extra) {
    refuse_unknown_keywords(name, keywords, extra);
    return body(std::forward<Lead>(lead), take(std::move(values), name, params[I])...);
  };
}

// nanobind wants the annotations as one argument list: each parameter's
// nb::arg (with its default when it has one), nb::kw_only() where the
// keyword-only parameters begin, and the trailing **kwargs.
template <std::size_t Offset, std::size_t... I, class Params>
auto arg_tuple(const Params& params, std::index_sequence<I...>) {
  return std::make_tuple(annotated(params[Offset + I])...);
}

}  // namespace detail

// Binds `op` on `scope`: a method when `lead_name` is null, otherwise a
// free function. `body(lead, args...)` runs the operation.
template <std::size_t KeywordOnlyFrom = std::size_t(-1), class Lead, class... Args, class Body>
void def_operation(nb::handle scope, const operation<Lead, Args...>& op, Body body) {
  constexpr std::size_t count = sizeof...(Args);
  constexpr std::size_t split = KeywordOnlyFrom > count ? count : KeywordOnlyFrom;
  std::vector<std::string> types;
  std::size_t index = 0;
  (types.push_back(detail::type_text<Args>(op.params[index++])), ...);
  const std::string lead = op.lead_name ? std::string(op.lead_name) + ": " + op.lead_type : std::string("self");
  const char* sig = kept_text(signature_text(op.name, lead, types, op.params.data(), count,
                                             KeywordOnlyFrom > count ? count : KeywordOnlyFrom, op.returns));
  auto call = detail::wrapper(op, std::move(body), std::index_sequence_for<Args...>{});
  auto before = detail::arg_tuple<0>(op.params, std::make_index_sequence<split>{});
  auto after = detail::arg_tuple<split>(op.params, std::make_index_sequence<count - split>{});
  auto define = [&](auto&&... annotations) {
    if (op.lead_name)
      nb::cpp_function_def(std::move(call), nb::scope(scope), nb::name(op.name), nb::arg(op.lead_name), annotations...,
                           nb::arg("kwargs"), nb::sig(sig), op.doc);
    else
      nb::cpp_function_def(std::move(call), nb::scope(scope), nb::name(op.name), nb::is_method(), annotations...,
                           nb::arg("kwargs"), nb::sig(sig), op.doc);
  };
  if constexpr (split == count) {
    std::apply(define, before);
  } else {
    std::apply([&](auto&&... b) { std::apply([&](auto&&... a) { define(b..., nb::kw_only(), a...); }, after); },
               before);
  }
}

}  // namespace korvane::bindings
