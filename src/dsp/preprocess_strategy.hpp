#pragma once
// The named preprocessing strategies of a pooled signal matrix: each is one
// preprocessing primitive with its arguments taken from one parameter set.
// A dataset's preprocess and block-wise preprocessing of a matrix too large
// for memory both go through here.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/array2d.hpp"

namespace korvane {

// Arguments of every strategy; each strategy reads only its own.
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

// The strategies' names, and the modes of 'normalize'.
inline constexpr std::array<std::string_view, 9> preprocess_strategy_names{
    "lp", "bp", "gate", "savgol", "medfilt", "normalize", "detrend", "envelope", "moving_average"};
inline constexpr std::array<std::string_view, 3> normalize_mode_names{"max", "minmax", "zscore"};

// The strategy's result for `data`: 'lp', 'bp', 'gate', 'savgol', 'medfilt',
// 'normalize', 'detrend', 'envelope' or 'moving_average'; anything else is
// invalid_argument "Unknown preprocess strategy: " + strategy.
array2d<float> preprocess_matrix(const std::string& strategy, const preprocess_params& params,
                                 matrix_view<float> data);

// The keywords (preprocess_params members) that `strategy` reads, in the
// order of preprocess_params; empty for a strategy without arguments or an
// unknown one.
std::vector<std::string_view> strategy_keywords(const std::string& strategy);

}  // namespace korvane
