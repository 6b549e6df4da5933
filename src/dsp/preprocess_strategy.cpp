#include "dsp/preprocess_strategy.hpp"

#include <stdexcept>

#include "base/refusal.hpp"
#include "dsp/preprocessing.hpp"

namespace korvane {
namespace {

// Zero, negative and NaN all count as "not given".
bool given(double v) { return v > 0.0; }

}  // namespace

// Each primitive validates its own arguments.
array2d<float> preprocess_matrix(const std::string& strategy, const preprocess_params& p, matrix_view<float> X) {
  if (strategy == "lp") {
    if (!given(p.cutoff) || !given(p.fs)) throw std::invalid_argument("'cutoff' and 'fs' are required for 'lp'.");
    return lp(X, p.cutoff, p.fs);
  }
  if (strategy == "bp") {
    if (!given(p.cutoff_low) || !given(p.cutoff_high) || !given(p.fs))
      throw std::invalid_argument("'cutoff_low', 'cutoff_high' and 'fs' are required for 'bp'.");
    return bp(X, p.cutoff_low, p.cutoff_high, p.fs);
  }
  if (strategy == "gate") return gate(X, p.start, p.end);
  if (strategy == "savgol") return savgol(X, p.window_length, p.polyorder);
  if (strategy == "medfilt") return medfilt(X, p.kernel_size);
  if (strategy == "normalize") return normalize(X, p.mode);
  if (strategy == "detrend") return detrend(X);
  if (strategy == "envelope") return envelope(X);
  if (strategy == "moving_average") return moving_average(X, p.window);
  refuse("Unknown preprocess strategy: " + strategy,
         choice_details("strategy", strategy, preprocess_strategy_names));
}

std::vector<std::string_view> strategy_keywords(const std::string& strategy) {
  if (strategy == "lp") return {"cutoff", "fs"};
  if (strategy == "bp") return {"cutoff_low", "cutoff_high", "fs"};
  if (strategy == "gate") return {"start", "end"};
  if (strategy == "savgol") return {"window_length", "polyorder"};
  if (strategy == "medfilt") return {"kernel_size"};
  if (strategy == "normalize") return {"mode"};
  if (strategy == "moving_average") return {"window"};
  return {};
}

}  // namespace korvane
