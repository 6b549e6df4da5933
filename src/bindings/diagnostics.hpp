#pragma once
// What korvane tells a user beyond the result: the warning categories it
// exports and the notes on its exceptions.

#include <nanobind/nanobind.h>

#include <span>
#include <string>

namespace korvane::bindings {

// Registers KorvaneWarning and SampleRateWarning on the module and the
// translation of noted errors (their note added to the Python exception).
void register_diagnostics(nanobind::module_& m);

// The KorvaneWarning category, for warnings that have no category of their own.
PyObject* korvane_warning_category();

// A SampleRateWarning naming the rates when the cubes of a pool differ;
// nothing otherwise. Raises the warning when the filters make it an error.
void warn_mixed_samplerates(std::span<const double> samplerates);

// What a refused call of a constructor got wrong (an unknown keyword, a value
// of the wrong type, a missing argument), or an empty text when it cannot tell.
using constructor_explainer = std::string (*)(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Calls of `type` that no form of its constructor takes keep the binding
// library's TypeError word for word and gain `explain`'s text as a note.
void note_refused_constructor_calls(nanobind::handle type, constructor_explainer explain);

}  // namespace korvane::bindings
