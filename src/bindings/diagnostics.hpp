#pragma once
// What korvane tells a user beyond the result: the warning categories it
// exports and the notes on its exceptions.

#include <nanobind/nanobind.h>

#include <span>

namespace korvane::bindings {

// Registers KorvaneWarning and SampleRateWarning on the module and the
// translation of noted errors (their note added to the Python exception).
void register_diagnostics(nanobind::module_& m);

// The KorvaneWarning category, for warnings that have no category of their own.
PyObject* korvane_warning_category();

// A SampleRateWarning naming the rates when the cubes of a pool differ;
// nothing otherwise. Raises the warning when the filters make it an error.
void warn_mixed_samplerates(std::span<const double> samplerates);

}  // namespace korvane::bindings
