// korvane.preprocessing: one free function per strategy and
// _apply_strategy, all derived from the strategy and keyword tables of
// dsp/preprocess_strategy.hpp. Only what a table cannot say lives here:
// each function's description, result, errors and example.

#include "dsp/preprocess_strategy.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "bindings/convert.hpp"
#include "bindings/operation.hpp"
#include "bindings/preprocess_keywords.hpp"
#include "bindings/register.hpp"
#include "bindings/release.hpp"

namespace korvane::bindings {
namespace {

using signal_matrix = input_matrix<float>;

constexpr const char* matrix_result = "numpy.typing.NDArray[numpy.float32]";

constexpr const char* data_parameter = R"(data : numpy.ndarray
    float32 array of shape (n_signals, scanlen), one signal per row.)";

constexpr const char* same_shape_result = R"(numpy.ndarray
    New float32 array of the same shape as ``data``.)";

// What each free function says beyond its parameters.
struct function_text {
  std::string_view name;  // the strategy's
  const char* summary;    // the first sentence and what follows it
  const char* result;     // the Returns entry
  const char* rest;       // Raises and Examples
};

constexpr std::array function_texts = {
    function_text{"lp",
                  "Butterworth low-pass filter.\n\nThird-order filter applied forward only (causal, with phase delay).",
                  same_shape_result, R"(Raises
------
ValueError
    If ``cutoff`` is not between 0 and ``fs / 2`` or ``fs`` is not positive.
TypeError
    If ``data`` is not a 2-D array of numbers.

Examples
--------
>>> fs = 100e6
>>> t = np.arange(512) / fs
>>> x = np.sin(2 * np.pi * np.array([[1e6], [30e6]]) * t).astype(np.float32)
>>> y = kv.preprocessing.lp(x, cutoff=5e6, fs=fs)
>>> np.round(np.abs(y[:, 256:]).max(axis=1), 1)   # 1 MHz passes, 30 MHz is stopped
array([1., 0.], dtype=float32))"},
    function_text{"bp",
                  "Butterworth band-pass filter.\n\nSixth-order filter applied forward only (causal, with phase delay).",
                  same_shape_result, R"(Raises
------
ValueError
    If the edges are not 0 < ``cutoff_low`` < ``cutoff_high`` < ``fs / 2``.
TypeError
    If ``data`` is not a 2-D array of numbers.

Examples
--------
>>> fs = 100e6
>>> t = np.arange(1024) / fs
>>> x = np.sin(2 * np.pi * np.array([[1e6], [10e6]]) * t).astype(np.float32)
>>> y = kv.preprocessing.bp(x, cutoff_low=5e6, cutoff_high=20e6, fs=fs)
>>> np.round(np.abs(y[:, 512:]).max(axis=1), 1)   # 10 MHz passes, 1 MHz is stopped
array([0., 1.], dtype=float32))"},
    function_text{"gate", "Keep the samples start..end of every signal.", R"(numpy.ndarray
    New float32 array of shape (n_signals, end - start), a copy of the
    kept samples (end = 0 counts as scanlen).)",
                  R"(Raises
------
ValueError
    If ``start`` is not less than ``end`` (or the scan length for ``end`` 0), or ``end``
    is beyond the scan length.
TypeError
    If ``data`` is not a 2-D array of numbers.

Examples
--------
>>> x = np.arange(12, dtype=np.float32).reshape(2, 6)
>>> kv.preprocessing.gate(x, start=1, end=4)
array([[1., 2., 3.],
       [7., 8., 9.]], dtype=float32))"},
    function_text{"savgol",
                  "Savitzky-Golay smoothing filter.\n\n"
                  "The first and last window_length // 2 samples come from a polynomial\n"
                  "fitted to the first or last window_length samples.",
                  same_shape_result, R"(Raises
------
ValueError
    If ``window_length`` is even or longer than the signals, or ``polyorder`` is not
    less than ``window_length``.
TypeError
    If ``data`` is not a 2-D array of numbers.

Examples
--------
>>> x = np.arange(10, dtype=np.float32)[None, :] ** 2      # a parabola
>>> np.allclose(kv.preprocessing.savgol(x, window_length=5, polyorder=2), x, atol=1e-4)
True)"},
    function_text{"medfilt",
                  "Median filter with an odd kernel size.\n\nSamples beyond the ends are mirrored about the end samples.",
                  same_shape_result, R"(Raises
------
ValueError
    If ``kernel_size`` is even or larger than ``2 * scanlen - 1``.
TypeError
    If ``data`` is not a 2-D array of numbers.

Examples
--------
>>> kv.preprocessing.medfilt(np.array([[1, 9, 2, 3, 8, 4]], dtype=np.float32), kernel_size=3)
array([[9., 2., 3., 3., 4., 8.]], dtype=float32))"},
    function_text{"normalize", "Normalize each signal with 'max', 'zscore' or 'minmax'.", same_shape_result,
                  R"(Raises
------
ValueError
    If ``mode`` is not 'max', 'zscore' or 'minmax'.
TypeError
    If ``data`` is not a 2-D array of numbers.

Examples
--------
>>> x = np.array([[1, 2, 3], [-4, 0, 2]], dtype=np.float32)
>>> kv.preprocessing.normalize(x, "minmax")
array([[0.       , 0.5      , 1.       ],
       [0.       , 0.6666667, 1.       ]], dtype=float32)
>>> kv.preprocessing.normalize(x, "max")
array([[ 0.33333334,  0.6666667 ,  1.        ],
       [-1.        ,  0.        ,  0.5       ]], dtype=float32))"},
    function_text{"detrend",
                  "Remove a linear trend from every signal.\n\nSubtracts each row's least-squares straight line.",
                  same_shape_result, R"(Raises
------
TypeError
    If ``data`` is not a 2-D array of numbers.

Examples
--------
>>> x = np.array([[1, 3, 5, 7], [0, 1, 0, 1]], dtype=np.float32)
>>> np.round(kv.preprocessing.detrend(x), 3)
array([[ 0. ,  0. ,  0. ,  0. ],
       [-0.2,  0.6, -0.6,  0.2]], dtype=float32))"},
    function_text{"envelope",
                  "Hilbert envelope of every signal.\n\nThe magnitude of the analytic signal, computed with FFTs.",
                  same_shape_result, R"(Raises
------
TypeError
    If ``data`` is not a 2-D array of numbers.

Examples
--------
>>> t = np.arange(256)
>>> x = (np.cos(2 * np.pi * t / 16) * 3).astype(np.float32)[None, :]
>>> np.allclose(kv.preprocessing.envelope(x), 3.0, atol=1e-3)
True)"},
    function_text{"moving_average",
                  "Moving-average smoothing with the given window size.\n\n"
                  "Samples outside the signal count as zeros; a signal shorter\n"
                  "than the window is returned unchanged.",
                  same_shape_result, R"(Raises
------
ValueError
    If ``window`` is 0.
TypeError
    If ``data`` is not a 2-D array of numbers.

Examples
--------
>>> kv.preprocessing.moving_average(np.array([[3, 6, 9, 12]], dtype=np.float32), window=3)
array([[3., 6., 9., 7.]], dtype=float32))"},
};

const function_text& text_of(std::string_view strategy) {
  const auto* found = std::find_if(function_texts.begin(), function_texts.end(),
                                   [&](const function_text& t) { return t.name == strategy; });
  if (found == function_texts.end()) throw std::logic_error("no function text for the strategy " + std::string(strategy));
  return *found;
}

// The words of `text` as docstring lines indented by four, at most 76 wide.
std::string indented(std::string_view text) {
  std::string out = "    ";
  std::size_t line_start = 0;
  bool first = true;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    if (word.empty()) continue;
    if (!first && out.size() - line_start + 1 + word.size() > 76) {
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
  static constexpr std::array<const char*, std::variant_size_v<preprocess_member>> types{"float", "str", "int"};
  return types[keyword.member.index()];
}

nb::object default_of(const preprocess_keyword& keyword) {
  const preprocess_params defaults;
  return std::visit([&](auto member) { return nb::cast(defaults.*member); }, keyword.member);
}

// "name : type, default value" and the keyword's meaning, followed by `note`.
std::string keyword_entry(const preprocess_keyword& keyword, bool with_default, std::string_view note) {
  std::string head = std::string(keyword.name) + " : " + python_type(keyword);
  if (with_default) head += std::string(", default ") + nb::repr(default_of(keyword)).c_str();
  return head + "\n" + indented(std::string(keyword.doc) + std::string(note));
}

// What the strategy forms say of a keyword: which strategies read it.
std::string readers_note(const preprocess_keyword& keyword) {
  std::vector<std::string_view> readers;
  for_each_name(keyword.strategies, [&](std::string_view name) { readers.push_back(name); });
  return " Read by " + either_of(readers, " and ") + (keyword.required ? " (required)." : ".");
}

std::vector<std::string_view> choices_if(bool wanted, std::span<const std::string_view> names) {
  return wanted ? std::vector<std::string_view>(names.begin(), names.end()) : std::vector<std::string_view>{};
}

// The Parameters, Returns and the rest of the free function of strategy S.
template <std::size_t S>
std::string function_doc() {
  const function_text& text = text_of(preprocess_strategies[S].name);
  std::string params = data_parameter;
  for (const std::size_t k : keywords_of_strategy<S>())
    params += "\n" + keyword_entry(preprocess_keywords[k], !preprocess_keywords[k].required, "");
  return std::string(text.summary) + "\n\nParameters\n----------\n" + params + "\n\nReturns\n-------\n" + text.result +
         "\n\n" + text.rest;
}

parameter function_parameter(const preprocess_keyword& keyword) {
  return parameter{keyword.name.data(), keyword.required ? nb::object() : default_of(keyword),
                   choices_if(true, keyword.choices)};
}

// The free function of strategy S: data, then the keywords it reads.
template <std::size_t S, std::size_t... J>
void def_strategy_function(nb::module_& m, std::index_sequence<J...>) {
  [[maybe_unused]] static constexpr auto keywords = keywords_of_strategy<S>();  // unused without keywords
  static const std::string doc = function_doc<S>();
  const operation<const signal_matrix&, preprocess_keyword_type<keywords[J]>...> op{
      preprocess_strategies[S].name.data(),
      {function_parameter(preprocess_keywords[keywords[J]])...},
      matrix_result,
      doc.c_str(),
      "data",
      real_array_text};
  def_operation(m, op, [](const signal_matrix& data, preprocess_keyword_type<keywords[J]>... values) {
    preprocess_params params;
    ((params.*preprocess_member_of<keywords[J]>() = std::move(values)), ...);
    return fresh_array(released([&] { return preprocess_strategies[S].run(as_view(data), params); }));
  });
}

template <std::size_t... S>
void def_strategy_functions(nb::module_& m, std::index_sequence<S...>) {
  (def_strategy_function<S>(m, std::make_index_sequence<keywords_of_strategy<S>().size()>()), ...);
}

}  // namespace

std::array<parameter, preprocess_keywords.size() + 1> preprocess_parameters(keyword_defaults defaults) {
  // The literal choices in the public name's signature; the underscore
  // names keep `str`, as the code that calls them has always been checked against.
  const bool public_name = defaults == keyword_defaults::none;
  std::array<parameter, preprocess_keywords.size() + 1> params{
      parameter{"strategy", {}, choices_if(public_name, preprocess_strategy_names)}};
  for (std::size_t i = 0; i < preprocess_keywords.size(); ++i) {
    const preprocess_keyword& keyword = preprocess_keywords[i];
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
  def_operation(m, apply, [](const signal_matrix& data, const std::string& strategy, auto... values) {
    const preprocess_params params = params_from(std::move(values)...);
    return fresh_array(released([&] { return preprocess_matrix(strategy, params, as_view(data)); }));
  });
  def_strategy_functions(m, std::make_index_sequence<preprocess_strategies.size()>());
}

}  // namespace korvane::bindings
