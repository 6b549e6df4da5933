#include "bindings/diagnostics.hpp"

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// The stable ABI (the abi3 wheel) hides the type's call slot: there a
// refused constructor call keeps the binding library's message alone.
#ifndef Py_LIMITED_API
// A constructor whose refused calls are explained: the type's own call
// (the binding library constructs through the type's vectorcall slot) and
// the explanation added to its TypeError.
struct noted_constructor {
  PyTypeObject* type;
  vectorcallfunc construct;
  constructor_explainer explain;
};

// Filled while the module is imported, read only afterwards.
std::vector<noted_constructor> noted_constructors;

// The binding library's refusal of every form of a function ("__init__():
// incompatible function arguments. ..."), told from TypeErrors raised inside
// the constructor's body.
bool refused_every_form(PyObject* value) {
  PyObject* text = PyObject_Str(value);
  if (!text) {
    PyErr_Clear();
    return false;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  constexpr std::string_view refusal = "(): incompatible function arguments.";
  const bool refused =
      utf8 && std::string_view(utf8, static_cast<std::size_t>(size)).find(refusal) != std::string_view::npos;
  if (!utf8) PyErr_Clear();
  Py_DECREF(text);
  return refused;
}

std::string explanation_of(const noted_constructor& entry, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  try {
    return entry.explain(args, PyVectorcall_NARGS(nargsf), kwnames);
  } catch (const std::exception&) {
    return {};  // an explanation that fails leaves the refusal as it was
  }
}

// The plain call of a type (its tp_new, then its tp_init), for a type that
// reached the noting call without being registered for it (a subclass, were
// the slot ever inherited).
PyObject* construct_plainly(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  try {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    nb::list positional;
    nb::dict keywords;
    for (Py_ssize_t i = 0; i < nargs; ++i) positional.append(nb::handle(args[i]));
    const Py_ssize_t keyword_count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keyword_count; ++k)
      keywords[nb::handle(PyTuple_GET_ITEM(kwnames, k))] = nb::handle(args[nargs + k]);
    return PyType_Type.tp_call(type, nb::tuple(positional).ptr(), keywords.ptr());
  } catch (nb::python_error& error) {
    error.restore();
    return nullptr;
  }
}

PyObject* construct_noting_refusals(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const noted_constructor* entry = nullptr;
  for (const noted_constructor& candidate : noted_constructors)
    if (reinterpret_cast<PyObject*>(candidate.type) == type) entry = &candidate;
  if (!entry) return construct_plainly(type, args, nargsf, kwnames);
  PyObject* made = entry->construct(type, args, nargsf, kwnames);
  if (made || !PyErr_ExceptionMatches(PyExc_TypeError)) return made;
  PyObject *kind = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&kind, &value, &traceback);
  PyErr_NormalizeException(&kind, &value, &traceback);
  std::string note;
  if (refused_every_form(value)) note = explanation_of(*entry, args, nargsf, kwnames);
  PyErr_Restore(kind, value, traceback);
  if (!note.empty()) add_note_to_pending(note);
  return nullptr;
}

#endif

}  // namespace

#ifndef Py_LIMITED_API
void note_refused_constructor_calls(nb::handle type, constructor_explainer explain) {
  auto* object = reinterpret_cast<PyTypeObject*>(type.ptr());
  // A type the binding library constructs some other way keeps its plain refusals.
  if (!object->tp_vectorcall) return;
  noted_constructors.push_back({object, object->tp_vectorcall, explain});
  object->tp_vectorcall = &construct_noting_refusals;
}
#else
void note_refused_constructor_calls(nb::handle, constructor_explainer) {}
#endif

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
