/*
 * Implements sam_labels: a count of int8 label values in a shared buffer, plus a names list whose
 * entry i names class i (0 healthy, -1 unlabeled, values below -1 invalid). Most operations first
 * find which of the 256 possible values occur, then build a 256-entry value table indexed by the
 * value's byte and rewrite every label through it in one pass. clean_labels renumbers present
 * classes to 1, 2, ... relabel maps values and names and then calls clean_labels. merge_labels
 * maps each set into a shared, case-insensitive name space and then compacts. Names are matched
 * with ASCII case folded.
 */
#include "core/sam_labels.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace korvane {
namespace {

constexpr const char* empty_values_message = "Labels array cannot be empty.";
constexpr const char* index_message = "label index out of range";
// The largest int8; loops from -128 up to it visit every possible value once, in signed order.
constexpr int largest_label = 127;

// Indexes per-value tables by the value's byte, so every int8 has a slot.
std::size_t slot(label_value v) { return static_cast<std::uint8_t>(v); }

// Lower-cases A-Z only: names are UTF-8 and every other byte compares exactly.
std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered;
}

// Example: 5 gives "label5"; name_to_value reads such names back through automatic_number.
std::string automatic_name(int value) { return "label" + std::to_string(value); }

// Which of the 256 possible values occur.
using presence = std::array<bool, 256>;

// Four tables filled side by side and merged at the end: consecutive samples
// with the same value then store to different tables, so the stores do not
// queue up behind one another on the same address.
presence present_values(std::span<const label_value> values) {
  std::array<std::array<std::uint8_t, 256>, 4> seen{};
  const std::size_t n = values.size();
  std::size_t i = 0;
  // Full groups of four come first and the at most three leftovers go to table 0: for n = 10 this
  // loop covers samples 0 to 7 and the tail loop samples 8 and 9.
  for (; i + 4 <= n; i += 4)
    for (std::size_t t = 0; t < 4; ++t) seen[t][slot(values[i + t])] = 1;
  for (; i < n; ++i) seen[0][slot(values[i])] = 1;
  presence result{};
  for (std::size_t v = 0; v < 256; ++v) result[v] = (seen[0][v] | seen[1][v] | seen[2][v] | seen[3][v]) != 0;
  return result;
}

// Present values in ascending signed order, optionally without -1.
std::vector<label_value> ascending_values(const presence& seen, bool include_unlabeled) {
  std::vector<label_value> result;
  // Walking signed ints rather than slots matters, since slot order would put -1 (byte 255) after
  // 127.
  for (int v = -128; v <= largest_label; ++v) {
    const auto value = static_cast<label_value>(v);
    if (seen[slot(value)] && (include_unlabeled || value != label_unlabeled)) result.push_back(value);
  }
  return result;
}

// The name a class carries into a compaction or a merge: its entry when it
// has one, otherwise its automatic name.
std::string class_name(label_value v, const std::vector<std::string>& names) {
  // Index 0 is never read here because v >= 1; a value past the end of names falls back to its
  // automatic name.
  if (v >= 1 && static_cast<std::size_t>(v) < names.size()) return names[static_cast<std::size_t>(v)];
  return automatic_name(v);
}

// Value-to-value table over all 256 values, identity by default.
using value_table = std::array<label_value, 256>;

value_table identity_table() {
  value_table table{};
  for (int v = -128; v <= largest_label; ++v) table[slot(static_cast<label_value>(v))] = static_cast<label_value>(v);
  return table;
}

void rewrite_values(std::span<label_value> values, const value_table& table) {
  for (label_value& v : values) v = table[slot(v)];
}

// The classes present renumbered 1, 2, ... in ascending order with their
// names (0 stays healthy); what clean_labels does, as a table.
std::pair<value_table, std::vector<std::string>> compaction(const presence& seen,
                                                            const std::vector<std::string>& names) {
  // Example: present {-1, 0, 2, 5} with names {healthy, a, b}: 2 becomes 1 named b, 5 becomes 2
  // named label5, while -1 and 0 keep their values through the identity table.
  std::vector<std::string> compacted{std::string(label_name_healthy)};
  value_table table = identity_table();
  label_value next = 1;
  for (label_value v : ascending_values(seen, false)) {
    // Invalid values (below -1) are no class: they keep their value and stay
    // visible to verify_integrity instead of being turned into a class.
    if (v <= 0) continue;
    table[slot(v)] = next++;
    compacted.push_back(class_name(v, names));
  }
  return {table, std::move(compacted)};
}

void warn_first_name_replaced() {
  // Straight to the process's stdout, flushed so it interleaves correctly
  // with whatever the embedding interpreter prints.
  std::printf("Warning: label_names provided but label 0 name is not '%s'. Changing first label name to '%s'.\n",
              label_name_healthy.data(), label_name_healthy.data());
  std::fflush(stdout);
}

void normalise_first_name(std::vector<std::string>& names) {
  // An empty list stays empty, and a first name equal to the healthy name with ASCII case ignored
  // is left as written; any other first name is overwritten after the warning.
  if (names.empty() || ascii_lower(names.front()) == label_name_healthy) return;
  warn_first_name_replaced();
  names.front() = std::string(label_name_healthy);
}

// Value of the number after "label": leading white space, optional sign and
// the longest digit run; nothing when there is no digit or it is not a class.
std::optional<label_value> automatic_number(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || (rest[i] >= '\t' && rest[i] <= '\r'))) ++i;
  bool negative = false;
  // A minus sign is consumed but makes the result nothing: '-3' gives no value, '+3' gives 3.
  if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) negative = rest[i++] == '-';
  const std::size_t first_digit = i;
  long long number = 0;
  // Clamping at 1000 stops long digit runs from overflowing while keeping them above 127. Text
  // after the digits is ignored: '12abc' gives 12, while '0' and '999' give nothing.
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i)
    number = std::min(number * 10 + (rest[i] - '0'), 1000LL);  // anything above 127 is out anyway
  if (i == first_digit || negative || number < 1 || number > largest_label) return std::nullopt;
  return static_cast<label_value>(number);
}

std::vector<std::uint8_t> mask_where(std::span<const label_value> values, auto predicate) {
  std::vector<std::uint8_t> mask(values.size());
  // One byte per label, in label order: 1 where the predicate holds, 0 elsewhere.
  for (std::size_t i = 0; i < values.size(); ++i) mask[i] = predicate(values[i]) ? 1 : 0;
  return mask;
}

label_value checked_label(std::int64_t value, const char* what) {
  // The range is checked on the wide value before narrowing, so 200 throws instead of wrapping to
  // a negative int8.
  if (value < -128 || value > largest_label)
    throw std::invalid_argument(std::string(what) + " must be label values in -128..127, got " +
                                std::to_string(value) + ".");
  return static_cast<label_value>(value);
}

// relabel processes integer keys ascending, then string keys bytewise
// ascending, whatever order the caller gave.
bool entry_before(const std::pair<label_key, label_key>& a, const std::pair<label_key, label_key>& b) {
  // Keys of different alternatives are ordered by alternative index. Equal keys compare false both
  // ways, so stable_sort keeps duplicate keys in the caller's order.
  if (a.first.index() != b.first.index()) return a.first.index() < b.first.index();
  if (const auto* x = std::get_if<std::int64_t>(&a.first)) return *x < std::get<std::int64_t>(b.first);
  if (const auto* x = std::get_if<std::string>(&a.first)) return *x < std::get<std::string>(b.first);
  return false;
}

}  // namespace

// ---------------------------------------------------------------- construction

sam_labels::sam_labels(std::span<const label_value> values, std::vector<std::string> names)
    : sam_labels(
          [&] {
            // The lambda runs before the delegated constructor, so an empty span throws before
            // anything is allocated.
            if (values.empty()) throw std::invalid_argument(empty_values_message);
            shared_buffer<label_value> copy = allocate_uninitialized<label_value>(values.size());
            std::copy(values.begin(), values.end(), copy.get());
            return copy;
          }(),
          values.size(), std::move(names)) {}

// Adopts the buffer as it is: count must not exceed the elements it holds, since every accessor
// reads values_[0..count).
sam_labels::sam_labels(shared_buffer<label_value> values, std::size_t count, std::vector<std::string> names)
    : values_(std::move(values)), count_(count), names_(std::move(names)) {
  if (count_ == 0) throw std::invalid_argument(empty_values_message);
  if (!values_) throw std::invalid_argument("sam_labels: no value buffer for a non-empty label set.");
  // Runs after the members are set, so the stored names are the ones normalised.
  normalise_first_name(names_);
}

sam_labels sam_labels::create_unlabeled(std::size_t count) {
  if (count == 0) throw std::invalid_argument(empty_values_message);
  shared_buffer<label_value> values = allocate_uninitialized<label_value>(count);
  // Every value starts unlabeled, and the names list holds only the healthy name.
  std::fill_n(values.get(), count, label_unlabeled);
  return sam_labels(std::move(values), count, {std::string(label_name_healthy)});
}

// Skips every check of the constructors: an empty span gives a set with no buffer and count 0, and
// the names are kept exactly as given, first entry included.
sam_labels sam_labels::restored(std::span<const label_value> values, std::vector<std::string> names) {
  sam_labels result;
  if (!values.empty()) {
    result.values_ = allocate_uninitialized<label_value>(values.size());
    std::copy(values.begin(), values.end(), result.values_.get());
  }
  result.count_ = values.size();
  result.names_ = std::move(names);
  return result;
}

sam_labels::sam_labels(const sam_labels& other)
    : values_(allocate_uninitialized<label_value>(other.count_)), count_(other.count_), names_(other.names_) {
  std::copy_n(other.values_.get(), count_, values_.get());
}

sam_labels& sam_labels::operator=(const sam_labels& other) {
  // Builds the copy first and then move-assigns it, so a failed allocation leaves *this unchanged.
  if (this != &other) *this = sam_labels(other);
  return *this;
}

// The source is left with count 0, so it reads as an empty set.
sam_labels::sam_labels(sam_labels&& other) noexcept
    : values_(std::move(other.values_)), count_(std::exchange(other.count_, 0)), names_(std::move(other.names_)) {}

sam_labels& sam_labels::operator=(sam_labels&& other) noexcept {
  values_ = std::move(other.values_);
  count_ = std::exchange(other.count_, 0);
  names_ = std::move(other.names_);
  return *this;
}

// Goes through the checking span constructor: unlike the copy constructor it throws on an empty
// set and normalises the first name.
sam_labels sam_labels::copy() const { return sam_labels(values(), names_); }

// ---------------------------------------------------------------- validation

void sam_labels::verify_integrity() const {
  // Checks run in order: emptiness, then values below -1, then the checks that only apply when
  // names are given.
  if (empty()) throw std::invalid_argument("Labels array empty.");
  if (std::any_of(values().begin(), values().end(), [](label_value v) { return v < label_unlabeled; }))
    throw std::invalid_argument("Labels array contains invalid values (less than -1).");
  if (names_.empty()) return;
  const label_value largest = max_label();
  // A set of only -1 labels has a negative maximum and skips this check. Example: values {0, 3}
  // with three names throws, since value 3 needs a fourth entry.
  if (largest >= 0 && static_cast<std::size_t>(largest) >= names_.size())
    throw std::invalid_argument("Label names list does not cover all label indices.");
  // The comparison here is exact, unlike the case-folded one in normalise_first_name.
  if (names_.front() != label_name_healthy)
    throw std::invalid_argument("First label name must be 'healthy' if label names are provided.");
  std::unordered_set<std::string_view> seen;
  // Only exact byte matches count as duplicates, so names that differ only in case pass. The views
  // point into names_, which outlives the loop.
  for (const std::string& name : names_)
    if (!seen.insert(name).second) throw std::invalid_argument("Duplicate label name found: " + name);
}

// ---------------------------------------------------------------- names

std::string sam_labels::label_name_val(label_value value) const {
  // The fixed names of 0 and -1 come first, whatever names_ holds at those places; values below -1
  // read 'N/A', and values past names_ get automatic names.
  if (value == label_healthy) return std::string(label_name_healthy);
  if (value == label_unlabeled) return std::string(label_name_unlabeled);
  if (value >= 1 && static_cast<std::size_t>(value) < names_.size()) return names_[static_cast<std::size_t>(value)];
  if (value < label_unlabeled) return "N/A";
  return automatic_name(value);
}

std::string sam_labels::label_name(std::int64_t index) const {
  // Unlike at, a negative index is refused rather than counted from the end.
  if (index < 0 || static_cast<std::uint64_t>(index) >= count_) throw std::out_of_range(index_message);
  return label_name_val(values_[static_cast<std::size_t>(index)]);
}

label_value sam_labels::name_to_value(std::string_view name) const {
  // An empty or unknown name resolves to -1, the same as the unlabeled name, so callers that must
  // tell them apart compare the lowered name themselves, as relabel and to_binary do.
  if (name.empty()) return label_unlabeled;
  const std::string lowered = ascii_lower(name);
  if (lowered == label_name_healthy) return label_healthy;
  if (lowered == label_name_unlabeled) return label_unlabeled;
  // Entries past 127 can name no value, so they are never a match.
  const std::size_t searchable = std::min<std::size_t>(names_.size(), largest_label + 1);
  // The search includes index 0, and a match returns its index even if no label carries that
  // value.
  for (std::size_t i = 0; i < searchable; ++i)
    if (ascii_lower(names_[i]) == lowered) return static_cast<label_value>(i);
  constexpr std::string_view prefix = "label";
  if (lowered.starts_with(prefix)) {
    const std::optional<label_value> number = automatic_number(std::string_view(lowered).substr(prefix.size()));
    // An automatic name counts only when its number occurs among the labels. Example: with values
    // {0, 5} and names {healthy}, 'Label5' gives 5 and 'label6' gives -1.
    if (number && std::find(values().begin(), values().end(), *number) != values().end()) return *number;
  }
  return label_unlabeled;
}

bool sam_labels::has_name(std::string_view name) const {
  const std::string lowered = ascii_lower(name);
  // Unlike name_to_value, this does not recognise automatic names such as 'label5' unless they
  // appear in names_.
  if (lowered == label_name_unlabeled || lowered == label_name_healthy) return true;
  return std::any_of(names_.begin(), names_.end(),
                     [&](const std::string& entry) { return ascii_lower(entry) == lowered; });
}

// ---------------------------------------------------------------- accessors

label_value sam_labels::at(std::int64_t index) const {
  const auto n = static_cast<std::int64_t>(count_);
  // Negative indices count from the end: with 4 labels, -1 reads index 3 and -5 throws.
  if (index < 0) index += n;
  if (index < 0 || index >= n) throw std::out_of_range(index_message);
  return values_[static_cast<std::size_t>(index)];
}

bool sam_labels::is_labeled() const {
  // Invalid values below -1 count as labeled too.
  return std::any_of(values().begin(), values().end(), [](label_value v) { return v != label_unlabeled; });
}

std::size_t sam_labels::num_classes() const {
  const std::vector<label_value> present = ascending_values(present_values(values()), false);
  // ascending_values drops -1 and the count drops values below -1, so {-1, 0, 0, 3, 7} has 3
  // classes.
  return static_cast<std::size_t>(std::count_if(present.begin(), present.end(), [](label_value v) { return v >= 0; }));
}

std::vector<label_value> sam_labels::unique_labels() const {
  // Includes invalid values below -1 but not -1 itself.
  return ascending_values(present_values(values()), false);
}

label_value sam_labels::max_label() const {
  if (empty()) throw std::invalid_argument("max_label: the label set has no values.");
  return *std::max_element(values().begin(), values().end());
}

// ---------------------------------------------------------------- masks

std::vector<std::uint8_t> sam_labels::healthy_mask() const { return mask(label_healthy); }

std::vector<std::uint8_t> sam_labels::unlabeled_mask() const { return mask(label_unlabeled); }

std::vector<std::uint8_t> sam_labels::labeled_mask() const {
  return mask_where(values(), [](label_value v) { return v != label_unlabeled; });
}

std::vector<std::uint8_t> sam_labels::mask(label_value value) const {
  return mask_where(values(), [value](label_value v) { return v == value; });
}

// An unknown name resolves to -1, so it yields the unlabeled mask rather than an error.
std::vector<std::uint8_t> sam_labels::mask(std::string_view name) const { return mask(name_to_value(name)); }

// ---------------------------------------------------------------- operations

void sam_labels::clean_labels() {
  // The names are replaced wholesale, so entries of classes that no longer occur are dropped.
  auto [table, compacted] = compaction(present_values(values()), names_);
  rewrite_values(values(), table);
  names_ = std::move(compacted);
}

void sam_labels::relabel(const relabel_mapping& mapping) {
  relabel_mapping entries = mapping;
  // Working on a sorted copy means the caller's order changes nothing except among duplicate keys.
  std::stable_sort(entries.begin(), entries.end(), entry_before);

  std::array<std::optional<label_value>, 256> value_map{};
  std::map<label_value, std::string> name_map;
  // Every name lookup in this loop sees the names and values from before the call, since nothing
  // is rewritten until the loop ends.
  for (const auto& [key, target] : entries) {
    label_value source = label_unlabeled;
    if (const auto* number = std::get_if<std::int64_t>(&key)) {
      source = checked_label(*number, "Mapping keys");
    } else if (const auto* name = std::get_if<std::string>(&key)) {
      source = name_to_value(*name);
      // An unknown key name throws; only the unlabeled name itself may resolve to -1.
      if (source == label_unlabeled && ascii_lower(*name) != label_name_unlabeled)
        throw label_name_error(*name);
    } else {
      throw std::invalid_argument("Mapping keys must be int or str.");
    }

    label_value destination = source;
    if (const auto* number = std::get_if<std::int64_t>(&target)) {
      destination = checked_label(*number, "Mapping values");
    } else if (const auto* name = std::get_if<std::string>(&target)) {
      const label_value resolved = name_to_value(*name);
      if (resolved != label_unlabeled) {
        destination = resolved;
        // The target's spelling, as the caller wrote it, replaces the stored name of that class.
        name_map[resolved] = *name;
      } else if (ascii_lower(*name) == label_name_unlabeled) {
        destination = label_unlabeled;
      } else {
        name_map[source] = *name;  // an unknown name renames the source class
      }
    } else {
      throw std::invalid_argument("Mapping values must be int or str.");
    }
    // Identity mappings are not recorded, so a later duplicate key that maps to itself leaves an
    // earlier entry in place.
    if (destination != source) value_map[slot(source)] = destination;
  }

  // Every value is looked up with its value from before the remapping.
  value_table table = identity_table();
  // There is no chaining: the mapping {1: 2, 2: 3} sends 1 to 2 and 2 to 3, never 1 to 3.
  for (std::size_t s = 0; s < table.size(); ++s)
    if (value_map[s]) table[s] = *value_map[s];
  rewrite_values(values(), table);
  for (const auto& [value, name] : name_map)
    if (value >= 0 && static_cast<std::size_t>(value) < names_.size()) names_[static_cast<std::size_t>(value)] = name;
  // Worked through: values {0, 1, 2}, names {healthy, a, b} and mapping {1: 'b'}. 'b' resolves to
  // 2, the table sends 1 to 2, the values become {0, 2, 2}, and compaction gives {0, 1, 1} with
  // names {healthy, b}.
  clean_labels();
}

sam_labels sam_labels::merge(const sam_labels& other) const {
  const std::array<const sam_labels*, 2> pair{this, &other};
  return merge_labels(std::span<const sam_labels* const>(pair));
}

sam_labels sam_labels::take(std::span<const std::size_t> indices) const {
  // Every index is checked before allocating. Repeats are allowed, so {2, 2, 0} yields three
  // labels, and the names are copied without compaction.
  if (indices.empty()) throw std::invalid_argument("Cannot take an empty index set.");
  if (std::any_of(indices.begin(), indices.end(), [this](std::size_t i) { return i >= count_; }))
    throw std::out_of_range(index_message);
  shared_buffer<label_value> taken = allocate_uninitialized<label_value>(indices.size());
  for (std::size_t i = 0; i < indices.size(); ++i) taken[i] = values_[indices[i]];
  return sam_labels(std::move(taken), indices.size(), names_);
}

// ---------------------------------------------------------------- derived forms

std::vector<label_value> sam_labels::to_binary(const positive_label& positive) const {
  std::optional<label_value> positive_value;
  if (const auto* value = std::get_if<label_value>(&positive)) {
    positive_value = *value;
  } else if (const auto* name = std::get_if<std::string>(&positive)) {
    // An unknown name would make no signal positive: refused, as relabel refuses it.
    const label_value resolved = name_to_value(*name);
    if (resolved == label_unlabeled && ascii_lower(*name) != label_name_unlabeled)
      throw label_name_error(*name);
    positive_value = resolved;
  } else {
    throw std::invalid_argument("positive_label must be int or str.");
  }
  std::array<label_value, 256> binary_of{};
  // Every other value maps to 0 through zero initialisation, invalid values included. -1 is set
  // before the positive value, so a positive -1 turns unlabeled labels into 1.
  binary_of[slot(label_unlabeled)] = label_unlabeled;
  if (positive_value) binary_of[slot(*positive_value)] = 1;
  // Example: values {0, 2, -1, 3} with positive 2 give {0, 1, -1, 0}.
  std::vector<label_value> binary(count_);
  std::transform(values().begin(), values().end(), binary.begin(), [&](label_value v) { return binary_of[slot(v)]; });
  return binary;
}

array2d<float> sam_labels::to_one_hot() const {
  const std::size_t classes = num_classes();
  // There is at least one column, so an all-unlabeled set still has width 1; rows of -1 and of
  // invalid values stay all zero.
  array2d<float> one_hot(count_, std::max<std::size_t>(classes, 1));
  for (std::size_t i = 0; i < count_; ++i) {
    const label_value v = values_[i];
    // The column is the value itself: values >= classes get no column.
    if (v >= 0 && static_cast<std::size_t>(v) < classes) one_hot(i, static_cast<std::size_t>(v)) = 1.0f;
  }
  return one_hot;
}

class_counts sam_labels::class_distribution() const {
  std::array<std::size_t, 256> counts{};
  // Counted by byte first, one slot per possible value, so each label is read only once.
  for (label_value v : values()) ++counts[slot(v)];
  class_counts distribution;
  // Ascending values, so a larger value's count replaces a smaller one's
  // when both carry the same name.
  for (int v = -128; v <= largest_label; ++v) {
    const auto value = static_cast<label_value>(v);
    if (counts[slot(value)] > 0) distribution[label_name_val(value)] = counts[slot(value)];
  }
  return distribution;
}

// ---------------------------------------------------------------- merging

namespace {

// Merged class names, matched with ASCII case ignored; the first spelling wins.
class merged_names {
 public:
  // Healthy is placed at index 0 first, so a class named healthy in any ASCII case, from any set,
  // maps to 0.
  merged_names() { add(std::string(label_name_healthy)); }

  label_value index_of(const std::string& name) {
    const std::string lowered = ascii_lower(name);
    // Matching uses the lowered copies, and names_ keeps the first spelling seen.
    const auto found = std::find(lowered_.begin(), lowered_.end(), lowered);
    if (found != lowered_.end()) return static_cast<label_value>(found - lowered_.begin());
    // With 128 names, indices 0 to 127 are all used and one more would not fit an int8, so this
    // throws before adding.
    if (names_.size() > largest_label)
      throw std::invalid_argument("Cannot merge labels: the merged set would have more than 127 classes.");
    add(name);
    return static_cast<label_value>(names_.size() - 1);
  }

  std::vector<std::string> release() { return std::move(names_); }

 private:
  void add(std::string name) {
    lowered_.push_back(ascii_lower(name));
    names_.push_back(std::move(name));
  }

  std::vector<std::string> names_;
  std::vector<std::string> lowered_;
};

value_table merge_table(const sam_labels& set, const presence& seen, merged_names& merged) {
  value_table table = identity_table();
  // Each present class from 1 up is looked up by name, so equal names across sets, automatic names
  // such as 'label3' included, land on one merged index.
  for (label_value v : ascending_values(seen, false))
    if (v >= 1) table[slot(v)] = merged.index_of(class_name(v, set.label_names()));
  // 0 stays 0, and invalid values (below -1) keep their value as in clean_labels.
  return table;
}

}  // namespace

// Concatenating the mapped values and then compacting them is one table per
// set: which merged values occur follows from the values of each set, so
// every label is read and written once.
sam_labels merge_labels(std::span<const sam_labels* const> sets) {
  if (sets.size() < 2) throw std::invalid_argument("At least two SAMLabels instances are required to merge.");
  merged_names merged;
  std::vector<value_table> tables;
  tables.reserve(sets.size());
  presence merged_seen{};
  std::size_t total = 0;
  for (const sam_labels* set : sets) {
    const presence seen = present_values(set->values());
    tables.push_back(merge_table(*set, seen, merged));
    // merged_seen records the merged values that actually occur, so compaction keeps only classes
    // present in some set.
    for (std::size_t v = 0; v < 256; ++v)
      if (seen[v]) merged_seen[slot(tables.back()[v])] = true;
    // The total is checked for overflow before the buffer is sized from it.
    if (__builtin_add_overflow(total, set->size(), &total)) throw std::overflow_error("merge_labels: too many labels");
  }
  // Worked through: A = {0, 1} with names {healthy, x}, and B = {2, -1} with names {healthy, y,
  // x}. A's 1 and B's 2 both map to merged index 1 ('x'), and y never occurs. The result is {0, 1,
  // 1, -1} with names {healthy, x}.
  auto [compact, names] = compaction(merged_seen, merged.release());
  // Composing each set's table with the compaction lets the copy below use one lookup per label.
  for (value_table& table : tables)
    for (label_value& v : table) v = compact[slot(v)];
  shared_buffer<label_value> values = allocate_uninitialized<label_value>(total);
  std::size_t offset = 0;
  for (std::size_t s = 0; s < sets.size(); ++s) {
    const std::span<const label_value> source = sets[s]->values();
    // A set built by restored may be empty with no buffer; it contributes nothing.
    if (source.empty()) continue;
    std::transform(source.begin(), source.end(), values.get() + offset,
                   [&table = tables[s]](label_value v) { return table[slot(v)]; });
    offset += source.size();
  }
  // The constructor refuses a total of 0, so merging only empty sets throws.
  return sam_labels(std::move(values), total, std::move(names));
}

sam_labels merge_labels(std::span<const sam_labels> sets) {
  std::vector<const sam_labels*> pointers;
  pointers.reserve(sets.size());
  // The pointers point into the caller's span and stay valid for the whole call.
  for (const sam_labels& set : sets) pointers.push_back(&set);
  return merge_labels(std::span<const sam_labels* const>(pointers));
}

}  // namespace korvane
