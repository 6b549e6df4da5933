#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace korvane {

// Zero-phase Chebyshev anti-aliasing plus downsampling of many signals of
// one length, with the same results as decimate(): the filter is designed
// and the length checked once ("decimate: input too short"), and each
// worker reuses one workspace, so the per-row work allocates nothing.
class decimator {
 public:
  class workspace {
   public:
    double* input() { return extended_.data() + pad_; }

   private:
    friend class decimator;
    workspace(std::size_t length, std::size_t pad) : extended_(length + 2 * pad), pad_(pad) {}
    std::vector<double> extended_;
    std::size_t pad_;
  };

  decimator(std::size_t factor, std::size_t length);

  workspace make_workspace() const { return workspace(length_, pad_); }
  std::size_t output_length() const { return (length_ + factor_ - 1) / factor_; }

  // Filters the signal written to work.input() (length samples) and returns
  // output_length() decimated samples, valid until the next run.
  const double* run(workspace& work) const noexcept;

 private:
  std::size_t factor_;
  std::size_t length_;
  std::size_t pad_ = 0;
  std::vector<std::array<double, 6>> sections_;
  std::vector<std::array<double, 2>> steady_state_;
};

}  // namespace korvane
