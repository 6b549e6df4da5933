#pragma once
// The named preprocessing strategies of a pooled signal matrix and their
// keywords, each written once: a strategy is one primitive of
// dsp/preprocessing with its arguments taken from one parameter set, and
// every keyword is one member of that set. A dataset's preprocess, the
// block-wise preprocessing of a matrix too large for memory and the free
// functions of korvane.preprocessing (their signatures, defaults and
// Parameters entries) all derive from the two tables below.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/array2d.hpp"
#include "dsp/preprocessing.hpp"

namespace korvane {

// Arguments of every strategy; each strategy reads only its own. A member's
// initializer is its keyword's default everywhere.
struct preprocess_params {
  double cutoff = 0.0;
  double cutoff_low = 0.0;
  double cutoff_high = 0.0;
  double fs = 0.0;
  std::string mode = "minmax";
  std::uint64_t window_length = 5;
  std::uint64_t polyorder = 2;
  std::uint64_t kernel_size = 3;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t window = 5;
};

// A strategy: its name (that of its primitive, which korvane.preprocessing
// offers as a function of the same name), how the primitive runs on the
// parameter set (it validates its own arguments), and what the function's
// docstring says beyond its parameters, which come from the keywords.
struct preprocess_strategy {
  std::string_view name;
  // Place among the functions of korvane.preprocessing (the table's own
  // order is the one the names are offered in: signatures, refusals).
  std::size_t listed;
  array2d<float> (*run)(matrix_view<float> data, const preprocess_params& params);
  std::string_view summary;  // the first sentence and what follows it
  std::string_view result;   // the Returns entry; empty: a new float32 array of the same shape
  std::string_view details;  // Raises and Examples
};

// The strategies in the order their names are offered (signatures, refusals).
inline constexpr std::array preprocess_strategies = {
    preprocess_strategy{"lp", 0,
                        [](matrix_view<float> x, const preprocess_params& p) { return lp(x, p.cutoff, p.fs); },
                        "Butterworth low-pass filter.\n\n"
                        "Third-order filter applied forward only (causal, with phase delay).",
                        {}, R"(Raises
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
    preprocess_strategy{"bp", 1,
                        [](matrix_view<float> x, const preprocess_params& p) {
                          return bp(x, p.cutoff_low, p.cutoff_high, p.fs);
                        },
                        "Butterworth band-pass filter.\n\n"
                        "Sixth-order filter applied forward only (causal, with phase delay).",
                        {}, R"(Raises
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
    preprocess_strategy{"gate", 5,
                        [](matrix_view<float> x, const preprocess_params& p) { return gate(x, p.start, p.end); },
                        "Keep the samples start..end of every signal.", R"(numpy.ndarray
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
    preprocess_strategy{"savgol", 3,
                        [](matrix_view<float> x, const preprocess_params& p) {
                          return savgol(x, p.window_length, p.polyorder);
                        },
                        "Savitzky-Golay smoothing filter.\n\n"
                        "The first and last window_length // 2 samples come from a polynomial\n"
                        "fitted to the first or last window_length samples.",
                        {}, R"(Raises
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
    preprocess_strategy{"medfilt", 4,
                        [](matrix_view<float> x, const preprocess_params& p) { return medfilt(x, p.kernel_size); },
                        "Median filter with an odd kernel size.\n\n"
                        "Samples beyond the ends are mirrored about the end samples.",
                        {}, R"(Raises
------
ValueError
    If ``kernel_size`` is even or larger than ``2 * scanlen - 1``.
TypeError
    If ``data`` is not a 2-D array of numbers.

Examples
--------
>>> kv.preprocessing.medfilt(np.array([[1, 9, 2, 3, 8, 4]], dtype=np.float32), kernel_size=3)
array([[9., 2., 3., 3., 4., 8.]], dtype=float32))"},
    preprocess_strategy{"normalize", 2,
                        [](matrix_view<float> x, const preprocess_params& p) { return normalize(x, p.mode); },
                        "Normalize each signal with 'max', 'zscore' or 'minmax'.", {},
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
    preprocess_strategy{"detrend", 6,
                        [](matrix_view<float> x, const preprocess_params&) { return detrend(x); },
                        "Remove a linear trend from every signal.\n\nSubtracts each row's least-squares straight line.",
                        {}, R"(Raises
------
TypeError
    If ``data`` is not a 2-D array of numbers.

Examples
--------
>>> x = np.array([[1, 3, 5, 7], [0, 1, 0, 1]], dtype=np.float32)
>>> np.round(kv.preprocessing.detrend(x), 3)
array([[ 0. ,  0. ,  0. ,  0. ],
       [-0.2,  0.6, -0.6,  0.2]], dtype=float32))"},
    preprocess_strategy{"envelope", 7,
                        [](matrix_view<float> x, const preprocess_params&) { return envelope(x); },
                        "Hilbert envelope of every signal.\n\n"
                        "The magnitude of the analytic signal, computed with FFTs.",
                        {}, R"(Raises
------
TypeError
    If ``data`` is not a 2-D array of numbers.

Examples
--------
>>> t = np.arange(256)
>>> x = (np.cos(2 * np.pi * t / 16) * 3).astype(np.float32)[None, :]
>>> np.allclose(kv.preprocessing.envelope(x), 3.0, atol=1e-3)
True)"},
    preprocess_strategy{"moving_average", 8,
                        [](matrix_view<float> x, const preprocess_params& p) { return moving_average(x, p.window); },
                        "Moving-average smoothing with the given window size.\n\n"
                        "Samples outside the signal count as zeros; a signal shorter\n"
                        "than the window is returned unchanged.",
                        {}, R"(Raises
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

// The table's indices in `listed` order.
inline constexpr auto preprocess_strategies_listed = [] {
  std::array<std::size_t, preprocess_strategies.size()> order{};
  for (std::size_t i = 0; i < order.size(); ++i) order[preprocess_strategies[i].listed] = i;
  return order;
}();

inline constexpr auto preprocess_strategy_names = [] {
  std::array<std::string_view, preprocess_strategies.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = preprocess_strategies[i].name;
  return names;
}();

using preprocess_member = std::variant<double preprocess_params::*, std::string preprocess_params::*,
                                       std::uint64_t preprocess_params::*>;

// One keyword of the strategies.
struct preprocess_keyword {
  std::string_view name;  // also the member's name
  preprocess_member member;
  std::string_view strategies;  // the names of the strategies that read it, separated by spaces
  // The strategies refuse it left out (0 or less: its default 0.0 is
  // "missing"); the free functions have no default for it.
  bool required;
  std::span<const std::string_view> choices;  // the values it takes, when it names a mode
  std::string_view doc;  // its meaning, for the Parameters entries
};

// The keywords in signature order (that of preprocess_params). A new
// keyword: its member above, its line here, its tests.
inline constexpr std::array preprocess_keywords = {
    preprocess_keyword{"cutoff", &preprocess_params::cutoff, "lp", true, {},
                       "Cut-off frequency in Hz, 0 < cutoff < fs / 2."},
    preprocess_keyword{"cutoff_low", &preprocess_params::cutoff_low, "bp", true, {},
                       "Lower cut-off frequency in Hz, greater than 0."},
    preprocess_keyword{"cutoff_high", &preprocess_params::cutoff_high, "bp", true, {},
                       "Upper cut-off frequency in Hz, cutoff_low < cutoff_high < fs / 2."},
    preprocess_keyword{"fs", &preprocess_params::fs, "lp bp", true, {}, "Sampling rate in Hz."},
    preprocess_keyword{"mode", &preprocess_params::mode, "normalize", false, normalize_mode_names,
                       "'max' divides by the largest magnitude, 'minmax' maps the row's minimum to 0 and its "
                       "maximum to 1, 'zscore' subtracts the mean and divides by the (population) standard "
                       "deviation. A row with nothing to divide by is only shifted."},
    preprocess_keyword{"window_length", &preprocess_params::window_length, "savgol", false, {},
                       "Number of samples in the fitting window, at most scanlen."},
    preprocess_keyword{"polyorder", &preprocess_params::polyorder, "savgol", false, {},
                       "Degree of the fitted polynomial, less than window_length."},
    preprocess_keyword{"kernel_size", &preprocess_params::kernel_size, "medfilt", false, {},
                       "Odd window size, at most 2 * scanlen - 1."},
    preprocess_keyword{"start", &preprocess_params::start, "gate", false, {}, "First sample to keep."},
    preprocess_keyword{"end", &preprocess_params::end, "gate", false, {},
                       "Last sample to keep (exclusive); 0 means the full scan length."},
    preprocess_keyword{"window", &preprocess_params::window, "moving_average", false, {},
                       "Number of samples averaged; for even sizes the extra sample is on the right."},
};

// The member type of keyword I (double, std::string or std::uint64_t).
template <std::size_t I>
using preprocess_keyword_type = std::remove_cvref_t<decltype(std::declval<preprocess_params&>().*
                                                             std::get<preprocess_keywords[I].member.index()>(
                                                                 preprocess_keywords[I].member))>;

// Keyword I's member pointer with its type.
template <std::size_t I>
constexpr auto preprocess_member_of() {
  return std::get<preprocess_keywords[I].member.index()>(preprocess_keywords[I].member);
}

// Calls f(name) for each name of a space-separated list.
template <class F>
constexpr void for_each_name(std::string_view list, F f) {
  while (!list.empty()) {
    const std::size_t space = list.find(' ');
    if (space != 0) f(list.substr(0, space));
    list = space == std::string_view::npos ? std::string_view() : list.substr(space + 1);
  }
}

constexpr bool reads_keyword(std::string_view strategy, const preprocess_keyword& keyword) {
  bool reads = false;
  for_each_name(keyword.strategies, [&](std::string_view name) { reads = reads || name == strategy; });
  return reads;
}

// The indices of the keywords that strategy S reads, in table order.
template <std::size_t S>
constexpr auto keywords_of_strategy() {
  constexpr std::size_t count = [] {
    std::size_t n = 0;
    for (const preprocess_keyword& keyword : preprocess_keywords)
      n += reads_keyword(preprocess_strategies[S].name, keyword);
    return n;
  }();
  std::array<std::size_t, count> indices{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < preprocess_keywords.size(); ++i)
    if (reads_keyword(preprocess_strategies[S].name, preprocess_keywords[i])) indices[n++] = i;
  return indices;
}

namespace detail {

constexpr bool names_a_strategy(std::string_view name) {
  for (const preprocess_strategy& strategy : preprocess_strategies)
    if (strategy.name == name) return true;
  return false;
}

constexpr bool preprocess_strategies_agree() {
  for (std::size_t i = 0; i < preprocess_strategies.size(); ++i) {
    const preprocess_strategy& strategy = preprocess_strategies[i];
    if (strategy.name.empty() || strategy.summary.empty() || strategy.details.empty()) return false;
    if (strategy.listed >= preprocess_strategies.size()) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (preprocess_strategies[j].name == strategy.name || preprocess_strategies[j].listed == strategy.listed)
        return false;
  }
  return true;
}

constexpr bool preprocess_keywords_agree() {
  for (std::size_t i = 0; i < preprocess_keywords.size(); ++i) {
    const preprocess_keyword& keyword = preprocess_keywords[i];
    bool known = !keyword.strategies.empty();
    for_each_name(keyword.strategies, [&](std::string_view name) { known = known && names_a_strategy(name); });
    if (!known || keyword.doc.empty()) return false;
    // "Missing" is "not greater than 0", which only a number can be; only a text names a mode.
    if (keyword.required && keyword.member.index() != 0) return false;
    if (!keyword.choices.empty() && keyword.member.index() != 1) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (preprocess_keywords[j].name == keyword.name || preprocess_keywords[j].member == keyword.member) return false;
  }
  return true;
}

}  // namespace detail

static_assert(detail::preprocess_strategies_agree(),
              "preprocess_strategies: each name and `listed` place once, each with its summary and details");
static_assert(detail::preprocess_keywords_agree(),
              "preprocess_keywords: each name and member once, documented, read by known strategies, "
              "required only for numbers, choices only for texts");

// The strategy named `name`, or nullptr.
const preprocess_strategy* find_preprocess_strategy(std::string_view name);

// The strategy's result for `data`: its required keywords checked first
// ("'cutoff' and 'fs' are required for 'lp'."), then its primitive; an
// unknown name is invalid_argument "Unknown preprocess strategy: " + strategy.
array2d<float> preprocess_matrix(const std::string& strategy, const preprocess_params& params,
                                 matrix_view<float> data);

// The keywords that `strategy` reads, in table order; empty for a strategy
// without arguments or an unknown one.
std::vector<std::string_view> strategy_keywords(std::string_view strategy);

}  // namespace korvane
