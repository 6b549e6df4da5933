/*
 * Exposes the C++ sam_header to Python as SAMHeader. The docstrings are built at registration from
 * the header_fields table, so each field's type, default and text come from one place. A keyword
 * constructor gets one typed parameter per field through an index sequence. When no constructor
 * form accepts a call, constructor_mistakes places the arguments against the same keyword list and
 * reports unknown, doubled, missing and mistyped values. The extra map crosses the boundary
 * through extra_map_from_python and extra_to_python: lists and dicts are stored as compact,
 * sorted-key JSON text and parsed back on read, while to_json and str show that stored text.
 */
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "base/refusal.hpp"
#include "bindings/convert.hpp"
#include "bindings/diagnostics.hpp"
#include "bindings/register.hpp"
#include "bindings/sam_header.hpp"
#include "core/sam_header.hpp"

namespace korvane::bindings {
namespace {

constexpr const char* class_summary =
    "Metadata describing a SAM acquisition: grid geometry, sampling, timing and acquisition settings.";

// Raises and Examples that close the class docstring; class_doc appends this after the generated
// sections.
constexpr const char* class_tail = R"(
Raises
------
TypeError
    If a value has the wrong type (an int field given a float, a bool field
    given 0 or 1).
ValueError
    If an ``extra`` value is neither a number, a bool, a str, a list nor a dict.
RuntimeError
    If ``extra`` is not a dict with str keys.

Examples
--------
>>> header = kv.SAMHeader(scanspline=3, nlines=2, scanlen=100, samplerate=100.0, tzero=0,
...                       resolution=25.0, mode="echo", extra={"gates": [10, 60]})
>>> header.nlines, header.samplerate, header.extra["gates"]
(2, 100.0, [10, 60])
>>> header == header.copy()
True)";

// Appended after the generated attribute entries because extra is not in header_fields and so gets
// no field_entry of its own.
constexpr const char* extra_attribute_doc =
    "extra : dict\n    Additional metadata: int, float, bool and str values, and lists and dicts\n"
    "    (kept as JSON text, they read back as equal lists and dicts; a str stays a\n"
    "    str even when it looks like JSON).\n";
constexpr const char* extra_parameter_doc =
    "extra : dict or None, default None\n    Additional metadata; lists and dicts are stored as compact JSON text.\n";

// The Python type a field's member converts to.
template <class T>
constexpr const char* python_type_name_of() {
  // std::int64_t maps to int, double to float and bool to bool. Any other member type falls
  // through to str, so a new numeric member type would be documented as str until a branch is
  // added here.
  if constexpr (std::is_same_v<T, std::int64_t>) return "int";
  else if constexpr (std::is_same_v<T, double>) return "float";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else return "str";
}

const char* python_type_of(const header_field& field) {
  // The member pointer is used only inside decltype. sam_header{} is never constructed or read,
  // and only the pointed-to member's type selects the name.
  return std::visit(
      [](auto member) { return python_type_name_of<std::remove_cvref_t<decltype(sam_header{}.*member)>>(); },
      field.member);
}

std::string default_repr(const header_field& field) {
  // The documented default is the repr of the field in a value-initialised sam_header, so the docs
  // always follow sam_header{} (for example downsample_factor's 1) without a second copy of the
  // defaults.
  return nb::cast<std::string>(nb::repr(header_field_value(sam_header{}, field)));
}

std::string field_entry(const header_field& field, const std::string& type) {
  // Builds one numpydoc entry: "name : type" on the first line and the field's doc indented four
  // spaces below it.
  return std::string(field.name) + " : " + type + "\n    " + std::string(field.doc) + "\n";
}

// "a, b and c"
std::string spoken_list(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i)
    text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  return text;
}

// The class docstring: the attributes one by one, the parameters in the
// two groups of the constructor.
std::string class_doc() {
  // Required and optional names are gathered in table order as comma lists, so each group can be
  // documented in one Parameters entry; defaults stays aligned with the optional names.
  std::string attributes, required, optional;
  std::vector<std::string> defaults;
  for (const header_field& field : header_fields) {
    attributes += field_entry(field, python_type_of(field));
    std::string& group = field.required ? required : optional;
    group += (group.empty() ? "" : ", ") + std::string(field.name);
    // Only optional fields have a default worth listing; required ones appear in the constructor
    // without one.
    if (!field.required) defaults.push_back(default_repr(field));
  }
  // The required group is documented as one "int or float" entry and the optional group as one
  // "optional" entry whose defaults are spoken in table order.
  return std::string(class_summary) + "\n\nAttributes\n----------\n" + attributes + extra_attribute_doc +
         "\nParameters\n----------\n" + required +
         " : int or float\n"
         "    The grid, the sampling and the timing, as the attributes of the same\n"
         "    names: ``samplerate`` in MHz, ``tzero`` in ns, ``resolution`` in um per\n"
         "    pixel (a sample rate above 100,000 MHz or a pixel above 100,000 um warns\n"
         "    with :class:`korvane.UnitWarning`: it is a value in Hz or nm);\n"
         "    ``SAMHeader()`` without arguments makes a header of zeros (and a\n"
         "    ``downsample_factor`` of 1).\n" +
         optional +
         " : optional\n"
         "    The acquisition settings, as the attributes of the same names (defaults\n    " +
         spoken_list(defaults) + ").\n" + extra_parameter_doc + class_tail;
}

std::string init_doc() {
  // Unlike class_doc, the __init__ doc lists each field on its own, with the default attached to
  // the type of each optional one.
  std::string text = "Create a SAM header.\n\nParameters\n----------\n";
  for (const header_field& field : header_fields) {
    std::string type = python_type_of(field);
    if (!field.required) type += ", default " + default_repr(field);
    text += field_entry(field, type);
  }
  return text + extra_parameter_doc + "\nReturns\n-------\nNone";
}

// Imported on each call; Python's module cache makes later imports a lookup.
nb::object json_module() { return nb::module_::import_("json"); }

nb::str compact_json(nb::handle value) {
  // Separators without spaces plus sorted keys make the text canonical. For example, {'b': 1, 'a':
  // [1, 2]} becomes {"a":[1,2],"b":1}, so dicts with equal contents store equal text whatever
  // their insertion order.
  return nb::str(json_module().attr("dumps")(value, nb::arg("separators") = nb::make_tuple(",", ":"),
                                             nb::arg("sort_keys") = true));
}

// The type of a refused value as Python names it ("numpy.float32").
std::string python_type_name(nb::handle value) {
  const nb::handle type = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
  const std::string module = nb::cast<std::string>(nb::str(nb::getattr(type, "__module__", nb::str(""))));
  const std::string name = nb::cast<std::string>(nb::str(type.attr("__qualname__")));
  // A builtins type drops its module, so a plain float reads "float" rather than "builtins.float".
  // A type without __module__ falls back to the bare qualified name too.
  return module.empty() || module == "builtins" ? name : module + "." + name;
}

extra_value extra_from_python(const std::string& key, nb::handle value) {
  // Bool is tested before int because Python's bool is a subclass of int; in the other order True
  // would be stored as the integer 1.
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  if (PyLong_Check(value.ptr())) return nb::cast<std::int64_t>(value);  // out of range: bad cast
  if (PyFloat_Check(value.ptr())) return PyFloat_AsDouble(value.ptr());
  if (PyUnicode_Check(value.ptr())) return nb::cast<std::string>(value);
  // Lists and dicts become json_text, a separate alternative from a plain string, which is what
  // lets extra_to_python parse them back while a str that merely looks like JSON stays a str.
  if (PyList_Check(value.ptr()) || PyDict_Check(value.ptr()))
    return json_text{nb::cast<std::string>(compact_json(value))};
  std::string hint;
  // An object with both item and dtype is taken for a NumPy scalar, and the message tells the
  // caller how to turn it into a plain Python value.
  if (nb::hasattr(value, "item") && nb::hasattr(value, "dtype")) hint = " (a NumPy scalar: pass value.item())";
  // The message names the offending key and its Python type so a failure inside a large extra dict
  // can be located.
  refuse("cannot convert value to JSON", "extra['" + key + "'] is a " + python_type_name(value) + hint +
                                             "; allowed: int, float, bool, str, or a list or dict of JSON values.");
}

// An extra entry under a field's name shadows the field in to_json() and
// str() and cannot be written to a file: said when it is made.
void warn_if_field_name(const std::string& key) {
  // Only keys that collide with a field name warn; any other key passes silently.
  if (!is_header_field(key)) return;
  const std::string text = "SAMHeader extra key '" + key +
                           "' is the name of a header field: to_json() and str() show the extra value in its "
                           "place, and writing the header to a .h5sam file is refused. Use another key.";
  // PyErr_WarnEx returns nonzero when the warnings filter turns this warning into an error;
  // throwing nb::python_error carries that pending exception out to the caller.
  if (PyErr_WarnEx(korvane_warning_category(), text.c_str(), 1) != 0) throw nb::python_error();
}

// As stored: a JSON text is its str.
struct stored_form {
  // A json_text is returned as its str, not parsed. This is the stored view used by to_json and
  // str.
  nb::object operator()(const json_text& v) const { return nb::str(v.text.data(), v.text.size()); }
  nb::object operator()(const std::string& v) const { return nb::str(v.data(), v.size()); }
  template <class Number>
  nb::object operator()(Number v) const {
    // Numbers and bools go through nb::cast, so a bool alternative comes back as a Python bool and
    // an int64 as an int.
    return nb::cast(v);
  }
};

}  // namespace

// The stored view: a list or dict reads back as its JSON text.
nb::object extra_to_python_raw(const extra_value& value) { return std::visit(stored_form{}, value); }

// As given: a JSON text is parsed back into its list or dict, a text stays a text.
nb::object extra_to_python(const extra_value& value) {
  // Only json_text is parsed. Every other alternative is already in its given form and shares the
  // raw path.
  if (const auto* json = std::get_if<json_text>(&value))
    return json_module().attr("loads")(nb::str(json->text.data(), json->text.size()));
  return extra_to_python_raw(value);
}

namespace {

nb::dict header_dict(const sam_header& h) {
  nb::dict d;
  // header_fields_listed picks which fields appear and in what order; the dict keeps that
  // insertion order, which to_json documents as fixed.
  for (const std::size_t i : header_fields_listed)
    d[header_fields[i].name.data()] = header_field_value(h, header_fields[i]);
  // Extras are flattened into the top level; a key equal to a field's name
  // replaces that value in place.
  for (const auto& [key, value] : h.extra) d[nb::str(key.data(), key.size())] = extra_to_python_raw(value);
  return d;
}

// json_str and __str__ both use this. compact_json sorts the keys, so their text does not keep
// to_json's field order.
std::string header_json(const sam_header& h) { return nb::cast<std::string>(compact_json(header_dict(h))); }

// The keyword constructor: one typed parameter per field (the casters
// refuse floats for ints and ints for bools), the optional ones defaulting
// to sam_header{}'s values, then extra.
template <std::size_t I>
auto field_keyword() {
  constexpr const char* name = header_fields[I].name.data();
  // A required field gets a bare keyword with no default. An optional field defaults to its
  // member's value in sam_header{}, so the Python signature and default_repr in the docs agree.
  if constexpr (header_fields[I].required) return nb::arg(name);
  else return nb::arg(name) = sam_header{}.*header_member_of<I>();
}

template <class Class, std::size_t... I>
void def_keyword_init(Class& cls, std::index_sequence<I...>) {
  cls.def(
      "__init__",
      [](sam_header* self, strict_form_t<header_field_type<I>>... values, nb::object extra) {
        sam_header h;
        ((h.*header_member_of<I>() = from_strict_form<header_field_type<I>>(std::move(values))), ...);
        // Fields are set first, then extra is converted, then units are checked. self is
        // placement-constructed only at the end, so a throw from any earlier step leaves no partly
        // built object.
        h.extra = extra_map_from_python(extra);
        warn_implausible_units(h);
        new (self) sam_header(std::move(h));
      },
      field_keyword<I>()..., nb::arg("extra").none() = nb::none(), init_doc().c_str());
}

// What a call of the constructor that neither form takes got wrong, for the
// note beside the binding library's list of the forms: an unknown keyword
// (with the closest one), a value of the wrong type, an argument given
// twice, the required values left out.
std::vector<std::string> constructor_keywords() {
  // The keyword order mirrors the constructor's parameters (fields, then extra), so an index into
  // this list is also an argument position.
  std::vector<std::string> keywords;
  for (const header_field& field : header_fields) keywords.emplace_back(field.name);
  keywords.emplace_back("extra");
  return keywords;
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  // Joins with ", " only, for the plain lists in messages; spoken_list is used where " and " reads
  // better.
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

std::string closest_keyword(const std::string& given, const std::vector<std::string>& keywords) {
  nb::list options;
  for (const std::string& keyword : keywords) options.append(nb::str(keyword.c_str()));
  const nb::object difflib = nb::module_::import_("difflib");
  // get_close_matches with n=1 and its default cutoff returns at most one candidate, and an empty
  // list when nothing is close enough.
  const nb::list close = nb::borrow<nb::list>(difflib.attr("get_close_matches")(given, options, 1));
  return close.size() == 0 ? std::string() : nb::cast<std::string>(close[0]);
}

std::string unknown_keyword(const std::string& given, const std::vector<std::string>& keywords) {
  const std::string close = closest_keyword(given, keywords);
  // The hint is added only when a close keyword was found; the full keyword list is always shown.
  return "SAMHeader() got an unexpected keyword argument '" + given + "'" +
         (close.empty() ? std::string() : "; did you mean '" + close + "'?") + " Its keywords: " + joined(keywords) +
         ".";
}

std::string short_repr(nb::handle value) {
  constexpr std::size_t limit = 40;
  std::string text = nb::cast<std::string>(nb::repr(value));
  // With a limit of 40, a longer repr keeps its first 37 characters plus "...", 40 in total; a
  // shorter one is shown whole.
  return text.size() > limit ? text.substr(0, limit - 3) + "..." : text;
}

template <class T>
bool caster_takes(nb::handle value) {
  strict_form_t<T> out{};
  // Uses the same strict form as the constructor parameter, with conversion allowed (the more
  // permissive pass), so a value is reported only when the binding would refuse it either way.
  return nb::try_cast(value, out, true);
}

// Empty when the field's own caster takes the value.
std::string wrong_type(const header_field& field, nb::handle value) {
  // The field's member type picks which strict caster is tried.
  const bool taken = std::visit(
      [&](auto member) { return caster_takes<std::remove_cvref_t<decltype(sam_header{}.*member)>>(value); },
      field.member);
  if (taken) return {};
  const std::string name(field.name);
  const std::string type = python_type_of(field);
  const nb::handle given_type(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
  // For example: "nlines must be int, not float (2.0)", followed by a type-specific hint below.
  std::string text = name + " must be " + type + ", not " + nb::cast<std::string>(given_type.attr("__name__")) +
                     " (" + short_repr(value) + ")";
  if (type == "int" && PyFloat_Check(value.ptr())) {
    // Assumes a nonempty doc ending in one full stop. The first letter is lowered so the phrase
    // reads inside the parentheses.
    std::string meaning(field.doc.substr(0, field.doc.size() - 1));  // without its full stop
    meaning[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(meaning[0])));
    text += "; " + name + " holds a whole number (" + meaning + "): round the value first";
  } else if (type == "bool" && PyLong_Check(value.ptr())) {
    text += "; pass True or False";
  }
  return text;
}

// The call's values in constructor order (null where none was given), and
// what is wrong with the way they were passed.
struct placed_call {
  // given has one slot per constructor keyword, so lookups by position need no map.
  std::vector<nb::handle> given;
  std::vector<std::string> mistakes;
};

placed_call place_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            const std::vector<std::string>& keywords) {
  // Slots start null, which marks "not given" for the later missing-value check.
  placed_call call{std::vector<nb::handle>(keywords.size()), {}};
  const auto positional = static_cast<std::size_t>(nargs);
  // Surplus positional values are reported once and then dropped by the bounded loop below.
  if (positional > keywords.size())
    call.mistakes.push_back("SAMHeader() takes at most " + std::to_string(keywords.size()) + " values, " +
                            std::to_string(positional) + " were given by position.");
  for (std::size_t i = 0; i < std::min(positional, keywords.size()); ++i) call.given[i] = args[i];
  // Under Python's vectorcall convention, kwnames is null when there are no keyword arguments.
  const Py_ssize_t keyword_count = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keyword_count; ++k) {
    const std::string name = nb::cast<std::string>(nb::handle(PyTuple_GetItem(kwnames, k)));
    // The index of the name in keywords, or keywords.size() when the name is unknown.
    const auto place = static_cast<std::size_t>(std::find(keywords.begin(), keywords.end(), name) - keywords.begin());
    if (place == keywords.size()) {
      call.mistakes.push_back(unknown_keyword(name, keywords));
    } else if (call.given[place]) {
      call.mistakes.push_back("SAMHeader() got " + name + " twice, by position and by keyword.");
    } else {
      // Keyword values follow the nargs positional values in args, so the value for the k-th name
      // is args[nargs + k].
      call.given[place] = args[nargs + k];
    }
  }
  return call;
}

// The fields' values of the wrong type, then the required ones left out
// (the form without values takes none, so only a call with values misses them).
void add_value_mistakes(placed_call& call, bool with_values) {
  // required collects every required name for the message, and missing collects only those left
  // null.
  std::vector<std::string> required, missing;
  for (std::size_t i = 0; i < header_fields.size(); ++i) {
    const header_field& field = header_fields[i];
    if (field.required) required.emplace_back(field.name);
    if (!call.given[i]) {
      if (field.required) missing.emplace_back(field.name);
    } else if (std::string text = wrong_type(field, call.given[i]); !text.empty()) {
      call.mistakes.push_back(text + ".");
    }
  }
  // A call with no arguments matches the no-argument form, so missing required values are reported
  // only when some value was passed.
  if (with_values && !missing.empty())
    call.mistakes.push_back("SAMHeader() with values needs " + spoken_list(required) + "; missing: " +
                            joined(missing) + ".");
}

std::string constructor_mistakes(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  placed_call call = place_arguments(args, nargs, kwnames, constructor_keywords());
  // with_values is true as soon as any positional or keyword argument was given.
  add_value_mistakes(call, nargs > 0 || (kwnames && PyTuple_Size(kwnames) > 0));
  std::string note;
  // One mistake per line, in the order they were found: placement first, then types, then missing
  // values.
  for (const std::string& mistake : call.mistakes) note += (note.empty() ? "" : "\n") + mistake;
  return note;
}

}  // namespace

nb::object header_field_value(const sam_header& h, const header_field& field) {
  // Visits the member pointer and casts the value it points to in h: an int, float, bool or str.
  return std::visit([&](auto member) { return nb::cast(h.*member); }, field.member);
}

extra_map extra_map_from_python(nb::handle extra) {
  extra_map result;
  // None gives an empty map, which is how assigning None to extra clears it.
  if (extra.is_none()) return result;
  // A non-dict and a non-str key both surface as std::bad_cast.
  if (!PyDict_Check(extra.ptr())) throw std::bad_cast();
  for (auto [key, value] : nb::borrow<nb::dict>(extra)) {
    if (!PyUnicode_Check(key.ptr())) throw std::bad_cast();
    std::string name = nb::cast<std::string>(key);
    // Each value is converted before the field-name warning is raised, so a refused value raises
    // without warning first.
    extra_value converted = extra_from_python(name, value);
    warn_if_field_name(name);
    // Python dict keys are unique, so each name is inserted once.
    result.insert_or_assign(std::move(name), std::move(converted));
  }
  return result;
}

nb::dict extra_map_to_python(const extra_map& extra) {
  nb::dict d;
  // Uses the given form, so lists and dicts come back parsed; each call builds a new dict.
  for (const auto& [key, value] : extra) d[nb::str(key.data(), key.size())] = extra_to_python(value);
  return d;
}

void register_sam_header(nb::module_& m) {
  // Kept static so the text whose pointer is handed to nb::class_ stays alive after registration.
  static const std::string doc = class_doc();
  nb::class_<sam_header> cls(m, "SAMHeader", doc.c_str());

  // The no-argument form; the keyword form below is tried as a separate overload.
  cls.def(nb::init<>(),
          "Create a SAM header with default values.\n\n"
          "Returns\n-------\nNone\n    Every number is 0 except ``downsample_factor`` (1), ``quality`` is True,\n"
          "    texts and ``extra`` are empty.");
  // One index per entry of header_fields, matching constructor_keywords and place_arguments.
  def_keyword_init(cls, std::make_index_sequence<header_fields.size()>());
  // constructor_mistakes supplies the note shown when no constructor form accepts a call.
  note_refused_constructor_calls(cls, &constructor_mistakes);

  // Only the listed fields get properties, the same set and order that to_json shows.
  for (const std::size_t i : header_fields_listed) {
    const header_field& field = header_fields[i];
    // The summary first, word for word; the meaning when it says more.
    std::string getter_doc(field.summary);
    // The long doc is added only when it differs from the summary, so a field whose two texts
    // match is not described twice.
    if (field.doc != field.summary) getter_doc += "\n\n" + std::string(field.doc);
    getter_doc += "\n\nReturns\n-------\n" + std::string(python_type_of(field)) + "\n    The stored value.";
    std::visit(
        [&](auto member) {
          using value_type = std::remove_cvref_t<decltype(sam_header{}.*member)>;
          // The getter returns the member by value, and the setter uses the same strict form as
          // the constructor, so assignments obey the same type rules as construction.
          cls.def_prop_rw(
              field.name.data(), [member](const sam_header& h) { return h.*member; },
              [member](sam_header& h, strict_form_t<value_type> value) {
                h.*member = from_strict_form<value_type>(std::move(value));
              },
              nb::for_getter(getter_doc.c_str()));
        },
        field.member);
  }
  // The field names in constructor order, for the korvane package (the
  // command line's info, the xarray attributes).
  nb::list names;
  for (const header_field& field : header_fields) names.append(nb::str(field.name.data(), field.name.size()));
  // A tuple, so the Python side cannot change the order it relies on.
  cls.attr("_fields") = nb::tuple(names);

  // The getter rebuilds a dict each time, and the setter replaces the whole map; None is accepted
  // explicitly and clears it.
  cls.def_prop_rw(
      "extra", [](const sam_header& h) { return extra_map_to_python(h.extra); },
      [](sam_header& h, nb::object value) { h.extra = extra_map_from_python(value); },
      nb::for_setter(nb::arg("value").none()),
      nb::for_getter("Additional metadata as a dict.\n\n"
                     "Lists and dicts are kept as compact JSON text and come back as equal lists\n"
                     "and dicts; a str comes back as the same str, also when it looks like JSON\n"
                     "(\"[draft] needs review\", \"[1, 2]\"). ``to_json()`` shows the JSON texts.\n\n"
                     "Returns\n-------\ndict\n    A new dict; changing it does not change the header. "
                     "Assigning a dict\n    replaces the whole map, assigning None clears it."));

  // Returns the stored view: list and dict extras appear as their JSON text.
  cls.def(
      "to_json", [](const sam_header& h) { return header_dict(h); },
      nb::sig("def to_json(self) -> dict[str, object]"),
      "Serialize the header to a JSON-compatible dict.\n\n"
      "Returns\n-------\ndict\n    The fields in a fixed order, then every extra entry under its own key.\n\n"
      "Examples\n--------\n>>> header = kv.SAMHeader(3, 2, 100, 100.0, 0, 25.0, extra={\"operator\": \"A\"})\n"
      ">>> fields = header.to_json()\n>>> list(fields)[:4], fields[\"operator\"]\n"
      "(['scanspline', 'nlines', 'interpolated', 'scanlen'], 'A')");
  cls.def("json_str", &header_json,
          "Serialize the header to a JSON string.\n\n"
          "Returns\n-------\nstr\n    Compact JSON with sorted keys.\n\n"
          "Examples\n--------\n>>> import json\n>>> header = kv.SAMHeader(3, 2, 100, 100.0, 0, 25.0)\n"
          ">>> header.json_str()[:35]\n'{\"cellid\":\"\",\"downsample_factor\":1,'\n"
          ">>> json.loads(header.json_str()) == header.to_json()\nTrue");
  cls.def(
      "time",
      [](const sam_header& h, strict<std::int64_t> start, strict<std::int64_t> end) {
        // The axis itself is computed by sam_header::time_axis and returned as a new array.
        return fresh_array(h.time_axis(start, end));
      },
      nb::arg("start") = 0, nb::arg("end") = -1,
      nb::sig("def time(self, start: int = 0, end: int = -1) -> numpy.typing.NDArray[numpy.float64]"),
      R"(Time axis of the samples in ns.

The header's span axis: ``end - start`` points from the time of sample
``start`` to the time of sample ``end``, a step of span / (count - 1)
(2.002 ns for 1000 samples at 500 MHz). The sampling instants,
``tzero + k * 1000 / samplerate`` (2 ns), which plots, windows and gates
use, are :meth:`sample_times`.

Parameters
----------
start : int, default 0
    First sample index.
end : int, default -1
    Last sample index (inclusive); a value below ``start`` means ``scanlen``.

Returns
-------
numpy.ndarray
    float64 array of ``end - start`` equally spaced times from the time of
    sample ``start`` to the time of sample ``end``.

Raises
------
MemoryError
    If the ``end - start`` times do not fit in memory.
ValueError
    If ``end - start`` is larger than this machine can hold.
TypeError
    If ``start`` or ``end`` is not an int of at most 64 bits.

Examples
--------
>>> header = kv.SAMHeader(3, 2, 100, 100.0, 500, 25.0)   # 100 MHz: 10 ns per sample, tzero 500 ns
>>> header.time()[:3]
array([500.       , 510.1010101, 520.2020202])
>>> header.time(10, 13)
array([600., 615., 630.]))");
  // Copy-constructs a separate sam_header, which is what makes the example's change to tzero
  // invisible in the original.
  cls.def(
      "copy", [](const sam_header& h) { return sam_header(h); },
      "Return a copy of the header.\n\nReturns\n-------\nSAMHeader\n    An independent copy.\n\n"
      "Examples\n--------\n>>> header = kv.SAMHeader(3, 2, 100, 100.0, 0, 25.0)\n>>> copied = header.copy()\n"
      ">>> copied.tzero = 40\n>>> header.tzero, copied.tzero, header == copied\n(0, 40, False)");
  cls.def("__str__", &header_json,
          "JSON string representation of the header.\n\nReturns\n-------\nstr\n    The same text as ``json_str()``.");
  cls.def(
      "__hash__", [](const sam_header& h) { return h.stable_hash(); },
      "Stable hash of the header.\n\nReturns\n-------\nint\n    A 64-bit FNV-1a based value, identical across runs.");
  cls.def(
      "__eq__",
      [](const sam_header& h, nb::handle other) {
        sam_header* rhs = nullptr;
        // Conversion is off, so only a real SAMHeader matches. The null check covers None, and any
        // other object gives False rather than an error.
        return nb::try_cast<sam_header*>(other, rhs, false) && rhs != nullptr && h == *rhs;
      },
      "Compare two headers for equality.\n\nParameters\n----------\nother : object\n    Any object.\n\n"
      "Returns\n-------\nbool\n    False when ``other`` is not a SAMHeader.");
}

}  // namespace korvane::bindings
