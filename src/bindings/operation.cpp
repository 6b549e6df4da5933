#include "bindings/operation.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace korvane::bindings {

namespace {

// A value's repr, cut short: an argument may be a large array.
std::string short_repr(PyObject* value) {
  PyObject* text = PyObject_Repr(value);
  std::string result;
  if (text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8) result.assign(utf8, static_cast<std::size_t>(size));
    Py_DECREF(text);
  }
  if (result.empty()) PyErr_Clear();
  constexpr std::size_t limit = 40;
  if (result.size() > limit) result = result.substr(0, limit - 3) + "...";
  return result;
}

// "int | None" reads "int or None" in a sentence.
std::string in_words(std::string_view type) {
  std::string text(type);
  for (std::size_t at = text.find(" | "); at != std::string::npos; at = text.find(" | ", at)) text.replace(at, 3, " or ");
  return text;
}

// A value's type by its dotted name ("numpy.float64", "_korvane.SAMHeader";
// a built-in type by its bare name), read through calls that the one module
// for every Python from 3.12 on may use. A type whose names cannot be read
// (a hostile metaclass) is shown by what its repr says.
std::string type_name_in_messages(PyObject* value) {
  const nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(value)));
  try {
    const std::string name = nb::cast<std::string>(type.attr("__qualname__"));
    const std::string module = nb::cast<std::string>(type.attr("__module__"));
    return module == "builtins" ? name : module + "." + name;
  } catch (const nb::python_error&) {
    return short_repr(type.ptr());
  } catch (const nb::cast_error&) {
    return short_repr(type.ptr());
  }
}

}  // namespace

namespace detail {

nb::handle missing_marker() {
  // Never released: it lives as long as the module's functions that hold it.
  static nb::handle marker = nb::module_::import_("builtins").attr("object")().release();
  return marker;
}

}  // namespace detail

void refuse_argument(const char* function, const char* parameter, std::string_view takes, PyObject* value) {
  if (value == detail::missing_marker().ptr())
    throw nb::type_error((std::string(function) + "() missing required argument '" + parameter + "'").c_str());
  const std::string type = type_name_in_messages(value);
  throw nb::type_error((std::string(function) + "(): " + parameter + " must be " + in_words(takes) + ", not " + type +
                        " (" + short_repr(value) + ")")
                           .c_str());
}

void refuse_out_of_range(const char* function, const char* parameter, const integers::out_of_range_int& given) {
  throw nb::type_error(given.message(std::string(function) + "(): " + parameter).c_str());
}

void refuse_unknown_keywords(const char* function, const std::vector<std::string>& keywords, const nb::kwargs& extra) {
  if (extra.size() == 0) return;
  std::string own;
  for (const std::string& k : keywords) own += (own.empty() ? "" : ", ") + k;
  for (auto [key, value] : extra) {
    (void)value;
    throw nb::type_error((std::string(function) + "() got an unexpected keyword argument '" +
                          nb::cast<std::string>(nb::str(key)) + "' (its keywords: " + (own.empty() ? "none" : own) +
                          ")")
                             .c_str());
  }
}

std::string signature_text(const char* name, std::string_view lead, const std::vector<std::string>& types,
                           const parameter* params, std::size_t count, std::size_t keyword_only_from,
                           std::string_view returns) {
  std::string text = std::string("def ") + name + "(" + std::string(lead);
  for (std::size_t i = 0; i < count; ++i) {
    if (i == keyword_only_from) text += ", *";
    text += ", " + std::string(params[i].name) + ": " + types[i];
    if (params[i].default_value.is_valid()) text += " = " + nb::cast<std::string>(nb::repr(params[i].default_value));
  }
  return text + ") -> " + std::string(returns);
}

const char* kept_text(std::string text) {
  static std::deque<std::string> texts;  // registration runs once, under the interpreter lock
  return texts.emplace_back(std::move(text)).c_str();
}

namespace {

struct recorded_forms {
  std::string owner;
  operation_forms forms;
};

std::vector<recorded_forms>& recorded() {
  static std::vector<recorded_forms> all;  // filled while the module registers, under the interpreter lock
  return all;
}

nb::object name_or_none(const char* name) { return name ? nb::object(nb::str(name)) : nb::none(); }

}  // namespace

void record_forms(nb::handle owner, const operation_forms& forms) {
  recorded().push_back({nb::cast<std::string>(owner.attr("__name__")), forms});
}

void export_operation_forms(nb::module_& m) {
  // A named tuple: read-only, and its fields read by name in the stub script, the docs and the tests.
  const nb::object record = nb::module_::import_("collections")
                                .attr("namedtuple")("OperationForms", nb::make_tuple("owner", "name", "copy",
                                                                                     "in_place", "inplace"));
  nb::list records;
  for (const recorded_forms& r : recorded())
    records.append(record(r.owner, r.forms.name, name_or_none(r.forms.copy), name_or_none(r.forms.in_place),
                          nb::bool_(r.forms.inplace_switch)));
  m.attr("_operations") = nb::tuple(records);
}

}  // namespace korvane::bindings
