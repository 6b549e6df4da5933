#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>
#include <typeinfo>

#include "base/refusal.hpp"
#include "bindings/convert.hpp"
#include "bindings/diagnostics.hpp"
#include "bindings/register.hpp"
#include "bindings/sam_header.hpp"
#include "core/sam_header.hpp"

namespace korvane::bindings {
namespace {

constexpr const char* class_doc = R"(Metadata describing a SAM acquisition: grid geometry, sampling, timing and acquisition settings.

Attributes
----------
scanspline : int
    Scans per line, the grid's column count.
nlines : int
    Number of scan lines, the grid's row count.
scanlen : int
    Samples per A-scan.
samplerate : float
    Sampling rate in MHz.
tzero : int
    Time origin in ns.
resolution : float
    Lateral resolution in um per pixel.
interpolated : bool
    Whether the acquisition was interpolated.
quality : bool
    True for high acquisition quality, False for low.
mode : str
    Scan mode: 'echo', 'through' or empty (not enforced).
transducer_in : str
    Description of the input transducer.
transducer_through : str
    Description of the through transducer.
cellid : str
    Identifier of the scanned cell.
downsample_factor : int
    Factor by which the acquisition was downsampled.
extra : dict
    Additional metadata (int, float, bool, str, or list/dict stored as JSON text).

Parameters
----------
scanspline, nlines, scanlen, samplerate, tzero, resolution : int or float
    The grid, the sampling and the timing, as the attributes of the same
    names; ``SAMHeader()`` without arguments makes a header of zeros (and a
    ``downsample_factor`` of 1).
interpolated, quality, mode, transducer_in, transducer_through, cellid, downsample_factor : optional
    The acquisition settings, as the attributes of the same names (defaults
    False, True, '', '', '', '' and 1).
extra : dict or None, default None
    Additional metadata; lists and dicts are stored as compact JSON text.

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

nb::object json_module() { return nb::module_::import_("json"); }

nb::str compact_json(nb::handle value) {
  return nb::str(json_module().attr("dumps")(value, nb::arg("separators") = nb::make_tuple(",", ":"),
                                             nb::arg("sort_keys") = true));
}

// The type of a refused value as Python names it ("numpy.float32").
std::string python_type_name(nb::handle value) {
  const nb::handle type = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
  const std::string module = nb::cast<std::string>(nb::str(nb::getattr(type, "__module__", nb::str(""))));
  const std::string name = nb::cast<std::string>(nb::str(type.attr("__qualname__")));
  return module.empty() || module == "builtins" ? name : module + "." + name;
}

extra_value extra_from_python(const std::string& key, nb::handle value) {
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  if (PyLong_Check(value.ptr())) return nb::cast<std::int64_t>(value);  // out of range: bad cast
  if (PyFloat_Check(value.ptr())) return PyFloat_AsDouble(value.ptr());
  if (PyUnicode_Check(value.ptr())) return nb::cast<std::string>(value);
  if (PyList_Check(value.ptr()) || PyDict_Check(value.ptr())) return nb::cast<std::string>(compact_json(value));
  std::string hint;
  if (nb::hasattr(value, "item") && nb::hasattr(value, "dtype")) hint = " (a NumPy scalar: pass value.item())";
  refuse("cannot convert value to JSON", "extra['" + key + "'] is a " + python_type_name(value) + hint +
                                             "; allowed: int, float, bool, str, or a list or dict of JSON values.");
}

// An extra entry under a field's name shadows the field in to_json() and
// str() and cannot be written to a file: said when it is made.
void warn_if_field_name(const std::string& key) {
  if (!is_header_field(key)) return;
  const std::string text = "SAMHeader extra key '" + key +
                           "' is the name of a header field: to_json() and str() show the extra value in its "
                           "place, and writing the header to a .h5sam file is refused. Use another key.";
  if (PyErr_WarnEx(korvane_warning_category(), text.c_str(), 1) != 0) throw nb::python_error();
}

// Values as stored: JSON texts stay text (the dict and JSON forms).
nb::object extra_to_python_raw(const extra_value& value) {
  return std::visit([](const auto& v) -> nb::object { return nb::cast(v); }, value);
}

// Values as the user gave them: JSON texts of lists and dicts are parsed back.
nb::object extra_to_python(const extra_value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    if (!text->empty() && (text->front() == '[' || text->front() == '{'))
      return json_module().attr("loads")(nb::str(text->data(), text->size()));
  }
  return extra_to_python_raw(value);
}

nb::dict header_dict(const sam_header& h) {
  nb::dict d;
  d["scanspline"] = h.scanspline;
  d["nlines"] = h.nlines;
  d["interpolated"] = h.interpolated;
  d["scanlen"] = h.scanlen;
  d["samplerate"] = h.samplerate;
  d["tzero"] = h.tzero;
  d["quality"] = h.quality;
  d["resolution"] = h.resolution;
  d["mode"] = h.mode;
  d["transducer_in"] = h.transducer_in;
  d["transducer_through"] = h.transducer_through;
  d["cellid"] = h.cellid;
  d["downsample_factor"] = h.downsample_factor;
  // Extras are flattened into the top level; a key equal to a field's name
  // replaces that value in place.
  for (const auto& [key, value] : h.extra) d[nb::str(key.data(), key.size())] = extra_to_python_raw(value);
  return d;
}

std::string header_json(const sam_header& h) { return nb::cast<std::string>(compact_json(header_dict(h))); }

sam_header make_header(std::int64_t scanspline, std::int64_t nlines, std::int64_t scanlen, double samplerate,
                       std::int64_t tzero, double resolution, bool interpolated, bool quality, std::string mode,
                       std::string transducer_in, std::string transducer_through, std::string cellid,
                       std::int64_t downsample_factor, nb::handle extra) {
  sam_header h;
  h.scanspline = scanspline;
  h.nlines = nlines;
  h.scanlen = scanlen;
  h.samplerate = samplerate;
  h.tzero = tzero;
  h.resolution = resolution;
  h.interpolated = interpolated;
  h.quality = quality;
  h.mode = std::move(mode);
  h.transducer_in = std::move(transducer_in);
  h.transducer_through = std::move(transducer_through);
  h.cellid = std::move(cellid);
  h.downsample_factor = downsample_factor;
  h.extra = extra_map_from_python(extra);
  return h;
}

template <class Class, class Field>
void field_property(Class& cls, const char* name, Field sam_header::*field, const char* summary,
                    const char* type_name) {
  const std::string doc = std::string(summary) + "\n\nReturns\n-------\n" + type_name + "\n    The stored value.";
  cls.def_rw(name, field, nb::for_getter(doc.c_str()));
}

}  // namespace

extra_map extra_map_from_python(nb::handle extra) {
  extra_map result;
  if (extra.is_none()) return result;
  if (!PyDict_Check(extra.ptr())) throw std::bad_cast();
  for (auto [key, value] : nb::borrow<nb::dict>(extra)) {
    if (!PyUnicode_Check(key.ptr())) throw std::bad_cast();
    std::string name = nb::cast<std::string>(key);
    extra_value converted = extra_from_python(name, value);
    warn_if_field_name(name);
    result.insert_or_assign(std::move(name), std::move(converted));
  }
  return result;
}

nb::dict extra_map_to_python(const extra_map& extra) {
  nb::dict d;
  for (const auto& [key, value] : extra) d[nb::str(key.data(), key.size())] = extra_to_python(value);
  return d;
}

void register_sam_header(nb::module_& m) {
  nb::class_<sam_header> cls(m, "SAMHeader", class_doc);

  cls.def(nb::init<>(),
          "Create a SAM header with default values.\n\n"
          "Returns\n-------\nNone\n    Every number is 0 except ``downsample_factor`` (1), ``quality`` is True,\n"
          "    texts and ``extra`` are empty.");
  cls.def(
      "__init__",
      [](sam_header* self, std::int64_t scanspline, std::int64_t nlines, std::int64_t scanlen, double samplerate,
         std::int64_t tzero, double resolution, bool interpolated, bool quality, std::string mode,
         std::string transducer_in, std::string transducer_through, std::string cellid,
         std::int64_t downsample_factor, nb::object extra) {
        new (self) sam_header(make_header(scanspline, nlines, scanlen, samplerate, tzero, resolution, interpolated,
                                          quality, std::move(mode), std::move(transducer_in),
                                          std::move(transducer_through), std::move(cellid), downsample_factor,
                                          extra));
      },
      nb::arg("scanspline"), nb::arg("nlines"), nb::arg("scanlen"), nb::arg("samplerate"), nb::arg("tzero"),
      nb::arg("resolution"), nb::arg("interpolated") = false, nb::arg("quality") = true, nb::arg("mode") = "",
      nb::arg("transducer_in") = "", nb::arg("transducer_through") = "", nb::arg("cellid") = "",
      nb::arg("downsample_factor") = 1, nb::arg("extra").none() = nb::none(),
      R"(Create a SAM header.

Parameters
----------
scanspline : int
    Scans per line (grid columns).
nlines : int
    Number of lines (grid rows).
scanlen : int
    Samples per A-scan.
samplerate : float
    Sampling rate in MHz.
tzero : int
    Time origin in ns.
resolution : float
    Lateral resolution in um per pixel.
interpolated : bool, default False
    Whether the acquisition was interpolated.
quality : bool, default True
    Quality flag of the acquisition.
mode : str, default ''
    Acquisition mode.
transducer_in : str, default ''
    Input transducer.
transducer_through : str, default ''
    Through transducer.
cellid : str, default ''
    Cell identifier.
downsample_factor : int, default 1
    Downsampling factor applied to the acquisition.
extra : dict or None, default None
    Additional metadata; lists and dicts are stored as compact JSON text.

Returns
-------
None)");

  field_property(cls, "scanspline", &sam_header::scanspline, "Scans per line (grid columns).", "int");
  field_property(cls, "nlines", &sam_header::nlines, "Number of lines (grid rows).", "int");
  field_property(cls, "interpolated", &sam_header::interpolated, "Whether the acquisition was interpolated.", "bool");
  field_property(cls, "scanlen", &sam_header::scanlen, "Samples per A-scan.", "int");
  field_property(cls, "samplerate", &sam_header::samplerate, "Sampling rate in MHz.", "float");
  field_property(cls, "tzero", &sam_header::tzero, "Time origin in ns.", "int");
  field_property(cls, "quality", &sam_header::quality, "Quality flag of the acquisition.", "bool");
  field_property(cls, "resolution", &sam_header::resolution, "Lateral resolution in um per pixel.", "float");
  field_property(cls, "mode", &sam_header::mode, "Acquisition mode.", "str");
  field_property(cls, "transducer_in", &sam_header::transducer_in, "Input transducer.", "str");
  field_property(cls, "transducer_through", &sam_header::transducer_through, "Through transducer.", "str");
  field_property(cls, "cellid", &sam_header::cellid, "Cell identifier.", "str");
  field_property(cls, "downsample_factor", &sam_header::downsample_factor,
                 "Downsampling factor applied to the acquisition.", "int");

  cls.def_prop_rw(
      "extra", [](const sam_header& h) { return extra_map_to_python(h.extra); },
      [](sam_header& h, nb::object value) { h.extra = extra_map_from_python(value); },
      nb::for_setter(nb::arg("value").none()),
      nb::for_getter("Additional metadata as a dict.\n\n"
                     "Returns\n-------\ndict\n    A new dict; changing it does not change the header. "
                     "Assigning a dict\n    replaces the whole map, assigning None clears it."));

  cls.def(
      "to_json", [](const sam_header& h) { return header_dict(h); },
      nb::sig("def to_json(self) -> dict[str, object]"),
      "Serialize the header to a JSON-compatible dict.\n\n"
      "Returns\n-------\ndict\n    The thirteen fields in a fixed order, then every extra entry under its own key.\n\n"
      "Raises\n------\nTypeError\n    If called with arguments.\n\n"
      "Examples\n--------\n>>> header = kv.SAMHeader(3, 2, 100, 100.0, 0, 25.0, extra={\"operator\": \"A\"})\n"
      ">>> fields = header.to_json()\n>>> list(fields)[:4], fields[\"operator\"]\n"
      "(['scanspline', 'nlines', 'interpolated', 'scanlen'], 'A')");
  cls.def("json_str", &header_json,
          "Serialize the header to a JSON string.\n\n"
          "Returns\n-------\nstr\n    Compact JSON with sorted keys.\n\n"
          "Raises\n------\nTypeError\n    If called with arguments.\n\n"
          "Examples\n--------\n>>> import json\n>>> header = kv.SAMHeader(3, 2, 100, 100.0, 0, 25.0)\n"
          ">>> header.json_str()[:35]\n'{\"cellid\":\"\",\"downsample_factor\":1,'\n"
          ">>> json.loads(header.json_str()) == header.to_json()\nTrue");
  cls.def(
      "time",
      [](const sam_header& h, std::int64_t start, std::int64_t end) { return fresh_array(h.time_axis(start, end)); },
      nb::arg("start") = 0, nb::arg("end") = -1,
      nb::sig("def time(self, start: int = 0, end: int = -1) -> numpy.typing.NDArray[numpy.float64]"),
      R"(Time axis of the samples in ns.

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
  cls.def(
      "copy", [](const sam_header& h) { return sam_header(h); },
      "Return a copy of the header.\n\nReturns\n-------\nSAMHeader\n    An independent copy.\n\n"
      "Raises\n------\nTypeError\n    If called with arguments.\n\n"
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
        return nb::try_cast<sam_header*>(other, rhs, false) && rhs != nullptr && h == *rhs;
      },
      "Compare two headers for equality.\n\nParameters\n----------\nother : object\n    Any object.\n\n"
      "Returns\n-------\nbool\n    False when ``other`` is not a SAMHeader.");
}

}  // namespace korvane::bindings
