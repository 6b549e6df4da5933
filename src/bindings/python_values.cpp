// The four classes as Python values: an informative repr, pickling and
// copy.deepcopy. States are tuples led by a format number so that a later
// layout can still read today's pickles.
//
// A deferred scan crosses a process boundary as its file path, header,
// labels and starts, never its samples: the receiver reopens the file
// (deferred again) and must see the same file at the same path. That keeps
// a scan sent to a worker process small; load() it first to send samples.

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/convert.hpp"
#include "bindings/register.hpp"
#include "bindings/release.hpp"
#include "bindings/sam_header.hpp"
#include "core/sam_dataset.hpp"
#include "core/sam_header.hpp"
#include "core/sam_labels.hpp"
#include "core/sam_scan.hpp"
#include "io/sam_files.hpp"

namespace korvane::bindings {
namespace {

constexpr std::int64_t state_format = 1;

template <class T, class Func, class... Extra>
void def_method(const char* name, Func&& f, const Extra&... extra) {
  nb::cpp_function_def(std::forward<Func>(f), nb::scope(nb::type<T>()), nb::name(name), nb::is_method(), extra...);
}

nb::tuple checked_state(const nb::tuple& state, std::size_t size, const char* class_name) {
  if (state.size() != size || !nb::isinstance<nb::int_>(state[0]) || nb::cast<std::int64_t>(state[0]) != state_format)
    throw std::invalid_argument(std::string(class_name) + ": unsupported pickle state");
  return state;
}

std::string repr_of(nb::handle value) { return nb::cast<std::string>(nb::repr(value)); }
std::string repr_of(const std::string& text) { return repr_of(nb::str(text.data(), text.size())); }
std::string number(double value) { return nb::cast<std::string>(nb::str("{:g}").format(value)); }

// ------------------------------------------------------------ header

// The extra entries of a state: their stored forms, and the keys of the
// JSON texts among them. A state pickled before JSON texts were a kind of
// their own holds the dict alone; its texts are then read as files without
// that list are.
nb::tuple extra_state(const extra_map& extra) {
  nb::dict values;
  nb::list json_keys;
  for (const auto& [key, value] : extra) {
    nb::str name(key.data(), key.size());
    values[name] = extra_to_python_raw(value);
    if (std::holds_alternative<json_text>(value)) json_keys.append(name);
  }
  return nb::make_tuple(values, nb::tuple(json_keys));
}

extra_map extra_from_state(nb::handle state) {
  const bool marked = nb::isinstance<nb::tuple>(state);
  const nb::dict values = nb::cast<nb::dict>(marked ? nb::cast<nb::tuple>(state)[0] : state);
  std::set<std::string> json_keys;
  if (marked)
    for (nb::handle key : nb::cast<nb::tuple>(nb::cast<nb::tuple>(state)[1]))
      json_keys.insert(nb::cast<std::string>(key));
  extra_map extra;
  for (auto [key, value] : values) {
    std::string name = nb::cast<std::string>(key);
    extra_value v;
    if (PyBool_Check(value.ptr())) v = value.ptr() == Py_True;
    else if (PyLong_Check(value.ptr())) v = nb::cast<std::int64_t>(value);
    else if (PyFloat_Check(value.ptr())) v = nb::cast<double>(value);
    else if (!marked) v = unmarked_extra_text(nb::cast<std::string>(value));
    else if (json_keys.count(name)) v = json_text{nb::cast<std::string>(value)};
    else v = nb::cast<std::string>(value);
    extra.emplace(std::move(name), std::move(v));
  }
  return extra;
}

// The header's state: the format number, the fields in constructor order,
// the extra entries.
nb::tuple header_state(const sam_header& h) {
  nb::list items;
  items.append(state_format);
  for (const header_field& field : header_fields) items.append(header_field_value(h, field));
  items.append(extra_state(h.extra));
  return nb::tuple(items);
}

// Fields a format-1 state always holds; a state pickled before a later
// field existed lacks it, and the field keeps its default.
constexpr std::size_t first_state_fields = 13;

sam_header header_from_state(const nb::tuple& state) {
  const std::size_t fields = state.size() < 2 ? 0 : state.size() - 2;
  checked_state(state, std::clamp(fields, first_state_fields, header_fields.size()) + 2, "SAMHeader");
  sam_header h;
  for (std::size_t i = 0; i < fields; ++i)
    std::visit([&](auto member) { h.*member = nb::cast<std::remove_cvref_t<decltype(h.*member)>>(state[i + 1]); },
               header_fields[i].member);
  h.extra = extra_from_state(state[fields + 1]);
  return h;
}

// Keyword form of the constructor call: the required fields, then those
// that differ from their defaults, then the extra entries.
std::string header_repr(const sam_header& h) {
  const sam_header defaults;
  std::string text;
  for (const header_field& field : header_fields) {
    const bool is_default = std::visit([&](auto member) { return h.*member == defaults.*member; }, field.member);
    if (!field.required && is_default) continue;
    text += (text.empty() ? "" : ", ") + std::string(field.name) + "=" + repr_of(header_field_value(h, field));
  }
  if (!h.extra.empty()) text += ", extra=" + repr_of(extra_map_to_python(h.extra));
  return "SAMHeader(" + text + ")";
}

// ------------------------------------------------------------ labels

nb::tuple labels_state(const sam_labels& l) {
  return nb::make_tuple(state_format, copied_array(l.data(), std::array<std::size_t, 1>{l.size()}), l.label_names());
}

sam_labels labels_from_state(const nb::tuple& state) {
  checked_state(state, 3, "SAMLabels");
  // The constructor's conversion: values that do not fit int8 are refused, not wrapped.
  const std::vector<std::int8_t> values = int8_values(state[1], "labels");
  return sam_labels::restored(values, nb::cast<std::vector<std::string>>(state[2]));
}

std::string names_repr(const std::vector<std::string>& names) { return repr_of(nb::cast(names)); }

std::string labels_summary(const sam_labels& l) {
  std::size_t unlabeled = 0;
  for (label_value v : l.values()) unlabeled += v == label_unlabeled;
  std::string text = std::to_string(l.size()) + " signals, names " + names_repr(l.label_names());
  if (unlabeled) text += ", " + std::to_string(unlabeled) + " unlabeled";
  return text;
}

// ------------------------------------------------------------ scans

std::optional<std::vector<std::int32_t>> starts_from_state(nb::handle value) {
  if (value.is_none()) return std::nullopt;
  return integers::cast_integers<std::vector<std::int32_t>>(value);
}

// A deferred scan reopened from its file, carrying the given header, labels
// and starts, as the original did.
sam_scan reopened(const std::string& path, std::size_t signals, sam_header header, sam_labels labels,
                  std::optional<std::vector<std::int32_t>> starts) {
  sam_scan s = released([&] { return load_scan(path, true); });
  if (s.size() != signals)
    throw std::runtime_error("SAMScan: " + path + " no longer holds the " + std::to_string(signals) +
                             " signals of the pickled scan");
  s.header = std::move(header);
  s.labels = std::move(labels);
  s.starts = std::move(starts);
  s.path = path;
  return s;
}

nb::tuple scan_state(nb::pointer_and_handle<sam_scan> self) {
  const sam_scan& s = *self.p;
  nb::object starts = s.starts ? nb::cast(*s.starts) : nb::none();
  nb::object data = s.loaded() ? nb::cast(internal_view(s.data, self.h)) : nb::none();
  return nb::make_tuple(state_format, header_state(s.header), labels_state(s.labels), data, starts, s.path,
                        s.size());
}

sam_scan scan_from_state(const nb::tuple& state) {
  checked_state(state, 7, "SAMScan");
  sam_header header = header_from_state(nb::cast<nb::tuple>(state[1]));
  sam_labels labels = labels_from_state(nb::cast<nb::tuple>(state[2]));
  auto starts = starts_from_state(state[4]);
  auto path = nb::cast<std::string>(state[5]);
  if (state[3].is_none())
    return reopened(path, integers::cast_integers<std::size_t>(state[6]), std::move(header), std::move(labels),
                    std::move(starts));
  sam_scan s;
  // The constructor's conversion: samples that do not fit int8 are refused, not wrapped.
  s.data = int8_matrix(state[3], "data");
  s.header = std::move(header);
  s.labels = std::move(labels);
  s.starts = std::move(starts);
  s.path = std::move(path);
  return s;
}

// A deferred copy shares the original's open file instead of opening the
// path again: it reads the very samples the original would, even after the
// file at that path was replaced.
sam_scan scan_deepcopy(const sam_scan& s) {
  if (s.loaded()) return sam_scan(s);
  return s.snapshot();
}

std::string scan_repr(const sam_scan& s) {
  const sam_header& h = s.header;
  std::string text = "<SAMScan: " + std::to_string(h.nlines) + " x " + std::to_string(h.scanspline) +
                     " grid (nlines x cols), " + std::to_string(h.scanlen) + " samples at " + number(h.samplerate) +
                     " MHz from " + std::to_string(h.tzero) + " ns, " + number(h.resolution) + " um/pixel, labels " +
                     names_repr(s.labels.label_names());
  if (s.starts) text += ", starts";
  text += s.loaded() ? ", loaded" : ", deferred";
  if (!s.path.empty()) text += ", path " + repr_of(s.path);
  return text + ">";
}

// ------------------------------------------------------------ datasets

nb::object optional_matrix_state(const std::optional<array2d<float>>& m, nb::handle owner) {
  return m ? nb::cast(internal_view(*m, owner)) : nb::none();
}

array2d<float> matrix_from_state(nb::handle value) {
  return array2d<float>::copy_of(as_view(nb::cast<input_matrix<float>>(value)));
}

std::optional<array2d<float>> optional_matrix_from_state(nb::handle value) {
  if (value.is_none()) return std::nullopt;
  return matrix_from_state(value);
}

// One item of a dataset's pickled state: how it is taken from a dataset
// (whose Python object owns the views) and how it is put back.
struct dataset_state_item {
  const char* name;
  nb::object (*take)(const sam_dataset& ds, nb::handle owner);
  void (*restore)(sam_dataset& ds, nb::handle value);
};

// The state after its format number, item by item. A new item goes at the
// end; states pickled before it existed end where it begins.
const dataset_state_item dataset_state_items[] = {
    {"X", [](const sam_dataset& ds, nb::handle owner) { return nb::cast(internal_view(ds.X, owner)); },
     [](sam_dataset& ds, nb::handle v) { ds.X = matrix_from_state(v); }},
    {"labels",
     [](const sam_dataset& ds, nb::handle) { return ds.labels ? nb::object(labels_state(*ds.labels)) : nb::none(); },
     [](sam_dataset& ds, nb::handle v) {
       if (!v.is_none()) ds.labels = labels_from_state(nb::cast<nb::tuple>(v));
     }},
    {"cube_shapes",
     [](const sam_dataset& ds, nb::handle) {
       std::vector<std::pair<std::int32_t, std::int32_t>> shapes;
       for (const cube_shape& c : ds.cube_shapes) shapes.emplace_back(c.nlines, c.cols);
       return nb::cast(shapes);
     },
     [](sam_dataset& ds, nb::handle v) {
       for (const auto& [nlines, cols] : integers::cast_integers<std::vector<std::pair<std::int32_t, std::int32_t>>>(v))
         ds.cube_shapes.push_back(cube_shape{nlines, cols});
     }},
    {"cube_resolutions", [](const sam_dataset& ds, nb::handle) { return nb::cast(ds.cube_resolutions); },
     [](sam_dataset& ds, nb::handle v) { ds.cube_resolutions = nb::cast<std::vector<double>>(v); }},
    {"scanlens", [](const sam_dataset& ds, nb::handle) { return nb::cast(ds.scanlens); },
     [](sam_dataset& ds, nb::handle v) { ds.scanlens = integers::cast_integers<std::vector<std::int32_t>>(v); }},
    {"pad_value", [](const sam_dataset& ds, nb::handle) { return nb::cast(static_cast<double>(ds.pad_value)); },
     [](sam_dataset& ds, nb::handle v) { ds.pad_value = static_cast<float>(nb::cast<double>(v)); }},
    // Kept for the format: it follows from the labels. A state that says
    // unsupervised beside a label set was not made by this class; one that
    // says supervised without labels (a pool loaded from a file without
    // labels) restores unsupervised.
    {"unsupervised", [](const sam_dataset& ds, nb::handle) { return nb::cast(ds.unsupervised()); },
     [](sam_dataset& ds, nb::handle v) {
       if (nb::cast<bool>(v) && ds.labels)
         throw std::invalid_argument("SAMDataset: unsupported pickle state (unsupervised, yet with labels)");
     }},
    {"Z", [](const sam_dataset& ds, nb::handle owner) { return optional_matrix_state(ds.Z, owner); },
     [](sam_dataset& ds, nb::handle v) { ds.Z = optional_matrix_from_state(v); }},
    {"V", [](const sam_dataset& ds, nb::handle owner) { return optional_matrix_state(ds.V, owner); },
     [](sam_dataset& ds, nb::handle v) { ds.V = optional_matrix_from_state(v); }},
    {"train_indices", [](const sam_dataset& ds, nb::handle) { return nb::cast(ds.train_indices); },
     [](sam_dataset& ds, nb::handle v) { ds.train_indices = integers::cast_integers<std::vector<std::int64_t>>(v); }},
    {"test_indices", [](const sam_dataset& ds, nb::handle) { return nb::cast(ds.test_indices); },
     [](sam_dataset& ds, nb::handle v) { ds.test_indices = integers::cast_integers<std::vector<std::int64_t>>(v); }},
    {"shuffled", [](const sam_dataset& ds, nb::handle) { return nb::cast(ds.shuffled); },
     [](sam_dataset& ds, nb::handle v) { ds.shuffled = nb::cast<bool>(v); }},
    {"cube_samplerates", [](const sam_dataset& ds, nb::handle) { return nb::cast(ds.cube_samplerates); },
     [](sam_dataset& ds, nb::handle v) { ds.cube_samplerates = nb::cast<std::vector<double>>(v); }},
    {"cube_tzeros", [](const sam_dataset& ds, nb::handle) { return nb::cast(ds.cube_tzeros); },
     [](sam_dataset& ds, nb::handle v) { ds.cube_tzeros = integers::cast_integers<std::vector<std::int64_t>>(v); }},
};

// States pickled before the cube times were kept end after "shuffled"; their
// times are unknown.
constexpr std::size_t items_without_times = 12;

nb::tuple dataset_state(nb::pointer_and_handle<sam_dataset> self) {
  nb::list items;
  items.append(state_format);
  for (const dataset_state_item& item : dataset_state_items) items.append(item.take(*self.p, self.h));
  return nb::tuple(items);
}

sam_dataset dataset_from_state(const nb::tuple& state) {
  const std::size_t items =
      state.size() == 1 + items_without_times ? items_without_times : std::size(dataset_state_items);
  checked_state(state, 1 + items, "SAMDataset");
  sam_dataset ds;
  for (std::size_t i = 0; i < items; ++i) dataset_state_items[i].restore(ds, state[i + 1]);
  return ds;
}

std::string dataset_repr(const sam_dataset& ds) {
  std::string text = "<SAMDataset: " + std::to_string(ds.num_samples()) + " signals x " +
                     std::to_string(ds.maxlen()) + " samples (float32) from " +
                     std::to_string(ds.cube_shapes.size()) + " cubes, ";
  text += ds.labels ? "classes " + names_repr(ds.labels->label_names()) : std::string("unsupervised");
  if (ds.Z) text += ", Z " + std::to_string(ds.Z->rows()) + " x " + std::to_string(ds.Z->cols());
  if (ds.V) text += ", V " + std::to_string(ds.V->rows()) + " x " + std::to_string(ds.V->cols());
  return text + ">";
}

// ------------------------------------------------------------ registration

constexpr const char* getstate_doc =
    "The object's state for pickling.\n\nReturns\n-------\ntuple\n    A format number, then the stored fields.";
constexpr const char* setstate_doc =
    "Restore a pickled state.\n\nParameters\n----------\nstate : tuple\n    As returned by ``__getstate__``.\n\n"
    "Returns\n-------\nNone";
constexpr const char* deepcopy_doc =
    "Deep copy for ``copy.deepcopy``.\n\nParameters\n----------\nmemo : dict\n    The copy module's memo.\n\n"
    "Returns\n-------\nobject\n    An independent object equal to this one.";

template <class T, class State, class Restore, class Copy, class Repr>
void register_value(State state, Restore restore, Copy copy, Repr repr) {
  def_method<T>("__repr__", repr, "Summary of the object.\n\nReturns\n-------\nstr");
  def_method<T>("__getstate__", state, getstate_doc);
  def_method<T>(
      "__setstate__",
      [restore](T& self, const nb::tuple& state) {
        try {
          new (&self) T(restore(state));
        } catch (const nb::cast_error&) {
          // A field of the wrong type is a foreign state, as a wrong format number is.
          throw nb::type_error((nb::cast<std::string>(nb::type<T>().attr("__name__")) +
                                ": unsupported pickle state (a field has the wrong type)")
                                   .c_str());
        }
      },
      setstate_doc);
  def_method<T>(
      "__deepcopy__", [copy](const T& self, nb::handle) { return copy(self); }, nb::arg("memo"), deepcopy_doc);
}

}  // namespace

void register_python_values(nb::module_&) {
  register_value<sam_header>([](const sam_header& h) { return header_state(h); }, &header_from_state,
                             [](const sam_header& h) { return sam_header(h); }, &header_repr);
  register_value<sam_labels>([](const sam_labels& l) { return labels_state(l); }, &labels_from_state,
                             [](const sam_labels& l) { return sam_labels(l); },
                             [](const sam_labels& l) { return "<SAMLabels: " + labels_summary(l) + ">"; });
  register_value<sam_scan>(&scan_state, &scan_from_state, &scan_deepcopy, &scan_repr);
  register_value<sam_dataset>(&dataset_state, &dataset_from_state,
                              [](const sam_dataset& ds) { return sam_dataset(ds); }, &dataset_repr);
}

}  // namespace korvane::bindings
