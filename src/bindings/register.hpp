#pragma once
// Registration entry points, one per class and submodule, called by the
// module entry in a fixed order (later signatures name earlier classes).

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

#include "bindings/integers.hpp"
#include "core/sam_dataset.hpp"

namespace korvane::bindings {

// The exception classes and the translation of the core's file and label-name errors.
void register_errors(nanobind::module_& m);
void register_sam_header(nanobind::module_& m);
void register_sam_labels(nanobind::module_& m);
void register_sam_scan(nanobind::module_& m);
void register_sam_dataset(nanobind::module_& m);
void register_preprocessing(nanobind::module_& preprocessing);
void register_utils(nanobind::module_& utils);
void register_io(nanobind::module_& io);
// Which HDF5, libdeflate and OpenMP runtime the module runs on.
void register_library_info(nanobind::module_& m);
// The dataset's preprocessing, bound under both of its names.
void preprocess_dataset(korvane::sam_dataset& ds, const std::string& strategy, double cutoff, double cutoff_low,
                        double cutoff_high, double fs, std::string mode, std::uint64_t window_length,
                        std::uint64_t polyorder, std::uint64_t kernel_size, std::uint64_t start, std::uint64_t end,
                        std::uint64_t window);
// After every class and submodule: the public names and the Python-value
// protocols (repr, pickle, deepcopy) added to the registered classes.
void register_public_names(nanobind::module_& m);
void register_python_values(nanobind::module_& m);

}  // namespace korvane::bindings
