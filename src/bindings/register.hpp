#pragma once
// Registration entry points, one per class and submodule, called by the
// module entry in a fixed order (later signatures name earlier classes).

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

#include "bindings/integers.hpp"
#include "core/sam_dataset.hpp"
#include "dsp/preprocess_strategy.hpp"

namespace korvane::bindings {

// The segments of the spectra when the caller gives none (SAMScan.stft, psd
// and power_spectrogram; korvane.welch, stft and spectrogram).
inline constexpr std::uint64_t default_nperseg = 256;
inline constexpr std::uint64_t default_noverlap = 128;

// The exception classes and the translation of the core's file and label-name errors.
void register_errors(nanobind::module_& m);
void register_sam_header(nanobind::module_& m);
void register_sam_labels(nanobind::module_& m);
void register_sam_scan(nanobind::module_& m);
// The scan operations of scan_operations.cpp, in groups that keep the
// order of the class's members: the C-scan `image`, the underscore
// transforms, the spectra, and (after every unit) the public names.
enum class scan_forms { image, underscore_transforms, spectra, public_names };
void register_scan_operations(nanobind::handle cls, scan_forms forms);
void register_sam_dataset(nanobind::module_& m);
void register_preprocessing(nanobind::module_& preprocessing);
void register_utils(nanobind::module_& utils);
void register_io(nanobind::module_& io);
// The test hooks, in the submodule _testing.
void register_testing(nanobind::module_& m);
// _choices: the names each mode or kind argument takes, read-only.
void register_choices(nanobind::module_& m);
// Which HDF5, libdeflate and OpenMP runtime the module runs on.
void register_library_info(nanobind::module_& m);
// The dataset's preprocessing, bound under both of its names.
void preprocess_dataset(korvane::sam_dataset& ds, const std::string& strategy, const korvane::preprocess_params& params);
// After every class and submodule: the public names and the Python-value
// protocols (repr, pickle, deepcopy) added to the registered classes.
void register_public_names(nanobind::module_& m);
void register_python_values(nanobind::module_& m);

}  // namespace korvane::bindings
