#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <string>
#include <vector>

#include "bindings/convert.hpp"
#include "bindings/register.hpp"
#include "core/sam_dataset.hpp"
#include "io/h5_context.hpp"
#include "io/h5sam.hpp"
#include "io/h5samd_convert.hpp"
#include "io/sam_files.hpp"

namespace korvane::bindings {
namespace {

nb::tuple read_h5sam_tuple(const std::string& path) {
  h5sam_contents contents = read_h5sam(path);
  nb::object starts = nb::none();
  if (contents.starts) starts = nb::cast(fresh_array(std::move(*contents.starts)));
  return nb::make_tuple(fresh_array(std::move(contents.data)), std::move(contents.header), std::move(contents.labels),
                        starts);
}

void write_h5sam_arrays(const std::string& path, const input_matrix<std::int8_t>& data, const sam_header& header,
                        const sam_labels& labels, std::optional<std::vector<std::int32_t>> starts) {
  write_h5sam(path, array2d<std::int8_t>::copy_of(as_view(data)), header, labels, starts);
}

}  // namespace

void register_io(nb::module_& io) {
  io.def("read_h5sam", &read_h5sam_tuple, nb::arg("path"),
         nb::sig("def read_h5sam(path: str) -> tuple[numpy.typing.NDArray[numpy.int8], SAMHeader, SAMLabels, "
                 "numpy.typing.NDArray[numpy.int32] | None]"),
         R"(Read a .h5sam file.

Parameters
----------
path : str
    Path of the file; its extension must be .h5sam.

Returns
-------
tuple
    (data, header, labels, starts): the int8 signal matrix (n_signals,
    scanlen), a SAMHeader, a SAMLabels and the int32 start indices or None.)");
  io.def("write_h5sam", &write_h5sam_arrays, nb::arg("path"), nb::arg("data"), nb::arg("header"),
         nb::arg("samlabels"), nb::arg("starts") = nb::none(),
         nb::sig("def write_h5sam(path: str, data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, "
                 "samlabels: SAMLabels, starts: collections.abc.Sequence[int] | None = None) -> None"),
         R"(Write an int8 signal array plus header, labels and optional starts to a .h5sam file.

Parameters
----------
path : str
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
None)");
  io.def("read_h5samd", &load_dataset, nb::arg("path"),
         R"(Read a .h5samd file as a :class:`SAMDataset`.

Parameters
----------
path : str
    Path of the file; it must end with .h5samd.

Returns
-------
SAMDataset
    The dataset, as ``SAMDataset.load`` gives it.)");
  io.def("convert_h5sam_to_h5samd", &convert_h5sam_to_h5samd, nb::arg("input_paths"), nb::arg("output_path"),
         nb::arg("pad_value") = 0.0, nb::arg("unsupervised") = nb::none(),
         nb::sig("def convert_h5sam_to_h5samd(input_paths: collections.abc.Sequence[str], output_path: str, "
                 "pad_value: float = 0.0, unsupervised: bool | None = None) -> None"),
         R"(Convert one or more .h5sam files into a .h5samd dataset, padding to the longest scan length.

Parameters
----------
input_paths : sequence of str
    The .h5sam files, one cube each, in cube order.
output_path : str
    The .h5samd file to write; an existing file is replaced only once the
    new one is complete.
pad_value : float, default 0.0
    Value written after the samples of scans shorter than the longest one.
unsupervised : bool or None, default None
    Force an unsupervised (True) or supervised (False) result; None makes it
    supervised only when every input is labeled.

Returns
-------
None)");
  // For the tests: what the library still holds open after a call.
  io.def("_open_object_count", &hdf5_open_objects,
         "Number of HDF5 objects open in this process (a test hook).\n\nReturns\n-------\nint\n    "
         "Files, groups, datasets and attributes the HDF5 library holds open.");
}

}  // namespace korvane::bindings
