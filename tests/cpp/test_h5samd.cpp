// The .h5samd functions release every HDF5 object on failure, and the cube
// lookup never yields a block outside the shapes it was given.
#include <H5Cpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/sam_dataset.hpp"
#include "io/h5sam.hpp"
#include "io/h5samd.hpp"
#include "io/h5samd_convert.hpp"
#include "io/file_paths.hpp"

using namespace korvane;

namespace {

// Counts HDF5 objects open in every file, so a before-and-after comparison exposes leaks.
ssize_t open_hdf5_objects() { return H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL); }

std::string temp_path(const std::string& name) {
  // The process id keeps concurrent test processes from sharing file names.
  return (std::filesystem::temp_directory_path() / ("korvane_" + std::to_string(::getpid()) + "_" + name)).string();
}

// Writes a file whose only content is a cube_shapes dataset of the given shape; the 2 x 3 one
// below is refused by read_h5samd.
void write_cube_shapes(const std::string& path, hsize_t rows, hsize_t cols) {
  H5::H5File file(path, H5F_ACC_TRUNC);
  const hsize_t dims[2] = {rows, cols};
  file.createDataSet("cube_shapes", H5::PredType::NATIVE_INT32, H5::DataSpace(2, dims));
}

// Writes a zero-filled int8 scan, one scan per line.
std::string write_scan(const std::string& name, std::size_t rows, std::size_t cols) {
  sam_header h;
  h.nlines = static_cast<std::int64_t>(rows);
  h.scanspline = 1;
  h.scanlen = static_cast<std::int64_t>(cols);
  const std::string path = temp_path(name);
  write_h5sam(path, array2d<std::int8_t>(rows, cols), h, sam_labels::create_unlabeled(rows), std::nullopt);
  return path;
}

}  // namespace

TEST(H5samd, FailingCallsLeaveNoObjectOpen) {
  const ssize_t before = open_hdf5_objects();
  const std::string wide = temp_path("wide.h5samd");
  write_cube_shapes(wide, 2, 3);
  const std::string scan = write_scan("in.h5sam", 3, 4);
  EXPECT_THROW(read_h5samd(temp_path("missing.h5samd")), std::runtime_error);
  EXPECT_THROW(read_h5samd(wide), std::runtime_error);
  // Two rows but no feature columns, which write_h5samd refuses.
  pool_contents no_columns;
  no_columns.X = array2d<float>(2, 0);
  EXPECT_THROW(write_h5samd(temp_path("zero.h5samd"), no_columns), std::runtime_error);
  // One good input and one missing input: the conversion must fail after it has already opened the
  // first.
  EXPECT_THROW(convert_h5sam_to_h5samd({scan, temp_path("missing.h5sam")}, temp_path("out.h5samd"), 0.0f, true),
               std::runtime_error);
  EXPECT_THROW(convert_h5sam_to_h5samd({scan}, temp_path("out.h5samd"), 0.0f, false), std::invalid_argument);
  EXPECT_EQ(open_hdf5_objects(), before);
  // None of the failed conversions may leave an output file behind.
  EXPECT_FALSE(std::filesystem::exists(temp_path("out.h5samd")));
  std::remove(wide.c_str());
  std::remove(scan.c_str());
}

TEST(H5samd, ExactExtension) {
  EXPECT_EQ(exact_extension("a/b.h5samd"), ".h5samd");
  // Only the final path component counts, so the dot in the directory a.b gives no extension.
  EXPECT_EQ(exact_extension("a.b/c"), "");
  // A name that is only a leading dot has no extension, and neither has dir/...
  EXPECT_EQ(exact_extension(".h5samd"), "");
  EXPECT_EQ(exact_extension("dir/.."), "");
  // Case is kept as written rather than normalised.
  EXPECT_EQ(exact_extension("x.H5SAMD"), ".H5SAMD");
  // A colon is not taken as a separator, so the extension still follows the last dot.
  EXPECT_EQ(exact_extension("x:y.h5samd"), ".h5samd");
}

TEST(SamDataset, LocateCube) {
  const std::vector<cube_shape> shapes{{2, 3}, {1, 4}, {-1, 2}};
  // Cube 1 starts after cube 0's 2 * 3 = 6 rows and spans 1 * 4 = 4 rows.
  const cube_rows second = locate_cube(shapes, 1);
  EXPECT_EQ(second.first, 6u);
  EXPECT_EQ(second.count(), 4u);
  EXPECT_THROW(locate_cube(shapes, -1), std::out_of_range);
  EXPECT_THROW(locate_cube(shapes, 3), std::out_of_range);
  // Cube 2 has a negative dimension, refused as invalid_argument rather than out_of_range.
  EXPECT_THROW(locate_cube(shapes, 2), std::invalid_argument);
  const std::int32_t big = std::numeric_limits<std::int32_t>::max();
  const std::vector<cube_shape> huge(6, {big, big});
  // (2^31 - 1)^2 is about 4.61e18 rows per cube; with a 64-bit size_t, two cubes (9.22e18) fit and
  // so does the start of cube 4 (1.84e19), but the start of cube 5 (2.31e19) does not.
  const std::size_t per_cube = std::size_t{2147483647} * 2147483647u;
  EXPECT_EQ(locate_cube(huge, 2).first, 2 * per_cube);
  EXPECT_THROW(locate_cube(huge, 5), std::overflow_error);
}

TEST(SamDataset, CubeCountsWrapWithoutOverflow) {
  sam_dataset ds;
  // 70000 * 70000 = 4.9e9 exceeds int32, and INT32_MIN * -1 also leaves its range.
  ds.cube_shapes = {{70000, 70000}, {std::numeric_limits<std::int32_t>::min(), -1}, {3, 4}};
  const cube_count_map counts = ds.cube_counts();
  // Each count is the int64 product truncated to int32.
  EXPECT_EQ(counts.at(0), static_cast<std::int32_t>(std::int64_t{70000} * 70000));
  EXPECT_EQ(counts.at(1), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(counts.at(2), 12);
}

TEST(SamDataset, SlicesCheckShortMatrices) {
  sam_dataset ds;
  // X has 5 rows; cube 0 needs rows 0-3 and cube 1 needs rows 4-5.
  ds.X = array2d<float>(5, 2);
  ds.cube_shapes = {{1, 4}, {1, 2}};
  ds.cube_resolutions = {1.0, 1.0};
  EXPECT_EQ(ds.cube_X(0).dim(1), 4u);
  // Row 5 does not exist, so the second cube is refused rather than read short.
  EXPECT_THROW(ds.cube_X(1), std::out_of_range);
  // Only 3 labels for cube 0's 4 rows.
  ds.labels = sam_labels::create_unlabeled(3);
  EXPECT_THROW(ds.cube_labels(0), std::out_of_range);
}
