#include "dsp/decimator.hpp"

#include <stdexcept>

namespace korvane {

// The Chebyshev section design lands with the filter-design module; until
// then the 'decimate' mode reports itself unavailable instead of guessing.
decimator::decimator(std::size_t factor, std::size_t length) : factor_(factor), length_(length) {
  throw std::runtime_error("decimate: filter design not available in this build");
}

const double* decimator::run(workspace& work) const noexcept { return work.input(); }

}  // namespace korvane
