// korvane.preprocessing: one free function per strategy and
// _apply_strategy, all derived from the strategy and keyword tables of
// dsp/preprocess_strategy.hpp.

#include "dsp/preprocess_strategy.hpp"

#include <nanobind/stl/string.h>

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bindings/convert.hpp"
#include "bindings/operation.hpp"
#include "bindings/preprocess_keywords.hpp"
#include "bindings/register.hpp"
#include "bindings/release.hpp"

namespace korvane::bindings {
namespace {

using signal_matrix = input_matrix<float>;

constexpr const char* matrix_result = "numpy.typing.NDArray[numpy.float32]";

// Docstring entry for `data`; function_doc starts every strategy function's Parameters section
// with it, before the keywords that strategy reads.
constexpr const char* data_parameter = R"(data : numpy.ndarray
    float32 array of shape (n_signals, scanlen), one signal per row.)";

// The Returns entry used when a strategy leaves its own `result` text empty.
constexpr const char* same_shape_result = R"(numpy.ndarray
    New float32 array of the same shape as ``data``.)";

// The words of `text` as docstring lines indented by four, at most 76 wide.
std::string indented(std::string_view text) {
  // `line_start` is the offset in `out` where the current line begins, so `out.size() -
  // line_start` is that line's width including its four-space indent.
  std::string out = "    ";
  std::size_t line_start = 0;
  bool first = true;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    // Runs of spaces give empty words, which are skipped so the output never holds double spaces.
    if (word.empty()) continue;
    if (!first && out.size() - line_start + 1 + word.size() > 76) {
      // Set before the newline is appended, so it points just past the '\n' and the new line's
      // width counts its indent.
      line_start = out.size() + 1;
      out += "\n    ";
    } else if (!first) {
      out += " ";
    }
    out += word;
    first = false;
  }
  return out;
}

// "'a', 'b' or 'c'" (or `last` before the last name).
std::string either_of(std::span<const std::string_view> names, std::string_view last = " or ") {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i)
    text.append(i == 0 ? "" : i + 1 < names.size() ? ", " : last).append("'").append(names[i]).append("'");
  return text;
}

const char* python_type(const preprocess_keyword& keyword) {
  // Indexed by the alternative that `keyword.member` holds, so this order must follow the order of
  // preprocess_member's alternatives; reordering that variant would mislabel every type shown.
  static constexpr std::array<const char*, std::variant_size_v<preprocess_member>> types{"float", "str", "int"};
  return types[keyword.member.index()];
}

nb::object default_of(const preprocess_keyword& keyword) {
  // Read from a default-constructed preprocess_params, so signatures and docs show the same value
  // the core uses when a keyword is left out.
  const preprocess_params defaults;
  return std::visit([&](auto member) { return nb::cast(defaults.*member); }, keyword.member);
}

// "name : type, default value" and the keyword's meaning, followed by `note`.
std::string keyword_entry(const preprocess_keyword& keyword, bool with_default, std::string_view note) {
  std::string head = std::string(keyword.name) + " : " + python_type(keyword);
  if (with_default) head += std::string(", default ") + nb::repr(default_of(keyword)).c_str();
  // The note is appended directly after the keyword's text, so a non-empty note must begin with
  // its own space, as readers_note's does.
  return head + "\n" + indented(std::string(keyword.doc) + std::string(note));
}

// What the strategy forms say of a keyword: which strategies read it.
std::string readers_note(const preprocess_keyword& keyword) {
  std::vector<std::string_view> readers;
  for_each_name(keyword.strategies, [&](std::string_view name) { readers.push_back(name); });
  // A keyword read by strategies x and y gives " Read by 'x' and 'y'.", ending in " (required)."
  // instead when the keyword is required.
  return " Read by " + either_of(readers, " and ") + (keyword.required ? " (required)." : ".");
}

std::vector<std::string_view> choices_if(bool wanted, std::span<const std::string_view> names) {
  // An empty list means no Literal: type_text then shows the caster's plain type.
  return wanted ? std::vector<std::string_view>(names.begin(), names.end()) : std::vector<std::string_view>{};
}

// The Parameters, Returns and the rest of the free function of strategy S.
template <std::size_t S>
std::string function_doc() {
  const preprocess_strategy& strategy = preprocess_strategies[S];
  std::string params = data_parameter;
  for (const std::size_t k : keywords_of_strategy<S>())
    params += "\n" + keyword_entry(preprocess_keywords[k], !preprocess_keywords[k].required, "");
  return std::string(strategy.summary) + "\n\nParameters\n----------\n" + params + "\n\nReturns\n-------\n" +
         std::string(strategy.result.empty() ? same_shape_result : strategy.result) + "\n\n" +
         std::string(strategy.details);
}

parameter function_parameter(const preprocess_keyword& keyword) {
  // A required keyword gets an invalid object as its default, which annotated() turns into the
  // missing marker, so leaving it out is refused by name. The choices are always passed on, so
  // every strategy function shows a Literal for its mode keywords.
  return parameter{keyword.name.data(), keyword.required ? nb::object() : default_of(keyword),
                   std::vector<std::string_view>(keyword.choices.begin(), keyword.choices.end())};
}

// The free function of strategy S: data, then the keywords it reads.
template <std::size_t S, std::size_t... J>
void def_strategy_function(nb::module_& m, std::index_sequence<J...>) {
  [[maybe_unused]] static constexpr auto keywords = keywords_of_strategy<S>();  // unused without keywords
  // Static, so the pointer given as `op.doc` stays valid after this function returns.
  static const std::string doc = function_doc<S>();
  const operation<const signal_matrix&, preprocess_keyword_type<keywords[J]>...> op{
      preprocess_strategies[S].name.data(),
      {function_parameter(preprocess_keywords[keywords[J]])...},
      matrix_result,
      doc.c_str(),
      "data",
      real_array_text};
  def_operation(m, op, [](const signal_matrix& data, preprocess_keyword_type<keywords[J]>... values) {
    // Starts from the defaults and overwrites only the keywords this strategy reads.
    preprocess_params params;
    ((params.*preprocess_member_of<keywords[J]>() = std::move(values)), ...);
    // The view into `data` stays valid while the lock is released because the call still holds the
    // argument.
    return fresh_array(released([&] { return preprocess_strategies[S].run(as_view(data), params); }));
  });
}

// In `listed` order.
template <std::size_t... I>
void def_strategy_functions(nb::module_& m, std::index_sequence<I...>) {
  (def_strategy_function<preprocess_strategies_listed[I]>(
       m, std::make_index_sequence<keywords_of_strategy<preprocess_strategies_listed[I]>().size()>()),
   ...);
}

}  // namespace

std::array<parameter, preprocess_keywords.size() + 1> preprocess_parameters(keyword_defaults defaults) {
  // The literal choices in the public name's signature; the underscore
  // names keep `str`, as the code that calls them has always been checked against.
  const bool public_name = defaults == keyword_defaults::none;
  // Slot 0 is `strategy`, which has no default and so is required; each keyword i goes into slot i
  // + 1, in the table's order.
  std::array<parameter, preprocess_keywords.size() + 1> params{
      parameter{"strategy", {}, choices_if(public_name, preprocess_strategy_names)}};
  for (std::size_t i = 0; i < preprocess_keywords.size(); ++i) {
    const preprocess_keyword& keyword = preprocess_keywords[i];
    // In the public form every keyword defaults to None (meaning not given); in the underscore
    // form it gets its preprocess_params default.
    params[i + 1] = parameter{keyword.name.data(), public_name ? nb::none() : default_of(keyword),
                              choices_if(public_name, keyword.choices)};
  }
  return params;
}

std::string preprocess_keywords_doc(keyword_defaults defaults) {
  std::string text = "strategy : str\n" + indented(either_of(preprocess_strategy_names) + ".");
  for (const preprocess_keyword& keyword : preprocess_keywords)
    text += "\n" + keyword_entry(keyword, defaults == keyword_defaults::params || !keyword.required,
                                 readers_note(keyword));
  return text;
}

void register_preprocessing(nb::module_& m) {
  // Static, because its c_str() is handed to def_operation as the docstring pointer.
  static const std::string apply_doc = R"(A dataset preprocessing strategy applied to a matrix: the rows ``SAMDataset._preprocess`` gives.

Every strategy works row by row, so a block of rows gives the same values
as the same rows of the whole matrix; block-wise processing of matrices
larger than memory relies on this.

Parameters
----------
data : numpy.ndarray
    float32 array of shape (n_signals, length), one signal per row.
)" + preprocess_keywords_doc(keyword_defaults::params) + R"(

Returns
-------
numpy.ndarray
    New float32 array with one row per signal.)";
  preprocess_operation<const signal_matrix&> apply{"_apply_strategy", preprocess_parameters(keyword_defaults::params),
                                                   matrix_result, apply_doc.c_str(), "data", real_array_text};
  // `values` arrive one per keyword in the table's order, and params_from assigns all of them, so
  // keywords the chosen strategy ignores pass through unchecked here.
  def_operation(m, apply, [](const signal_matrix& data, const std::string& strategy, auto... values) {
    const preprocess_params params = params_from(std::move(values)...);
    return fresh_array(released([&] { return preprocess_matrix(strategy, params, as_view(data)); }));
  });
  def_strategy_functions(m, std::make_index_sequence<preprocess_strategies.size()>());
}

}  // namespace korvane::bindings
