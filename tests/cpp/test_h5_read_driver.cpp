// The walk over a global heap collection that the reading driver runs before
// the library decodes one: it finds each fault that would keep the decoder
// from finishing, and passes every collection the decoder finishes. And the
// reads it walks: never the values of a dataset of numbers.
#include <H5Cpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "io/h5_context.hpp"
#include "io/h5_read_driver.hpp"
#include "io/h5_util.hpp"

using korvane::h5::heap_collection_fault;

namespace {

struct collection {
  std::vector<unsigned char> bytes;
  unsigned length_size = 8;

  explicit collection(std::size_t size, unsigned width = 8) : bytes(size, 0), length_size(width) {
    std::memcpy(bytes.data(), "GCOL", 4);
    bytes[4] = 1;
    put(8, size, width);
  }
  void put(std::size_t at, std::uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
  }
  // One object header (id, one reference, size) at `at`; returns where the next one starts.
  std::size_t object(std::size_t at, std::uint16_t id, std::uint64_t size) {
    put(at, id, 2);
    put(at + 2, 1, 2);
    put(at + 8, size, length_size);
    return at + 16 + (id == 0 ? 0 : (size + 7) / 8 * 8);
  }
  std::string fault() const {
    return heap_collection_fault(1000, bytes.size(), length_size,
                                 [&](unsigned long long at, std::size_t count, unsigned char* out) {
                                   if (at < 1000 || at - 1000 + count > bytes.size()) return false;
                                   std::memcpy(out, bytes.data() + (at - 1000), count);
                                   return true;
                                 });
  }
};

// Two strings and the free space that fills the rest, as the library writes them.
collection well_formed(unsigned width = 8) {
  collection c(4096, width);
  std::size_t next = c.object(16, 1, 4);
  next = c.object(next, 2, 9);
  c.object(next, 0, 4096 - next);
  return c;
}

TEST(HeapCollectionWalk, PassesWhatTheLibraryWrites) {
  EXPECT_EQ(well_formed().fault(), "");
  EXPECT_EQ(well_formed(4).fault(), "");
  collection tail(48);  // a tail too short for an object header is free space
  tail.object(16, 1, 8);
  EXPECT_EQ(tail.fault(), "");
}

TEST(HeapCollectionWalk, RefusesWhatWouldNeverFinish) {
  collection zero_free_space = well_formed();
  zero_free_space.put(16 + 16 + 8 + 16 + 16 + 8, 0, 8);  // the free-space object's size
  EXPECT_EQ(zero_free_space.fault(), "an object of size 0 at offset 72");

  collection zeroed_id = well_formed();  // id 0 and a size of 4: the walk lands between headers, on zeros
  zeroed_id.put(16, 0, 4);
  EXPECT_NE(zeroed_id.fault().find("an object of size 0"), std::string::npos);

  collection all_zero(4096);
  EXPECT_EQ(all_zero.fault(), "an object of size 0 at offset 16");
}

TEST(HeapCollectionWalk, RefusesObjectsBeyondTheCollection) {
  collection huge = well_formed();
  huge.put(16 + 8, std::uint64_t{1} << 32, 8);
  EXPECT_EQ(huge.fault(), "object 1 is larger than its collection");
  collection wrapping = well_formed();
  wrapping.put(16 + 8, ~std::uint64_t{0} - 3, 8);  // padding would wrap around to a small step
  EXPECT_EQ(wrapping.fault(), "object 1 is larger than its collection");
  collection past_end = well_formed();
  past_end.put(16 + 8, 4090, 8);
  EXPECT_EQ(past_end.fault(), "object 1 runs past the collection's end");
}

// Values whose bytes begin like a collection of 48 bytes whose first object
// claims no space, which the walk refuses.
std::vector<std::int8_t> lookalike_values() {
  std::vector<std::int8_t> values(256, 5);
  const unsigned char start[32] = {'G', 'C', 'O', 'L', 1, 0, 0, 0, 48};
  std::memcpy(values.data(), start, sizeof start);
  return values;
}

std::string write_values(const std::vector<std::int8_t>& values) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("korvane_" + std::to_string(::getpid()) + "_lookalike.h5")).string();
  H5::H5File file(path, H5F_ACC_TRUNC);
  const hsize_t dims[1] = {values.size()};
  file.createDataSet("data", H5::PredType::NATIVE_INT8, H5::DataSpace(1, dims))
      .write(values.data(), H5::PredType::NATIVE_INT8);
  return path;
}

TEST(ReadingDriver, ValuesThatBeginLikeACollectionAreValues) {
  korvane::h5::start_library();
  const korvane::hdf5_errors_recorded recorded;
  const std::vector<std::int8_t> values = lookalike_values();
  const std::string path = write_values(values);
  std::vector<std::int8_t> read(values.size());
  {
    // A raw read the thread did not mark is looked at as a collection.
    const H5::DataSet dataset = korvane::h5::open_for_reading(path).openDataSet("data");
    EXPECT_THROW(dataset.read(read.data(), H5::PredType::NATIVE_INT8), H5::Exception);
    EXPECT_NE(korvane::describe_hdf5_failure("").find("damaged global heap collection"), std::string::npos);
  }
  {
    const H5::DataSet dataset = korvane::h5::open_for_reading(path).openDataSet("data");
    korvane::h5::read_exact(dataset, read.data(), H5::PredType::NATIVE_INT8);
    EXPECT_EQ(read, values);
  }
  std::remove(path.c_str());
}

}  // namespace
