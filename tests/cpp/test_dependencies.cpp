// The external libraries are wired in: pocketfft through the core's FFT
// wrapper, HDF5 through its C++ API and the error context.
#include <gtest/gtest.h>

#include <H5Cpp.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <complex>
#include <stdexcept>
#include <string>

#include "dsp/fft.hpp"
#include "io/h5_context.hpp"

using namespace korvane;

TEST(PocketFft, RealTransformOfCosine) {
  constexpr std::size_t n = 16;
  double x[n];
  // Three cycles over 16 samples put a magnitude of n / 2 = 8 in bin 3 and zero in every other
  // bin.
  for (std::size_t i = 0; i < n; ++i) x[i] = std::cos(2.0 * M_PI * 3.0 * static_cast<double>(i) / n);
  std::complex<double> spectrum[n / 2 + 1];
  rfft_rows(x, 1, n, spectrum);
  for (std::size_t k = 0; k <= n / 2; ++k)
    EXPECT_NEAR(std::abs(spectrum[k]), k == 3 ? n / 2.0 : 0.0, 1e-9) << "bin " << k;

  double back[n];
  // The 1 / n scale undoes the unscaled forward transform, so `back` reproduces `x`.
  inverse_rfft_rows(spectrum, 1, n, back, 1.0 / n);
  for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(back[i], x[i], 1e-12) << "sample " << i;
}

TEST(Hdf5, ErrorContextNamesFunctionAndPath) {
  const std::string path = "/nonexistent-folder/file.h5sam";
  try {
    with_h5_context(file_role::reading, "read_h5sam", path, [&] { H5::H5File file(path, H5F_ACC_RDONLY); });
    FAIL() << "expected runtime_error";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    // rfind from position 0 tests that the message begins with "read_h5sam(path): ".
    EXPECT_EQ(message.rfind("read_h5sam(" + path + "): ", 0), 0u) << message;
    // The message must also carry text after that prefix.
    EXPECT_GT(message.size(), ("read_h5sam(" + path + "): ").size());
  }
}

TEST(Hdf5, OtherErrorsPassThroughUnchanged) {
  // An exception that is not an HDF5 failure keeps its own type.
  EXPECT_THROW(with_h5_context(file_role::reading, "f", "p", [] { throw std::invalid_argument("x"); }),
               std::invalid_argument);
}

// Failures are classified by the library's error codes and the role the
// caller names, whatever the function is called: "open" reads.
struct classified_case {
  const char* label;
  file_role role;
  const char* function;
  std::string path;
  bool create;  // H5Fcreate (else H5Fopen read-only)
  file_failure expected;
  int error_number;
  const char* words;  // in the message
};

class Hdf5Classification : public ::testing::TestWithParam<classified_case> {};

TEST_P(Hdf5Classification, ByCodesAndRole) {
  const classified_case c = GetParam();
  try {
    with_h5_context(c.role, c.function, c.path, [&] {
      // H5F_ACC_TRUNC creates the file for the writing cases; the reading cases open it read-only.
      if (c.create) H5::H5File file(c.path, H5F_ACC_TRUNC);
      else H5::H5File file(c.path, H5F_ACC_RDONLY);
    });
    FAIL() << "expected file_error";
  } catch (const file_error& e) {
    EXPECT_EQ(e.failure(), c.expected) << e.what();
    EXPECT_EQ(e.error_number(), c.error_number) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
    // Every case's message starts with the function name given by the caller, followed by the
    // path.
    EXPECT_EQ(std::string(e.what()).rfind(std::string(c.function) + "(" + c.path + "): ", 0), 0u) << e.what();
  }
}

std::string text_file() {
  // Plain text under the test temporary folder, which HDF5 refuses as a format failure with error
  // number 0.
  const std::string path = ::testing::TempDir() + "korvane-not-hdf5.h5sam";
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fputs("not an HDF5 file, only text that is long enough to be looked at", f);
  std::fclose(f);
  return path;
}

INSTANTIATE_TEST_SUITE_P(
    Roles, Hdf5Classification,
    ::testing::Values(
        classified_case{"missing_read", file_role::reading, "open", "/nonexistent-folder/f.h5sam", false,
                        file_failure::missing, ENOENT, "unable to open file: No such file or directory"},
        classified_case{"missing_folder_write", file_role::writing, "write_h5sam", "/nonexistent-folder/f.h5sam",
                        true, file_failure::missing, ENOENT, ": No such file or directory"},
        classified_case{"not_hdf5_open", file_role::reading, "open", text_file(), false, file_failure::format, 0,
                        "not an HDF5 file ("},
        classified_case{"not_hdf5_read", file_role::reading, "read_h5sam", text_file(), false,
                        file_failure::format, 0, "not an HDF5 file ("},
        classified_case{"folder_write", file_role::writing, "convert", "/", true, file_failure::directory, EISDIR,
                        "Is a directory"}),
    [](const ::testing::TestParamInfo<classified_case>& info) { return std::string(info.param.label); });

namespace {
int calls_of_own_handler = 0;
herr_t own_handler(hid_t, void*) {
  // Counts calls, so the test can tell whether the handler saw a failure.
  ++calls_of_own_handler;
  return 0;
}
}  // namespace

// A program that set its own error handler on this thread gets it back after
// a failing korvane file call, and the failure inside went to korvane's record.
TEST(Hdf5, ErrorContextRestoresTheThreadsHandler) {
  // Installs the program's own automatic error handler on this thread's default stack.
  H5Eset_auto2(H5E_DEFAULT, own_handler, nullptr);
  const std::string path = "/nonexistent-folder/file.h5sam";
  EXPECT_THROW(with_h5_context(file_role::reading, "read_h5sam", path, [&] { H5::H5File file(path, H5F_ACC_RDONLY); }),
               std::runtime_error);
  // No calls: the failure inside with_h5_context went to korvane's record, not to the program's
  // handler.
  EXPECT_EQ(calls_of_own_handler, 0);
  H5E_auto2_t handler = nullptr;
  void* data = nullptr;
  H5Eget_auto2(H5E_DEFAULT, &handler, &data);
  EXPECT_EQ(handler, &own_handler);
  // A failing H5Fopen made directly afterwards reaches the restored handler exactly once.
  H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  EXPECT_EQ(calls_of_own_handler, 1);
  // Clears the handler so that later tests on this thread are not counted.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}
