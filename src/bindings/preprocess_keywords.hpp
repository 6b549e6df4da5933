#pragma once
// The keywords of the preprocessing strategies, written once: one per
// member of preprocess_params, in its order, each defaulting to the value
// of preprocess_params{}. SAMDataset._preprocess, SAMDataset.preprocess and
// preprocessing._apply_strategy take them; the free functions of
// korvane.preprocessing take their defaults from the same place.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "bindings/operation.hpp"
#include "dsp/preprocess_strategy.hpp"

namespace korvane::bindings {

// `strategy`, then the keywords.
template <class Lead>
using preprocess_operation = operation<Lead, std::string, double, double, double, double, std::string, std::uint64_t,
                                       std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;
// The same keywords where None means "not given".
template <class Lead>
using preprocess_keyword_operation =
    operation<Lead, std::string, std::optional<double>, std::optional<double>, std::optional<double>,
              std::optional<double>, std::optional<std::string>, std::optional<std::uint64_t>,
              std::optional<std::uint64_t>, std::optional<std::uint64_t>, std::optional<std::uint64_t>,
              std::optional<std::uint64_t>, std::optional<std::uint64_t>>;

// `strategy` and the keywords with the defaults of preprocess_params{} (the
// underscore names, `str` for the strategy and mode), or with None for every
// keyword and the literal choices of the strategy and mode (the public name).
enum class keyword_defaults { params, none };
std::array<parameter, 12> preprocess_parameters(keyword_defaults defaults);

// The Parameters entries of `strategy` and the keywords, for the docstrings
// of the names above: the choices and defaults come from the same place as
// the signatures'. Without defaults the required keywords show none.
std::string preprocess_keywords_doc(keyword_defaults defaults);

// The default of one keyword, as a Python value (for the free functions).
nb::object preprocess_default(const char* keyword);

preprocess_params params_from(double cutoff, double cutoff_low, double cutoff_high, double fs, std::string mode,
                              std::uint64_t window_length, std::uint64_t polyorder, std::uint64_t kernel_size,
                              std::uint64_t start, std::uint64_t end, std::uint64_t window);

}  // namespace korvane::bindings
