#pragma once
// The keywords of the preprocessing strategies as the binding takes them,
// derived from the one table `preprocess_keywords`: the typed parameters of
// SAMDataset._preprocess, SAMDataset.preprocess and
// preprocessing._apply_strategy (one per keyword, in the table's order),
// their defaults, their Parameters entries, and the free functions of
// korvane.preprocessing.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/operation.hpp"
#include "dsp/preprocess_strategy.hpp"

namespace korvane::bindings {

using keyword_indices = std::make_index_sequence<preprocess_keywords.size()>;

template <class Lead, class Indices = keyword_indices>
struct preprocess_operations;

template <class Lead, std::size_t... I>
struct preprocess_operations<Lead, std::index_sequence<I...>> {
  using with_defaults = operation<Lead, std::string, preprocess_keyword_type<I>...>;
  using with_none = operation<Lead, std::string, std::optional<preprocess_keyword_type<I>>...>;
};

// `strategy`, then the keywords.
template <class Lead>
using preprocess_operation = typename preprocess_operations<Lead>::with_defaults;
// The same keywords where None means "not given".
template <class Lead>
using preprocess_keyword_operation = typename preprocess_operations<Lead>::with_none;

// `strategy` and the keywords with the defaults of preprocess_params{} (the
// underscore names, `str` for the strategy and mode), or with None for every
// keyword and the literal choices of the strategy and mode (the public name).
enum class keyword_defaults { params, none };
std::array<parameter, preprocess_keywords.size() + 1> preprocess_parameters(keyword_defaults defaults);

// The Parameters entries of `strategy` and the keywords, for the docstrings
// of the names above: the choices and defaults come from the same place as
// the signatures'. Without defaults the required keywords show none.
std::string preprocess_keywords_doc(keyword_defaults defaults);

namespace detail {

template <std::size_t... I, class... Values>
preprocess_params params_with(std::index_sequence<I...>, Values&&... values) {
  preprocess_params params;
  ((params.*preprocess_member_of<I>() = std::forward<Values>(values)), ...);
  return params;
}

template <std::size_t... I, class... Values>
preprocess_params params_given(std::index_sequence<I...>, std::optional<Values>&&... values) {
  preprocess_params params;
  ((values ? void(params.*preprocess_member_of<I>() = std::move(*values)) : void()), ...);
  return params;
}

}  // namespace detail

// The parameter set of one value per keyword, in the table's order.
template <class... Values>
preprocess_params params_from(Values&&... values) {
  static_assert(sizeof...(Values) == preprocess_keywords.size());
  return detail::params_with(std::index_sequence_for<Values...>{}, std::forward<Values>(values)...);
}

// The same where a keyword left out (nullopt) keeps its default.
template <class... Values>
preprocess_params params_from_given(std::optional<Values>... values) {
  static_assert(sizeof...(Values) == preprocess_keywords.size());
  return detail::params_given(std::index_sequence_for<Values...>{}, std::move(values)...);
}

// The names of the keywords given (not nullopt), in the table's order.
template <class... Values>
std::vector<std::string_view> keywords_given(const std::optional<Values>&... values) {
  static_assert(sizeof...(Values) == preprocess_keywords.size());
  std::vector<std::string_view> names;
  std::size_t i = 0;
  ((values ? names.push_back(preprocess_keywords[i].name) : void(), ++i), ...);
  return names;
}

}  // namespace korvane::bindings
