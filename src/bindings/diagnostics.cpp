#include "bindings/diagnostics.hpp"

#include <exception>
#include <stdexcept>
#include <string>

#include "base/refusal.hpp"
#include "core/pooling.hpp"
#include "core/sam_header.hpp"

namespace nb = nanobind;

namespace korvane::bindings {
namespace {

// Created once with the module; the module keeps them alive.
PyObject* korvane_warning = nullptr;
PyObject* samplerate_warning = nullptr;
PyObject* unit_warning = nullptr;

PyObject* new_warning(nb::module_& m, const char* name, const char* doc, PyObject* base) {
  const std::string qualified = "_korvane." + std::string(name);
  PyObject* category = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr);
  if (!category) throw nb::python_error();
  m.attr(name) = nb::borrow(category);
  return category;
}

// The Python exception of each standard error kind, as nanobind maps them.
PyObject* python_kind(const std::exception& e) {
  if (dynamic_cast<const std::out_of_range*>(&e)) return PyExc_IndexError;
  if (dynamic_cast<const std::overflow_error*>(&e)) return PyExc_OverflowError;
  if (dynamic_cast<const std::logic_error*>(&e)) return PyExc_ValueError;
  return PyExc_RuntimeError;
}

// add_note where the interpreter has it (3.11 on), else the __notes__ list
// that tracebacks of 3.10 with exceptiongroup print the same way.
void add_note_to_pending(const std::string& note) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  nb::handle exception(value);
  const nb::str text(note.data(), note.size());
  if (nb::hasattr(exception, "add_note")) {
    exception.attr("add_note")(text);
  } else {
    nb::object notes = nb::getattr(exception, "__notes__", nb::list());
    nb::borrow<nb::list>(notes).append(text);
    exception.attr("__notes__") = notes;
  }
  PyErr_Restore(type, value, traceback);
}

void translate_noted(const std::exception_ptr& p, void*) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    const auto* noted = dynamic_cast<const error_note*>(&e);
    if (!noted) throw;
    PyErr_SetString(python_kind(e), e.what());
    add_note_to_pending(noted->note());
  }
}

}  // namespace

void register_diagnostics(nb::module_& m) {
  korvane_warning = new_warning(m, "KorvaneWarning", "Base class of the warnings korvane gives.", PyExc_UserWarning);
  samplerate_warning = new_warning(
      m, "SampleRateWarning",
      "Scans of different sample rates were pooled: a column of X stands for a different time in each cube.",
      korvane_warning);
  unit_warning = new_warning(
      m, "UnitWarning",
      "A header value that only a unit mix-up gives: samplerate is in MHz, resolution in um per pixel.",
      korvane_warning);
  nb::register_exception_translator(&translate_noted);
}

PyObject* korvane_warning_category() { return korvane_warning; }

void warn_mixed_samplerates(std::span<const double> samplerates) {
  const std::string text = mixed_samplerates_warning(samplerates);
  if (text.empty()) return;
  if (PyErr_WarnEx(samplerate_warning, text.c_str(), 1) != 0) throw nb::python_error();
}

void warn_implausible_units(const sam_header& header) {
  const std::string text = implausible_units(header);
  if (text.empty()) return;
  if (PyErr_WarnEx(unit_warning, text.c_str(), 1) != 0) throw nb::python_error();
}

}  // namespace korvane::bindings
