/*
 * Exposes the pooled SAM A-scan dataset to Python through nanobind, with one helper template per
 * group of members (construction, matrices, description, split, provenance, operations, label
 * accessors) all feeding the same class object in register_sam_dataset. Heavy work (pooling,
 * loading, saving, copying, preprocessing, cube extraction of X) runs with the lock released, on
 * snapshots taken while it is held. Python code may therefore touch the live dataset meanwhile
 * without racing the worker. Matrix properties hand out zero-copy views tied to the owning Python
 * object, while index, label and cube accessors return fresh arrays. Setters for Z, V and the
 * index vectors copy their input in.
 */
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "bindings/convert.hpp"
#include "bindings/diagnostics.hpp"
#include "bindings/file_path.hpp"
#include "bindings/operation.hpp"
#include "bindings/preprocess_keywords.hpp"
#include "bindings/register.hpp"
#include "bindings/release.hpp"
#include "bindings/sam_labels.hpp"
#include "core/sam_dataset.hpp"
#include "core/sam_scan.hpp"
#include "io/h5samd_convert.hpp"
#include "io/sam_files.hpp"

namespace korvane::bindings {
namespace {

using dataset_handle = nb::pointer_and_handle<sam_dataset>;

// Class docstring attached in register_sam_dataset. Its example pools a 40-sample cube and a
// 30-sample cube with pad_value -1, so row 6 (the first row of the second cube) holds -1 from
// column 30 on.
constexpr const char* class_doc =
    R"(Collection of SAM A-scans pooled from one or more scan cubes, ready for batching, splitting, preprocessing and supervised or unsupervised learning.

Signals are padded to a common length, spatial provenance is tracked per row, and labels are merged across cubes.  The dataset serializes as a single .h5samd file.

Attributes
----------
X : numpy.ndarray
    Signal matrix (num_samples, maxlen) float32.
labels : SAMLabels or None
    Merged labels, or None for unsupervised datasets.
Z : numpy.ndarray or None
    Transformed feature matrix (float32), or None.
V : numpy.ndarray or None
    Optional extra per-sample vectors (num_samples, features) float32, or None.
unsupervised : bool
    Whether the dataset carries no labels.
pad_value : float
    Value used to pad shorter scans.
num_samples : int
    Total number of signals across all cubes.
num_features : int or None
    Number of columns of ``Z``, or None if not set.
maxlen : int
    Common (padded) scan length of ``X``.
num_classes : int
    Number of labeled classes.
cube_shapes : list of tuple of int
    Spatial shape ``(nlines, cols)`` of each cube.
cube_resolutions : list of float
    Lateral resolution (um/pixel) of each cube.
scanlens : list of int
    Original scan length of each cube.
train_indices, test_indices : numpy.ndarray
    Row indices of ``X`` used for training and testing (int64 copies).
shuffled : bool
    Whether the last split randomized the sample indices.
spatial : numpy.recarray
    Recarray with fields ``idx`` (cube id), ``x`` and ``y`` (position in mm) per signal.
dataset_label_names : list of str
    The list of class label names (requires labels).
handler_ids : numpy.ndarray
    Cube id of each signal (int32).
cube_counts : dict
    Number of signals per cube id.

Parameters
----------
handlers : sequence of SAMScan
    The cubes, in order. Their samples are copied (deferred scans are loaded
    first); the dataset keeps no reference to them.
pad_value : float, default 0.0
    Value written after the samples of scans shorter than the longest one.
unsupervised : bool or None, default None
    Force an unsupervised (True) or supervised (False) dataset; None makes it
    supervised only when every cube is labeled.

Raises
------
ValueError
    If ``handlers`` is empty, or ``unsupervised`` is False while a cube is
    unlabeled.
TypeError
    If ``handlers`` holds something other than SAMScan objects.
RuntimeError
    If the deferred samples of a scan cannot be read from its file.

Examples
--------
>>> header = kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0)
>>> labels = kv.SAMLabels([0, 1, 1, 0, 0, 0], ["healthy", "crack"])
>>> long = kv.SAMScan.from_data(np.ones((6, 40), dtype=np.int8), header, samlabels=labels)
>>> header.scanlen = 30
>>> short = kv.SAMScan.from_data(np.ones((6, 30), dtype=np.int8), header, samlabels=labels)
>>> ds = kv.SAMDataset([long, short], pad_value=-1.0)
>>> ds.X.shape, ds.scanlens, float(ds.X[6, 35]), ds.dataset_label_names
((12, 40), [40, 30], -1.0, ['healthy', 'crack'])
>>> kv.SAMDataset([long, kv.SAMScan.from_data(np.ones((6, 30), dtype=np.int8), header)]).unsupervised
True)";

// Docstring of the static convert_from_paths; it is passed straight to def_static as a constant,
// so it needs no static std::string to keep its pointer alive.
constexpr const char* convert_doc = R"(Convert multiple .h5sam files into a single .h5samd file.

Reads headers and labels from all files first to pre-size the output, then streams signal data one file at a time to bound memory usage.

Parameters
----------
input_paths : sequence of str or os.PathLike
    The .h5sam files, one cube each, in cube order.
output_path : str or os.PathLike
    The .h5samd file to write; an existing file is replaced only once the
    new one is complete.
pad_value : float, default 0.0
    Value written after the samples of scans shorter than the longest one.
unsupervised : bool or None, default None
    Force the result to be unsupervised (True) or supervised (False); None
    makes it supervised only when every input is labeled.
progress : callable or None, default None
    Called on the calling thread as ``progress(done, total)`` (rows written)
    after each block; an exception it raises stops the conversion and leaves
    an existing file untouched.

Returns
-------
SAMDataset
    The converted dataset, loaded from ``output_path``.

Raises
------
ValueError
    If ``input_paths`` is empty or names a file that is not .h5sam,
    ``output_path`` does not end with .h5samd, or ``unsupervised`` is False
    while an input is unlabeled.
RuntimeError
    If an input cannot be read or the output cannot be written, with the
    path and the reason.
TypeError
    If ``progress`` is neither None nor a callable.

Warns
-----
SampleRateWarning
    When the inputs have different sample rates (the file keeps each
    cube's rate in ``cube_samplerates``).

Examples
--------
>>> import pathlib, tempfile
>>> folder = pathlib.Path(tempfile.mkdtemp())
>>> header = kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0)
>>> for name in ["a", "b"]:
...     kv.SAMScan.from_data(np.ones((6, 40), dtype=np.int8), header).to_h5sam(folder / f"{name}.h5sam")
>>> ds = kv.SAMDataset.convert_from_paths([folder / "a.h5sam", folder / "b.h5sam"], folder / "pool.h5samd")
>>> ds.num_samples, ds.unsupervised, (folder / "pool.h5samd").exists()
(12, True, True))";

// Builds the _preprocess docstring from the shared keyword defaults so the documented parameters
// match the ones def_operation registers; register_operations caches the result in a static
// string.
std::string preprocess_doc() {
  return "Apply a preprocessing strategy to ``X`` in place.\n\nParameters\n----------\n" +
         preprocess_keywords_doc(keyword_defaults::params) + "\n\nReturns\n-------\nNone";
}

// ------------------------------------------------------------ arguments

std::vector<sam_scan*> scans_from_python(const std::vector<sam_scan*>& handlers) {
  // nanobind hands a None element of the list over as a null pointer, so each entry is checked
  // here before pooled dereferences it; the vector is returned unchanged otherwise.
  for (sam_scan* scan : handlers)
    if (!scan) throw nb::type_error("SAMDataset(): handlers must hold SAMScan objects, not None");
  return handlers;
}

// Row indices: a list of ints, or an int64 array taken element by element.
std::vector<std::int64_t> indices_from_python(nb::handle value) {
  // Only an int64, C-contiguous, CPU array binds to this type.
  nb::ndarray<const std::int64_t, nb::c_contig, nb::device::cpu> array;
  // Conversion is disabled (false), so an int32 array or a strided slice fails this fast path and
  // falls to the element-wise cast below rather than being converted implicitly here; a match
  // copies the whole buffer in one step.
  if (nb::try_cast(value, array, false)) return std::vector<std::int64_t>(array.data(), array.data() + array.size());
  std::vector<std::int64_t> sequence;
  // Handles Python lists and any array the fast path rejected; the label string is passed in for
  // its messages.
  if (integers::try_cast_integers(value, sequence, "row indices")) return sequence;
  // Reached only when both casts fail, e.g. for a float list or a string.
  throw nb::type_error("row indices must be a list of int or an int64 array");
}


// ------------------------------------------------------------ results

nb::object optional_view(const std::optional<array2d<float>>& matrix, nb::handle owner) {
  // An unset Z or V becomes None rather than an empty array.
  if (!matrix) return nb::none();
  // The view keeps owner alive, so the numpy array stays valid even after the Python dataset
  // object is otherwise dropped.
  return nb::cast(internal_view(*matrix, owner));
}

// Copies the incoming matrix so later changes to the caller's numpy array do not reach the
// dataset; None clears the optional.
std::optional<array2d<float>> optional_copy(const std::optional<input_matrix<float>>& value) {
  if (!value) return std::nullopt;
  return array2d<float>::copy_of(as_view(*value));
}

// Returns a copy, which is why in-place numpy edits of train_indices or test_indices are not
// stored back.
numpy_array<std::int64_t> copied_indices(const std::vector<std::int64_t>& indices) {
  return copied_array(indices.data(), std::array<std::size_t, 1>{indices.size()});
}

// The columns are recomputed from the dataset on every access and moved into fresh arrays, so the
// recarray owns its data.
nb::object spatial_recarray(const sam_dataset& ds) {
  spatial_columns columns = ds.spatial();
  nb::list arrays;
  arrays.append(fresh_array(std::move(columns.idx)));
  arrays.append(fresh_array(std::move(columns.x)));
  arrays.append(fresh_array(std::move(columns.y)));
  // numpy.rec.fromarrays names fields by position, so the append order above must stay idx, x, y
  // to match the names string.
  nb::object fromarrays = nb::module_::import_("numpy").attr("rec").attr("fromarrays");
  return fromarrays(arrays, nb::arg("names") = "idx,x,y");
}

// Turns each cube_shape into a pair so nanobind returns a list of (nlines, cols) tuples.
std::vector<std::pair<std::int32_t, std::int32_t>> shape_pairs(const sam_dataset& ds) {
  std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
  pairs.reserve(ds.cube_shapes.size());
  for (const cube_shape& s : ds.cube_shapes) pairs.emplace_back(s.nlines, s.cols);
  return pairs;
}

// ------------------------------------------------------------ heavy calls

// Pools snapshots of the scans without the lock; the deferred loads it
// completes are kept by the scans.
sam_dataset pooled(const std::vector<sam_scan*>& scans, float pad_value, std::optional<bool> unsupervised) {
  // Snapshots are taken while the lock is still held, so the released worker below never reads the
  // live scans.
  std::vector<sam_scan> snapshots;
  std::vector<const sample_source*> sources;
  snapshots.reserve(scans.size());
  for (sam_scan* scan : scans) {
    snapshots.push_back(scan->snapshot());
    // Each scan's source is recorded alongside its snapshot so the same index i pairs them again
    // after pooling.
    sources.push_back(scan->source());
  }
  // Pointers are built inside the lambda, after every push_back, so no later reallocation of
  // snapshots can invalidate them.
  sam_dataset result = released([&] {
    std::vector<sam_scan*> pointers;
    for (sam_scan& snapshot : snapshots) pointers.push_back(&snapshot);
    return sam_dataset::from_scans(pointers, pad_value, unsupervised);
  });
  // Runs only if from_scans returned; when it throws, the exception propagates and no scan adopts
  // the samples loaded into its snapshot.
  for (std::size_t i = 0; i < scans.size(); ++i) scans[i]->adopt_loaded_samples(snapshots[i], sources[i]);
  return result;
}

// The progress argument is validated before any file work, so a non-callable raises TypeError
// without opening the path.
sam_dataset load_released(const file_path& path, nb::handle progress) {
  check_progress_argument(progress);
  // The path is converted to a std::string while the lock is held, so the released lambda uses
  // only C++ data.
  const std::string text = path;
  return released([&] { return load_dataset(text); }, progress);
}

void save_released(const sam_dataset& ds, const file_path& path, nb::handle progress) {
  check_progress_argument(progress);
  const std::string text = path;
  // The writer reads this snapshot, so Python code that changes ds while the lock is released
  // cannot alter what is written.
  const sam_dataset snapshot = ds.snapshot();
  released([&] { save_dataset(snapshot, text); }, progress);
}

// Runs fn(snapshot) without the lock on a snapshot of the dataset.
template <class Fn>
auto on_dataset_snapshot(const sam_dataset& ds, Fn&& fn) {
  // Both the snapshot and fn's result are plain C++ values; fn must not touch Python objects since
  // it runs without the lock.
  const sam_dataset snapshot = ds.snapshot();
  return released([&] { return fn(snapshot); });
}

// Shared by the load and save docstrings; it has no final period because save appends its own
// clause about leaving an existing file untouched.
constexpr const char* progress_parameter =
    "progress : callable or None, default None\n"
    "    Called on the calling thread as ``progress(done, total)`` (rows of ``X``) after\n"
    "    each block; an exception it raises stops the operation";

// ------------------------------------------------------------ registration

template <class Class>
void register_construction(Class& cls) {
  // nanobind passes uninitialized storage as self; the dataset is fully built first and then
  // placement-constructed, so a failure in pooling leaves self unconstructed.
  cls.def(
      "__init__",
      [](sam_dataset* self, const std::vector<sam_scan*>& handlers, float pad_value, std::optional<bool> unsupervised) {
        const std::vector<sam_scan*> scans = scans_from_python(handlers);
        sam_dataset pool = pooled(scans, pad_value, unsupervised);
        // The sample-rate warning is issued after pooled returns, with the lock held again, since
        // it reaches Python's warning machinery.
        warn_mixed_samplerates(pool.cube_samplerates);
        new (self) sam_dataset(std::move(pool));
      },
      nb::arg("handlers"), nb::arg("pad_value") = 0.0, nb::arg("unsupervised") = nb::none(),
      nb::sig("def __init__(self, handlers: collections.abc.Sequence[SAMScan], pad_value: float = 0.0, "
              "unsupervised: bool | None = None) -> None"),
      R"(Build a dataset from a list of scans.

Parameters
----------
handlers : sequence of SAMScan
    The cubes, in order. Their samples are copied (deferred scans are loaded
    first); the dataset keeps no reference to them.
pad_value : float, default 0.0
    Value written after the samples of scans shorter than the longest one.
unsupervised : bool or None, default None
    Force an unsupervised (True) or supervised (False) dataset; None makes it
    supervised only when every cube is labeled.

Returns
-------
None

Warns
-----
SampleRateWarning
    When the scans have different sample rates (each cube's rate is kept
    in ``cube_samplerates``).)");
  // Static so the c_str pointer handed to nanobind stays valid for the life of the module; a local
  // string would leave a dangling docstring.
  static const std::string load_doc =
      std::string("Load a dataset from a .h5samd file.\n\nParameters\n----------\npath : str or os.PathLike\n"
                  "    Path ending in .h5samd.\n") +
      progress_parameter +
      ".\n\nReturns\n-------\nSAMDataset\n"
      "    The dataset; ``pad_value`` is 0.0, every row is a training row and ``shuffled`` is False.\n\n"
      "Raises\n------\nValueError\n    If ``path`` does not end with .h5samd.\n"
      "RuntimeError\n    If the file cannot be read (no such file, not HDF5, damaged), with the path and\n"
      "    the reason.\nTypeError\n    If ``progress`` is neither None nor a callable.\n\n"
      "Examples\n--------\n>>> import pathlib, tempfile\n"
      ">>> path = pathlib.Path(tempfile.mkdtemp()) / \"pool.h5samd\"\n"
      ">>> scan = kv.SAMScan.from_data(np.ones((6, 40), dtype=np.int8), kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0))\n"
      ">>> kv.SAMDataset([scan, scan]).save(path)\n"
      ">>> ds = kv.SAMDataset.load(path, progress=lambda done, total: print(f\"{done}/{total} rows\"))\n12/12 rows\n"
      ">>> ds.num_samples, ds.train_indices.size, ds.shuffled\n(12, 12, False)";
  // Bound as a static method, so load_released receives only the path and progress.
  cls.def_static("load", &load_released, nb::arg("path"), nb::kw_only(), nb::arg("progress") = nb::none(),
                 nb::sig("def load(path: str | os.PathLike[str], *, progress: collections.abc.Callable[[int, int], object] | None = "
                         "None) -> SAMDataset"),
                 load_doc.c_str());
  static const std::string save_doc =
      std::string("Save the dataset to a .h5samd file.\n\nParameters\n----------\npath : str or os.PathLike\n"
                  "    Path ending in .h5samd; an existing file is replaced only once the new one is complete.\n") +
      progress_parameter + " and leaves an existing file untouched.\n\nReturns\n-------\nNone\n\n"
      "Raises\n------\nValueError\n    If ``path`` does not end with .h5samd, or ``Z`` or ``V`` has not one row per\n"
      "    row of ``X``.\nRuntimeError\n    If the file cannot be written (no such folder, no permission), with the\n"
      "    path and the reason.\nTypeError\n    If ``progress`` is neither None nor a callable.\n\n"
      "Examples\n--------\n>>> import pathlib, tempfile\n"
      ">>> path = pathlib.Path(tempfile.mkdtemp()) / \"pool.h5samd\"\n"
      ">>> scan = kv.SAMScan.from_data(np.ones((6, 40), dtype=np.int8), kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0))\n"
      ">>> ds = kv.SAMDataset([scan])\n>>> ds.Z = np.zeros((6, 4), dtype=np.float32)\n>>> ds.save(path)\n"
      ">>> kv.SAMDataset.load(path).num_features\n4\n"
      ">>> ds.save(path.with_suffix(\".h5\"))\nTraceback (most recent call last):\n    ...\n"
      "ValueError: Path must end with .h5samd";
  // Bound to a free function whose first parameter becomes self; the signature marks path
  // positional-only and progress keyword-only.
  cls.def("save", &save_released, nb::arg("path"), nb::kw_only(), nb::arg("progress") = nb::none(),
          nb::sig("def save(self, path: str | os.PathLike[str], /, *, "
                  "progress: collections.abc.Callable[[int, int], object] | None = None) -> None"),
          save_doc.c_str());
  // The copy constructor runs on a snapshot with the lock released, and the result is returned by
  // value, so it shares no storage with ds.
  cls.def(
      "copy", [](const sam_dataset& ds) { return on_dataset_snapshot(ds, [](const sam_dataset& s) { return sam_dataset(s); }); },
      "Return a deep copy of the dataset.\n\nReturns\n-------\nSAMDataset\n    Shares no storage with this one.\n\n"
      "Examples\n--------\n"
      ">>> ds = kv.SAMDataset([kv.SAMScan.from_data(np.ones((6, 40), dtype=np.int8), kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0))])\n"
      ">>> copied = ds.copy()\n>>> copied.X[0, 0] = 5.0\n>>> float(ds.X[0, 0]), float(copied.X[0, 0])\n(1.0, 5.0)");
}

template <class Class>
void register_matrices(Class& cls) {
  // dataset_handle supplies both the C++ pointer and the Python handle; the handle becomes the
  // view's owner, so writes through the array reach self.p->X directly.
  cls.def_prop_ro(
      "X", [](dataset_handle self) { return internal_view(self.p->X, self.h); }, nb::rv_policy::automatic,
      "Signal matrix (num_samples, maxlen) float32.\n\nReturns\n-------\nnumpy.ndarray\n"
      "    Zero-copy, writable view: writing into it changes the dataset.");
  // A null pointer becomes None; reference_internal keeps the dataset alive while the returned
  // SAMLabels is held.
  cls.def_prop_ro(
      "labels", [](sam_dataset& ds) -> sam_labels* { return ds.labels ? &*ds.labels : nullptr; },
      nb::rv_policy::reference_internal, nb::sig("def labels(self) -> SAMLabels | None"),
      "Merged labels, or None for unsupervised datasets.\n\nReturns\n-------\nSAMLabels or None\n"
      "    A live reference: changes through it change the dataset's labels.");
  // The setter accepts None (via .none()), which optional_copy turns into an empty optional; no
  // row count is checked here, only on save.
  cls.def_prop_rw(
      "Z", [](dataset_handle self) { return optional_view(self.p->Z, self.h); },
      [](sam_dataset& ds, const std::optional<input_matrix<float>>& value) { ds.Z = optional_copy(value); },
      nb::for_setter(nb::arg("value").none()),
      nb::for_getter(nb::sig("def Z(self) -> numpy.typing.NDArray[numpy.float32] | None")),
      nb::for_setter(nb::sig("def Z(self, value: numpy.typing.NDArray[numpy.float32] | None, /) -> None")),
      nb::for_getter("Transformed feature matrix (float32), or None.\n\nReturns\n-------\nnumpy.ndarray or None\n"
                     "    Zero-copy view of the stored matrix. Assigning a 2-D array copies it in (any\n"
                     "    shape); assigning None removes it."));
  // Same view-on-get, copy-on-set rules as Z.
  cls.def_prop_rw(
      "V", [](dataset_handle self) { return optional_view(self.p->V, self.h); },
      [](sam_dataset& ds, const std::optional<input_matrix<float>>& value) { ds.V = optional_copy(value); },
      nb::for_setter(nb::arg("value").none()),
      nb::for_getter(nb::sig("def V(self) -> numpy.typing.NDArray[numpy.float32] | None")),
      nb::for_setter(nb::sig("def V(self, value: numpy.typing.NDArray[numpy.float32] | None, /) -> None")),
      nb::for_getter("Optional extra per-sample vectors (num_samples, features) float32, or None.\n\n"
                     "Returns\n-------\nnumpy.ndarray or None\n"
                     "    Zero-copy view of the stored matrix. Assigning a 2-D array copies it in (any\n"
                     "    shape); assigning None removes it."));
}

template <class Class>
void register_description(Class& cls) {
  cls.def_prop_ro(
      "unsupervised", &sam_dataset::unsupervised,
      "Whether the dataset carries no labels.\n\nReturns\n-------\nbool");
  // Widened to double for Python; the value stays the float32 one that was stored, so 0.1 reads
  // back as about 0.10000000149.
  cls.def_prop_ro(
      "pad_value", [](const sam_dataset& ds) { return static_cast<double>(ds.pad_value); },
      "Value used to pad shorter scans.\n\nReturns\n-------\nfloat\n    The stored float32 value.");
  cls.def_prop_ro("num_samples", &sam_dataset::num_samples,
                  "Total number of signals across all cubes.\n\nReturns\n-------\nint\n    Rows of ``X``.");
  cls.def_prop_ro(
      "num_features",
      [](const sam_dataset& ds) -> std::optional<std::size_t> {
        // A missing Z gives None rather than 0, so an empty-but-set Z (0 columns) can still be
        // told apart.
        if (!ds.Z) return std::nullopt;
        return ds.Z->cols();
      },
      "Number of columns of ``Z``, or None if not set.\n\nReturns\n-------\nint or None");
  cls.def_prop_ro("maxlen", &sam_dataset::maxlen,
                  "Common (padded) scan length of ``X``.\n\nReturns\n-------\nint\n    Columns of ``X``.");
  // require_labels throws for an unsupervised dataset, so the property raises instead of returning
  // 0.
  cls.def_prop_ro(
      "num_classes", [](const sam_dataset& ds) { return ds.require_labels().num_classes(); },
      "Number of labeled classes.\n\nReturns\n-------\nint\n    Raises RuntimeError for an unsupervised dataset.");
  cls.def_prop_ro("cube_shapes", &shape_pairs,
                  "Spatial shape ``(nlines, cols)`` of each cube.\n\nReturns\n-------\nlist of tuple of int");
  // Returns the vector by value; changing the returned list does not change the dataset.
  cls.def_prop_ro(
      "cube_resolutions", [](const sam_dataset& ds) { return ds.cube_resolutions; },
      "Lateral resolution (um/pixel) of each cube.\n\nReturns\n-------\nlist of float");
  cls.def_prop_ro(
      "scanlens", [](const sam_dataset& ds) { return ds.scanlens; },
      "Original scan length of each cube.\n\nReturns\n-------\nlist of int\n    Lengths before padding.");
  cls.def_prop_ro(
      "cube_samplerates",
      [](const sam_dataset& ds) -> std::optional<std::vector<double>> {
        // An empty vector stands for a file written without rates and is reported as None, not as
        // an empty list.
        if (ds.cube_samplerates.empty()) return std::nullopt;
        return ds.cube_samplerates;
      },
      "Sample rate (MHz) of each cube, or None when unknown.\n\nReturns\n-------\nlist of float or None\n"
      "    The ``samplerate`` of each scan's header; None for a file written without them.");
  cls.def_prop_ro(
      "cube_tzeros",
      [](const sam_dataset& ds) -> std::optional<std::vector<std::int64_t>> {
        // Same empty-means-unknown rule as cube_samplerates.
        if (ds.cube_tzeros.empty()) return std::nullopt;
        return ds.cube_tzeros;
      },
      "Time origin (ns) of each cube, or None when unknown.\n\nReturns\n-------\nlist of int or None\n"
      "    The ``tzero`` of each scan's header: column k of a cube's rows was sampled at\n"
      "    ``tzero + k * 1000 / samplerate`` ns. None for a file written without them.");
  cls.def_prop_ro("samplerate", &sam_dataset::common_samplerate,
                  "Sample rate (MHz) shared by every cube.\n\nReturns\n-------\nfloat\n"
                  "    Raises ValueError when the cubes' rates differ (see ``cube_samplerates``) or\n"
                  "    are unknown.");
}

template <class Class>
void register_split(Class& cls) {
  // All strings here are static because nanobind keeps their c_str pointers after this function
  // returns.
  static constexpr const char* split_note =
      "Returns a fresh copy: in-place numpy mutation is not persisted.\n\nReturns\n-------\nnumpy.ndarray\n"
      "    1-D int64 copy. Assign a list of int or an int64 array to replace the stored indices.";
  static const std::string train_doc = std::string("Row indices of ``X`` used for training.  ") + split_note;
  static const std::string test_doc = std::string("Row indices of ``X`` used for testing.  ") + split_note;
  static const std::string train_getter = "def train_indices(self) -> numpy.typing.NDArray[numpy.int64]";
  static const std::string test_getter = "def test_indices(self) -> numpy.typing.NDArray[numpy.int64]";
  static const std::string setter_parameters =
      "(self, value: numpy.typing.NDArray[numpy.int64] | collections.abc.Sequence[int], /) -> None";
  static const std::string train_setter = "def train_indices" + setter_parameters;
  static const std::string test_setter = "def test_indices" + setter_parameters;
  // Registers a read-write property for one index member; field is captured by value in each
  // closure, so both properties can share this helper safely.
  const auto index_property = [&](const char* name, std::vector<std::int64_t> sam_dataset::*field,
                                  const std::string& doc, const std::string& getter_sig,
                                  const std::string& setter_sig) {
    // The getter returns a fresh copy; the setter replaces the whole vector with no range check
    // against num_samples at this point.
    cls.def_prop_rw(
        name, [field](const sam_dataset& ds) { return copied_indices(ds.*field); },
        [field](sam_dataset& ds, nb::handle value) { ds.*field = indices_from_python(value); },
        nb::for_getter(nb::rv_policy::automatic), nb::for_getter(nb::sig(getter_sig.c_str())),
        nb::for_setter(nb::sig(setter_sig.c_str())), nb::for_getter(doc.c_str()));
  };
  index_property("train_indices", &sam_dataset::train_indices, train_doc, train_getter, train_setter);
  index_property("test_indices", &sam_dataset::test_indices, test_doc, test_getter, test_setter);
  // A plain read-write field; writing it changes only this flag, not the indices.
  cls.def_rw("shuffled", &sam_dataset::shuffled,
             "Whether the last split randomized the sample indices (informational; reset to False on load).\n\n"
             "Returns\n-------\nbool");
}

template <class Class>
void register_provenance(Class& cls) {
  // The signature override names the return type as a recarray, which nanobind would otherwise
  // report as a generic object.
  cls.def_prop_ro("spatial", &spatial_recarray, nb::sig("def spatial(self) -> numpy.recarray"),
                  "Recarray with fields ``idx`` (cube id), ``x`` and ``y`` (position in mm) per signal.\n\n"
                  "Returns\n-------\nnumpy.recarray\n"
                  "    ``idx`` int32, ``x`` (column) and ``y`` (line) float32, computed afresh.");
  cls.def_prop_ro(
      "dataset_label_names", [](const sam_dataset& ds) { return ds.require_labels().label_names(); },
      "The list of class label names (requires labels).\n\nReturns\n-------\nlist of str");
  // cube_ids is moved into a new array on each access, so edits to the result do not persist.
  cls.def_prop_ro(
      "handler_ids", [](const sam_dataset& ds) { return fresh_array(ds.cube_ids()); }, nb::rv_policy::automatic,
      nb::sig("def handler_ids(self) -> numpy.typing.NDArray[numpy.int32]"),
      "Cube id of each signal (int32).\n\nReturns\n-------\nnumpy.ndarray\n    1-D array, one id per row.");
  // Bound directly to the member function; its dict comes from nanobind's map conversion.
  cls.def_prop_ro("cube_counts", &sam_dataset::cube_counts,
                  "Number of signals per cube id.\n\nReturns\n-------\ndict\n"
                  "    Cube id to ``nlines * cols`` (taken in 32-bit signed arithmetic).");
}

// Converts the inputs and loads the result in one released call, so the caller's progress callback
// sees only the conversion's rows.
sam_dataset convert_and_load(const std::vector<file_path>& input_paths, const file_path& output_path,
                             float pad_value, std::optional<bool> unsupervised, nb::handle progress) {
  check_progress_argument(progress);
  const std::vector<std::string> inputs = path_texts(input_paths);
  const std::string output = output_path;
  sam_dataset result = released(
      [&] {
        // Conversion writes the output file before anything is loaded; if it throws, no load is
        // attempted and the exception leaves this function.
        convert_h5sam_to_h5samd(inputs, output, pad_value, unsupervised);
        // The muting lasts until the lambda returns, so loading the just-written file reports no
        // second run of progress.
        const progress_muted quiet;  // progress counts the rows written
        return load_dataset(output);
      },
      progress);
  // Warns after the lock is reacquired, using the rates read back from the written file.
  warn_mixed_samplerates(result.cube_samplerates);
  return result;
}

}  // namespace

// X is replaced in one step once the strategy has run on a snapshot.
void preprocess_dataset(sam_dataset& ds, const std::string& strategy, const preprocess_params& params) {
  // The strategy runs on a snapshot, so ds.X is untouched until the assignment at the end; if
  // preprocessing or the signal check throws, ds keeps its old X.
  sam_dataset snapshot = ds.snapshot();
  released([&] { snapshot.preprocess(strategy, params); });
  // Checked after the lock is reacquired and before the assignment, so an interrupted run does not
  // install a partly processed X.
  raise_pending_signals();
  // Only X is taken from the snapshot; any other field the strategy changed there is discarded
  // with the snapshot.
  ds.X = std::move(snapshot.X);
}

namespace {

// The dataset of the get_cube_* examples: two labeled cubes of 2 x 3 signals,
// signal k of the pool holding the value k in every sample.
const std::string cube_example =
    "Examples\n--------\n>>> header = kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0)\n"
    ">>> labels = kv.SAMLabels([0, 1, 1, -1, 0, 0], [\"healthy\", \"crack\"])\n"
    ">>> data = np.repeat(np.arange(12, dtype=np.int8)[:, None], 40, axis=1)\n"
    ">>> ds = kv.SAMDataset([kv.SAMScan.from_data(data[:6], header, samlabels=labels),\n"
    "...                     kv.SAMScan.from_data(data[6:], header, samlabels=labels)])\n";

// Registers the static converter, the preprocessing entry point and the per-cube extractors.
template <class Class>
void register_operations(Class& cls) {
  cls.def_static("convert_from_paths", &convert_and_load, nb::arg("input_paths"), nb::arg("output_path"),
                 nb::arg("pad_value") = 0.0, nb::arg("unsupervised") = nb::none(), nb::kw_only(),
                 nb::arg("progress") = nb::none(),
                 nb::sig("def convert_from_paths(input_paths: collections.abc.Sequence[str | os.PathLike[str]], "
                         "output_path: str | os.PathLike[str], "
                         "pad_value: float = 0.0, unsupervised: bool | None = None, *, "
                         "progress: collections.abc.Callable[[int, int], object] | None = None) -> SAMDataset"),
                 convert_doc);
  // Static so the docstring pointer outlives this function.
  static const std::string underscore_preprocess_doc = preprocess_doc();
  // def_operation turns the keyword list into Python parameters; the values arrive in the lambda
  // as a pack and are gathered into a preprocess_params by params_from.
  def_operation(cls,
                preprocess_operation<sam_dataset&>{"_preprocess", preprocess_parameters(keyword_defaults::params),
                                                   "None", underscore_preprocess_doc.c_str()},
                [](sam_dataset& ds, const std::string& strategy, auto... values) {
                  preprocess_dataset(ds, strategy, params_from(std::move(values)...));
                });
  static const std::string get_cube_x_doc =
      std::string("Cube ``idx`` as a (nlines, cols, scanlen) float32 array.\n\nParameters\n----------\nidx : int\n"
                  "    Cube id.\n\nReturns\n-------\nnumpy.ndarray\n    A new array; its last extent is ``maxlen``.\n\n"
                  "Raises\n------\nIndexError\n    If no cube has the id ``idx``.\n\n") +
      cube_example + ">>> cube = ds.get_cube_X(1)\n>>> cube.shape, float(cube[1, 2, 0])   # line 1, column 2 of the second cube\n"
      "((2, 3, 40), 11.0)";
  cls.def(
      "get_cube_X",
      [](const sam_dataset& ds, strict<std::int32_t> idx) {
        // Extraction runs on a snapshot with the lock released; the Z, V and label extractors
        // below read ds directly with the lock held.
        return fresh_array(on_dataset_snapshot(ds, [&](const sam_dataset& s) { return s.cube_X(idx); }));
      },
      nb::sig("def get_cube_X(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"),
      get_cube_x_doc.c_str());
  // The example's Z is arange(24) reshaped to 12 x 2, so cube 1 starts at row 6 and its first line
  // holds values 12 to 17.
  static const std::string get_cube_z_doc =
      std::string("Cube ``idx`` of the transformed features ``Z``.\n\nParameters\n----------\nidx : int\n    Cube id.\n\n"
                  "Returns\n-------\nnumpy.ndarray\n    A new (nlines, cols, num_features) float32 array.\n\n"
                  "Raises\n------\nRuntimeError\n    If ``Z`` has not been set.\nIndexError\n"
                  "    If no cube has the id ``idx``, or ``Z`` has too few rows for it.\n\n") +
      cube_example + ">>> ds.Z = np.arange(24, dtype=np.float32).reshape(12, 2)\n>>> ds.get_cube_Z(1)[0]\n"
      "array([[12., 13.],\n       [14., 15.],\n       [16., 17.]], dtype=float32)";
  // No snapshot here: cube_Z reads ds while the lock is held and the result is moved into a new
  // array.
  cls.def(
      "get_cube_Z", [](const sam_dataset& ds, strict<std::int32_t> idx) { return fresh_array(ds.cube_Z(idx)); },
      nb::sig("def get_cube_Z(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"),
      get_cube_z_doc.c_str());
  // With V of shape (12, 5) and cubes of 2 x 3 signals, each cube yields a (2, 3, 5) array.
  static const std::string get_cube_v_doc =
      std::string("Cube ``idx`` of the extra per-sample vectors ``V``.\n\nParameters\n----------\nidx : int\n    Cube id.\n\n"
                  "Returns\n-------\nnumpy.ndarray\n    A new (nlines, cols, columns of V) float32 array.\n\n"
                  "Raises\n------\nRuntimeError\n    If ``V`` has not been set.\nIndexError\n"
                  "    If no cube has the id ``idx``, or ``V`` has too few rows for it.\n\n") +
      cube_example + ">>> ds.V = np.ones((12, 5), dtype=np.float32)\n>>> ds.get_cube_V(0).shape\n(2, 3, 5)";
  cls.def(
      "get_cube_V", [](const sam_dataset& ds, strict<std::int32_t> idx) { return fresh_array(ds.cube_V(idx)); },
      nb::sig("def get_cube_V(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"),
      get_cube_v_doc.c_str());
  // The first cube's labels are reshaped line by line, so the six labels fill two lines of three
  // columns.
  static const std::string get_cube_labels_doc =
      std::string("Cube ``idx`` labels as a (nlines, cols) int8 array.\n\nParameters\n----------\nidx : int\n    Cube id.\n\n"
                  "Returns\n-------\nnumpy.ndarray\n    A new array.\n\n"
                  "Raises\n------\nRuntimeError\n    If the dataset is unsupervised.\nIndexError\n"
                  "    If no cube has the id ``idx``.\n\n") +
      cube_example + ">>> ds.get_cube_labels(0)\narray([[ 0,  1,  1],\n       [-1,  0,  0]], dtype=int8)";
  cls.def(
      "get_cube_labels", [](const sam_dataset& ds, strict<std::int32_t> idx) { return fresh_array(ds.cube_labels(idx)); },
      nb::sig("def get_cube_labels(self, idx: int) -> numpy.typing.NDArray[numpy.int8]"),
      get_cube_labels_doc.c_str());
}

// The dataset of the label examples: two cubes of the same six labels.
const std::string label_example =
    "Examples\n--------\n>>> labels = kv.SAMLabels([0, 1, 1, -1, 2, 0], [\"healthy\", \"crack\", \"void\"])\n"
    ">>> scan = kv.SAMScan.from_data(np.zeros((6, 40), dtype=np.int8), kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0),\n"
    "...                          samlabels=labels)\n>>> ds = kv.SAMDataset([scan, scan])\n";

template <class Class>
void register_label_accessors(Class& cls) {
  // Each cube in the example carries labels 0, 1, 1, -1, 2, 0, so two cubes give healthy 4, crack
  // 4, unlabeled 2 and void 2.
  static const std::string class_distribution_doc =
      std::string("Counts of each label name across the dataset (requires labels).\n\nReturns\n-------\ndict\n"
      "    Label name to number of signals.\n\n"
      "Raises\n------\nRuntimeError\n    If the dataset is unsupervised.\n\n") + label_example +
      ">>> ds.class_distribution()\n{'crack': 4, 'healthy': 4, 'unlabeled': 2, 'void': 2}";
  cls.def(
      "class_distribution", [](const sam_dataset& ds) { return ds.require_labels().class_distribution(); },
      class_distribution_doc.c_str());
  static const std::string to_binary_doc =
      std::string("Binary labels: 1 for the positive class, 0 for healthy, -1 for unlabeled.  Accepts a numeric value or a "
      "name.\n\nParameters\n----------\npositive_label : int or str\n    The positive class, by value or name.\n\n"
      "Returns\n-------\nnumpy.ndarray\n    int8 array with one value per signal; a name that no class has\n"
      "    raises IndexError, as in ``_relabel``.\n\n"
      "Raises\n------\nIndexError\n    If ``positive_label`` is a name that no class has.\n"
      "RuntimeError\n    If the dataset is unsupervised.\n\n") + label_example +
      ">>> ds.to_binary(\"crack\")[:6]\narray([ 0,  1,  1, -1,  0,  0], dtype=int8)\n"
      ">>> ds.to_binary(2)[:6]                   # 'void' by value\narray([ 0,  0,  0, -1,  1,  0], dtype=int8)";
  // positive_label accepts either a value or a name; the conversion to it happens before
  // require_labels is called.
  cls.def(
      "to_binary",
      [](const sam_dataset& ds, const positive_label& positive) {
        // With crack as positive, value 1 maps to 1, -1 stays -1 and every other class maps to 0,
        // as the example's first six rows show.
        return fresh_array(ds.require_labels().to_binary(positive));
      },
      nb::arg("positive_label"),
      nb::sig("def to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]"),
      to_binary_doc.c_str());
  static const std::string to_one_hot_doc =
      std::string("One-hot matrix (num_samples, num_classes) float32.\n\nReturns\n-------\nnumpy.ndarray\n"
      "    One row per signal; unlabeled rows are all zero.\n\n"
      "Raises\n------\nRuntimeError\n    If the dataset is unsupervised.\n\n") + label_example +
      ">>> ds.to_one_hot()[:4]\narray([[1., 0., 0.],\n       [0., 1., 0.],\n       [0., 1., 0.],\n"
      "       [0., 0., 0.]], dtype=float32)";
  // Unlabeled rows get an all-zero row, so row sums are 1 only for labeled signals.
  cls.def(
      "to_one_hot", [](const sam_dataset& ds) { return fresh_array(ds.require_labels().to_one_hot()); },
      nb::sig("def to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]"),
      to_one_hot_doc.c_str());
  cls.def(
      "_relabel",
      [](sam_dataset& ds, const nb::dict& mapping) {
        // The mapping is converted before the label check, so a malformed mapping raises even on
        // an unsupervised dataset.
        const relabel_mapping entries = relabel_from_python(mapping);
        // Relabels the live labels in place; the change is visible through any SAMLabels reference
        // already obtained from the labels property.
        ds.require_labels().relabel(entries);
      },
      nb::sig("def _relabel(self, mapping: dict[int | str, int | str], /) -> None"),
      "Remap the dataset labels according to ``mapping``.\n\nParameters\n----------\nmapping : dict\n"
      "    Keys and targets are label values or names; the labels are compacted afterwards.\n\n"
      "Returns\n-------\nNone\n    An unknown name raises IndexError.");
}

}  // namespace

// The class object is created first and each helper adds its members to it; every docstring they
// pass is a static or constant string, so its pointer stays valid.
void register_sam_dataset(nb::module_& m) {
  nb::class_<sam_dataset> cls(m, "SAMDataset", class_doc);
  register_construction(cls);
  register_matrices(cls);
  register_description(cls);
  register_split(cls);
  register_provenance(cls);
  register_operations(cls);
  register_label_accessors(cls);
}

}  // namespace korvane::bindings
