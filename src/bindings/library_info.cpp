/*
 * Exposes, as the private function `_library_info`, what `linked_library_info` reports about the
 * linked HDF5, libdeflate and OpenMP runtime. Each call builds a new dict.
 */
#include "io/library_info.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "bindings/register.hpp"

namespace nb = nanobind;

namespace korvane::bindings {

void register_library_info(nb::module_& m) {
  m.def(
      "_library_info",
      [] {
        // Read anew on every call, so the dict shows what `linked_library_info` returns at that
        // moment. Each field becomes one key with the same name, except that nothing is renamed or
        // dropped.
        const library_info info = linked_library_info();
        nb::dict d;
        d["hdf5_version"] = info.hdf5_version;
        d["hdf5_threadsafe"] = info.hdf5_threadsafe;
        d["hdf5_path"] = info.hdf5_path;
        d["libdeflate_version"] = info.libdeflate_version;
        d["libdeflate_path"] = info.libdeflate_path;
        d["openmp_date"] = info.openmp_date;
        d["openmp_path"] = info.openmp_path;
        return d;
      },
      nb::sig("def _library_info() -> dict[str, str | bool | int]"),
      R"(The libraries this module runs on: HDF5 (release, thread safety),
libdeflate and the OpenMP runtime, with the files they were loaded from.

Returns
-------
dict
    ``hdf5_version``, ``hdf5_threadsafe``, ``hdf5_path``,
    ``libdeflate_version``, ``libdeflate_path``, ``openmp_date`` (the
    date, yyyymm, that names the OpenMP release) and ``openmp_path``.)");
}

}  // namespace korvane::bindings
