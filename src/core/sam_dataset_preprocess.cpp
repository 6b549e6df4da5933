// The dataset's named preprocessing strategies: each replaces X with the
// result of one preprocessing primitive.
#include <stdexcept>
#include <string>

#include "core/sam_dataset.hpp"

namespace korvane {
namespace {

// The negated comparisons also reject NaN, since every comparison with NaN is false, so a
// parameter left as NaN fails the same way as zero or a negative value.
void require_positive_lp(const preprocess_params& p) {
  if (!(p.cutoff > 0.0) || !(p.fs > 0.0)) throw std::invalid_argument("'cutoff' and 'fs' are required for 'lp'.");
}

void require_positive_bp(const preprocess_params& p) {
  if (!(p.cutoff_low > 0.0) || !(p.cutoff_high > 0.0) || !(p.fs > 0.0))
    throw std::invalid_argument("'cutoff_low', 'cutoff_high' and 'fs' are required for 'bp'.");
}

// The strategy name is checked first: 'lp' and 'bp' must have their positive parameters, the other
// listed names need none here, and any other name throws invalid_argument.
array2d<float> preprocessed(const std::string& strategy, const preprocess_params& p, const array2d<float>& X) {
  if (strategy == "lp") require_positive_lp(p);
  else if (strategy == "bp") require_positive_bp(p);
  else if (strategy != "gate" && strategy != "savgol" && strategy != "medfilt" && strategy != "normalize" &&
           strategy != "detrend" && strategy != "envelope" && strategy != "moving_average")
    throw std::invalid_argument("Unknown preprocess strategy: " + strategy);
  (void)X;
  throw std::runtime_error("preprocessing primitives are not available in this build");
}

}  // namespace

// X is assigned only after preprocessed returns, so when it throws the dataset keeps its previous
// X.
void sam_dataset::preprocess(const std::string& strategy, const preprocess_params& params) {
  X = preprocessed(strategy, params, X);
}

}  // namespace korvane
