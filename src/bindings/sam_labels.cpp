/*
 * Exposes sam_labels to Python as SAMLabels, a set of int8 per-signal class values with their
 * names. Label values come in through label_values_arg, which reads an integer NumPy array of any
 * width directly or falls back to a sequence of ints, and refuses any value outside -128..127 so
 * the overload does not match. Registration is split into constructors, accessors, operations and
 * masks, with the core sam_labels doing the work. Results are returned as new arrays, except the
 * labels property, which is a view into the set's own buffer. relabel and from_dict translate
 * Python dicts into relabel_mapping entries and sam_labels values.
 */
#include <nanobind/stl/map.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "bindings/convert.hpp"
#include "bindings/register.hpp"
#include "bindings/sam_labels.hpp"
#include "core/sam_labels.hpp"

namespace korvane::bindings {

// Label values given from Python: an integer NumPy array of any width (read
// directly) or any sequence of ints. Every value must fit in int8; otherwise
// the argument does not match and the call ends in TypeError.
struct label_values_arg {
  // values and count are set together, and only after a successful load.
  shared_buffer<label_value> values;
  std::size_t count = 0;

  static constexpr char python_type[] =
      "numpy.typing.NDArray[numpy.signedinteger] | collections.abc.Sequence[int]";

  bool load(nb::handle src, bool convert) noexcept {
    // Python bytes iterate as ints, so without this check b"\x00\x01" would be read as the labels
    // [0, 1].
    if (PyBytes_Check(src.ptr())) return false;  // bytes are text-like, not a sequence of labels
    try {
      // The array path comes first because it copies an array of any integer width without going
      // through Python ints one by one.
      if (from_integer_array(src)) return true;
      // A Python error still pending after the array attempt refuses the value outright instead of
      // also trying it as a sequence.
      if (PyErr_Occurred()) return false;
      return from_sequence(src, convert);
    } catch (...) {  // allocation failure: no match rather than a crash
      // Clears any error left by the failed attempt so the no-match result is clean for overload
      // resolution.
      PyErr_Clear();
      return false;
    }
  }

 private:
  using any_array = nb::ndarray<nb::ro, nb::device::cpu>;

  template <class T>
  static bool fits_label(T v) {
    // Signed types are checked against both int8 bounds; unsigned types only need the upper bound,
    // since they cannot be negative.
    if constexpr (std::is_signed_v<T>) return v >= -128 && v <= 127;
    else return v <= 127;
  }

  // Copies a strided 1-D array of T, refusing it when a value does not fit.
  template <class T>
  bool copy_checked(const any_array& a) {
    const std::size_t n = a.shape(0);
    // nanobind strides count elements, not bytes, and a null stride pointer means a compact array
    // with step 1. For example, a[::2] of int32 has stride 2, and a[::-1] has stride -1.
    const std::int64_t stride = a.stride_ptr() ? a.stride(0) : 1;
    const auto* base = static_cast<const T*>(a.data());
    // The buffer replaces values only after every element fits, so a refused array leaves the
    // argument unchanged.
    auto loaded = allocate_uninitialized<label_value>(n);
    for (std::size_t i = 0; i < n; ++i) {
      const T v = base[static_cast<std::int64_t>(i) * stride];
      if (!fits_label(v)) return false;
      loaded[i] = static_cast<label_value>(v);
    }
    values = std::move(loaded);
    count = n;
    return true;
  }

  bool from_integer_array(nb::handle src) {
    any_array a;
    // Conversion is off so no converted copy is made; nb::ro also admits read-only arrays. A
    // failed cast's error is cleared, since it only means "not an array".
    if (!nb::try_cast(src, a, false)) {
      PyErr_Clear();
      return false;
    }
    const auto dtype = a.dtype();
    // Only 1-D arrays with one lane per element are read here; anything else returns false and is
    // left to the sequence path.
    if (a.ndim() != 1 || dtype.lanes != 1) return false;
    // Signed and unsigned integers are told apart by the DLPack type code; each width gets its own
    // copy_checked instantiation.
    const bool is_int = dtype.code == static_cast<std::uint8_t>(nb::dlpack::dtype_code::Int);
    const bool is_uint = dtype.code == static_cast<std::uint8_t>(nb::dlpack::dtype_code::UInt);
    if (is_int) {
      switch (dtype.bits) {
        case 8: return copy_checked<std::int8_t>(a);
        case 16: return copy_checked<std::int16_t>(a);
        case 32: return copy_checked<std::int32_t>(a);
        case 64: return copy_checked<std::int64_t>(a);
      }
    } else if (is_uint) {
      switch (dtype.bits) {
        case 8: return copy_checked<std::uint8_t>(a);
        case 16: return copy_checked<std::uint16_t>(a);
        case 32: return copy_checked<std::uint32_t>(a);
        case 64: return copy_checked<std::uint64_t>(a);
      }
    }
    // Float, bool and other dtypes, and integer widths outside 8..64, are left to from_sequence.
    return false;
  }

  bool from_sequence(nb::handle src, bool convert) {
    // The strict caster refuses elements that do not fit label_value, so range checking happens in
    // the cast.
    strict<std::vector<label_value>> items;
    if (!nb::try_cast(src, items, convert)) return false;
    // Copied into a buffer of the same kind the array path fills, so the constructor receives one
    // form either way.
    auto loaded = allocate_uninitialized<label_value>(items.value.size());
    std::copy(items.value.begin(), items.value.end(), loaded.get());
    values = std::move(loaded);
    count = items.value.size();
    return true;
  }
};

}  // namespace korvane::bindings

namespace korvane::bindings {
namespace {

constexpr const char* class_doc = R"(Per-scan class labels (int8; -1 = unlabeled) together with their names.  Label 0 is always named 'healthy'.

Label value ``v`` is named by ``label_names[v]``; values without an entry
have the automatic name ``'label<v>'``. Names are matched ignoring ASCII
case.

Attributes
----------
LABEL_UNLABELED : int
    -1, the value of unlabeled signals.
LABEL_NAME_UNLABELED : str
    'unlabeled', the reserved name of -1.
LABEL_HEALTHY : int
    0, the value of the healthy class.
LABEL_NAME_HEALTHY : str
    'healthy', the reserved name of 0.

Parameters
----------
labels : numpy.ndarray or sequence of int, optional
    One class value per signal, each in -128..127 (-1 = unlabeled, 0 =
    healthy); ``SAMLabels()`` makes an empty set.
label_names : sequence of str, default []
    ``label_names[v]`` names class ``v``; the first is 'healthy'.

Raises
------
ValueError
    When ``labels`` is given but empty.
TypeError
    When a value is outside -128..127 or a name is not a str.

Examples
--------
>>> labels = kv.SAMLabels([0, 1, -1, 1], ["healthy", "crack"])
>>> len(labels), labels.num_classes, labels.label_name(1)
(4, 2, 'crack')
>>> labels.labels
array([ 0,  1, -1,  1], dtype=int8))";

// Built with an explicit length, so the whole string is kept even if it holds a NUL byte.
nb::str to_python(const std::string& text) { return nb::str(text.data(), text.size()); }


void relabel(sam_labels& labels, const nb::dict& mapping) {
  // The whole mapping is converted first, so a key or target of the wrong type throws before
  // labels.relabel changes anything.
  const relabel_mapping entries = relabel_from_python(mapping);
  labels.relabel(entries);
}

nb::dict to_dict(const sam_labels& labels) {
  nb::list values;
  // Each int8 value becomes a Python int, so the dict is plain JSON-friendly data.
  for (label_value v : labels.values()) values.append(nb::int_(v));
  nb::list names;
  for (const std::string& name : labels.label_names()) names.append(to_python(name));
  nb::dict d;
  d["labels"] = values;
  d["label_names"] = names;
  return d;
}

// A key counts only when it holds a real list; tuples and arrays are ignored.
nb::handle list_entry(const nb::dict& data, const char* key) {
  // PyDict_GetItemString returns a borrowed reference and no exception for a missing key, so
  // absence and non-list values both give a null handle.
  PyObject* item = PyDict_GetItemString(data.ptr(), key);
  return item && PyList_Check(item) ? nb::handle(item) : nb::handle();
}

sam_labels from_dict(nb::handle data) {
  if (!PyDict_Check(data.ptr())) throw std::bad_cast();
  const auto d = nb::borrow<nb::dict>(data);
  // The default names are ['healthy'], replaced only when a real 'label_names' list is present.
  std::vector<std::string> names{std::string(label_name_healthy)};
  if (nb::handle list = list_entry(d, "label_names")) {
    names.clear();
    // Each name is cast to std::string; a non-str item makes the cast fail.
    for (nb::handle item : list) names.push_back(nb::cast<std::string>(item));
  }
  std::vector<label_value> values;
  if (nb::handle list = list_entry(d, "labels")) {
    // A missing or non-list 'labels' leaves values empty, and that empty vector is passed on to
    // sam_labels.
    for (nb::handle item : list) values.push_back(integers::cast_integers<label_value>(item));
  }
  return sam_labels(values, std::move(names));
}

numpy_array<label_value> labels_view(nb::handle self) {
  const sam_labels& labels = nb::cast<const sam_labels&>(self);
  // The array's owner is self, so the view keeps the Python SAMLabels object alive, and its length
  // is the set's size at the time of the call.
  return internal_view(labels.buffer(), std::array<std::size_t, 1>{labels.size()}, self);
}

void register_constructors(nb::class_<sam_labels>& cls) {
  cls.def(nb::init<>(),
          "Create an empty label set.\n\n"
          "Returns\n-------\nNone\n    A set with no values and no names.");
  cls.def(
      "__init__",
      [](sam_labels* self, label_values_arg labels, std::vector<std::string> label_names) {
        // The buffer filled by label_values_arg is moved in with its count, so the labels are not
        // copied again.
        new (self) sam_labels(std::move(labels.values), labels.count, std::move(label_names));
      },
      nb::arg("labels"), nb::arg("label_names") = std::vector<std::string>{},
      nb::sig("def __init__(self, labels: numpy.typing.NDArray[numpy.signedinteger] | "
              "collections.abc.Sequence[int], label_names: collections.abc.Sequence[str] = []) -> None"),
      R"(Create labels from an array of int8 class ids and an optional list of label names.

Parameters
----------
labels : numpy.ndarray or sequence of int
    One class id per signal, each in -128..127 (-1 = unlabeled, 0 = healthy).
label_names : sequence of str, default []
    ``label_names[v]`` names class ``v``. A first name other than 'healthy'
    (ignoring case) is replaced by 'healthy' with a warning on stdout.

Returns
-------
None

Raises
------
ValueError
    When ``labels`` is empty.)");
}

void register_accessors(nb::class_<sam_labels>& cls) {
  // The view's owner already keeps the label set alive.
  cls.def_prop_ro("labels", &labels_view,
                  nb::rv_policy::automatic,
                  nb::for_getter("The per-scan label values as an int8 array.\n\n"
                                 "Returns\n-------\nnumpy.ndarray\n    A writable view sharing memory with the "
                                 "label set; writes are not validated."));
  cls.def_prop_ro(
      "label_names", [](const sam_labels& l) { return l.label_names(); },
      nb::for_getter("The list of class label names.\n\n"
                     "Returns\n-------\nlist of str\n    A new list; changing it does not change the labels."));
  cls.def(
      "__len__", [](const sam_labels& l) { return l.size(); },
      "Number of labels.\n\nReturns\n-------\nint\n    The number of label values.");
  cls.def(
      "__getitem__", [](const sam_labels& l, strict<std::int64_t> i) { return l.at(i); },
      "Label value at index ``i`` (negative indices count from the end).\n\n"
      "Parameters\n----------\ni : int\n    Signal index.\n\n"
      "Returns\n-------\nint\n    The label value.\n\n"
      "Raises\n------\nIndexError\n    When ``i`` is outside the values.");
  // strictly wraps the member so its integer argument is cast strictly, and a value outside
  // -128..127 raises TypeError.
  cls.def("label_name", strictly(&sam_labels::label_name), nb::arg("index"),
          "Name of the label of the scan at ``index``.\n\n"
          "Parameters\n----------\nindex : int\n    Signal index, 0 <= index < len(self).\n\n"
          "Returns\n-------\nstr\n    The name of that signal's label value.\n\n"
          "Raises\n------\nIndexError\n    When ``index`` is outside the values."
          "\n\nExamples\n--------\n>>> labels = kv.SAMLabels([0, 1, 1, -1, 2], [\"healthy\", \"crack\", \"void\"])\n>>> labels.label_name(1), labels.label_name(3)\n('crack', 'unlabeled')");
  cls.def("label_name_val", strictly(&sam_labels::label_name_val), nb::arg("label_value"),
          "Name of the given numeric label value.\n\n"
          "Parameters\n----------\nlabel_value : int\n    A value in -128..127.\n\n"
          "Returns\n-------\nstr\n    'healthy' for 0, 'unlabeled' for -1, the registered name, 'N/A' for\n"
          "    values below -1, otherwise the automatic name 'label<value>'."
          "\n\nRaises\n------\nTypeError\n    When ``label_value`` is not an integer in -128..127.\n\nExamples\n--------\n>>> labels = kv.SAMLabels([0, 1, 1, -1, 2], [\"healthy\", \"crack\", \"void\"])\n>>> labels.label_name_val(2), labels.label_name_val(7)\n('void', 'label7')");
  cls.def("name_to_value", &sam_labels::name_to_value, nb::arg("name"),
          "Resolve a label name (case-insensitive) to its integer label value.\n\n"
          "Parameters\n----------\nname : str\n    A reserved name, a registered name or an automatic name "
          "'label<k>'.\n\n"
          "Returns\n-------\nint\n    The value, or -1 for 'unlabeled' and for unknown names."
          "\n\nRaises\n------\nTypeError\n    When ``name`` is not a str.\n\nExamples\n--------\n>>> labels = kv.SAMLabels([0, 1, 1, -1, 2], [\"healthy\", \"crack\", \"void\"])\n>>> labels.name_to_value(\"VOID\"), labels.name_to_value(\"dent\")\n(2, -1)");
  cls.def("has_name", &sam_labels::has_name, nb::arg("name"),
          "Return True when ``name`` (case-insensitive) is registered in ``label_names`` or is a reserved name.\n\n"
          "Parameters\n----------\nname : str\n    The name to look for.\n\n"
          "Returns\n-------\nbool\n    False for automatic names such as 'label5'."
          "\n\nRaises\n------\nTypeError\n    When ``name`` is not a str.\n\nExamples\n--------\n>>> labels = kv.SAMLabels([0, 1, 1, -1, 2], [\"healthy\", \"crack\", \"void\"])\n>>> labels.has_name(\"Crack\"), labels.has_name(\"label5\")\n(True, False)");
  cls.def("is_labeled", &sam_labels::is_labeled,
          "Whether any label is not unlabeled (-1).\n\n"
          "Returns\n-------\nbool\n    False for an empty or all-unlabeled set."
          "\n\nRaises\n------\nTypeError\n    When called with arguments.\n\nExamples\n--------\n>>> kv.SAMLabels([0, -1]).is_labeled(), kv.SAMLabels.create_unlabeled(3).is_labeled()\n(True, False)");
  cls.def("max_label", &sam_labels::max_label,
          "Largest numeric label value present.\n\n"
          "Returns\n-------\nint\n    The largest value.\n\n"
          "Raises\n------\nValueError\n    When the set has no values."
          "\n\nExamples\n--------\n>>> labels = kv.SAMLabels([0, 1, 1, -1, 2], [\"healthy\", \"crack\", \"void\"])\n>>> labels.max_label()\n2");
  cls.def_prop_ro("num_classes", &sam_labels::num_classes,
                  nb::for_getter("Number of distinct labeled classes (excludes unlabeled).\n\n"
                                 "Returns\n-------\nint\n    The number of distinct values >= 0."));
  cls.def_prop_ro("unique_labels", &sam_labels::unique_labels,
                  nb::for_getter("The distinct numeric label values present.\n\n"
                                 "Returns\n-------\nlist of int\n    Ascending, without -1."));
  cls.def("verify_integrity", &sam_labels::verify_integrity,
          "Raise if the labels are inconsistent with their names.\n\n"
          "Returns\n-------\nNone\n\n"
          "Raises\n------\nValueError\n    Naming the first failed test: empty values, values below -1, names\n"
          "    not covering the largest value, a first name other than 'healthy', or a\n    duplicate name."
          "\n\nExamples\n--------\n>>> labels = kv.SAMLabels([0, 1, 1, -1, 2], [\"healthy\", \"crack\", \"void\"])\n>>> labels.verify_integrity()\n>>> kv.SAMLabels([0, 3], [\"healthy\"]).verify_integrity()\nTraceback (most recent call last):\n...\nValueError: ...");
}

void register_operations(nb::class_<sam_labels>& cls) {
  cls.def(
      "to_binary",
      [](const sam_labels& l, strict<positive_label> p) {
        // strict<positive_label> takes either an int value or a str name, as the signature states.
        return fresh_array(l.to_binary(p));
      },
      nb::arg("positive_label"),
      nb::sig("def to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]"),
      R"(Convert the labels to binary classification labels.

Parameters
----------
positive_label : int or str
    The value or name of the positive class.

Returns
-------
numpy.ndarray
    int8 array: 1 for the positive class, -1 for unlabeled signals, 0
    elsewhere.

Raises
------
KeyError
    When ``positive_label`` is a name that no class has.

Examples
--------
>>> labels = kv.SAMLabels([0, 1, 1, -1, 2], ["healthy", "crack", "void"])
>>> labels.to_binary("crack")
array([ 0,  1,  1, -1,  0], dtype=int8))");
  cls.def("class_distribution", &sam_labels::class_distribution,
          "Count the number of signals in each class.\n\n"
          "Returns\n-------\ndict\n    Class name to signal count, ordered by name; unlabeled signals count "
          "under\n    'unlabeled'."
          "\n\nRaises\n------\nTypeError\n    When called with arguments.\n\nExamples\n--------\n>>> labels = kv.SAMLabels([0, 1, 1, -1, 2], [\"healthy\", \"crack\", \"void\"])\n>>> labels.class_distribution()\n{'crack': 2, 'healthy': 1, 'unlabeled': 1, 'void': 1}");
  cls.def(
      "to_one_hot", [](const sam_labels& l) { return fresh_array(l.to_one_hot()); },
      nb::sig("def to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]"),
      "One-hot matrix (n, num_classes) float32; unlabeled rows are all zero.\n\n"
      "Returns\n-------\nnumpy.ndarray\n    Column ``v`` marks value ``v``; values >= num_classes (labels not "
      "compacted)\n    leave their row zero. With no classes the shape is (n, 1)."
          "\n\nRaises\n------\nTypeError\n    When called with arguments.\n\nExamples\n--------\n>>> kv.SAMLabels([0, 1, -1], [\"healthy\", \"crack\"]).to_one_hot()\narray([[1., 0.],\n       [0., 1.],\n       [0., 0.]], dtype=float32)");
  cls.def("clean_labels", &sam_labels::clean_labels,
          "Compact the label space in place so label values are consecutive integers starting from 0.\n\n"
          "Healthy stays 0, the other classes become 1, 2, ... in ascending order of\n"
          "their old values, and names of values that do not occur are dropped.\n\n"
          "Returns\n-------\nNone"
          "\n\nRaises\n------\nTypeError\n    When called with arguments.\n\nExamples\n--------\n>>> labels = kv.SAMLabels([0, 3, 3], [\"healthy\", \"a\", \"b\", \"c\"])\n>>> labels.clean_labels()\n>>> labels.labels, labels.label_names\n(array([0, 1, 1], dtype=int8), ['healthy', 'c'])");
  // Bound to the free relabel above so the Python dict is converted before the core method runs.
  cls.def("relabel", &relabel, nb::sig("def relabel(self, mapping: dict[int | str, int | str]) -> None"),
          R"(Remap label values and/or names according to ``mapping`` (keys and values may be integers or names).

Integer keys are applied first in ascending order, then name keys in
ascending order; all value replacements happen at once. A target name that
is not known renames the key's class. The labels are compacted afterwards.

Parameters
----------
mapping : dict
    Source value or name to target value or name.

Returns
-------
None

Raises
------
KeyError
    When a name key is not known; the labels are left unchanged.
ValueError
    When an integer is outside -128..127.

Examples
--------
>>> labels = kv.SAMLabels([0, 1, 2], ["healthy", "crack", "void"])
>>> labels.relabel({"void": "crack"})
>>> labels.labels, labels.label_names
(array([0, 1, 1], dtype=int8), ['healthy', 'crack']))");
  cls.def("merge", &sam_labels::merge,
          "Merge ``other`` into this object by label name (case-insensitive); labels sharing a name keep the same "
          "value in the result.\n\n"
          "Parameters\n----------\nother : SAMLabels\n    The labels appended after this object's.\n\n"
          "Returns\n-------\nSAMLabels\n    A new label set; neither input is changed."
          "\n\nRaises\n------\nTypeError\n    When ``other`` is not a SAMLabels.\n\nExamples\n--------\n>>> a = kv.SAMLabels([0, 1], [\"healthy\", \"crack\"])\n>>> b = kv.SAMLabels([1, 2], [\"healthy\", \"void\", \"Crack\"])\n>>> merged = a.merge(b)\n>>> merged.labels, merged.label_names\n(array([0, 1, 2, 1], dtype=int8), ['healthy', 'crack', 'void'])");
  cls.def("copy", &sam_labels::copy,
          "Return a deep copy of the labels.\n\n"
          "Returns\n-------\nSAMLabels\n    An independent copy.\n\n"
          "Raises\n------\nValueError\n    When the set has no values."
          "\n\nExamples\n--------\n>>> labels = kv.SAMLabels([0, 1, 1, -1, 2], [\"healthy\", \"crack\", \"void\"])\n>>> same = labels.copy()\n>>> same.labels[0] = 2\n>>> int(labels.labels[0])\n0");
  cls.def(
      "take", [](const sam_labels& l, const strict<std::vector<std::size_t>>& indices) { return l.take(indices.value); },
      "Return the labels at the given scan indices.\n\n"
      "Parameters\n----------\nindices : sequence of int\n    Signal indices, in the wanted order; repeats are "
      "allowed.\n\n"
      "Returns\n-------\nSAMLabels\n    The selected values with the same names.\n\n"
      "Raises\n------\nValueError\n    When ``indices`` is empty.\nIndexError\n    When an index is not below "
      "len(self)."
          "\n\nExamples\n--------\n>>> labels = kv.SAMLabels([0, 1, 1, -1, 2], [\"healthy\", \"crack\", \"void\"])\n>>> labels.take([4, 1]).labels\narray([2, 1], dtype=int8)");
  cls.def("to_dict", &to_dict, nb::sig("def to_dict(self) -> dict[str, object]"),
          "Serialize the labels to a dict.\n\n"
          "Returns\n-------\ndict\n    ``{'labels': list of int, 'label_names': list of str}``."
          "\n\nRaises\n------\nTypeError\n    When called with arguments.\n\nExamples\n--------\n>>> kv.SAMLabels([0, 1], [\"healthy\", \"crack\"]).to_dict()\n{'labels': [0, 1], 'label_names': ['healthy', 'crack']}");
  // none(false) refuses None at the binding, before from_dict runs; any other non-dict reaches
  // from_dict's std::bad_cast.
  cls.def_static("from_dict", &from_dict, nb::arg("data").none(false),
                 nb::sig("def from_dict(data: dict[str, object]) -> SAMLabels"),
                 "Recreate labels from a ``to_dict`` dict.\n\n"
                 "Parameters\n----------\ndata : dict\n    A dict with the list entries 'labels' and "
                 "'label_names'; a missing\n    'label_names' means ['healthy'].\n\n"
                 "Returns\n-------\nSAMLabels\n    The label set."
          "\n\nRaises\n------\nRuntimeError\n    When an entry is missing or has the wrong type.\n\nExamples\n--------\n>>> kv.SAMLabels.from_dict({\"labels\": [0, 1, 1], \"label_names\": [\"healthy\", \"crack\"]}).labels\narray([0, 1, 1], dtype=int8)");
}

void register_masks(nb::class_<sam_labels>& cls) {
  // A shared Returns section appended to each mask's own summary.
  const char* returns = "\n\nReturns\n-------\nnumpy.ndarray\n    A new uint8 array, 1 where the test holds.";
  cls.def(
      "_healthy_mask", [](const sam_labels& l) { return fresh_array(l.healthy_mask()); },
      (std::string("Mask of the healthy (0) signals.") + returns).c_str());
  cls.def(
      "_labeled_mask", [](const sam_labels& l) { return fresh_array(l.labeled_mask()); },
      (std::string("Mask of the labeled signals (value other than -1).") + returns).c_str());
  cls.def(
      "_unlabeled_mask", [](const sam_labels& l) { return fresh_array(l.unlabeled_mask()); },
      (std::string("Mask of the unlabeled (-1) signals.") + returns).c_str());
  // The two _mask overloads are tried in registration order; the strict int form refuses a str, so
  // a name falls through to the next one.
  cls.def(
      "_mask", [](const sam_labels& l, strict<label_value> value) { return fresh_array(l.mask(value)); },
      (std::string("Mask of the signals with the given value.\n\nParameters\n----------\nvalue : int\n"
                   "    A label value in -128..127.") +
       returns)
          .c_str());
  // Name lookup is done by sam_labels::mask; per its docstring, an unknown name yields the
  // unlabeled mask.
  cls.def(
      "_mask", [](const sam_labels& l, const std::string& name) { return fresh_array(l.mask(name)); },
      (std::string("Mask of the signals whose value the given name resolves to.\n\nParameters\n----------\n"
                   "name : str\n    A label name; an unknown name gives the unlabeled mask.") +
       returns)
          .c_str());
}

}  // namespace

void register_sam_labels(nb::module_& m) {
  nb::class_<sam_labels> cls(m, "SAMLabels", class_doc);
  register_constructors(cls);
  register_accessors(cls);
  register_operations(cls);
  register_masks(cls);
  cls.def_static(
      "create_unlabeled", strictly(&sam_labels::create_unlabeled), nb::arg("num_signals"),
      "Create ``num_signals`` unlabeled (-1) labels.\n\n"
      "Parameters\n----------\nnum_signals : int\n    Number of signals, at least 1.\n\n"
      "Returns\n-------\nSAMLabels\n    ``num_signals`` values -1 with the names ['healthy']."
          "\n\nRaises\n------\nValueError\n    When ``num_signals`` is 0.\nTypeError\n    When ``num_signals`` is negative or not an integer.\n\nExamples\n--------\n>>> kv.SAMLabels.create_unlabeled(3).labels\narray([-1, -1, -1], dtype=int8)");
  // Cast to int so the class attribute is a plain Python int, not an int8-derived value.
  cls.attr("LABEL_UNLABELED") = static_cast<int>(label_unlabeled);
  cls.attr("LABEL_NAME_UNLABELED") = to_python(std::string(label_name_unlabeled));
  cls.attr("LABEL_HEALTHY") = static_cast<int>(label_healthy);
  cls.attr("LABEL_NAME_HEALTHY") = to_python(std::string(label_name_healthy));

  // Borrows the converted vector through std::span, so the sets are passed to merge_labels without
  // another copy.
  m.def(
      "merge_labels", [](const std::vector<sam_labels>& instances) { return merge_labels(std::span(instances)); },
      nb::arg("instances"),
      "Merge a list of label objects into a single one.\n\n"
      "Classes with the same name (ignoring case) get one value; new classes are\n"
      "numbered in order of first appearance and the result is compacted.\n\n"
      "Parameters\n----------\ninstances : sequence of SAMLabels\n    At least two label sets; none is "
      "changed.\n\n"
      "Returns\n-------\nSAMLabels\n    The labels of all instances, concatenated in order."
          "\n\nRaises\n------\nValueError\n    When fewer than two label sets are given.\n\nExamples\n--------\n>>> a = kv.SAMLabels([0, 1], [\"healthy\", \"crack\"])\n>>> b = kv.SAMLabels([0, 1], [\"healthy\", \"void\"])\n>>> merged = kv.merge_labels([a, b])\n>>> merged.labels, merged.label_names\n(array([0, 1, 0, 2], dtype=int8), ['healthy', 'crack', 'void'])");
}


namespace {

label_key relabel_item(nb::handle item) {
  // Python ints are unbounded, so out-of-range ones must be caught here.
  if (PyLong_Check(item.ptr())) {
    int overflow = 0;
    // The AndOverflow variant reports overflow through the flag instead of raising.
    const long long v = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
    if (overflow != 0)
      return overflow > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
  }
  // A str key or target is taken as a label name.
  if (PyUnicode_Check(item.ptr())) return nb::cast<std::string>(item);
  // Any key or target that is neither int nor str makes the whole conversion fail.
  throw std::bad_cast();
}

}  // namespace

relabel_mapping relabel_from_python(const nb::dict& mapping) {
  relabel_mapping entries;
  // Entries keep the dict's iteration order; sorting into integer keys and name keys is left to
  // sam_labels::relabel.
  for (auto [key, target] : mapping) entries.emplace_back(relabel_item(key), relabel_item(target));
  return entries;
}

}  // namespace korvane::bindings
