#include <nanobind/nanobind.h>

#include <new>
#include <stdexcept>
#include <typeinfo>

#include "bindings/register.hpp"

namespace nb = nanobind;
using namespace korvane::bindings;

NB_MODULE(_korvane, m) {
  m.doc() = "Native back-end library for SAM (scanning acoustic microscopy) data processing.";

  // A failed explicit conversion inside a method is reported uniformly.
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const std::bad_cast&) {
      PyErr_SetString(PyExc_RuntimeError, "bad cast");
    } catch (const std::bad_alloc&) {
      // The standard library's texts ("std::bad_alloc", "vector::reserve")
      // say nothing to a user.
      PyErr_SetString(PyExc_MemoryError, "not enough memory for the requested array");
    } catch (const std::length_error&) {
      PyErr_SetString(PyExc_ValueError, "requested size is larger than this machine can hold");
    }
  });

  register_sam_header(m);
  register_sam_labels(m);
  register_sam_scan(m);
  register_sam_dataset(m);

  nb::module_ preprocessing = m.def_submodule(
      "preprocessing",
      "Signal preprocessing primitives operating on (n_signals, scanlen) float32 arrays.\n\n"
      "Every function returns a freshly computed float32 array of the same shape as ``data``.");
  register_preprocessing(preprocessing);

  nb::module_ utils = m.def_submodule("utils", "Utility functions for signal analysis.");
  register_utils(utils);

  nb::module_ io = m.def_submodule("io", "Reading and writing .h5sam / .h5samd files.");
  register_io(io);

  register_public_names(m);
  register_python_values(m);
}
