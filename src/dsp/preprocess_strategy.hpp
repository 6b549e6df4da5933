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

// A strategy: its name (that of its primitive) and how the primitive runs
// on the parameter set. The primitive validates its own arguments.
struct preprocess_strategy {
  std::string_view name;
  array2d<float> (*run)(matrix_view<float> data, const preprocess_params& params);
};

// The strategies in the order their names are offered (signatures, refusals).
inline constexpr std::array preprocess_strategies = {
    preprocess_strategy{"lp", [](matrix_view<float> x, const preprocess_params& p) { return lp(x, p.cutoff, p.fs); }},
    preprocess_strategy{"bp", [](matrix_view<float> x, const preprocess_params& p) {
                          return bp(x, p.cutoff_low, p.cutoff_high, p.fs);
                        }},
    preprocess_strategy{"gate", [](matrix_view<float> x, const preprocess_params& p) { return gate(x, p.start, p.end); }},
    preprocess_strategy{"savgol", [](matrix_view<float> x, const preprocess_params& p) {
                          return savgol(x, p.window_length, p.polyorder);
                        }},
    preprocess_strategy{"medfilt", [](matrix_view<float> x, const preprocess_params& p) { return medfilt(x, p.kernel_size); }},
    preprocess_strategy{"normalize", [](matrix_view<float> x, const preprocess_params& p) { return normalize(x, p.mode); }},
    preprocess_strategy{"detrend", [](matrix_view<float> x, const preprocess_params&) { return detrend(x); }},
    preprocess_strategy{"envelope", [](matrix_view<float> x, const preprocess_params&) { return envelope(x); }},
    preprocess_strategy{"moving_average",
                        [](matrix_view<float> x, const preprocess_params& p) { return moving_average(x, p.window); }},
};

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
                       "maximum to 1, 'zscore' "
                       "subtracts the mean and divides by the (population) standard deviation. A row with "
                       "nothing to divide by is only shifted."},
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
    for (const preprocess_keyword& keyword : preprocess_keywords) n += reads_keyword(preprocess_strategies[S].name, keyword);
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

constexpr bool preprocess_keywords_agree() {
  for (std::size_t i = 0; i < preprocess_keywords.size(); ++i) {
    const preprocess_keyword& keyword = preprocess_keywords[i];
    bool known = !keyword.strategies.empty();
    for_each_name(keyword.strategies, [&](std::string_view name) { known = known && names_a_strategy(name); });
    if (!known || keyword.doc.empty()) return false;
    // "Missing" is "not greater than 0", which only a number can be.
    if (keyword.required && keyword.member.index() != 0) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (preprocess_keywords[j].name == keyword.name) return false;
  }
  return true;
}

}  // namespace detail

static_assert(detail::preprocess_keywords_agree(),
              "preprocess_keywords: each name once and documented, read by known strategies, required only "
              "for numbers");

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
