// File functions release every HDF5 object on failure, and the core-only
// row reader selects exactly the requested rows.
#include <gtest/gtest.h>

#include <H5Cpp.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/sam_scan.hpp"
#include "io/h5sam.hpp"
#include "io/sam_files.hpp"

using namespace korvane;

namespace {

// Counts HDF5 objects open in every file at once, so comparing the count before and after a test
// exposes anything left open.
ssize_t open_hdf5_objects() { return H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL); }

std::string temp_path(const std::string& name) {
  // The process id in the name keeps test processes that run at the same time from sharing files.
  return (std::filesystem::temp_directory_path() / ("korvane_" + std::to_string(::getpid()) + "_" + name)).string();
}

// Fills only the header fields these tests rely on, with one scan per line.
sam_header header_for(std::int64_t rows, std::int64_t scanlen) {
  sam_header h;
  h.nlines = rows;
  h.scanspline = 1;
  h.scanlen = scanlen;
  h.samplerate = 100.0;
  return h;
}

std::string write_sample(const std::string& name, std::size_t rows, std::size_t cols) {
  array2d<std::int8_t> data(rows, cols);
  // Values cycle through i % 251, so the cell at row 4, column 6 of a seven-column sample is 4 * 7
  // + 6 = 34.
  for (std::size_t i = 0; i < data.size(); ++i) data.data()[i] = static_cast<std::int8_t>(i % 251);
  const std::string path = temp_path(name);
  write_h5sam(path, data, header_for(static_cast<std::int64_t>(rows), static_cast<std::int64_t>(cols)),
              sam_labels::create_unlabeled(rows), std::nullopt);
  return path;
}

// The header group is present but the data is rank 3, so readers get past opening the file and
// then meet a dataset of the wrong rank.
void write_rank3(const std::string& path) {
  H5::H5File file(path, H5F_ACC_TRUNC);
  file.createGroup("header");
  const hsize_t dims[3] = {2, 2, 2};
  file.createDataSet("data", H5::PredType::NATIVE_INT8, H5::DataSpace(3, dims));
}

}  // namespace

TEST(H5sam, FailingCallsLeaveNoObjectOpen) {
  const ssize_t before = open_hdf5_objects();
  const std::string rank3 = temp_path("rank3.h5sam");
  write_rank3(rank3);
  const std::string good = write_sample("good.h5sam", 4, 3);
  EXPECT_THROW(read_h5sam(temp_path("missing.h5sam")), std::runtime_error);
  // A name without the .h5sam extension is refused as invalid_argument, while a missing .h5sam
  // file gives runtime_error.
  EXPECT_THROW(read_h5sam("wrong.h5"), std::invalid_argument);
  EXPECT_THROW(read_h5sam(rank3), std::runtime_error);
  EXPECT_THROW(read_h5sam_lazy(rank3), std::runtime_error);
  EXPECT_THROW(read_h5sam_rows(rank3, 0, 1), std::runtime_error);
  // Start 3 plus 2 rows exceeds the 4 rows of the sample.
  EXPECT_THROW(read_h5sam_rows(good, 3, 2), std::invalid_argument);
  EXPECT_THROW(write_h5sam(temp_path("zero.h5sam"), array2d<std::int8_t>(2, 0), header_for(2, 0),
                           sam_labels::create_unlabeled(2), std::nullopt),
               std::runtime_error);
  // Every failure above, thrown at whatever stage, must have closed all it opened.
  EXPECT_EQ(open_hdf5_objects(), before);
  std::remove(rank3.c_str());
  std::remove(good.c_str());
}

TEST(H5sam, DeferredSourceHoldsFileUntilLoaded) {
  const std::string path = write_sample("lazy.h5sam", 5, 7);
  const ssize_t before = open_hdf5_objects();
  {
    // Deferred loading keeps the file open, so the count rises above before.
    sam_scan scan = load_scan(path, true);
    EXPECT_GT(open_hdf5_objects(), before);
    EXPECT_EQ(scan.size(), 5u);
    scan.ensure_loaded();
    // Loading the data releases the file.
    EXPECT_EQ(open_hdf5_objects(), before);
    EXPECT_EQ(scan.data(4, 6), static_cast<std::int8_t>(34));
  }
  {
    // A scan destroyed without ever loading must release the file as well.
    sam_scan scan = load_scan(path, true);
  }
  EXPECT_EQ(open_hdf5_objects(), before);
  std::remove(path.c_str());
}

TEST(H5sam, ReadRowsSelectsHyperslab) {
  const std::string path = write_sample("rows.h5sam", 6, 4);
  const array2d<std::int8_t> all = read_h5sam_rows(path, 0, 6);
  EXPECT_EQ(all.rows(), 6u);
  const array2d<std::int8_t> middle = read_h5sam_rows(path, 2, 3);
  ASSERT_EQ(middle.rows(), 3u);
  ASSERT_EQ(middle.cols(), 4u);
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(middle(r, c), all(r + 2, c));
  // Start 6 with count 0 on six rows is allowed and still reports the 4 columns.
  const array2d<std::int8_t> none = read_h5sam_rows(path, 6, 0);
  EXPECT_EQ(none.rows(), 0u);
  EXPECT_EQ(none.cols(), 4u);
  try {
    read_h5sam_rows(path, 0, 7);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "read_h5sam_rows: range out of bounds");
  }
  // UINT64_MAX + 2 wraps to 1 in unsigned arithmetic, yet the range must still be refused.
  EXPECT_THROW(read_h5sam_rows(path, UINT64_MAX, 2), std::invalid_argument);
  std::remove(path.c_str());
}

TEST(H5sam, ChunkRule) {
  // The cases fit floor(1048576 / cols), capped at rows and at least 1: 1048576 / 200 = 5242.9
  // gives 5242, and 1048577 columns gives 0, raised to 1.
  EXPECT_EQ(h5sam_chunk_rows(10, 200), 10u);
  EXPECT_EQ(h5sam_chunk_rows(10000, 200), 5242u);
  EXPECT_EQ(h5sam_chunk_rows(0, 200), 1u);
  EXPECT_EQ(h5sam_chunk_rows(10, 0), 1u);
  EXPECT_EQ(h5sam_chunk_rows(10, 1048577), 1u);
}
