#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/array2d.hpp"
#include "base/array3d.hpp"
#include "core/pooling.hpp"
#include "core/sam_labels.hpp"
#include "dsp/preprocess_strategy.hpp"

namespace korvane {

class sam_scan;

// Per-row provenance: cube id and position in mm (columns of one table).
struct spatial_columns {
  std::vector<std::int32_t> idx;
  std::vector<float> x;
  std::vector<float> y;
};

// Signal counts per cube id, in id order.
using cube_count_map = std::map<std::size_t, std::int32_t>;

// The A-scans of one or more cubes pooled into one float32 matrix, cube after
// cube, each row padded on the right to the longest scan length, with the
// state a file does not store. Copies are deep.
class sam_dataset : public pool_contents {
 public:
  float pad_value = 0.0f;
  std::vector<std::int64_t> train_indices;
  std::vector<std::int64_t> test_indices;
  bool shuffled = false;

  // Pools the scans in order. Completes their deferred loads (hence not
  // const) but keeps no reference to them. Without an explicit choice the
  // dataset is supervised only when every cube carries a label.
  static sam_dataset from_scans(std::span<sam_scan* const> scans, float pad_value, std::optional<bool> unsupervised);

  // A dataset from its stored parts; the unstored state is reset (pad 0,
  // all rows for training, not shuffled).
  static sam_dataset from_parts(pool_contents parts);

  // A dataset for work away from this one while this one may change: the
  // labels and lists are copied, X, Z and V share their buffers.
  sam_dataset snapshot() const;

  // The one consistency check of a dataset, made before it is written: one
  // entry per cube in the three cube lists, and as many rows as X in the
  // cube shapes (their nlines x cols summed), the labels, Z and V (when
  // present); the sample rates and time origins known for every cube or
  // for none. invalid_argument naming the part that disagrees.
  void require_consistent() const;

  // The sample rate every cube shares, in MHz. invalid_argument when the
  // rates are unknown or differ between cubes (naming them).
  double common_samplerate() const;

  // A dataset is unsupervised exactly when it has no label set: the flag
  // is not stored beside the labels, so the two cannot disagree.
  bool unsupervised() const { return !labels.has_value(); }

  std::size_t num_samples() const { return X.rows(); }
  std::size_t maxlen() const { return X.cols(); }

  // Recomputed from the cube shapes and resolutions on every call.
  spatial_columns spatial() const;
  // The idx column of spatial() alone.
  std::vector<std::int32_t> cube_ids() const;
  // nlines * cols per cube, wrapped to 32 bits as the stored shapes are.
  cube_count_map cube_counts() const;

  // Replaces X with the strategy's result; X is untouched on failure.
  void preprocess(const std::string& strategy, const preprocess_params& params);

  // Cube idx's block of rows of X, Z or V as (nlines, cols, columns), and
  // of the label values as (nlines, cols).
  array3d<float> cube_X(std::int64_t idx) const;
  array3d<float> cube_Z(std::int64_t idx) const;
  array3d<float> cube_V(std::int64_t idx) const;
  array2d<label_value> cube_labels(std::int64_t idx) const;

  // The merged label set; runtime_error for an unsupervised dataset.
  const sam_labels& require_labels() const;
  sam_labels& require_labels();
};

}  // namespace korvane
