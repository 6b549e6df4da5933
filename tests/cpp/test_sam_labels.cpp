/*
 * Exercises sam_labels, a set of label_value entries held in a shared buffer together with a list
 * of label names. The tests cover copying and moving, adopting an existing buffer, and the warning
 * printed when the first name is not 'healthy'. They also cover in-place clean and relabel,
 * merging several sets, indexing with take, and binary conversion by value or name. The last test
 * checks that the accessors of an empty set stay in bounds. The helpers make and values_of turn
 * vectors into sets and back, so each test compares plain vectors.
 */
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/sam_labels.hpp"

using namespace korvane;

namespace {

// Builds a set from a temporary vector through the span constructor; an empty names list leaves
// the naming to the constructor.
sam_labels make(std::vector<label_value> values, std::vector<std::string> names = {}) {
  return sam_labels(std::span<const label_value>(values), std::move(names));
}

// Copies values() into a vector so that whole sets can be compared with EXPECT_EQ.
std::vector<label_value> values_of(const sam_labels& l) { return {l.values().begin(), l.values().end()}; }

}  // namespace

TEST(SamLabels, CopiesAreDeepAndDoNotValidate) {
  const sam_labels empty;
  const sam_labels empty_copy(empty);  // a scan without labels must stay copyable
  EXPECT_TRUE(empty_copy.empty());
  // copy() on an empty set throws invalid_argument, while the copy constructor above accepts the
  // same set, so the two paths validate differently.
  EXPECT_THROW(empty.copy(), std::invalid_argument);

  // Writing through the copy's data() must leave the original's first value at 0 and the pointers
  // must differ, so the copy owns its own buffer while its names compare equal.
  sam_labels original = make({0, 1}, {"healthy", "a"});
  sam_labels copied(original);
  copied.data()[0] = 5;
  EXPECT_EQ(original.values()[0], 0);
  EXPECT_NE(copied.data(), original.data());
  EXPECT_EQ(copied.label_names(), original.label_names());
}

// The target keeps the source's storage pointer, and the moved-from source then reports size 0 and
// empty values.
TEST(SamLabels, MoveTransfersTheBuffer) {
  sam_labels source = make({3, 4});
  const label_value* storage = source.data();
  sam_labels target(std::move(source));
  EXPECT_EQ(target.data(), storage);
  EXPECT_EQ(source.size(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from set is empty
  EXPECT_TRUE(source.values().empty());
}

TEST(SamLabels, AdoptedBufferIsNotCopied) {
  shared_buffer<label_value> buffer = allocate_zeroed<label_value>(3);
  const label_value* storage = buffer.get();
  const sam_labels labels(std::move(buffer), 3, {"healthy"});
  EXPECT_EQ(labels.data(), storage);
  // A null buffer is refused whatever count comes with it, 0 included.
  EXPECT_THROW(sam_labels(shared_buffer<label_value>(), 0), std::invalid_argument);
  EXPECT_THROW(sam_labels(shared_buffer<label_value>(), 2), std::invalid_argument);
}

TEST(SamLabels, WarningIsWrittenToStdoutOnce) {
  // Both constructions print into the captured text, which must hold exactly one warning line:
  // 'normal' is replaced by 'healthy', while 'HEALTHY' is kept because the name check ignores
  // case.
  testing::internal::CaptureStdout();
  const sam_labels replaced = make({0}, {"normal"});
  const sam_labels kept = make({0}, {"HEALTHY"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Warning: label_names provided but label 0 name is not 'healthy'. Changing first label name to "
            "'healthy'.\n");
  EXPECT_EQ(replaced.label_names().front(), "healthy");
  EXPECT_EQ(kept.label_names().front(), "HEALTHY");
}

TEST(SamLabels, InPlaceOperationsKeepTheBuffer) {
  sam_labels labels = make({0, 9, 4, -1}, {"healthy"});
  // The handle taken here must equal the one after both calls, so clean_labels and relabel write
  // into the same buffer instead of allocating a new one.
  const shared_buffer<label_value> held = labels.buffer();
  labels.clean_labels();
  labels.relabel({{std::int64_t{1}, std::int64_t{2}}});
  EXPECT_EQ(labels.buffer(), held);
  EXPECT_EQ(values_of(labels), (std::vector<label_value>{0, 1, 1, -1}));
}

TEST(SamLabels, RelabelEntryOrderAndRepeatedKeys) {
  // Integer keys go first whatever the given order; a later entry for the
  // same source replaces an earlier one.
  sam_labels labels = make({1, 2, 3}, {"healthy", "a", "b", "c"});
  // The mapping resolves to 1 to 3 (the later entry replaces 1 to 2) and 'c', which names value 3,
  // to 1. Each value is mapped once, so {1, 2, 3} becomes {3, 2, 1}; applied one after another it
  // would have given {1, 2, 1}.
  labels.relabel({{std::string("c"), std::int64_t{1}},
                  {std::int64_t{1}, std::int64_t{2}},
                  {std::int64_t{1}, std::int64_t{3}}});
  EXPECT_EQ(values_of(labels), (std::vector<label_value>{3, 2, 1}));
  EXPECT_EQ(labels.label_names(), (std::vector<std::string>{"healthy", "a", "b", "c"}));
}

TEST(SamLabels, RelabelRejectsIntegersOutsideInt8BeforeChanging) {
  sam_labels labels = make({1, 2}, {"healthy", "a", "b"});
  // Each mapping has one bad entry: source 200 or target -129 falls outside int8, and 'zzz' is no
  // known name. Some also have a valid entry, and the checks after each attempt show that no entry
  // was applied.
  const relabel_mapping cases[] = {
      {{std::int64_t{1}, std::int64_t{2}}, {std::int64_t{200}, std::int64_t{1}}},
      {{std::int64_t{1}, std::int64_t{-129}}},
      {{std::int64_t{1}, std::int64_t{2}}, {std::string("zzz"), std::int64_t{1}}},
  };
  for (const relabel_mapping& mapping : cases) {
    EXPECT_ANY_THROW(labels.relabel(mapping));
    EXPECT_EQ(values_of(labels), (std::vector<label_value>{1, 2}));
    EXPECT_EQ(labels.label_names(), (std::vector<std::string>{"healthy", "a", "b"}));
  }
  // An unknown name on its own is reported as out_of_range.
  EXPECT_THROW(labels.relabel({{std::string("zzz"), std::int64_t{1}}}), std::out_of_range);
}

TEST(SamLabels, MergeOverPointersAndValuesAgree) {
  // The second set calls its value 2 'crack', which matches 'Crack' from the first set regardless
  // of case and so becomes 1. The third set has no names, so its 7 is appended as 'label7' with
  // value 2, and -1 is kept as it is.
  const std::vector<sam_labels> sets{make({0, 1}, {"healthy", "Crack"}), make({2, 0}, {"healthy", "x", "crack"}),
                                     make({-1, 7})};
  const std::array<const sam_labels*, 3> pointers{&sets[0], &sets[1], &sets[2]};
  const sam_labels by_value = merge_labels(std::span<const sam_labels>(sets));
  // The overload over pointers must give the same values and names as the one over the sets
  // themselves.
  const sam_labels by_pointer = merge_labels(std::span<const sam_labels* const>(pointers));
  EXPECT_EQ(values_of(by_value), (std::vector<label_value>{0, 1, 1, 0, -1, 2}));
  EXPECT_EQ(by_value.label_names(), (std::vector<std::string>{"healthy", "Crack", "label7"}));
  EXPECT_EQ(values_of(by_pointer), values_of(by_value));
  EXPECT_EQ(by_pointer.label_names(), by_value.label_names());
  // A single set is refused with invalid_argument.
  EXPECT_THROW(merge_labels(std::span<const sam_labels>(sets).first(1)), std::invalid_argument);
}

TEST(SamLabels, TakeChecksEveryIndexFirst) {
  const sam_labels labels = make({5, 6, 7});
  const std::vector<std::size_t> indices{2, 0, 3};
  // Index 3 lies past the three values, so the whole call throws out_of_range even though 2 and 0
  // are valid.
  EXPECT_THROW(labels.take(indices), std::out_of_range);
  const std::vector<std::size_t> valid{2, 2};
  // Repeated indices are allowed and each one copies its value again.
  EXPECT_EQ(values_of(labels.take(valid)), (std::vector<label_value>{7, 7}));
}

TEST(SamLabels, ToBinaryByValueAndName) {
  const sam_labels labels = make({0, 1, -1}, {"healthy", "crack"});
  // By value 1: entries equal to 1 become 1, other labelled entries become 0, and -1 stays -1.
  EXPECT_EQ(labels.to_binary(label_value{1}), (std::vector<label_value>{0, 1, -1}));
  // Names are matched regardless of case, so 'CRACK' finds 'crack'.
  EXPECT_EQ(labels.to_binary(std::string("CRACK")), (std::vector<label_value>{0, 1, -1}));
  // 'unlabeled' marks the -1 entries with 1 and every other entry with 0.
  EXPECT_EQ(labels.to_binary(std::string("unlabeled")), (std::vector<label_value>{0, 0, 1}));
  EXPECT_THROW(labels.to_binary(std::string("none")), std::out_of_range);
}

TEST(SamLabels, EmptySetAccessorsStayInBounds) {
  const sam_labels empty;
  // Both a valid-looking index and -1 are refused when there are no values.
  EXPECT_THROW(empty.at(0), std::out_of_range);
  EXPECT_THROW(empty.at(-1), std::out_of_range);
  EXPECT_THROW(empty.label_name(0), std::out_of_range);
  EXPECT_THROW(empty.max_label(), std::invalid_argument);
  EXPECT_EQ(empty.to_one_hot().rows(), 0u);
  // An unknown name gives -1 instead of throwing, unlike to_binary.
  EXPECT_EQ(empty.name_to_value("label1"), -1);
  EXPECT_TRUE(empty.class_distribution().empty());
}
