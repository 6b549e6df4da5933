#pragma once
// What this build runs on: the releases of the libraries korvane links and
// the files they were loaded from, so that a user (and the wheel check) can
// see which HDF5, libdeflate and OpenMP runtime a process actually uses.

#include <string>

namespace korvane {

struct library_info {
  std::string hdf5_version;  // of the library loaded at run time
  bool hdf5_threadsafe = false;
  std::string hdf5_path;  // the shared object that holds the HDF5 library
  std::string libdeflate_version;  // of the headers this build was compiled with
  std::string libdeflate_path;
  int openmp_date = 0;  // the date (yyyymm) that names the OpenMP release the compiler implements
  std::string openmp_path;  // the OpenMP runtime loaded
};

library_info linked_library_info();

}  // namespace korvane
