/*
 * Exposes the core sam_scan to Python as the SAMScan class. register_sam_scan adds methods in a
 * fixed order: construction, members, indexing (including read_signals), reductions, label
 * replacement, further scan operations, and finally writing and copying. A scan may be deferred,
 * meaning its samples stay in an open file. Zero-copy views (data, __getitem__, scan) first go
 * through loaded_now, and each view keeps the Python object alive through its handle. read_signals
 * instead copies rows through copied_rows, reading a deferred source without loading it. Building,
 * loading and reading run inside released, outside the interpreter lock, and their Python inputs
 * are converted or copied before that.
 */
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include "bindings/diagnostics.hpp"
#include "bindings/convert.hpp"
#include "bindings/file_path.hpp"
#include "bindings/operation.hpp"
#include "bindings/register.hpp"
#include "bindings/release.hpp"
#include "core/sam_scan.hpp"
#include "core/sample_source.hpp"
#include "dsp/stft_psd.hpp"
#include "io/sam_files.hpp"

namespace korvane::bindings {

namespace {

using scan_handle = nb::pointer_and_handle<sam_scan>;

// Converts a Python value into optional start indices. None gives nullopt, which means the scan
// has no start indices at all, not an empty list. An int32 array is used as is, and anything else
// is tried as a sequence of integers. Whatever matches neither form ends in a TypeError.
std::optional<std::vector<std::int32_t>> starts_from_python(nb::handle value) {
  if (value.is_none()) return std::nullopt;
  // int32 arrays of any shape are taken element by element in row-major order.
  nb::ndarray<const std::int32_t, nb::c_contig, nb::device::cpu> array;
  // The false argument turns off implicit conversion, so only an array that already is
  // C-contiguous CPU int32 matches here. A 2x3 int32 array becomes six values in row-major order.
  // Every other array falls through to the sequence path below.
  if (nb::try_cast(value, array, false))
    return std::vector<std::int32_t>(array.data(), array.data() + array.size());
  std::vector<std::int32_t> sequence;
  if (integers::try_cast_integers(value, sequence, "starts")) return sequence;
  throw nb::type_error("starts must be None, a sequence of int or an int32 array");
}

constexpr const char* class_doc =
    R"(A single SAM acquisition: a rectangular grid of int8 A-scans together with its header, labels and optional per-scan start indices.

Signal ``k`` lies at grid line ``k // cols`` and column ``k % cols``.

Attributes
----------
data : numpy.ndarray
    Zero-copy, writable int8 view of the signals, shape (nlines * cols, scanlen).
header : SAMHeader
    Live reference to the acquisition header.
samlabels : SAMLabels
    Live reference to the per-signal labels.
starts : numpy.ndarray or None
    Per-signal start indices (int32, -1 = unaligned), or None.
path : str
    Source file path (empty for scans built from arrays).

Parameters
----------
path : str or os.PathLike, optional
    A .h5sam file to load, as :meth:`from_file`; without it the scan is empty.
mmap : bool, default False
    Keep the signal data on disk until they are first needed.

Raises
------
ValueError
    If ``path`` does not end with .h5sam or the file's contents disagree
    with its header.
RuntimeError
    If the file cannot be read (no such file, not HDF5, damaged), with the
    path and the reason.

Examples
--------
>>> import pathlib, tempfile
>>> path = pathlib.Path(tempfile.mkdtemp()) / "grid.h5sam"
>>> data = np.arange(6 * 50, dtype=np.int8).reshape(6, 50)
>>> kv.SAMScan.from_data(data, kv.SAMHeader(3, 2, 50, 100.0, 0, 25.0)).to_h5sam(path)
>>> scan = kv.SAMScan(path)
>>> scan.shape, scan.scanlen, int(scan.scan(0, 2)[0])
((2, 3), 50, 100)
>>> len(kv.SAMScan())
0)";

// Besides from_data, handler_from_data reuses this text from its Parameters section on (see
// register_construction). Any edit to the sections also changes that method's docstring.
constexpr const char* from_data_doc = R"(Create a new scan from data and header.

Parameters
----------
data : numpy.ndarray
    2-D int8 array (n_signals, scanlen), or the grid (nlines, scanspline,
    scanlen) of the same signals line by line; copied.
header : SAMHeader
    Acquisition header; ``scanspline * nlines`` must equal n_signals and
    ``scanlen`` the row length.
starts : numpy.ndarray or sequence of int or None, default None
    Optional per-signal start indices.
samlabels : SAMLabels or None, default None
    Labels; without them every signal is unlabeled.

Returns
-------
SAMScan
    The new scan.

Raises
------
ValueError
    If the shape of ``data`` (or its grid) disagrees with ``header``.
TypeError
    If ``data`` is not a 2-D or grid-shaped 3-D array of numbers, or ``starts`` is neither None,
    a sequence of int nor an int32 array.

Examples
--------
>>> data = np.zeros((6, 40), dtype=np.int8)
>>> data[4, 10] = 100
>>> labels = kv.SAMLabels([0, 0, 0, 0, 1, 0], ["healthy", "crack"])
>>> scan = kv.SAMScan.from_data(data, kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0), samlabels=labels)
>>> scan.shape, scan.label_names, int(scan.scan(1, 1)[10])
((2, 3), ['healthy', 'crack'], 100)
>>> kv.SAMScan.from_data(data[:5], scan.header)
Traceback (most recent call last):
    ...
ValueError: Data mismatch with header.)";

constexpr const char* from_file_doc = R"(Load a scan from a .h5sam file.

Parameters
----------
path : str or os.PathLike
    Path of the .h5sam file.
mmap : bool, default False
    Keep the signal data on disk until they are first needed.

Returns
-------
SAMScan
    The loaded scan.

Raises
------
ValueError
    If ``path`` does not end with .h5sam or the file's contents disagree
    with its header.
RuntimeError
    If the file cannot be read (no such file, not HDF5, damaged), with the
    path and the reason.

Examples
--------
>>> import pathlib, tempfile
>>> path = pathlib.Path(tempfile.mkdtemp()) / "grid.h5sam"
>>> data = np.arange(6 * 50, dtype=np.int8).reshape(6, 50)
>>> kv.SAMScan.from_data(data, kv.SAMHeader(3, 2, 50, 100.0, 0, 25.0)).to_h5sam(path)
>>> scan = kv.SAMScan.from_file(path, mmap=True)
>>> scan.loaded, scan.shape, int(scan.scan(5)[0]), scan.loaded
(False, (2, 3), -6, True)
>>> kv.SAMScan.from_file(path.with_name("missing.h5sam"))  # doctest: +ELLIPSIS
Traceback (most recent call last):
    ...
korvane.FileMissingError: read_h5sam(...missing.h5sam): no such file)";

// data may be a 2-D matrix or a 3-D grid of nlines by scanspline rows, as rows_of_grid is told.
// starts, labels and header are all converted or copied here while the lock is held. The released
// block then touches only C++ values. labels is null when Python passed None.
sam_scan scan_from_data(nb::handle data, const sam_header& header, nb::handle starts, const sam_labels* labels) {
  array2d<std::int8_t> matrix =
      int8_matrix(rows_of_grid(data, "data", 3, header.nlines, header.scanspline), "data");
  std::optional<std::vector<std::int32_t>> start_list = starts_from_python(starts);
  std::optional<sam_labels> label_copy = labels ? std::optional<sam_labels>(*labels) : std::nullopt;
  sam_header header_copy = header;
  return released([&] {
    return sam_scan::from_arrays(std::move(matrix), std::move(header_copy), std::move(start_list),
                                 std::move(label_copy));
  });
}

// The path becomes a std::string before the lock is let go. The warning check on the header runs
// after the load returns and the lock is back.
sam_scan load_scan_released(const file_path& path, bool mmap) {
  const std::string text = path;
  sam_scan scan = released([&] { return load_scan(text, mmap); });
  warn_implausible_units(scan.header);
  return scan;
}

// The scan with its samples in memory. Loading lets go of the interpreter
// lock, and another thread may meanwhile replace the scan's storage (even
// with a deferred scan again): only what holds once the lock is back counts.
sam_scan& loaded_now(sam_scan& s) {
  while (!s.loaded()) loaded(s);
  // Reached only once s.loaded() has been seen true with the lock held. Callers may therefore take
  // views of s.data straight away.
  return s;
}

// A view of one signal. `row_of` checks the index against the scan and
// returns its row: once before loading, so a bad index loads nothing, and
// again after it, against the very storage the view is taken from.
template <class RowOf>
numpy_array<std::int8_t> row_view(scan_handle self, RowOf&& row_of) {
  row_of(*self.p);
  const sam_scan& s = loaded_now(*self.p);
  const std::size_t row = row_of(s);
  // The view shares the scan's buffer and keeps self.h alive. It starts at row * cols and spans
  // cols elements. For example, row 4 of a scan with 40 samples per signal starts at element 160.
  return internal_view(s.data.buffer(), std::array<std::size_t, 1>{s.data.cols()}, self.h, row * s.data.cols());
}

// Copies of rows of a matrix in memory, in the order given.
array2d<std::int8_t> picked_rows(const array2d<std::int8_t>& data, const std::vector<std::uint64_t>& rows) {
  // Left uninitialized because every row is overwritten in the loop. An empty rows list gives a 0
  // by cols matrix. The indices are not checked here; each caller supplies rows already checked
  // against the scan.
  array2d<std::int8_t> picked = array2d<std::int8_t>::uninitialized(rows.size(), data.cols());
  for (std::size_t r = 0; r < rows.size(); ++r) std::copy_n(data.row(rows[r]), data.cols(), picked.row(r));
  return picked;
}

// The rows a slice of n rows selects, in its order.
std::vector<std::uint64_t> rows_of_slice(const nb::slice& slice, std::size_t n) {
  // compute clamps the slice to n rows, as Python's slice.indices does. count is the number of
  // selected rows, so stop is not needed. For example, ::-2 on 6 rows gives start 5, step -2 and
  // count 3, which selects rows 5, 3 and 1.
  const auto [start, stop, step, count] = slice.compute(n);
  (void)stop;
  std::vector<std::uint64_t> rows(count);
  for (std::size_t r = 0; r < count; ++r)
    rows[r] = static_cast<std::uint64_t>(static_cast<std::int64_t>(start) + static_cast<std::int64_t>(r) * step);
  return rows;
}

nb::object slice_rows(scan_handle self, const nb::slice& slice) {
  // The range is computed against the loaded storage it is a view of.
  sam_scan& s = loaded_now(*self.p);
  const std::vector<std::uint64_t> rows = rows_of_slice(slice, s.data.rows());
  const std::size_t cols = s.data.cols();
  // Slice rows form an arithmetic series, so checking the first two decides the whole slice. Only
  // step 1 is contiguous when two or more rows are selected. Zero or one row always counts as
  // contiguous, so 1:4 gives a view at offset cols while ::2 gives a copy.
  const bool contiguous = rows.size() < 2 || rows[1] == rows[0] + 1;
  if (contiguous) {
    // An empty slice gives a 0 by cols view at offset 0, still tied to the scan.
    return nb::cast(internal_view(s.data.buffer(), std::array<std::size_t, 2>{rows.size(), cols}, self.h,
                                  rows.empty() ? 0 : static_cast<std::size_t>(rows[0]) * cols));
  }
  // A step other than 1 cannot be expressed as one offset and row shape here, so those rows are
  // copied into a fresh, independent array.
  return nb::cast(fresh_array(picked_rows(s.data, rows)));
}

// Copies of rows, chosen by `rows_of(n)` for a scan of n signals (which
// also checks them): a deferred scan reads only the chunks that hold them
// from its open file, without the interpreter lock, and stays deferred; a
// loaded scan copies them from memory.
template <class RowsOf>
array2d<std::int8_t> copied_rows(const sam_scan& s, RowsOf&& rows_of) {
  // A non-null source means the scan is deferred. The local shared_ptr keeps that source alive
  // while the lock is released, even if another thread replaces the scan's storage meanwhile. The
  // rows are computed and checked against source->rows() under the lock, before any reading
  // starts.
  if (std::shared_ptr<const sample_source> source = s.shared_source()) {
    const std::vector<std::uint64_t> rows = rows_of(source->rows());
    return released([&] { return read_source_rows(*source, rows); });
  }
  // On a loaded scan, the indices are checked against the row count of the in-memory matrix.
  return picked_rows(s.data, rows_of(s.data.rows()));
}

// The one row of `rows` as a 1-D array.
numpy_array<std::int8_t> one_signal(const array2d<std::int8_t>& rows) {
  // Copies row 0 into a 1-D array of length cols. Callers always pass exactly one row.
  return fresh_array(std::vector<std::int8_t>(rows.row(0), rows.row(0) + rows.cols()));
}

template <class Class>
void register_construction(Class& cls) {
  // A default-constructed scan, which has zero signals.
  cls.def(nb::init<>(), "Create an empty scan.\n\nReturns\n-------\nNone");
  // nanobind hands over uninitialized storage for self, and placement new builds the scan in it.
  // The file is loaded before the new expression constructs anything, so a failed load leaves no
  // half-built object.
  cls.def(
      "__init__",
      [](sam_scan* self, const file_path& path, bool mmap) { new (self) sam_scan(load_scan_released(path, mmap)); },
      nb::arg("path"), nb::arg("mmap") = false,
      "Load a scan from a .h5sam file.\n\nParameters\n----------\npath : str or os.PathLike\n    Path of the .h5sam file.\n"
      "mmap : bool, default False\n    Keep the signal data on disk until they are first needed.\n\n"
      "Returns\n-------\nNone");
  // from_file and __init__ share load_scan_released, so both have the same checks and the same
  // header warning.
  cls.def_static("from_file", &load_scan_released, nb::arg("path"), nb::arg("mmap") = false, from_file_doc);
  // One parameter signature is shared by from_data and handler_from_data. Only the leading def
  // name differs, added below.
  const char* data_signature =
      "(data: numpy.typing.NDArray[numpy.floating | numpy.integer | numpy.bool_] | "
      "collections.abc.Sequence[collections.abc.Sequence[int]], header: SAMHeader, starts: numpy.typing.NDArray[numpy.int32] | "
      "collections.abc.Sequence[int] | None = None, samlabels: SAMLabels | None = None) -> SAMScan";
  // These are static, so the strings whose c_str() is handed to nb::sig outlive this function.
  static const std::string from_data_sig = std::string("def from_data") + data_signature;
  static const std::string handler_sig = std::string("def handler_from_data") + data_signature;
  cls.def_static("from_data", &scan_from_data, nb::arg("data"), nb::arg("header"), nb::arg("starts") = nb::none(),
                 nb::arg("samlabels") = nb::none(), nb::sig(from_data_sig.c_str()), from_data_doc);
  // Adding the offset of the blank line before Parameters to from_data_doc points at the doc's
  // tail. The result is a new summary line followed by every section of from_data_doc.
  static const std::string handler_doc =
      std::string("Create a new scan from data and header, without loading from file.") +
      (from_data_doc + std::string(from_data_doc).find("\n\nParameters"));
  cls.def_static("handler_from_data", &scan_from_data, nb::arg("data"), nb::arg("header"),
                 nb::arg("starts") = nb::none(), nb::arg("samlabels") = nb::none(), nb::sig(handler_sig.c_str()),
                 handler_doc.c_str());
}

template <class Class>
void register_members(Class& cls) {
  // Loads a deferred scan and returns a writable view of the whole matrix. Writes into it change
  // the scan, and the view keeps the scan object alive.
  cls.def_prop_ro(
      "data", [](scan_handle self) { return internal_view(loaded_now(*self.p).data, self.h); }, nb::rv_policy::automatic,
      "The signal matrix (loads deferred data).\n\nReturns\n-------\nnumpy.ndarray\n"
      "    Zero-copy, writable int8 view of shape (nlines * cols, scanlen).");
  // reference_internal ties the returned header to the scan. Edits through it therefore change
  // this scan, and the scan lives as long as the header object. The setter copies the header in,
  // so later edits to the given object do not reach the scan.
  cls.def_prop_rw(
      "header", [](sam_scan& s) -> sam_header& { return s.header; },
      [](sam_scan& s, const sam_header& h) { s.header = h; }, nb::for_getter(nb::rv_policy::reference_internal),
      nb::for_getter("The acquisition header.\n\nReturns\n-------\nSAMHeader\n"
                     "    A live reference: changes through it change the scan. Assigning copies the\n"
                     "    given header in without any consistency test."));
  // The same pattern as header, applied to the labels object: a live reference from the getter and
  // a copy from the setter.
  cls.def_prop_rw(
      "samlabels", [](sam_scan& s) -> sam_labels& { return s.labels; },
      [](sam_scan& s, const sam_labels& l) { s.labels = l; }, nb::for_getter(nb::rv_policy::reference_internal),
      nb::for_getter("The per-signal labels.\n\nReturns\n-------\nSAMLabels\n"
                     "    A live reference. Assigning copies the given values and names in without any test."));
  // A zero-copy view over the label buffer. It does not load the samples of a deferred scan.
  cls.def_prop_ro(
      "labels",
      [](scan_handle self) {
        const sam_labels& l = self.p->labels;
        return internal_view(l.buffer(), std::array<std::size_t, 1>{l.size()}, self.h);
      },
      nb::rv_policy::automatic,
      "The label values.\n\nReturns\n-------\nnumpy.ndarray\n    Zero-copy, writable int8 view.");
  cls.def_prop_ro(
      "label_names", [](const sam_scan& s) { return s.labels.label_names(); },
      "The label names.\n\nReturns\n-------\nlist of str\n    A new list.");
  // The getter returns a copy, so writing into it leaves the scan unchanged. The setter accepts
  // None through .none(), and starts_from_python turns None into no start indices.
  cls.def_prop_rw(
      "starts",
      [](const sam_scan& s) -> nb::object {
        if (!s.starts) return nb::none();
        return nb::cast(copied_array(s.starts->data(), std::array<std::size_t, 1>{s.starts->size()}));
      },
      [](sam_scan& s, nb::handle value) { s.starts = starts_from_python(value); },
      nb::for_setter(nb::arg("value").none()),
      nb::for_getter(nb::sig("def starts(self) -> numpy.typing.NDArray[numpy.int32] | None")),
      nb::for_setter(nb::sig("def starts(self, value: numpy.typing.NDArray[numpy.int32] | "
                             "collections.abc.Sequence[int] | None, /) -> None")),
      nb::for_getter("Per-signal start indices (-1 = unaligned).\n\nReturns\n-------\nnumpy.ndarray or None\n"
                     "    A copied int32 array, or None when the scan has no start indices. Assign None,\n"
                     "    a sequence of int or an int32 array (copied, no length check)."));
  // time(nullopt) gives the unshifted axis, the same one time() returns with no index.
  cls.def_prop_ro(
      "timescale", [](const sam_scan& s) { return fresh_array(s.time(std::nullopt)); }, nb::rv_policy::automatic,
      nb::sig("def timescale(self) -> numpy.typing.NDArray[numpy.float64]"),
      "Time axis of the full scan length in ns.\n\n"
      "The header's span axis: ``scanlen`` points from ``tzero`` to ``tzero + scanlen * 1000 /\n"
      "samplerate`` ns, a step of span / (scanlen - 1) (2.002 ns for 1000 samples at 500 MHz).\n"
      "The sampling instants, ``tzero + k * 1000 / samplerate`` (2 ns), which plots, windows and\n"
      "gates use, are :meth:`sample_times`.\n\n"
      "Returns\n-------\nnumpy.ndarray\n"
      "    float64 axis over samples 0 to ``scanlen``.");
  cls.def_prop_ro(
      "downsample_factor", [](const sam_scan& s) { return s.header.downsample_factor; },
      "Downsampling factor of the header.\n\nReturns\n-------\nint");
  // A plain read-write field, set to any string without checks.
  cls.def_rw("path", &sam_scan::path, "Source file path.\n\nReturns\n-------\nstr\n    Empty for scans built from arrays.");
  cls.def_prop_ro(
      "loaded", [](const sam_scan& s) { return s.loaded(); },
      "Whether the signal data are in memory.\n\nReturns\n-------\nbool\n    False while a deferred file is open.");
  // A scan that is already loaded returns at once, as the docstring states.
  cls.def("load", [](sam_scan& s) { loaded(s); },
          "Read deferred signal data into memory.\n\nReturns\n-------\nNone\n    No effect on a loaded scan.\n\n"
          "Raises\n------\nRuntimeError\n    If the deferred samples cannot be read from the file.\n\n"
          "Examples\n--------\n>>> import pathlib, tempfile\n"
          ">>> path = pathlib.Path(tempfile.mkdtemp()) / \"grid.h5sam\"\n"
          ">>> kv.SAMScan.from_data(np.ones((6, 40), dtype=np.int8), kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0)).to_h5sam(path)\n"
          ">>> scan = kv.SAMScan.from_file(path, mmap=True)\n>>> scan.loaded\nFalse\n"
          ">>> scan.load()\n>>> scan.loaded\nTrue");
  cls.def_prop_ro(
      "nlines", [](const sam_scan& s) { return s.header.nlines; }, "Number of lines.\n\nReturns\n-------\nint");
  // An alias of nlines under grid naming, paired with cols, which returns scanspline.
  cls.def_prop_ro(
      "rows", [](const sam_scan& s) { return s.header.nlines; },
      "Number of grid rows (same as ``nlines``).\n\nReturns\n-------\nint");
  cls.def_prop_ro(
      "cols", [](const sam_scan& s) { return s.header.scanspline; },
      "Number of grid columns (``scanspline``).\n\nReturns\n-------\nint");
  cls.def_prop_ro(
      "scanlen", [](const sam_scan& s) { return s.header.scanlen; }, "Samples per A-scan.\n\nReturns\n-------\nint");
  cls.def_prop_ro(
      "samplerate", [](const sam_scan& s) { return s.header.samplerate; },
      "Sampling rate in MHz.\n\nReturns\n-------\nfloat");
  // Comes from the header alone, so it never loads a deferred scan.
  cls.def_prop_ro(
      "shape", [](const sam_scan& s) { return std::make_pair(s.header.nlines, s.header.scanspline); },
      "Grid shape.\n\nReturns\n-------\ntuple of int\n    (nlines, cols) from the header.");
  cls.def("__len__", &sam_scan::size,
          "Number of signals.\n\nReturns\n-------\nint\n    Answered without loading deferred data.");
}

// One docstring for both overloads of `scan`: nanobind shows one text with
// every parameter instead of one per overload.
const char* const scan_doc =
    "Signal by index.\n\nParameters\n----------\nindex : int\n    Non-negative signal index.\n"
    "line : int\n    Grid line (with ``col``, instead of ``index``).\ncol : int\n    Grid column.\n\n"
    "Returns\n-------\nnumpy.ndarray\n    Zero-copy int8 view of length ``scanlen``.\n\n"
    "Raises\n------\nIndexError\n    If ``index`` is not less than the number of signals (or, with\n"
    "    ``line`` and ``col``, the position is outside the grid).\n"
    "TypeError\n    If ``index`` is negative.\n\n"
    "Examples\n--------\n>>> data = np.arange(6 * 40, dtype=np.int8).reshape(6, 40)\n"
    ">>> scan = kv.SAMScan.from_data(data, kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0))\n"
    ">>> int(scan.scan(4)[0]), int(scan.scan(1, 1)[0])   # signal 4 is line 1, column 1\n(-96, -96)\n"
    ">>> scan.scan(4)[0] = 7                              # a view: writing changes the scan\n"
    ">>> int(scan.data[4, 0])\n7";

// Signals as fresh arrays that never load a deferred scan. Every overload
// carries this docstring, so that nanobind shows it once.
constexpr const char* read_signals_doc = R"(Signals as a fresh array, read without loading a deferred scan.

Indexing (``scan[i]``, ``scan.scan(i)``) loads a deferred scan and gives a
view of its samples. ``read_signals`` takes the same indices, plus a
sequence of signal indices in any order, and copies the signals instead:
from a deferred scan (``SAMScan.from_file(path, mmap=True)``) it reads only
the stored chunks that hold them, without the interpreter lock, and the
scan stays deferred; from a loaded scan it copies them from memory.

Parameters
----------
index : int, tuple of int, slice or sequence of int
    A signal index (negative values count from the end), a grid position
    ``(line, col)``, a range of signals, or signal indices.

Returns
-------
numpy.ndarray
    int8, ``(scanlen,)`` for one signal and ``(count, scanlen)`` otherwise;
    a copy, so writing into it leaves the scan unchanged.

Raises
------
IndexError
    If an index or the position is outside the scan.
FileFormatError
    If a stored chunk the signals lie in cannot be read; other signals
    still read.

Examples
--------
>>> import pathlib, tempfile
>>> path = pathlib.Path(tempfile.mkdtemp()) / "part.h5sam"
>>> data = np.arange(6 * 40, dtype=np.int8).reshape(6, 40)
>>> kv.SAMScan.from_data(data, kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0)).to_h5sam(path)
>>> scan = kv.SAMScan.from_file(path, mmap=True)
>>> scan.read_signals([4, 1]).shape, int(scan.read_signals((1, 1))[0]), scan.loaded
((2, 40), -96, False))";

// Index i of n signals, negative counting from the end, checked.
std::uint64_t signal_row(std::int64_t index, std::size_t n) {
  // Example with n = 6: index -1 gives row 5, while -7 (row -1) and 6 both throw. nanobind turns
  // std::out_of_range into IndexError.
  const auto count = static_cast<std::int64_t>(n);
  const std::int64_t row = index < 0 ? index + count : index;
  if (row < 0 || row >= count) throw std::out_of_range("scan index out of range");
  return static_cast<std::uint64_t>(row);
}

template <class Class>
void register_signal_reads(Class& cls) {
  // nanobind tries overloads in the order they are registered: int, then tuple, then slice, then
  // sequence. copied_rows supplies n, the number of signals of either the open source or the
  // in-memory matrix.
  cls.def(
      "read_signals",
      [](const sam_scan& s, strict<std::int64_t> index) {
        return one_signal(copied_rows(s, [index](std::size_t n) { return std::vector{signal_row(index, n)}; }));
      },
      nb::arg("index"), nb::sig("def read_signals(self, index: int) -> numpy.typing.NDArray[numpy.int8]"),
      read_signals_doc);
  cls.def(
      "read_signals",
      // A tuple only: a list of two indices means two signals, as in NumPy.
      // Any other tuple matches no form, and the call ends in the binding
      // library's TypeError that lists the forms.
      [](const sam_scan& s, const nb::tuple& position) {
        strict<std::int64_t> line, col;
        // Any failed test hands the call on to the next overload rather than raising here.
        if (position.size() != 2 || !nb::try_cast(position[0], line) || !nb::try_cast(position[1], col))
          throw nb::next_overload();
        // The grid position is checked here against the scan's own checks. The row lambda below
        // therefore ignores n.
        const std::uint64_t row = s.checked_grid_index(line.value, col.value);
        return one_signal(copied_rows(s, [row](std::size_t) { return std::vector{row}; }));
      },
      nb::arg("index"),
      nb::sig("def read_signals(self, index: tuple[int, int]) -> numpy.typing.NDArray[numpy.int8]"),
      read_signals_doc);
  // A slice selects rows against the scan's signal count, using the same rows_of_slice as
  // __getitem__. The result is always a fresh 2-D copy, even for step 1.
  cls.def(
      "read_signals",
      [](const sam_scan& s, const nb::slice& slice) {
        return fresh_array(copied_rows(s, [&slice](std::size_t n) { return rows_of_slice(slice, n); }));
      },
      nb::arg("index"), nb::sig("def read_signals(self, index: slice) -> numpy.typing.NDArray[numpy.int8]"),
      read_signals_doc);
  cls.def(
      "read_signals",
      [](const sam_scan& s, nb::handle sequence) {
        strict<std::vector<std::int64_t>> given;
        // Tuples are turned away so that a bad tuple is not read as a list of signal indices. It
        // then fails every form and ends in the TypeError.
        if (nb::isinstance<nb::tuple>(sequence) || !nb::try_cast(sequence, given)) throw nb::next_overload();
        const std::vector<std::int64_t>& indices = given;
        return fresh_array(copied_rows(s, [&indices](std::size_t n) {
          std::vector<std::uint64_t> rows(indices.size());
          // Each index is checked and normalized on its own, and order and duplicates are kept.
          // With n = 6, [4, -1, 4] gives rows 4, 5 and 4.
          for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = signal_row(indices[i], n);
          return rows;
        }));
      },
      nb::arg("index"),
      nb::sig("def read_signals(self, index: collections.abc.Sequence[int] | numpy.typing.NDArray[numpy.integer]) "
              "-> numpy.typing.NDArray[numpy.int8]"),
      read_signals_doc);
}

template <class Class>
void register_indexing(Class& cls) {
  // The index is normalized against s.size() on each call. It is checked once before loading and
  // once after, against the storage the view is taken from.
  cls.def(
      "__getitem__",
      [](scan_handle self, strict<std::int64_t> index) {
        return row_view(self, [index](const sam_scan& s) {
          const auto n = static_cast<std::int64_t>(s.size());
          return s.checked_signal_index(index < 0 ? index + n : index);
        });
      },
      "One signal.\n\nParameters\n----------\nindex : int\n    Signal index; negative values count from the end.\n\n"
      "Returns\n-------\nnumpy.ndarray\n    Zero-copy int8 view of length ``scanlen``.");
  // Slices go to slice_rows, which loads the scan first. Only step 1 returns a zero-copy view.
  cls.def("__getitem__", &slice_rows,
          "A range of signals.\n\nParameters\n----------\nindex : slice\n    Signal range.\n\n"
          "Returns\n-------\nnumpy.ndarray\n    Zero-copy view for step 1, otherwise a fresh copy; shape (count, scanlen).");
  // Receives a (line, col) pair. The grid check runs twice, like the integer form.
  cls.def(
      "__getitem__",
      [](scan_handle self, strict<std::pair<std::int64_t, std::int64_t>> position) {
        return row_view(self, [position](const sam_scan& s) {
          return s.checked_grid_index(position.value.first, position.value.second);
        });
      },
      "The signal at a grid position.\n\nParameters\n----------\nindex : tuple of int\n    (line, col).\n\n"
      "Returns\n-------\nnumpy.ndarray\n    Zero-copy int8 view of length ``scanlen``.");
  // An unsigned index leaves negative values unmatched by this overload, which is the TypeError
  // the docstring names. Unlike __getitem__, negative values never count from the end.
  cls.def(
      "scan",
      [](scan_handle self, strict<std::uint64_t> index) {
        return row_view(self, [index](const sam_scan& s) {
          if (index >= s.size()) throw std::out_of_range("scan index out of range");
          return static_cast<std::size_t>(index);
        });
      },
      nb::arg("index"),
      scan_doc);
  // The two-argument form resolves a grid position through the same checked_grid_index as
  // __getitem__ with a tuple.
  cls.def(
      "scan",
      [](scan_handle self, strict<std::int64_t> line, strict<std::int64_t> col) {
        return row_view(self, [line, col](const sam_scan& s) { return s.checked_grid_index(line, col); });
      },
      nb::arg("line"), nb::arg("col"), scan_doc);
  // Registered here so that the read_signals overloads sit next to the view-based indexing.
  register_signal_reads(cls);
  // With no index, the unshifted span axis is returned. With an index, s.time decides the shift
  // using that signal's start.
  cls.def(
      "time", [](const sam_scan& s, strict<std::optional<std::int64_t>> index) { return fresh_array(s.time(index)); },
      nb::arg("index") = nb::none(),
      nb::sig("def time(self, index: int | None = None) -> numpy.typing.NDArray[numpy.float64]"),
      "Time axis in ns.\n\n"
      "The header's span axis: ``scanlen`` points from ``tzero`` to ``tzero + scanlen * 1000 /\n"
      "samplerate`` ns, a step of span / (scanlen - 1) (2.002 ns for 1000 samples at 500 MHz).\n"
      "The sampling instants, ``tzero + k * 1000 / samplerate`` (2 ns), which plots, windows and\n"
      "gates use, are :meth:`sample_times`.\n\n"
      "Parameters\n----------\nindex : int or None, default None\n"
      "    With an index and start indices present, the axis is shifted by that signal's start.\n\n"
      "Returns\n-------\nnumpy.ndarray\n    float64 time axis.\n\n"
      "Raises\n------\nIndexError\n    If ``index`` is given and is not a signal index.\n\n"
      "Examples\n--------\n>>> header = kv.SAMHeader(3, 2, 50, 100.0, 0, 25.0)\n"
      ">>> scan = kv.SAMScan.from_data(np.zeros((6, 50), dtype=np.int8), header, starts=[0, 1, 2, 3, 4, 5])\n"
      ">>> scan.time()[:2], scan.time(1)[:2]   # signal 1 starts one sample (10 ns) later\n"
      "(array([ 0.        , 10.20408163]), array([10.        , 20.20408163]))");
  // samplerate is in MHz, so 1000 / samplerate gives nanoseconds. For example, 100 MHz gives 10
  // ns.
  cls.def_prop_ro(
      "samplespacing", [](const sam_scan& s) { return 1000.0 / s.header.samplerate; },
      "Time between two samples in ns.\n\nReturns\n-------\nfloat\n    ``1000 / samplerate``.");
  // Hashes only the header, so scans with different samples but equal headers compare equal, as
  // the example shows.
  cls.def(
      "header_hash", [](const sam_scan& s) { return s.header.stable_hash(); },
      "Stable hash of the scan's header.\n\nReturns\n-------\nint\n    Unsigned 64-bit value.\n\n"
      "Examples\n--------\n>>> header = kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0)\n"
      ">>> a = kv.SAMScan.from_data(np.zeros((6, 40), dtype=np.int8), header)\n"
      ">>> b = kv.SAMScan.from_data(np.ones((6, 40), dtype=np.int8), header)\n"
      ">>> a.header_hash() == b.header_hash()   # the samples do not count\nTrue\n"
      ">>> a.header.tzero = 100\n>>> a.header_hash() == b.header_hash()\nFalse");
}

template <class Class>
void register_reductions(Class& cls) {
  // Adds the shared scan operations of the image group to this class.
  register_scan_operations(cls, scan_forms::image);
  cls.def(
      "normalized_data",
      [](sam_scan& s) { return fresh_array(on_snapshot(s, [](sam_scan& snap) { return snap.normalized_data(); })); },
      nb::sig("def normalized_data(self) -> numpy.typing.NDArray[numpy.float32]"),
      R"(Signal data normalized to the range [-1, 127/128] as float32 (int8 samples divided by 128).

Returns
-------
numpy.ndarray
    float32 array of shape (n_signals, scanlen).

Raises
------
RuntimeError
    If the deferred samples cannot be read from the file.

Examples
--------
>>> data = np.array([[-128, -64, 0, 64, 127]] * 2, dtype=np.int8)
>>> scan = kv.SAMScan.from_data(data, kv.SAMHeader(1, 2, 5, 100.0, 0, 25.0))
>>> scan.normalized_data()[0].tolist()
[-1.0, -0.5, 0.0, 0.5, 0.9921875])");
}

template <class Class>
void register_set_labels(Class& cls) {
  cls.def(
      "set_labels",
      [](sam_scan& s, nb::handle labels, std::vector<std::string> label_names) {
        // The scan is loaded first, so set_labels runs against in-memory storage.
        loaded_now(s);
        const sam_header& header = s.header;
        // A dimension limit of 2 accepts either one value per signal or an nlines by scanspline
        // grid, which is flattened to int8 values line by line. set_labels then checks the count
        // and that each value has a name.
        s.set_labels(int8_values(rows_of_grid(labels, "labels", 2, header.nlines, header.scanspline), "labels"),
                     std::move(label_names));
      },
      nb::arg("labels"), nb::arg("label_names") = std::vector<std::string>(),
      nb::sig("def set_labels(self, labels: numpy.typing.NDArray[numpy.floating | numpy.integer | numpy.bool_] | "
              "collections.abc.Sequence[int], label_names: "
              "collections.abc.Sequence[str] = []) -> None"),
      "Replace the labels, with validation.\n\nParameters\n----------\nlabels : numpy.ndarray\n"
      "    One int8 value per signal, or a (nlines, scanspline) grid of them.\nlabel_names : sequence of str, default []\n    Class names.\n\n"
      "Returns\n-------\nNone\n\n"
      "Raises\n------\nValueError\n    If there is not one label per signal (or the grid disagrees with the header), or a\n"
      "    label value has no name.\n"
      "TypeError\n    If ``labels`` is not an array or sequence of integers.\n\n"
      "Examples\n--------\n>>> scan = kv.SAMScan.from_data(np.zeros((6, 40), dtype=np.int8), kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0))\n"
      ">>> scan.set_labels(np.array([0, 0, 1, 1, -1, 0], dtype=np.int8), [\"healthy\", \"void\"])\n"
      ">>> scan.label_names, scan.labels.tolist()\n(['healthy', 'void'], [0, 0, 1, 1, -1, 0])\n"
      ">>> scan.set_labels(np.zeros(4, dtype=np.int8), [\"healthy\"])\nTraceback (most recent call last):\n    ...\n"
      "ValueError: Length of labels must match the number of scans (nlines * cols).");
}

sam_scan loaded_copy(sam_scan& s) {
  // The copy is taken from a snapshot, so the result is loaded and shares no storage with the
  // source.
  return on_snapshot(s, [](sam_scan& snap) { return sam_scan(snap); });
}

void assign_from(sam_scan& s, sam_scan& other) {
  // Assigning a scan to itself returns at once, without making a copy.
  if (&other == &s) return;
  // The full copy is made before s is touched. If reading other's deferred samples fails, s keeps
  // its old contents.
  sam_scan copy = loaded_copy(other);
  s = std::move(copy);
}

void save_scan_released(sam_scan& s, const file_path& path, nb::handle progress) {
  // The progress argument is checked before any work, so a non-callable raises TypeError before
  // any file is touched.
  check_progress_argument(progress);
  const std::string text = path;
  on_snapshot(s, [&](sam_scan& snap) { save_scan(snap, text); }, progress);
}

}  // namespace

// Registration order matters among overloads of the same name. The readers in register_indexing
// rely on their own order, while the remaining groups add separate names.
void register_sam_scan(nb::module_& m) {
  nb::class_<sam_scan> cls(m, "SAMScan", class_doc);
  register_construction(cls);
  register_members(cls);
  register_indexing(cls);
  register_reductions(cls);
  register_set_labels(cls);
  // Adds the underscore-named transform operations, followed by the spectra operations on the next
  // line.
  register_scan_operations(cls, scan_forms::underscore_transforms);
  register_scan_operations(cls, scan_forms::spectra);
  // path is positional-only and progress keyword-only, as the signature shows. Each call saves
  // from a snapshot through save_scan_released.
  cls.def("to_h5sam", &save_scan_released, nb::arg("path"), nb::kw_only(), nb::arg("progress") = nb::none(),
          nb::sig("def to_h5sam(self, path: str | os.PathLike[str], /, *, "
                  "progress: collections.abc.Callable[[int, int], object] | None = None) -> None"),
          "Write the scan to a .h5sam file.\n\nParameters\n----------\npath : str or os.PathLike\n"
          "    Output path ending in .h5sam.\n"
          "progress : callable or None, default None\n"
          "    Called on the calling thread as ``progress(done, total)`` (rows written) after each\n"
          "    block; an exception it raises stops the write and leaves an existing file untouched.\n\n"
          "Returns\n-------\nNone\n\n"
          "Raises\n------\nValueError\n    If ``path`` does not end with .h5sam, or the labels or start indices\n"
          "    disagree with the number of signals.\n"
          "RuntimeError\n    If the file cannot be written (no such folder, no permission), with the path\n"
          "    and the reason.\nTypeError\n    If ``progress`` is neither None nor a callable.\n\n"
          "Examples\n--------\n>>> import pathlib, tempfile\n"
          ">>> path = pathlib.Path(tempfile.mkdtemp()) / \"grid.h5sam\"\n"
          ">>> scan = kv.SAMScan.from_data(np.ones((6, 40), dtype=np.int8), kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0))\n"
          ">>> scan.to_h5sam(path, progress=lambda done, total: print(f\"{done}/{total} rows\"))\n6/6 rows\n"
          ">>> kv.SAMScan.from_file(path).header == scan.header\nTrue");
  // Shares loaded_copy with _assign, so both always give loaded, independent storage.
  cls.def("copy", &loaded_copy,
      "Return a deep copy of the scan.\n\nReturns\n-------\nSAMScan\n    A loaded, independent copy.\n\n"
      "Raises\n------\nRuntimeError\n    If the deferred samples cannot be read from the file.\n\n"
      "Examples\n--------\n>>> scan = kv.SAMScan.from_data(np.zeros((6, 40), dtype=np.int8), kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0))\n"
      ">>> copied = scan.copy()\n>>> copied.data[0, 0] = 9\n>>> int(scan.data[0, 0]), int(copied.data[0, 0])\n(0, 9)");
  cls.def("_assign", &assign_from,
          "Overwrite this scan with a deep copy of another.\n\nParameters\n----------\nother : SAMScan\n"
          "    The source scan.\n\nReturns\n-------\nNone");
  // Always loads eagerly (mmap false). s is replaced only after the load returns, so a failed load
  // leaves the scan unchanged.
  cls.def(
      "_load_file", [](sam_scan& s, const file_path& path) { s = load_scan_released(path, false); },
      "Load a .h5sam file eagerly, replacing this scan.\n\nParameters\n----------\npath : str or os.PathLike\n"
      "    Path of the .h5sam file.\n\nReturns\n-------\nNone");
  // Each record_forms call pairs a method returning a new scan with the method that applies the
  // same result in place: copy with _assign, and from_file with _load_file.
  record_forms(cls, {.name = "copy", .in_place = "_assign"});
  record_forms(cls, {.name = "from_file", .in_place = "_load_file"});
}

}  // namespace korvane::bindings
