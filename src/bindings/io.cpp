/*
 * Registers the Python io functions and classes: reading and writing .h5sam files, reading .h5samd
 * datasets whole or in parts, converting .h5sam files to .h5samd, and a handle that reads an open
 * file's matrix by rows. Each file function first turns its Python arguments into C++ values while
 * the interpreter lock is held, then runs the core reader or writer inside released(...), then
 * turns the result into fresh NumPy arrays, copies or None. The distributed conversion has two
 * steps: _read_h5sam_outline gives a picklable _CubeOutline per file, and _pack_cube_rows may give
 * a picklable _PackedCube. _convert_cubes takes these outlines plus a samples callback that
 * supplies each cube's int8 matrix or packed cube in order. register_io defines the public
 * functions and then calls the four static registrars for the private names.
 */
#include <nanobind/stl/function.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/convert.hpp"
#include "bindings/diagnostics.hpp"
#include "bindings/file_path.hpp"
#include "bindings/register.hpp"
#include "bindings/release.hpp"
#include "core/sam_dataset.hpp"
#include "io/file_paths.hpp"
#include "io/file_handle.hpp"
#include "io/h5_context.hpp"
#include "core/pooling.hpp"
#include "io/h5sam.hpp"
#include "io/h5samd.hpp"
#include "io/h5samd_convert.hpp"
#include "io/sam_files.hpp"

namespace korvane::bindings {
namespace {

// Reads the whole file with the lock released, then gives Python a 4-tuple in the order the
// docstring promises: data, header, labels, and starts or None.
nb::tuple read_h5sam_tuple(const file_path& path) {
  h5sam_contents contents = released([&] { return read_h5sam(path); });
  // The check runs only on the header of a file that was read without error, after released has
  // returned.
  warn_implausible_units(contents.header);
  nb::object starts = nb::none();
  // A file without starts gives contents.starts empty, and the tuple's last item stays None.
  if (contents.starts) starts = nb::cast(fresh_array(std::move(*contents.starts)));
  return nb::make_tuple(fresh_array(std::move(contents.data)), std::move(contents.header), std::move(contents.labels),
                        starts);
}

// Everything that comes from a Python object is taken while the lock is held. The data is
// converted to an int8 matrix, and the header and labels are copied, so the released write uses
// only values that no Python code can change while it runs.
void write_h5sam_arrays(const file_path& path, nb::handle data, const sam_header& header, const sam_labels& labels,
                        std::optional<std::vector<std::int32_t>> starts) {
  // The name "data" is what the conversion's messages call the argument; a value that is not a 2-D
  // array of numbers fails here, before any file is touched.
  const array2d<std::int8_t> matrix = int8_matrix(data, "data");
  const sam_header header_copy = header;
  const sam_labels labels_copy = labels;
  released([&] { write_h5sam(path, matrix, header_copy, labels_copy, starts); });
}

// Like every file function these run without the interpreter lock; the
// library itself is used under korvane's process-wide HDF5 lock.

// Rows start:stop as Python gives them; the file decides whether they exist.
std::pair<std::uint64_t, std::uint64_t> row_range(std::int64_t start, std::int64_t stop) {
  // Only the order and sign are checked here; a stop beyond the file's rows is refused by the
  // reader. For example, start=5 and stop=3 gives ValueError "rows 5:3 need 0 <= start <= stop",
  // since nanobind turns std::invalid_argument into ValueError.
  if (start < 0 || stop < start)
    throw std::invalid_argument("rows " + std::to_string(start) + ":" + std::to_string(stop) +
                                " need 0 <= start <= stop");
  // Both values are known to be nonnegative at this point, so the casts keep their values.
  return {static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(stop)};
}

// read_h5sam_rows takes a first row and a count, unlike read_h5samd_rows below, which takes a
// first and a last row. So start=10 and stop=25 reads 15 rows beginning at row 10.
numpy_array<std::int8_t> h5sam_rows(const std::string& path, std::int64_t start, std::int64_t stop) {
  const auto [first, last] = row_range(start, stop);
  return fresh_array(released([&] { return read_h5sam_rows(path, first, last - first); }));
}

// Returns (X, labels, cube_ids). Labels become None when the block has none, which is the case for
// an unsupervised file.
nb::tuple h5samd_row_block(const std::string& path, std::int64_t start, std::int64_t stop) {
  const auto [first, last] = row_range(start, stop);
  h5samd_rows block = released([&] { return read_h5samd_rows(path, first, last); });
  nb::object labels = nb::none();
  if (block.labels) labels = nb::cast(fresh_array(std::move(*block.labels)));
  return nb::make_tuple(fresh_array(std::move(block.X)), labels, fresh_array(std::move(block.cube_ids)));
}

// Reads only the parts of the file other than X, with the lock released; the outline is returned
// by value and nanobind wraps it as _H5samdOutline.
h5samd_outline h5samd_outline_of(const std::string& path) {
  return released([&] { return read_h5samd_outline(path); });
}

// Same pattern for a .h5sam file: the layout is read as stored and nothing in it is compared with
// the matrix.
h5sam_layout h5sam_layout_of(const std::string& path) {
  return released([&] { return read_h5sam_layout(path); });
}

// Copies a std::vector into a new 1-D array of the same length, so the array does not share memory
// with the outline it came from.
template <class T>
numpy_array<T> copied_vector(const std::vector<T>& values) {
  return copied_array(values.data(), std::array<std::size_t, 1>{values.size()});
}

// A per-cube list, or None when the file stores none.
template <class T>
std::optional<numpy_array<T>> stored_per_cube(const std::vector<T>& values) {
  // An empty list is reported as None, so a file that stores an empty list and a file that stores
  // none look the same from Python.
  if (values.empty()) return std::nullopt;
  return copied_vector(values);
}

// The core decides which names are valid. A nullopt from it, meaning the file has no such matrix,
// becomes None rather than an error.
nb::object h5samd_matrix(const std::string& path, const std::string& name) {
  std::optional<array2d<float>> matrix = released([&] { return read_h5samd_matrix(path, name); });
  if (!matrix) return nb::none();
  return nb::cast(fresh_array(std::move(*matrix)));
}

// What the conversion's first pass learns of one cube, without its samples:
// the shape of its signal matrix, its header and its labels. It travels
// between processes (it pickles) and is checked only where the conversion
// uses it, naming the cube.
struct cube_outline {
  // The shape comes from the file's signal matrix, not from its header; summarize_cube compares
  // the two where the conversion uses the outline.
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  // Held by value, so an outline keeps its own header and labels when it is pickled or sent to
  // another process.
  sam_header header;
  sam_labels labels;
};

// Only the metadata is read: the lazy source gives the matrix shape without loading any samples.
cube_outline h5sam_outline(const std::string& path) {
  h5sam_lazy_contents contents = released([&] { return read_h5sam_metadata(path); });
  return {contents.source->rows(), contents.source->cols(), std::move(contents.header), std::move(contents.labels)};
}

// The name is passed through so that a failed check in summarize_cube names the cube it concerns.
cube_summary summary_of(const cube_outline& outline, const std::string& name) {
  return summarize_cube(outline.header, outline.rows, outline.cols, outline.labels, name);
}

// A 2-D float32 copy with the same rows and columns. Zero rows gives an empty (0, cols) array.
numpy_array<float> rows_copy(const array2d<float>& rows) {
  return copied_array(rows.data(), std::array<std::size_t, 2>{rows.rows(), rows.cols()});
}

// Each deflated chunk is copied into its own Python bytes object, in the order of cube.chunks.
nb::list chunk_list(const packed_cube& cube) {
  nb::list chunks;
  for (const std::vector<unsigned char>& chunk : cube.chunks) chunks.append(nb::bytes(chunk.data(), chunk.size()));
  return chunks;
}

// A packed cube's state: (source rows, source cols, head, first chunk,
// chunks as bytes, tail).
nb::tuple packed_state(const packed_cube& cube) {
  // The item order here is the one packed_from_state reads back; changing either one alone breaks
  // unpickling.
  return nb::make_tuple(cube.source_rows, cube.source_cols, rows_copy(cube.head), cube.first_chunk,
                        chunk_list(cube), rows_copy(cube.tail));
}

// The inverse of packed_state. The integers are cast by the strict rule, so a float or str at
// positions 0, 1 or 3 ends in nanobind's cast_error. Head and tail accept any array that
// input_matrix<float> accepts, and are copied.
packed_cube packed_from_state(const nb::tuple& t) {
  // The size is checked before any t[i] is indexed, so a short tuple ends in TypeError rather than
  // an index failure.
  if (t.size() != 6) throw nb::type_error("a packed cube's state is a tuple of 6 items");
  packed_cube cube;
  cube.source_rows = integers::cast_integers<std::size_t>(t[0]);
  cube.source_cols = integers::cast_integers<std::size_t>(t[1]);
  cube.head = array2d<float>::copy_of(as_view(nb::cast<input_matrix<float>>(t[2])));
  cube.first_chunk = integers::cast_integers<std::size_t>(t[3]);
  // Item 4 must be a list, and each of its items must be bytes; each is copied into a vector of
  // unsigned char, so the packed cube does not depend on the Python objects.
  for (nb::handle chunk : nb::cast<nb::list>(t[4])) {
    const auto bytes = nb::cast<nb::bytes>(chunk);
    const auto* begin = static_cast<const unsigned char*>(bytes.data());
    cube.chunks.emplace_back(begin, begin + bytes.size());
  }
  cube.tail = array2d<float>::copy_of(as_view(nb::cast<input_matrix<float>>(t[5])));
  return cube;
}

// first_row places the cube in the pool; total_rows and maxlen give the pooled X's shape, and
// these three form the layout the core packs against.
packed_cube pack_cube(const input_matrix<std::int8_t>& data, std::uint64_t first_row, std::uint64_t total_rows,
                      std::uint64_t maxlen, float pad_value) {
  // This guard is named like the helper function released, so inside this function the name means
  // the guard. Both the int8 copy and the packing run without the interpreter lock.
  nb::gil_scoped_release released;
  return pack_cube_rows(array2d<std::int8_t>::copy_of(as_view(data)), {first_row, total_rows, maxlen}, pad_value);
}

// A Python failure inside the sample callback, already restored as the
// pending Python error; rethrown once the interpreter lock is back.
struct python_callback_failed {};

// The core drives the conversion and asks for each cube's samples through next, in order. Python
// failures in the callback are carried out of the core as python_callback_failed and raised again
// once the core has unwound.
void convert_cubes(const std::vector<cube_outline>& outlines, const std::vector<std::string>& names,
                   const std::string& output_path, float pad_value, std::optional<bool> unsupervised,
                   const nb::callable& samples) {
  // Both lists are indexed together below, so a length mismatch is refused before anything is read
  // or written.
  if (names.size() != outlines.size()) throw std::invalid_argument("one name is needed per cube");
  std::vector<cube_summary> cubes;
  cubes.reserve(outlines.size());
  // A cube's message name joins cube_name(i) with the caller's name in parentheses, so a failed
  // check names both the cube's position and its file.
  for (std::size_t i = 0; i < outlines.size(); ++i)
    cubes.push_back(summary_of(outlines[i], cube_name(i) + " (" + names[i] + ")"));
  const auto next = [&](std::size_t i) {
    // The samples come from Python code, which may wait for other threads'
    // file calls (or fork): never with the library lock held.
    const h5_library_released unlocked;
    // The library lock is dropped before the interpreter lock is taken. The guards are destroyed
    // in reverse order, so the interpreter lock is given up again before the library lock is
    // retaken.
    nb::gil_scoped_acquire acquired;
    try {
      const nb::object block = samples(i);
      // The cast runs without conversion and takes only a real _PackedCube. The null check refuses
      // None, which a pointer cast can give as nullptr.
      if (packed_cube* packed = nullptr; nb::try_cast<packed_cube*>(block, packed, false) && packed)
        return cube_block(*packed);
      // Any other object must be accepted as a 2-D int8 matrix; it is copied so the block stays
      // valid after the interpreter lock is released.
      return cube_block(array2d<std::int8_t>::copy_of(as_view(nb::cast<input_matrix<std::int8_t>>(block))));
    } catch (nb::python_error& e) {
      e.restore();
      throw python_callback_failed{};
    } catch (const nb::cast_error&) {
      throw nb::type_error("the samples of a cube must be a 2-D int8 array or a packed cube");
    }
  };
  try {
    // The mixed-samplerate warning is given only after the whole conversion has succeeded, from
    // the summary the core returns.
    warn_mixed_samplerates(convert_cubes_to_h5samd(cubes, names, output_path, pad_value, unsupervised, next));
  } catch (const python_callback_failed&) {
    // python_error() takes up the error that was restored inside the callback, so the caller sees
    // the callback's own exception and traceback.
    throw nb::python_error();
  }
}

// The two values the distributed conversion sends between processes.
}  // namespace

// Both classes round-trip through __getstate__ and __setstate__, and that round trip is how the
// distributed conversion ships them between processes.
static void register_conversion_values(nb::module_& io) {
  nb::class_<cube_outline>(io, "_CubeOutline",
                           "What a conversion needs of one cube before its samples: the shape of its signal\n"
                           "matrix, its header and its labels (``_read_h5sam_outline``). Pickles.")
      .def(
          "__init__",
          [](cube_outline* self, strict<std::uint64_t> rows, strict<std::uint64_t> cols, const sam_header& header,
             const sam_labels& labels) { new (self) cube_outline{rows, cols, header, labels}; },
          nb::arg("rows"), nb::arg("cols"), nb::arg("header"), nb::arg("labels"),
          "Outline a cube.\n\nParameters\n----------\nrows, cols : int\n    Shape of its signal matrix.\n"
          "header : SAMHeader\n    Its header (copied).\nlabels : SAMLabels\n    Its labels (copied).\n\n"
          "Returns\n-------\nNone")
      .def_ro("rows", &cube_outline::rows, "Rows of the signal matrix.\n\nReturns\n-------\nint")
      .def_ro("cols", &cube_outline::cols, "Columns of the signal matrix.\n\nReturns\n-------\nint")
      .def_ro("header", &cube_outline::header, "The cube's header.\n\nReturns\n-------\nSAMHeader")
      .def_ro("labels", &cube_outline::labels, "The cube's labels.\n\nReturns\n-------\nSAMLabels")
      .def(
          "__getstate__",
          [](const cube_outline& o) { return nb::make_tuple(o.rows, o.cols, o.header, o.labels); },
          "The outline for pickling.\n\nReturns\n-------\ntuple\n    (rows, cols, header, labels).")
      .def(
          "__setstate__",
          [](cube_outline* self, const nb::tuple& state) {
            // The state's size is checked first. The two integers follow the strict rule, and the
            // header and labels must cast to their bound types, or nanobind's cast_error ends the
            // call.
            if (state.size() != 4) throw nb::type_error("a cube outline's state is a tuple of 4 items");
            // nanobind passes uninitialized storage to __setstate__, so the outline is built in
            // place with placement new.
            new (self) cube_outline{integers::cast_integers<std::uint64_t>(state[0]),
                                    integers::cast_integers<std::uint64_t>(state[1]),
                                    nb::cast<sam_header>(state[2]), nb::cast<sam_labels>(state[3])};
          },
          nb::arg("state"),
          "Restore a pickled outline.\n\nParameters\n----------\nstate : tuple\n    As ``__getstate__`` gives it."
          "\n\nReturns\n-------\nNone");

  // No __init__ is bound: a packed cube is made only by _pack_cube_rows or by unpickling.
  nb::class_<packed_cube>(io, "_PackedCube",
                          "One cube's rows of a pooled ``X`` in stored form (``_pack_cube_rows``): the float32\n"
                          "rows it shares with the chunks before and after it, and the deflated chunks wholly\n"
                          "inside it. Pickles.")
      .def_ro("source_rows", &packed_cube::source_rows,
              "Rows of the int8 matrix packed.\n\nReturns\n-------\nint")
      .def_ro("source_cols", &packed_cube::source_cols,
              "Columns of the int8 matrix packed.\n\nReturns\n-------\nint")
      .def_prop_ro(
          "head", [](const packed_cube& p) { return rows_copy(p.head); }, nb::rv_policy::automatic,
          "The float32 rows completing the chunk begun before the cube.\n\nReturns\n-------\nnumpy.ndarray\n"
          "    A copy.")
      .def_ro("first_chunk", &packed_cube::first_chunk,
              "Index of the first chunk wholly inside the cube.\n\nReturns\n-------\nint")
      .def_prop_ro(
          "chunks", &chunk_list, nb::sig("def chunks(self) -> list[bytes]"),
          "The deflated chunks wholly inside the cube.\n\nReturns\n-------\nlist of bytes")
      .def_prop_ro(
          "tail", [](const packed_cube& p) { return rows_copy(p.tail); }, nb::rv_policy::automatic,
          "The float32 rows beginning the chunk completed after the cube.\n\nReturns\n-------\nnumpy.ndarray\n"
          "    A copy.")
      .def("__getstate__", &packed_state,
           "The packed cube for pickling.\n\nReturns\n-------\ntuple\n"
           "    (source_rows, source_cols, head, first_chunk, chunks, tail).")
      .def(
          "__setstate__",
          [](packed_cube* self, const nb::tuple& state) { new (self) packed_cube(packed_from_state(state)); },
          nb::arg("state"),
          "Restore a pickled packed cube.\n\nParameters\n----------\nstate : tuple\n"
          "    As ``__getstate__`` gives it.\n\nReturns\n-------\nNone");
}

// Private members of the row-range and distributed paths; the korvane
// package documents and uses them.
// What the readers of a file's parts give, as read-only values: the outline
// of a .h5samd file and the layout of a .h5sam file. Each array property is
// a fresh copy.
static void register_file_outlines(nb::module_& io) {
  // Each array property builds a new copy on every access, so changing a returned array does not
  // change the outline.
  nb::class_<h5samd_outline>(io, "_H5samdOutline",
                             "A .h5samd file without ``X``: what ``_read_h5samd_outline`` read. The cube shapes\n"
                             "and labels cover every row of ``X``.")
      .def_prop_ro(
          "shape", [](const h5samd_outline& o) { return std::make_pair(o.rows, o.cols); }, nb::rv_policy::automatic,
          "Shape of ``X``.\n\nReturns\n-------\ntuple of int\n    (rows, cols).")
      .def_ro("chunk_rows", &h5samd_outline::chunk_rows,
              "Rows per stored chunk of ``X``.\n\nReturns\n-------\nint")
      .def_prop_ro(
          "unsupervised", [](const h5samd_outline& o) { return !o.labels; }, nb::rv_policy::automatic,
          "Whether the file stores no labels.\n\nReturns\n-------\nbool")
      .def_prop_ro(
          "labels",
          [](const h5samd_outline& o) -> std::optional<numpy_array<label_value>> {
            // An unsupervised file has no labels object; in that case the property gives None
            // instead of an empty array.
            if (!o.labels) return std::nullopt;
            const std::span<const label_value> values = o.labels->values();
            return copied_array(values.data(), std::array<std::size_t, 1>{values.size()});
          }, nb::rv_policy::automatic,
          "One label value per row of ``X``, as a load gives them.\n\nReturns\n-------\n"
          "numpy.ndarray or None\n    int8 values, or None for an unsupervised file.")
      .def_prop_ro(
          "label_names",
          [](const h5samd_outline& o) { return o.labels ? o.labels->label_names() : std::vector<std::string>(); }, nb::rv_policy::automatic,
          "The class names.\n\nReturns\n-------\nlist of str\n    Empty for an unsupervised file.")
      .def_prop_ro(
          "cube_shapes",
          [](const h5samd_outline& o) {
            // The shapes are flattened row by row, so the (n_cubes, 2) copy has nlines and then
            // cols in each row. For example, shapes (2,3) and (4,5) give [2,3,4,5], which becomes
            // [[2,3],[4,5]]; zero cubes give shape (0, 2).
            std::vector<std::int32_t> pairs;
            pairs.reserve(2 * o.cube_shapes.size());
            for (const cube_shape& shape : o.cube_shapes) {
              pairs.push_back(shape.nlines);
              pairs.push_back(shape.cols);
            }
            return copied_array(pairs.data(), std::array<std::size_t, 2>{o.cube_shapes.size(), 2});
          }, nb::rv_policy::automatic,
          "Grid shape of each cube.\n\nReturns\n-------\nnumpy.ndarray\n    int32, (n_cubes, 2): nlines, cols.")
      .def_prop_ro(
          "cube_resolutions", [](const h5samd_outline& o) { return copied_vector(o.cube_resolutions); }, nb::rv_policy::automatic,
          "Resolution of each cube.\n\nReturns\n-------\nnumpy.ndarray\n    float64, one per cube.")
      .def_prop_ro(
          "scanlens", [](const h5samd_outline& o) { return copied_vector(o.scanlens); }, nb::rv_policy::automatic,
          "Signal length of each cube.\n\nReturns\n-------\nnumpy.ndarray\n    int32, one per cube.")
      .def_prop_ro(
          "cube_samplerates", [](const h5samd_outline& o) { return stored_per_cube(o.cube_samplerates); }, nb::rv_policy::automatic,
          "Sample rate of each cube (MHz).\n\nReturns\n-------\nnumpy.ndarray or None\n"
          "    float64, one per cube, or None when the file stores none.")
      .def_prop_ro(
          "cube_tzeros", [](const h5samd_outline& o) { return stored_per_cube(o.cube_tzeros); }, nb::rv_policy::automatic,
          "Time of the first sample of each cube (ns).\n\nReturns\n-------\nnumpy.ndarray or None\n"
          "    int64, one per cube, or None when the file stores none.");

  // Like _H5samdOutline, this is read-only. The header and labels properties return copies, and
  // starts returns a fresh array.
  nb::class_<h5sam_layout>(io, "_H5samLayout",
                           "A .h5sam file without its samples: what ``_read_h5sam_layout`` read, as stored\n"
                           "(nothing is compared with the matrix).")
      .def_prop_ro(
          "shape", [](const h5sam_layout& l) { return std::make_pair(l.rows, l.cols); }, nb::rv_policy::automatic,
          "Shape of the signal matrix.\n\nReturns\n-------\ntuple of int\n    (rows, cols).")
      .def_ro("chunk_rows", &h5sam_layout::chunk_rows,
              "Rows per stored chunk of the signal matrix.\n\nReturns\n-------\nint")
      .def_prop_ro(
          "header", [](const h5sam_layout& l) { return l.header; }, nb::rv_policy::automatic,
          "The stored header (a copy).\n\nReturns\n-------\nSAMHeader")
      .def_prop_ro(
          "labels", [](const h5sam_layout& l) { return l.labels; }, nb::rv_policy::automatic,
          "The stored labels (a copy).\n\nReturns\n-------\nSAMLabels")
      .def_prop_ro(
          "starts",
          [](const h5sam_layout& l) -> std::optional<numpy_array<std::int32_t>> {
            // The file's starts are optional; when it has none, the property gives None.
            if (!l.starts) return std::nullopt;
            return copied_array(l.starts->data(), std::array<std::size_t, 1>{l.starts->size()});
          }, nb::rv_policy::automatic,
          "The stored starts.\n\nReturns\n-------\nnumpy.ndarray or None\n    int32, or None when the file has none.");
}

// The functions that take integers are wrapped with strictly, so a float, str or Fraction passed
// for start, stop or a row count ends in TypeError instead of being truncated.
static void register_row_readers(nb::module_& io) {
  // start and stop reach h5sam_rows as int64, and row_range then checks them before the count is
  // formed.
  io.def("_read_h5sam_rows", strictly(&h5sam_rows), nb::arg("path"), nb::arg("start"), nb::arg("stop"),
         nb::sig("def _read_h5sam_rows(path: str, start: int, stop: int) -> numpy.typing.NDArray[numpy.int8]"),
         R"(Read rows ``start:stop`` of a .h5sam file's signal matrix.

Only the chunks that hold the rows are read, inflated on all cores.

Parameters
----------
path : str
    The .h5sam file.
start, stop : int
    The row range, 0 <= start <= stop <= number of signals.

Returns
-------
numpy.ndarray
    int8 array of shape (stop - start, scanlen).)");
  // Takes the same row range as _read_h5sam_rows but returns three arrays, with labels None when
  // the file is unsupervised.
  io.def("_read_h5samd_rows", strictly(&h5samd_row_block), nb::arg("path"), nb::arg("start"), nb::arg("stop"),
         nb::sig("def _read_h5samd_rows(path: str, start: int, stop: int) -> "
                 "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.int8] | None, "
                 "numpy.typing.NDArray[numpy.int32]]"),
         R"(Read rows ``start:stop`` of a .h5samd file's ``X`` with their labels and cube ids.

Only the chunks of ``X`` that hold the rows are read, inflated on all cores.

Parameters
----------
path : str
    The .h5samd file.
start, stop : int
    The row range, 0 <= start <= stop <= rows of ``X``.

Returns
-------
tuple
    (X, labels, cube_ids): float32 rows (stop - start, maxlen), their int8
    label values (None for an unsupervised file) and int32 cube ids.)");
  // No integer parameters, so this one is bound directly without strictly.
  io.def("_read_h5samd_outline", &h5samd_outline_of, nb::arg("path"),
         R"(Describe a .h5samd file without reading ``X``.

Parameters
----------
path : str
    The .h5samd file.

Returns
-------
_H5samdOutline
    ``shape`` and ``chunk_rows`` of ``X``, ``unsupervised``, ``labels`` (int8
    array or None, as a load gives them), ``label_names``, ``cube_shapes``
    ((n_cubes, 2) int32), ``cube_resolutions`` (float64) and ``scanlens``
    (int32, one per cube), ``cube_samplerates`` (float64, MHz) and
    ``cube_tzeros`` (int64, ns), one per cube or None when the file stores
    none. The cube shapes and labels cover every row of ``X``.)");
  // Which names are valid is left to the core reader; a missing matrix gives None.
  io.def("_read_h5samd_matrix", &h5samd_matrix, nb::arg("path"), nb::arg("name"),
         nb::sig("def _read_h5samd_matrix(path: str, name: str) -> numpy.typing.NDArray[numpy.float32] | None"),
         R"(Read the matrix ``Z`` or ``V`` of a .h5samd file alone.

Parameters
----------
path : str
    The .h5samd file.
name : str
    'Z' or 'V'.

Returns
-------
numpy.ndarray or None
    float32 matrix, or None when the file has none.)");
  // Gives the stored layout without reading any samples.
  io.def("_read_h5sam_layout", &h5sam_layout_of, nb::arg("path"),
         R"(Everything of a .h5sam file but its samples, with the layout of its signal matrix.

Parameters
----------
path : str
    The .h5sam file.

Returns
-------
_H5samLayout
    ``shape`` and ``chunk_rows`` of the signal matrix, ``header``
    (SAMHeader), ``labels`` (SAMLabels) and ``starts`` (int32 array or
    None), as stored: nothing is compared with the matrix.)");
  // This is the first step of the distributed conversion; its result is what _convert_cubes takes
  // as outlines.
  io.def("_read_h5sam_outline", &h5sam_outline, nb::arg("path"),
         R"(What a conversion needs of a .h5sam file, without its samples.

Parameters
----------
path : str
    The .h5sam file.

Returns
-------
_CubeOutline
    The signal matrix's shape, the header and the labels.)");
  // The same path checks the one-call conversion makes, exposed so a distributed run can fail
  // before it starts any work.
  io.def("_check_conversion_paths", &check_conversion_paths, nb::arg("input_paths"), nb::arg("output_path"),
         nb::sig("def _check_conversion_paths(input_paths: collections.abc.Sequence[str], output_path: str) -> None"),
         R"(The checks ``convert_h5sam_to_h5samd`` makes of its paths before it opens a file.

Parameters
----------
input_paths : sequence of str
    Each must end with .h5sam; the list must not be empty.
output_path : str
    Must end with .h5samd.

Returns
-------
None
    ValueError names the first path that fails.)");
  // kind_of_file applies the extension rule without opening the file; name_of turns the result
  // into "h5sam" or "h5samd", and any other path raises ValueError as the docstring says.
  io.def(
      "_file_kind",
      [](const file_path& path) { return std::string(name_of(kind_of_file(path))); },
      nb::arg("path"),
      R"(The kind of korvane file a path names, by the rule every reader and writer applies.

Parameters
----------
path : str or os.PathLike
    Any path; the file need not exist.

Returns
-------
str
    ``"h5sam"`` for a path ``SAMScan.from_file`` accepts, ``"h5samd"`` for
    one ``SAMDataset.load`` accepts; ValueError "<path>: not a .h5sam or
    .h5samd file" for any other.)");
  // pad_value is a float and is not covered by the strict rule; first_row, total_rows and maxlen
  // are.
  io.def("_pack_cube_rows", strictly(&pack_cube), nb::arg("data"), nb::arg("first_row"), nb::arg("total_rows"),
         nb::arg("maxlen"), nb::arg("pad_value"),
         nb::sig("def _pack_cube_rows(data: numpy.typing.NDArray[numpy.int8], first_row: int, total_rows: int, "
                 "maxlen: int, pad_value: float) -> _PackedCube"),
         R"(Convert one cube's signals into its rows of a pooled ``X`` in stored form.

The chunks of ``X`` that lie wholly inside the cube are deflated here, on
all cores without the interpreter lock; the rows it shares with the cubes
before and after stay float32. What ``_convert_cubes`` then writes is
byte for byte what the conversion would have written.

Parameters
----------
data : numpy.ndarray
    The cube's int8 signal matrix.
first_row : int
    Its first row in the pool.
total_rows, maxlen : int
    The shape of the pooled ``X``.
pad_value : float
    Value after the samples of a shorter scan.

Returns
-------
_PackedCube
    The matrix's shape, the float32 rows completing the chunk begun before
    the cube, the index of the first whole chunk, the deflated chunks and
    the rows beginning the chunk completed after it.)");
  // samples is called from inside the core through next, once per cube in order, and its
  // exceptions reach the caller unchanged.
  io.def("_convert_cubes", &convert_cubes, nb::arg("outlines"), nb::arg("names"), nb::arg("output_path"),
         nb::arg("pad_value"), nb::arg("unsupervised"), nb::arg("samples"),
         nb::sig("def _convert_cubes(outlines: collections.abc.Sequence[_CubeOutline], "
                 "names: collections.abc.Sequence[str], "
                 "output_path: str, pad_value: float, unsupervised: bool | None, "
                 "samples: collections.abc.Callable[[int], typing.Any]) -> None"),
         R"(Pool cubes into a .h5samd file as the conversion of .h5sam files does, with their samples delivered by ``samples``.

Parameters
----------
outlines : sequence of _CubeOutline
    One outline per cube, in order.
names : sequence of str
    What messages call each cube (its file).
output_path : str
    The .h5samd file; an existing file is replaced only once the new one is
    complete.
pad_value : float
    Value written after the samples of shorter scans.
unsupervised : bool or None
    As for ``convert_h5sam_to_h5samd``.
samples : callable
    ``samples(i)`` returns cube i's int8 signal matrix, or its rows packed by
    ``_pack_cube_rows`` for their place; it is called once
    per cube, in order, with the interpreter lock held. Its exceptions end
    the conversion and propagate.

Returns
-------
None)");
}

namespace {

// Rows of an open handle's matrix, as the caller lists them, with the
// interpreter lock released while the file is read.
template <class T>
numpy_array<T> handle_rows(file_handle& handle, const std::vector<std::uint64_t>& rows, std::size_t col_begin,
                           std::size_t col_end) {
  // When col_end is before col_begin the width is clamped to 0; for example 5 and 3 give a
  // (len(rows), 0) request. Whether such a range is accepted is left to read_rows.
  const std::size_t width = col_end >= col_begin ? col_end - col_begin : 0;
  // Left uninitialized because read_rows writes every element of the block.
  array2d<T> block = array2d<T>::uninitialized(rows.size(), width);
  // The block's buffer is filled with the lock released; handle and block live on this stack frame
  // until fresh_array takes the block.
  released([&] { handle.read_rows(rows, col_begin, col_end, block.data()); });
  return fresh_array(std::move(block));
}

// Negative rows are refused with std::out_of_range, which nanobind raises as IndexError; for
// example [3, -1] gives "row -1 is negative". Rows past the end are left to the handle to refuse.
std::vector<std::uint64_t> row_numbers(const input_vector<std::int64_t>& rows) {
  std::vector<std::uint64_t> numbers(rows.shape(0));
  const std::int64_t* values = rows.data();
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (values[i] < 0) throw std::out_of_range("row " + std::to_string(values[i]) + " is negative");
    numbers[i] = static_cast<std::uint64_t>(values[i]);
  }
  return numbers;
}

// The element type follows the handle's kind: int8 for a .h5sam matrix of scan samples, and
// float32 for a pooled .h5samd X.
nb::object read_handle_rows(file_handle& handle, const input_vector<std::int64_t>& rows, std::size_t col_begin,
                            std::size_t col_end) {
  const std::vector<std::uint64_t> numbers = row_numbers(rows);
  if (handle.kind() == matrix_kind::scan_samples)
    return nb::cast(handle_rows<std::int8_t>(handle, numbers, col_begin, col_end));
  return nb::cast(handle_rows<float>(handle, numbers, col_begin, col_end));
}

// Maps the Python kind text to the core's enum; any other text raises ValueError naming it, before
// the file is opened.
matrix_kind parse_matrix_kind(const std::string& kind) {
  if (kind == "h5sam") return matrix_kind::scan_samples;
  if (kind == "h5samd") return matrix_kind::pooled_rows;
  throw std::invalid_argument("kind must be 'h5sam' or 'h5samd', not '" + kind + "'");
}

}  // namespace

// The native half of korvane.open: an open file whose matrix is read a few
// rows at a time through a cache of decompressed chunks.
static void register_file_handle(nb::module_& io) {
  // The handle keeps its file open between calls; read_rows, close and the properties all act on
  // that open file and its cache.
  nb::class_<file_handle>(io, "_FileHandle",
                          "An open .h5sam or .h5samd file whose signal matrix is read by rows, keeping\n"
                          "decompressed chunks in a least-recently-used cache (the native part of ``korvane.open``).")
      .def(
          "__init__",
          [](file_handle* self, const file_path& path, const std::string& kind, strict<std::size_t> cache_bytes,
             bool lock_file) {
            // Both the kind and the path text are worked out while the lock is held, so a bad kind
            // fails before any file work starts.
            const matrix_kind parsed = parse_matrix_kind(kind);
            const std::string text = path;
            // The handle is built in place in nanobind's storage, with the lock released while the
            // file is opened.
            released([&] { new (self) file_handle(text, parsed, cache_bytes, lock_file); });
          },
          nb::arg("path"), nb::arg("kind"), nb::arg("cache_bytes"), nb::arg("lock_file") = true,
          "Open a file.\n\nParameters\n----------\npath : str or os.PathLike\n    The file.\n"
          "kind : str\n    'h5sam' (its int8 ``data``) or 'h5samd' (its float32 ``X``).\n"
          "cache_bytes : int\n    Budget of the chunk cache in bytes.\nlock_file : bool, default True\n"
          "    Lock the file against writers while it is open, as the library's readers do; without\n"
          "    the lock the caller checks that the file did not change around each read.\n\nReturns\n-------\nNone")
      .def("read_rows", strictly(&read_handle_rows), nb::arg("rows"), nb::arg("col_start"), nb::arg("col_stop"),
           nb::sig("def read_rows(self, rows: numpy.typing.NDArray[numpy.int64], col_start: int, col_stop: int) -> "
                   "numpy.typing.NDArray[numpy.int8] | numpy.typing.NDArray[numpy.float32]"),
           "Rows of the matrix, in the order given (repeats allowed), columns ``col_start:col_stop``.\n\n"
           "Parameters\n----------\nrows : numpy.ndarray\n    int64 row numbers.\ncol_start, col_stop : int\n"
           "    The columns.\n\nReturns\n-------\nnumpy.ndarray\n    (len(rows), col_stop - col_start).")
      .def("close", [](file_handle& h) { released([&] { h.close(); }); },
           "Close the file and drop the cache.\n\nReturns\n-------\nNone")
      .def_prop_ro("closed", &file_handle::closed, "Whether the file was closed.\n\nReturns\n-------\nbool")
      .def_prop_ro(
          "shape", [](const file_handle& h) { return std::make_tuple(h.rows(), h.cols()); },
          "Rows and columns of the matrix.\n\nReturns\n-------\ntuple of int")
      .def_prop_ro("block_rows", &file_handle::block_rows,
                   "Rows per block a read decompresses and the cache keeps.\n\nReturns\n-------\nint")
      .def_prop_ro("cache_bytes", &file_handle::cache_budget, "The cache's budget.\n\nReturns\n-------\nint")
      .def_prop_ro("cached_bytes", &file_handle::cached_bytes,
                   "Bytes the cache holds now.\n\nReturns\n-------\nint")
      .def_prop_ro("blocks_read", &file_handle::blocks_read,
                   "Blocks read from the file (and inflated) so far.\n\nReturns\n-------\nint");
}

// Public functions are defined first, then the four registrars add the private classes and
// functions to the same module.
void register_io(nb::module_& io) {
  // Takes a str or os.PathLike through file_path; NUL bytes are kept, so the core's path rule can
  // refuse them.
  io.def("read_h5sam", &read_h5sam_tuple, nb::arg("path"),
         nb::sig("def read_h5sam(path: str | os.PathLike[str]) -> tuple[numpy.typing.NDArray[numpy.int8], SAMHeader, SAMLabels, "
                 "numpy.typing.NDArray[numpy.int32] | None]"),
         R"(Read a .h5sam file.

Parameters
----------
path : str or os.PathLike
    Path of the file; its extension must be .h5sam.

Returns
-------
tuple
    (data, header, labels, starts): the int8 signal matrix (n_signals,
    scanlen), a SAMHeader, a SAMLabels and the int32 start indices or None.

Raises
------
ValueError
    If the extension of ``path`` is not .h5sam, or the file's contents
    disagree with its header.
RuntimeError
    If the file cannot be read (no such file, not HDF5, damaged), with the
    path and the reason.

Examples
--------
>>> import pathlib, tempfile
>>> path = pathlib.Path(tempfile.mkdtemp()) / "grid.h5sam"
>>> labels = kv.SAMLabels([0, 1, 0, 0, 0, 0], ["healthy", "crack"])
>>> kv.io.write_h5sam(path, np.ones((6, 40), dtype=np.int8), kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0), labels)
>>> data, header, labels, starts = kv.io.read_h5sam(path)
>>> data.shape, header.scanlen, labels.label_names, starts is None
((6, 40), 40, ['healthy', 'crack'], True))");
  // starts defaults to None and reaches the writer as an empty optional; data can be any 2-D
  // numeric input that int8_matrix accepts.
  io.def("write_h5sam", &write_h5sam_arrays, nb::arg("path"), nb::arg("data"), nb::arg("header"),
         nb::arg("samlabels"), nb::arg("starts") = nb::none(),
         nb::sig("def write_h5sam(path: str | os.PathLike[str], data: numpy.typing.NDArray[numpy.floating | "
                 "numpy.integer | numpy.bool_] | collections.abc.Sequence[collections.abc.Sequence[int]], header: SAMHeader, "
                 "samlabels: SAMLabels, starts: collections.abc.Sequence[int] | None = None) -> None"),
         R"(Write an int8 signal array plus header, labels and optional starts to a .h5sam file.

Parameters
----------
path : str or os.PathLike
    Output path; its extension must be .h5sam. An existing file is replaced
    only once the new one is complete.
data : numpy.ndarray
    2-D int8 signal matrix.
header : SAMHeader
    Acquisition header, stored as attributes of the group ``header``.
samlabels : SAMLabels
    Label values and names.
starts : sequence of int or None, default None
    Optional per-signal start indices.

Returns
-------
None

Raises
------
ValueError
    If the extension of ``path`` is not .h5sam, the shape of ``data``
    disagrees with ``header``, or the labels or start indices are not one per
    signal.
TypeError
    If ``data`` is not a 2-D array of numbers.
RuntimeError
    If the file cannot be written (no such folder, no permission), with the
    path and the reason.

Examples
--------
>>> import pathlib, tempfile
>>> path = pathlib.Path(tempfile.mkdtemp()) / "grid.h5sam"
>>> header = kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0)
>>> data = np.arange(6 * 40, dtype=np.int8).reshape(6, 40)
>>> kv.io.write_h5sam(path, data, header, kv.SAMLabels.create_unlabeled(6), starts=[0, 1, 2, 3, 4, 5])
>>> scan = kv.SAMScan.from_file(path)
>>> bool((scan.data == data).all()), scan.starts.tolist()
(True, [0, 1, 2, 3, 4, 5])
>>> kv.io.write_h5sam(path, data[:4], header, kv.SAMLabels.create_unlabeled(4))
Traceback (most recent call last):
    ...
ValueError: Data mismatch with header.)");
  // load_dataset runs with the lock released; its SAMDataset is returned by value to Python.
  io.def(
      "read_h5samd", [](const file_path& path) { return released([&] { return load_dataset(path); }); }, nb::arg("path"),
         R"(Read a .h5samd file as a :class:`SAMDataset`.

Parameters
----------
path : str or os.PathLike
    Path of the file; it must end with .h5samd.

Returns
-------
SAMDataset
    The dataset, as ``SAMDataset.load`` gives it.

Raises
------
ValueError
    If ``path`` does not end with .h5samd, or the file's contents disagree
    with each other.
RuntimeError
    If the file cannot be read (no such file, not HDF5, damaged), with the
    path and the reason.

Examples
--------
>>> import pathlib, tempfile
>>> path = pathlib.Path(tempfile.mkdtemp()) / "pool.h5samd"
>>> scan = kv.SAMScan.from_data(np.ones((6, 40), dtype=np.int8), kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0))
>>> kv.SAMDataset([scan, scan]).save(path)
>>> ds = kv.io.read_h5samd(path)
>>> ds.num_samples, ds.maxlen, ds.cube_shapes
(12, 40, [(2, 3), (2, 3)]))");
  // The one-call conversion: every file is read and written by the core, which is given the
  // progress callable.
  io.def(
      "convert_h5sam_to_h5samd",
      [](const std::vector<file_path>& input_paths, const file_path& output_path, float pad_value,
         std::optional<bool> unsupervised, nb::handle progress) {
        // progress is checked before any path is converted or any file is opened, so a bad value
        // fails at once.
        check_progress_argument(progress);
        // The path texts are copied into std::string values while the lock is held, so the
        // released conversion uses no Python objects.
        const std::vector<std::string> inputs = path_texts(input_paths);
        const std::string output = output_path;
        // This overload of released also takes progress; the samplerate warning is given only once
        // the conversion has returned.
        warn_mixed_samplerates(
            released([&] { return convert_h5sam_to_h5samd(inputs, output, pad_value, unsupervised); }, progress));
      }, nb::arg("input_paths"), nb::arg("output_path"),
         nb::arg("pad_value") = 0.0, nb::arg("unsupervised") = nb::none(), nb::kw_only(),
         nb::arg("progress") = nb::none(),
         nb::sig("def convert_h5sam_to_h5samd(input_paths: collections.abc.Sequence[str | os.PathLike[str]], "
                 "output_path: str | os.PathLike[str], "
                 "pad_value: float = 0.0, unsupervised: bool | None = None, *, "
                 "progress: collections.abc.Callable[[int, int], object] | None = None) -> None"),
         R"(Convert one or more .h5sam files into a .h5samd dataset, padding to the longest scan length.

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
    Force an unsupervised (True) or supervised (False) result; None makes it
    supervised only when every input is labeled.
progress : callable or None, default None
    Called on the calling thread as ``progress(done, total)`` (rows written)
    after each block; an exception it raises stops the conversion and leaves
    an existing file untouched.

Returns
-------
None

Raises
------
ValueError
    If ``input_paths`` is empty or names a file that is not .h5sam,
    ``output_path`` does not end with .h5samd, or ``unsupervised`` is False
    while an input is unlabeled.
RuntimeError
    If an input cannot be read or the output cannot be written, with the
    path and the reason.

Examples
--------
>>> import pathlib, tempfile
>>> folder = pathlib.Path(tempfile.mkdtemp())
>>> header = kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0)
>>> kv.SAMScan.from_data(np.ones((6, 40), dtype=np.int8), header).to_h5sam(folder / "a.h5sam")
>>> header.scanlen = 30
>>> kv.SAMScan.from_data(np.ones((6, 30), dtype=np.int8), header).to_h5sam(folder / "b.h5sam")
>>> kv.io.convert_h5sam_to_h5samd([folder / "a.h5sam", folder / "b.h5sam"], folder / "pool.h5samd", pad_value=-1.0)
>>> ds = kv.SAMDataset.load(folder / "pool.h5samd")
>>> ds.X.shape, ds.scanlens, float(ds.X[6, 35])   # the shorter cube is padded with -1
((12, 40), [40, 30], -1.0))");
  // The private classes are registered after the public functions, in the order: values first,
  // then outlines, readers and the file handle.
  register_conversion_values(io);
  register_file_outlines(io);
  register_row_readers(io);
  register_file_handle(io);

}

}  // namespace korvane::bindings
