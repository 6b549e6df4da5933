/*
 * Finds a strategy in the constexpr table and checks that every required keyword it reads is
 * positive before running its primitive, which validates its own arguments. strategy_keywords
 * reads the same keyword table.
 */
#include "dsp/preprocess_strategy.hpp"

#include <algorithm>
#include <stdexcept>

#include "base/refusal.hpp"

namespace korvane {
namespace {

// Zero, negative and NaN all count as "not given".
bool given(double v) { return v > 0.0; }

// "'cutoff_low', 'cutoff_high' and 'fs' are required for 'bp'." when one
// of the strategy's required keywords is missing; empty otherwise.
std::string missing_required(std::string_view strategy, const preprocess_params& params) {
  std::vector<std::string_view> required;
  bool missing = false;
  for (const preprocess_keyword& keyword : preprocess_keywords) {
    if (!keyword.required || !reads_keyword(strategy, keyword)) continue;
    required.push_back(keyword.name);
    // std::get of the double member cannot fail here: the header's static_assert allows required
    // only on double members. Every required name is collected, not only the missing ones.
    missing = missing || !given(params.*std::get<double preprocess_params::*>(keyword.member));
  }
  if (!missing) return {};
  std::string text;
  for (std::size_t i = 0; i < required.size(); ++i)
    text.append(i == 0 ? "" : i + 1 < required.size() ? ", " : " and ").append("'").append(required[i]).append("'");
  return text.append(" are required for '").append(strategy).append("'.");
}

}  // namespace

const preprocess_strategy* find_preprocess_strategy(std::string_view name) {
  const auto* found = std::find_if(preprocess_strategies.begin(), preprocess_strategies.end(),
                                   [&](const preprocess_strategy& s) { return s.name == name; });
  // The pointer refers into the static table, so it stays valid for the whole program.
  return found == preprocess_strategies.end() ? nullptr : found;
}

array2d<float> preprocess_matrix(const std::string& strategy, const preprocess_params& params, matrix_view<float> X) {
  const preprocess_strategy* found = find_preprocess_strategy(strategy);
  // The name is checked before the keywords, and the refusal's details offer
  // preprocess_strategy_names.
  if (!found)
    refuse("Unknown preprocess strategy: " + strategy,
           choice_details("strategy", strategy, preprocess_strategy_names));
  if (std::string missing = missing_required(strategy, params); !missing.empty())
    throw std::invalid_argument(missing);
  return found->run(X, params);
}

std::vector<std::string_view> strategy_keywords(std::string_view strategy) {
  std::vector<std::string_view> names;
  for (const preprocess_keyword& keyword : preprocess_keywords)
    if (reads_keyword(strategy, keyword)) names.push_back(keyword.name);
  return names;
}

}  // namespace korvane
