#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/array2d.hpp"
#include "base/buffer.hpp"

namespace korvane {

// One class label per signal: -1 unlabeled, 0 healthy, 1..127 other classes;
// values below -1 are invalid but representable.
using label_value = std::int8_t;

inline constexpr label_value label_unlabeled = -1;
inline constexpr label_value label_healthy = 0;
inline constexpr std::string_view label_name_unlabeled = "unlabeled";
inline constexpr std::string_view label_name_healthy = "healthy";

// Key or target of one relabel entry: a label value (wide, so that values
// outside -128..127 reach the range check instead of wrapping) or a name.
using label_key = std::variant<std::int64_t, std::string>;
using relabel_mapping = std::vector<std::pair<label_key, label_key>>;

// The class treated as positive by to_binary: a value or a name.
using positive_label = std::variant<label_value, std::string>;

// Signal count per class name, ordered by name (bytewise ascending).
using class_counts = std::map<std::string, std::size_t>;

// A class name that the label set does not hold: "Label name not found: " +
// name. Out of range like every failed lookup; the binding gives it one
// Python class wherever it comes from.
class label_name_error : public std::out_of_range {
 public:
  explicit label_name_error(const std::string& name) : std::out_of_range("Label name not found: " + name) {}
};

// Per-signal class labels with their names. Name entry v names value v.
//
// The values live in a shared buffer so that a view handed out earlier keeps
// its memory alive when the label set's storage is later replaced;
// clean_labels and relabel rewrite that same buffer in place. Copies are
// deep and never validate (a scan may hold an empty label set); the checked
// copy the Python surface exposes is copy().
class sam_labels {
 public:
  // Empty set: no values, no names.
  sam_labels() = default;

  // The label-set constructor. Throws invalid_argument "Labels array cannot
  // be empty." for no values; a first name that is not "healthy" (ignoring
  // ASCII case) prints one warning line to stdout and is replaced.
  sam_labels(std::span<const label_value> values, std::vector<std::string> names = {});
  // Same, adopting a buffer of `count` values without copying.
  sam_labels(shared_buffer<label_value> values, std::size_t count, std::vector<std::string> names = {});

  // `count` values -1 with the names ["healthy"]; count 0 fails as above.
  static sam_labels create_unlabeled(std::size_t count);

  // Exactly these values and names, without checks, normalisation or
  // warning: the inverse of values() and label_names(), for restoring a
  // saved state (an empty set included).
  static sam_labels restored(std::span<const label_value> values, std::vector<std::string> names);

  sam_labels(const sam_labels& other);
  sam_labels& operator=(const sam_labels& other);
  sam_labels(sam_labels&& other) noexcept;
  sam_labels& operator=(sam_labels&& other) noexcept;
  ~sam_labels() = default;

  // ---- storage
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  label_value* data() { return values_.get(); }
  const label_value* data() const { return values_.get(); }
  std::span<label_value> values() { return {values_.get(), count_}; }
  std::span<const label_value> values() const { return {values_.get(), count_}; }
  // For internal views: holding a reference keeps exactly these values alive.
  const shared_buffer<label_value>& buffer() const { return values_; }
  const std::vector<std::string>& label_names() const { return names_; }

  // ---- validation
  // Throws invalid_argument with the first failing test's message.
  void verify_integrity() const;

  // ---- names
  std::string label_name_val(label_value value) const;
  // Name of the value of signal `index` (0 <= index < size());
  // out_of_range "label index out of range" otherwise.
  std::string label_name(std::int64_t index) const;
  // -1 for 'unlabeled' and for unknown names alike.
  label_value name_to_value(std::string_view name) const;
  // Reserved names and entries of label_names only (automatic names are not registered).
  bool has_name(std::string_view name) const;

  // ---- accessors
  // A negative index counts from the end; out_of_range "label index out of range".
  label_value at(std::int64_t index) const;
  bool is_labeled() const;
  std::size_t num_classes() const;
  std::vector<label_value> unique_labels() const;
  // invalid_argument for an empty set.
  label_value max_label() const;

  // ---- masks: one byte per signal, 1 where the test holds
  std::vector<std::uint8_t> healthy_mask() const;
  std::vector<std::uint8_t> labeled_mask() const;
  std::vector<std::uint8_t> unlabeled_mask() const;
  std::vector<std::uint8_t> mask(label_value value) const;
  std::vector<std::uint8_t> mask(std::string_view name) const;

  // ---- operations
  // Compacts the classes to 0, 1, 2, ... in place.
  void clean_labels();
  // Remaps values and names, then compacts. Throws (leaving the set
  // unchanged) out_of_range "Label name not found: <key>" for an unknown
  // name key and invalid_argument for integers outside -128..127.
  void relabel(const relabel_mapping& mapping);
  // merge_labels over this set and `other`, in that order.
  sam_labels merge(const sam_labels& other) const;
  // Values at `indices` (repeats allowed), names copied. invalid_argument
  // for no indices, out_of_range "label index out of range" past the end.
  sam_labels take(std::span<const std::size_t> indices) const;
  // Copy built with the label-set constructor (so an empty set fails).
  sam_labels copy() const;

  // ---- derived forms
  // 1 for the positive class, -1 for unlabeled, 0 elsewhere; out_of_range
  // "Label name not found: <name>" for a name that resolves to no class.
  std::vector<label_value> to_binary(const positive_label& positive) const;
  array2d<float> to_one_hot() const;
  class_counts class_distribution() const;

 private:
  shared_buffer<label_value> values_;
  std::size_t count_ = 0;
  std::vector<std::string> names_;
};

// Merges label sets by class name (ASCII case ignored) into a new set whose
// values are the inputs' values concatenated in order. Needs at least two
// sets: invalid_argument "At least two SAMLabels instances are required to merge."
sam_labels merge_labels(std::span<const sam_labels> sets);
sam_labels merge_labels(std::span<const sam_labels* const> sets);

}  // namespace korvane
