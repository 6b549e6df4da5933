"""Every docstring, signature and message text that korvane promises, in one place.

Each table row names where the text lives and the text itself, word for
word: a refactoring that rewords one of them fails its row here. Docstrings
are compared from their start (nanobind's signature line dropped), signature
texts whole, messages as the start of ``str(error)`` with the exception's
class.
"""

import re

import h5py
import numpy as np
import pytest

import _korvane as k
from samples import make_scan

# ---------------------------------------------------------------- docstrings


def docstrings(obj):
    """The docstrings of `obj`: one per overload for functions, else its __doc__."""
    signatures = getattr(obj, "__nb_signature__", None)
    if signatures:
        return [doc or "" for _, doc, *_ in signatures]
    return [obj.__doc__ or ""]


H, L, S, D = k.SAMHeader, k.SAMLabels, k.SAMScan, k.SAMDataset
P, U, IO = k.preprocessing, k.utils, k.io

# (object, text the docstring begins with). The id is the member's name.
DOCSTRING_STARTS = [
    # the submodules
    (P, "Signal preprocessing primitives operating on (n_signals, scanlen) float32 arrays.\n\n"
        "Every function returns a freshly computed float32 array of the same shape as ``data``."),
    (U, "Utility functions for signal analysis."),
    (IO, "Reading and writing .h5sam / .h5samd files."),
    # the header
    (H, "Metadata describing a SAM acquisition: grid geometry, sampling, timing and acquisition settings."),
    (H.__init__, "Create a SAM header."),
    (H.scanspline, "Scans per line (grid columns)."),
    (H.nlines, "Number of lines (grid rows)."),
    (H.interpolated, "Whether the acquisition was interpolated."),
    (H.scanlen, "Samples per A-scan."),
    (H.samplerate, "Sampling rate in MHz."),
    (H.tzero, "Time origin in ns."),
    (H.quality, "Quality flag of the acquisition."),
    (H.resolution, "Lateral resolution in um per pixel."),
    (H.mode, "Acquisition mode."),
    (H.transducer_in, "Input transducer."),
    (H.transducer_through, "Through transducer."),
    (H.cellid, "Cell identifier."),
    (H.downsample_factor, "Downsampling factor applied to the acquisition."),
    (H.extra, "Additional metadata as a dict."),
    (H.to_json, "Serialize the header to a JSON-compatible dict."),
    (H.json_str, "Serialize the header to a JSON string."),
    (H.copy, "Return a copy of the header."),
    (H.__str__, "JSON string representation of the header."),
    (H.__hash__, "Stable hash of the header."),
    (H.__eq__, "Compare two headers for equality."),
    # labels
    (L, "Per-scan class labels (int8; -1 = unlabeled) together with their names.  Label 0 is always named 'healthy'."),
    (L.__init__, "Create labels from an array of int8 class ids and an optional list of label names."),
    (L.labels, "The per-scan label values as an int8 array."),
    (L.label_names, "The list of class label names."),
    (L.__len__, "Number of labels."),
    (L.__getitem__, "Label value at index ``i`` (negative indices count from the end)."),
    (L.label_name, "Name of the label of the scan at ``index``."),
    (L.label_name_val, "Name of the given numeric label value."),
    (L.name_to_value, "Resolve a label name (case-insensitive) to its integer label value."),
    (L.has_name, "Return True when ``name`` (case-insensitive) is registered in ``label_names``"),
    (L.is_labeled, "Whether any label is not unlabeled (-1)."),
    (L.max_label, "Largest numeric label value present."),
    (L.num_classes, "Number of distinct labeled classes (excludes unlabeled)."),
    (L.unique_labels, "The distinct numeric label values present."),
    (L.verify_integrity, "Raise if the labels are inconsistent with their names."),
    (L.create_unlabeled, "Create ``num_signals`` unlabeled (-1) labels."),
    (L.to_binary, "Convert the labels to binary classification labels."),
    (L.class_distribution, "Count the number of signals in each class."),
    (L.to_one_hot, "One-hot matrix (n, num_classes) float32; unlabeled rows are all zero."),
    (L.clean_labels, "Compact the label space in place so label values are consecutive integers starting from 0."),
    (L.relabel, "Remap label values and/or names according to ``mapping`` (keys and values may be integers or names)."),
    (L.merge, "Merge ``other`` into this object by label name (case-insensitive); labels sharing a name keep the "
              "same value in the result."),
    (L.copy, "Return a deep copy of the labels."),
    (L.take, "Return the labels at the given scan indices."),
    (L.to_dict, "Serialize the labels to a dict."),
    (L.from_dict, "Recreate labels from a ``to_dict`` dict."),
    (k.merge_labels, "Merge a list of label objects into a single one."),
    # scans
    (S, "A single SAM acquisition: a rectangular grid of int8 A-scans together with its header, labels and optional "
        "per-scan start indices."),
    (S.handler_from_data, "Create a new scan from data and header, without loading from file."),
    (S.copy, "Return a deep copy of the scan."),
    (S._rotate, "Rotate the spatial grid clockwise in place by 90, 180 or 270 degrees."),
    (S._mirror, "Mirror the spatial grid in place."),
    (S._time_range_select, "Return a copy truncated to the given time range in nanoseconds."),
    (S._time_range_select_ip, "Truncate the signals in place to the given time range in nanoseconds."),
    (S._zgate_copy, "Apply threshold-based gating and return a copy."),
    (S._downsampled, "Return a downsampled copy of the scan."),
    (S.image, "Reduce every A-scan to a single value and reshape the result into a C-scan image of shape "
              "(nlines, cols)."),
    (S.normalized_data, "Signal data normalized to the range [-1, 127/128] as float32 (int8 samples divided by 128)."),
    (S._compute_stft, "Compute the one-sided Short-Time Fourier Transform (STFT) of every A-scan."),
    (S.psd, "Power spectral density of every A-scan via Welch's method."),
    (S.power_spectrogram, "Compute the power spectrogram of every A-scan."),
    # datasets
    (D, "Collection of SAM A-scans pooled from one or more scan cubes, ready for batching, splitting, preprocessing "
        "and supervised or unsupervised learning."),
    (D.__init__, "Build a dataset from a list of scans."),
    (D.copy, "Return a deep copy of the dataset."),
    (D.X, "Signal matrix (num_samples, maxlen) float32."),
    (D.labels, "Merged labels, or None for unsupervised datasets."),
    (D.unsupervised, "Whether the dataset carries no labels."),
    (D.pad_value, "Value used to pad shorter scans."),
    (D.num_samples, "Total number of signals across all cubes."),
    (D.maxlen, "Common (padded) scan length of ``X``."),
    (D.cube_shapes, "Spatial shape ``(nlines, cols)`` of each cube."),
    (D.cube_resolutions, "Lateral resolution (um/pixel) of each cube."),
    (D.scanlens, "Original scan length of each cube."),
    (D.spatial, "Recarray with fields ``idx`` (cube id), ``x`` and ``y`` (position in mm) per signal."),
    (D.handler_ids, "Cube id of each signal (int32)."),
    (D.cube_counts, "Number of signals per cube id."),
    (D.Z, "Transformed feature matrix (float32), or None."),
    (D.V, "Optional extra per-sample vectors (num_samples, features) float32, or None."),
    (D.num_features, "Number of columns of ``Z``, or None if not set."),
    (D.num_classes, "Number of labeled classes."),
    (D.train_indices, "Row indices of ``X`` used for training.  Returns a fresh copy: in-place numpy mutation is not "
                      "persisted."),
    (D.shuffled, "Whether the last split randomized the sample indices (informational; reset to False on load)."),
    (D.dataset_label_names, "The list of class label names (requires labels)."),
    (D._preprocess, "Apply a preprocessing strategy to ``X`` in place."),
    (D.get_cube_X, "Cube ``idx`` as a (nlines, cols, scanlen) float32 array."),
    (D.get_cube_Z, "Cube ``idx`` of the transformed features ``Z``."),
    (D.get_cube_V, "Cube ``idx`` of the extra per-sample vectors ``V``."),
    (D.get_cube_labels, "Cube ``idx`` labels as a (nlines, cols) int8 array."),
    (D.class_distribution, "Counts of each label name across the dataset (requires labels)."),
    (D.to_binary, "Binary labels: 1 for the positive class, 0 for healthy, -1 for unlabeled.  Accepts a numeric "
                  "value or a name."),
    (D.to_one_hot, "One-hot matrix (num_samples, num_classes) float32."),
    (D._relabel, "Remap the dataset labels according to ``mapping``."),
    (D.save, "Save the dataset to a .h5samd file."),
    (D.load, "Load a dataset from a .h5samd file."),
    (D.convert_from_paths, "Convert multiple .h5sam files into a single .h5samd file."),
    # files
    (IO.read_h5sam, "Read a .h5sam file."),
    (IO.write_h5sam, "Write an int8 signal array plus header, labels and optional starts to a .h5sam file."),
    (IO.read_h5samd, "Read a .h5samd file as a :class:`SAMDataset`."),
    (IO.convert_h5sam_to_h5samd, "Convert one or more .h5sam files into a .h5samd dataset, padding to the longest "
                                 "scan length."),
    # signal processing
    (P.lp, "Butterworth low-pass filter."),
    (P.bp, "Butterworth band-pass filter."),
    (P.normalize, "Normalize each signal with 'max', 'zscore' or 'minmax'."),
    (P.savgol, "Savitzky-Golay smoothing filter."),
    (P.medfilt, "Median filter with an odd kernel size."),
    (P.detrend, "Remove a linear trend from every signal."),
    (P.envelope, "Hilbert envelope of every signal."),
    (P.moving_average, "Moving-average smoothing with the given window size."),
    (U.fft_spec, "Magnitude spectrum and frequencies of a single signal."),
    (U.kurt, "Kurtosis of each signal (rows of ``data``)."),
    (U.spectral_entropy, "Spectral entropy per row of a PSD matrix."),
    (U.spectral_flatness, "Spectral flatness (geometric / arithmetic mean) per row of a PSD matrix."),
    (U.spectral_centroid, "Weighted mean frequency per row of a PSD matrix; silent rows return 0."),
]

# (object, text found further on in the docstring): sentences the texts give
# after the first, and parameter descriptions.
DOCSTRING_CONTAINS = [
    (D, "Signals are padded to a common length, spatial provenance is tracked per row, and labels are merged across "
        "cubes.  The dataset serializes as a single .h5samd file."),
    (D.convert_from_paths, "Reads headers and labels from all files first to pre-size the output, then streams "
                           "signal data one file at a time to bound memory usage."),
    (D.convert_from_paths, "The converted dataset, loaded from ``output_path``."),
    (P.gate, "Last sample to keep (exclusive); 0 means the full scan length."),
    (U.fft_spec, "Sample spacing (inverse of the sampling rate)."),
    (U.spectral_energy_ratio, "Rows with zero below-critical energy return 0."),
]


def name_of(obj):
    return getattr(obj, "__qualname__", None) or getattr(obj, "__name__", None) or repr(obj)


def row_ids(rows):
    ids = []
    for obj, _ in rows:
        name = name_of(obj)
        if isinstance(obj, property) or type(obj).__name__ == "nb_property":
            name = next(f"{cls.__name__}.{attr}" for cls in (H, L, S, D) for attr, value in vars(cls).items()
                        if value is obj)
        ids.append(name if name not in ids else f"{name}-{len(ids)}")
    return ids


@pytest.mark.parametrize("obj, text", DOCSTRING_STARTS, ids=row_ids(DOCSTRING_STARTS))
def test_docstring_begins_with_its_text(obj, text):
    docs = docstrings(obj)
    assert any(doc.startswith(text) for doc in docs), docs


@pytest.mark.parametrize("obj, text", DOCSTRING_CONTAINS, ids=row_ids(DOCSTRING_CONTAINS))
def test_docstring_holds_its_text(obj, text):
    docs = docstrings(obj)
    assert any(text in " ".join(doc.split("\n")) or text in doc for doc in docs), docs


# ---------------------------------------------------------------- signatures

def signature_texts(obj):
    """The registered signature texts of `obj`, defaults written in."""
    texts = []
    for signature, _, defaults, *_ in obj.__nb_signature__:
        texts.append(re.sub(r"\\(\d+)", lambda m: repr(defaults[int(m.group(1))]), signature))
    return texts


SIGNATURES = [
    (H.to_json, "def to_json(self) -> dict[str, object]"),
    (H.time, "def time(self, start: int = 0, end: int = -1) -> numpy.typing.NDArray[numpy.float64]"),
    (L.__init__, "def __init__(self, labels: numpy.typing.NDArray[numpy.signedinteger] | collections.abc.Sequence[int], "
                 "label_names: collections.abc.Sequence[str] = []) -> None"),
    (L.to_binary, "def to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]"),
    (L.to_one_hot, "def to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]"),
    (L.relabel, "def relabel(self, mapping: dict[int | str, int | str]) -> None"),
    (L.to_dict, "def to_dict(self) -> dict[str, object]"),
    (L.from_dict, "def from_dict(data: dict[str, object]) -> SAMLabels"),
    (S.from_data, "def from_data(data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, starts: "
                  "numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int] | None = None, samlabels: "
                  "SAMLabels | None = None) -> SAMScan"),
    (S.handler_from_data, "def handler_from_data(data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, starts: "
                          "numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int] | None = None, samlabels: "
                          "SAMLabels | None = None) -> SAMScan"),
    (S.time, "def time(self, index: int | None = None) -> numpy.typing.NDArray[numpy.float64]"),
    (S.set_labels, "def set_labels(self, labels: numpy.typing.NDArray[numpy.int8], label_names: "
                   "collections.abc.Sequence[str] = []) -> None"),
    (S.image, "def image(self, mode: str) -> numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.int8]"),
    (S.normalized_data, "def normalized_data(self) -> numpy.typing.NDArray[numpy.float32]"),
    (S._compute_stft, "def _compute_stft(self, nperseg: int = 256, noverlap: int = 128) -> "
                      "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
                      "numpy.typing.NDArray[numpy.complex64]]"),
    (S.psd, "def psd(self, nperseg: int = 256, noverlap: int = 128) -> tuple[numpy.typing.NDArray[numpy.float32], "
            "numpy.typing.NDArray[numpy.float32]]"),
    (S.power_spectrogram, "def power_spectrogram(self, nperseg: int = 256, noverlap: int = 128) -> "
                          "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
                          "numpy.typing.NDArray[numpy.float32]]"),
    (D.get_cube_X, "def get_cube_X(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"),
    (IO.read_h5sam, "def read_h5sam(path: str) -> tuple[numpy.typing.NDArray[numpy.int8], SAMHeader, SAMLabels, "
                    "numpy.typing.NDArray[numpy.int32] | None]"),
    (IO.write_h5sam, "def write_h5sam(path: str, data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, "
                     "samlabels: SAMLabels, starts: collections.abc.Sequence[int] | None = None) -> None"),
    (IO.convert_h5sam_to_h5samd, "def convert_h5sam_to_h5samd(input_paths: collections.abc.Sequence[str], "
                                 "output_path: str, pad_value: float = 0.0, unsupervised: bool | None = None) -> None"),
    (D.convert_from_paths, "def convert_from_paths(input_paths: collections.abc.Sequence[str], output_path: str, "
                           "pad_value: float = 0.0, unsupervised: bool | None = None) -> SAMDataset"),
    (P.lp, "def lp(data: numpy.typing.NDArray[numpy.float32], cutoff: float, fs: float) -> "
           "numpy.typing.NDArray[numpy.float32]"),
    (U.fft_spec, "def fft_spec(scan: numpy.typing.NDArray[numpy.float32], d: float = 1.0) -> "
                 "tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]"),
    (U.kurt, "def kurt(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float64]"),
]


# What the casters now say where the texts above are narrower than what the
# functions accept. Issue decisions, each kept word for word: a path also
# takes os.PathLike; an int8 or float32 input takes any numeric dtype (and an
# int8 matrix nested sequences), converted when every value fits; the image
# modes are a Literal; the conversions report progress through a keyword.
FLOAT_INPUT = "numpy.typing.NDArray[numpy.floating | numpy.integer | numpy.bool_]"
INT8_MATRIX = FLOAT_INPUT + " | collections.abc.Sequence[collections.abc.Sequence[int]]"
PATH = "str | os.PathLike[str]"
PROGRESS = "*, progress: collections.abc.Callable[[int, int], object] | None = None"
SCAN_FROM_DATA = ("(data: " + INT8_MATRIX + ", header: SAMHeader, starts: numpy.typing.NDArray[numpy.int32] | "
                  "collections.abc.Sequence[int] | None = None, samlabels: SAMLabels | None = None) -> SAMScan")
CONVERSION = ("(input_paths: collections.abc.Sequence[" + PATH + "], output_path: " + PATH + ", pad_value: float = 0.0, "
              "unsupervised: bool | None = None, " + PROGRESS + ")")
WIDENED = {
    S.from_data: "def from_data" + SCAN_FROM_DATA,
    S.handler_from_data: "def handler_from_data" + SCAN_FROM_DATA,
    S.set_labels: "def set_labels(self, labels: " + FLOAT_INPUT + " | collections.abc.Sequence[int], label_names: "
                  "collections.abc.Sequence[str] = []) -> None",
    S.image: "def image(self, mode: typing.Literal['max', 'absmax', 'power']) -> numpy.typing.NDArray[numpy.float32] | "
             "numpy.typing.NDArray[numpy.int8]",
    IO.read_h5sam: "def read_h5sam(path: " + PATH + ") -> tuple[numpy.typing.NDArray[numpy.int8], SAMHeader, SAMLabels, "
                   "numpy.typing.NDArray[numpy.int32] | None]",
    IO.write_h5sam: "def write_h5sam(path: " + PATH + ", data: " + INT8_MATRIX + ", header: SAMHeader, samlabels: "
                    "SAMLabels, starts: collections.abc.Sequence[int] | None = None) -> None",
    IO.convert_h5sam_to_h5samd: "def convert_h5sam_to_h5samd" + CONVERSION + " -> None",
    D.convert_from_paths: "def convert_from_paths" + CONVERSION + " -> SAMDataset",
    P.lp: "def lp(data: " + FLOAT_INPUT + ", cutoff: float, fs: float) -> numpy.typing.NDArray[numpy.float32]",
}


@pytest.mark.parametrize("obj, text", SIGNATURES, ids=row_ids(SIGNATURES))
def test_signature_text(obj, text):
    assert WIDENED.get(obj, text) in signature_texts(obj)


# ---------------------------------------------------------------- messages


def scan(rows=2, cols=3, scanlen=100, **kw):
    return make_scan(rows, cols, scanlen, **kw)


def labeled(rows=2, cols=3, scanlen=100):
    return scan(rows, cols, scanlen, labels=[0, 1] * (rows * cols // 2), names=["healthy", "crack"])


def without_labels(s):
    s.samlabels = k.SAMLabels()
    return s


def dataset(**kw):
    return k.SAMDataset([labeled()], **kw)


def signals(rows=2, cols=50):
    return np.random.default_rng(0).standard_normal((rows, cols)).astype(np.float32)


def write_h5py(path, **datasets):
    """A .h5sam or .h5samd made by h5py from the given datasets (and a header group for .h5sam)."""
    with h5py.File(path, "w") as f:
        if str(path).endswith(".h5sam"):
            h = f.create_group("header")
            for name, value in dict(scanspline=1, nlines=2, scanlen=4).items():
                h.attrs[name] = value
        for name, value in datasets.items():
            f[name] = value
    return str(path)


def write_dataset_then(path, **replace):
    dataset().save(str(path))
    with h5py.File(path, "r+") as f:
        for name, value in replace.items():
            del f[name]
            f[name] = value
    return str(path)


def field_named_extra(path):
    with pytest.warns(Warning):
        header = k.SAMHeader(scanspline=1, nlines=1, scanlen=4, samplerate=1.0, tzero=0, resolution=1.0,
                             extra={"mode": 1})
    k.io.write_h5sam(str(path), np.zeros((1, 4), np.int8), header, k.SAMLabels.create_unlabeled(1))


# (id, call given a temporary folder, exception class, start of the message).
# "{path}" in a message stands for the path the call used. Not here: what no
# Python call can reach. The singular linear system, the Chebyshev design and
# the element-count overflows are pinned by the C++ tests; a relabel key or a
# positive label of a third kind is refused by the binding's types first.
MESSAGES = [
    # header
    ("extra-value", lambda t: k.SAMHeader().__setattr__("extra", {"a": None}), ValueError,
     "cannot convert value to JSON"),
    ("extra-not-a-dict", lambda t: k.SAMHeader().__setattr__("extra", [("a", 1)]), RuntimeError, "bad cast"),
    # labels
    ("labels-empty", lambda t: k.SAMLabels([]), ValueError, "Labels array cannot be empty."),
    ("create-unlabeled-0", lambda t: k.SAMLabels.create_unlabeled(0), ValueError, "Labels array cannot be empty."),
    ("integrity-empty", lambda t: k.SAMLabels().verify_integrity(), ValueError, "Labels array empty."),
    ("integrity-below-minus-one", lambda t: k.SAMLabels([0, -2]).verify_integrity(), ValueError,
     "Labels array contains invalid values (less than -1)."),
    ("integrity-names-short", lambda t: k.SAMLabels([0, 3], ["healthy", "a"]).verify_integrity(), ValueError,
     "Label names list does not cover all label indices."),
    ("integrity-first-name", lambda t: k.SAMLabels([0, 1], ["Healthy", "crack"]).verify_integrity(), ValueError,
     "First label name must be 'healthy' if label names are provided."),
    ("integrity-duplicate", lambda t: k.SAMLabels([0, 1], ["healthy", "a", "a"]).verify_integrity(), ValueError,
     "Duplicate label name found: a"),
    ("label-index", lambda t: k.SAMLabels([0, 1])[2], IndexError, "label index out of range"),
    ("relabel-unknown-name", lambda t: k.SAMLabels([1, 2], ["healthy", "crack", "delam"]).relabel({"nothere": 1}),
     KeyError, "Label name not found: nothere"),
    ("merge-one", lambda t: k.merge_labels([k.SAMLabels([0])]), ValueError,
     "At least two SAMLabels instances are required to merge."),
    ("take-nothing", lambda t: k.SAMLabels([5, 6, 7]).take([]), ValueError, "Cannot take an empty index set."),
    ("from-dict-tuple", lambda t: k.SAMLabels.from_dict({"labels": (0, 1)}), ValueError,
     "Labels array cannot be empty."),
    ("from-dict-not-a-dict", lambda t: k.SAMLabels.from_dict([1]), RuntimeError, "bad cast"),
    ("relabel-bad-key", lambda t: k.SAMLabels([0, 1]).relabel({np.int64(1): 0}), RuntimeError, "bad cast"),
    # scans
    ("data-mismatch", lambda t: k.SAMScan.from_data(np.zeros((6, 100), np.int8),
                                                    k.SAMHeader(4, 2, 100, 100.0, 0, 1.0)), ValueError,
     "Data mismatch with header."),
    ("no-labels-no-signals", lambda t: k.SAMScan.from_data(np.zeros((0, 4), np.int8),
                                                           k.SAMHeader(0, 0, 4, 100.0, 0, 1.0)), ValueError,
     "Labels array cannot be empty."),
    ("scan-index", lambda t: scan()[6], IndexError, "scan index out of range"),
    ("scan-line-col", lambda t: scan().scan(2, 0), IndexError, "scan index out of range"),
    ("set-labels-count", lambda t: scan().set_labels(np.zeros(5, np.int8), ["healthy", "a"]), ValueError,
     "Length of labels must match the number of scans (nlines * cols)."),
    ("set-labels-names", lambda t: scan().set_labels(np.full(6, 2, np.int8), ["healthy", "a"]), ValueError,
     "Length of label_names must be greater than the maximum label index."),
    ("to-h5sam-extension", lambda t: scan().to_h5sam(str(t / "x.h5")), ValueError,
     "Output path must end with .h5sam"),
    ("rotate", lambda t: scan()._rotate(45), ValueError, "degrees must be 90, 180, or 270."),
    ("mirror", lambda t: scan()._mirror("xy"), ValueError, "orientation must be 'x' or 'y'"),
    ("mirrored-empty", lambda t: scan()._mirrored(""), ValueError, "orientation must be 'x' or 'y'"),
    ("lines", lambda t: scan()._rectangle_select(1, 1, 0, 3), ValueError, "Line range out of bounds for nlines=2"),
    ("columns", lambda t: scan()._rectangle_select(0, 1, 0, 4), ValueError, "Column range out of bounds for cols=3"),
    ("time-range", lambda t: scan()._time_range_select(5.0, 5.0), ValueError,
     "Invalid time range [5.000000, 5.000000] ns"),
    ("zgate-length", lambda t: scan()._zgate_copy(0.2, 0), ValueError, "Length must be a positive integer."),
    ("zgate-longer", lambda t: scan()._zgate_copy(0.2, 101), ValueError,
     "Zgate length cannot be greater than scan length."),
    ("zgate-threshold", lambda t: scan()._zgate_copy(float("nan"), 10), ValueError,
     "Threshold must be between 0.0 and 1.0."),
    ("downsample-zero", lambda t: scan()._downsampled(0), ValueError, "Downsampling factor must be at least 1."),
    ("downsample-longer", lambda t: scan()._downsampled(101), ValueError,
     "Downsampling factor cannot be greater than scan length."),
    ("downsample-mode", lambda t: scan()._downsample(2, "Mean"), ValueError,
     "Invalid mode. Choose from 'decimate', 'mean', 'median', or 'sample'."),
    ("decimate-short", lambda t: scan(scanlen=20)._downsampled(2, "decimate"), ValueError,
     "decimate: input too short"),
    ("image-mode", lambda t: scan().image("Max"), ValueError, "Unsupported image type: Max"),
    ("psd-nperseg", lambda t: scan().psd(256, 128), ValueError,
     "welch_psd: nperseg cannot be greater than the length of the signals."),
    ("psd-overlap", lambda t: scan().psd(64, 64), ValueError, "welch_psd: invalid nperseg/noverlap"),
    ("stft-overlap", lambda t: scan()._compute_stft(64, 64), ValueError, "stft: invalid nperseg/noverlap"),
    ("stft-nperseg", lambda t: scan()._compute_stft(256, 128), ValueError,
     "stft: nperseg cannot be greater than the length of the signals."),
    ("spectrogram-overlap", lambda t: scan().power_spectrogram(64, 64), ValueError,
     "spectrogram_psd: invalid nperseg/noverlap"),
    ("spectrogram-nperseg", lambda t: scan().power_spectrogram(256, 128), ValueError,
     "spectrogram_psd: nperseg cannot be greater than the length of the signals."),
    # datasets
    ("dataset-no-scans", lambda t: k.SAMDataset([]), ValueError,
     "SAMDataset must be initialized with at least one SAMHandler."),
    ("dataset-unlabeled-cube", lambda t: k.SAMDataset([labeled(), scan()], unsupervised=False), ValueError,
     "Cube 1 is unlabeled but dataset is supervised. Either set unsupervised=true or ensure all cubes have labels."),
    ("dataset-empty-labels", lambda t: k.SAMDataset([without_labels(scan())], unsupervised=True), ValueError,
     "Labels array cannot be empty."),
    ("strategy-lp", lambda t: dataset()._preprocess("lp"), ValueError, "'cutoff' and 'fs' are required for 'lp'."),
    ("strategy-bp", lambda t: dataset()._preprocess("bp", cutoff_low=1.0), ValueError,
     "'cutoff_low', 'cutoff_high' and 'fs' are required for 'bp'."),
    ("strategy-unknown", lambda t: dataset()._preprocess("LP"), ValueError, "Unknown preprocess strategy: LP"),
    ("cube-z", lambda t: dataset().get_cube_Z(99), RuntimeError, "Z has not been built yet."),
    ("cube-v", lambda t: dataset().get_cube_V(0), RuntimeError, "V has not been set."),
    ("cube-index", lambda t: dataset().get_cube_X(1), IndexError, "cube index out of range"),
    ("cube-index-negative", lambda t: dataset().get_cube_X(-1), IndexError, "cube index out of range"),
    ("unsupervised-labels", lambda t: k.SAMDataset([scan()]).get_cube_labels(0), RuntimeError,
     "This dataset is unsupervised. Labels are not available."),
    ("unsupervised-classes", lambda t: k.SAMDataset([scan()]).class_distribution(), RuntimeError,
     "This dataset is unsupervised. Labels are not available."),
    ("dataset-relabel", lambda t: dataset()._relabel({"nosuchname": 1}), IndexError,
     "Label name not found: nosuchname"),
    # .h5sam files
    ("read-h5sam-extension", lambda t: k.io.read_h5sam(str(t / "x.h5")), ValueError,
     "Unsupported file extension for path: {path}"),
    ("write-h5sam-extension", lambda t: k.io.write_h5sam(str(t / "x.h5"), np.zeros((1, 4), np.int8),
                                                         k.SAMHeader(1, 1, 4, 1.0, 0, 1.0),
                                                         k.SAMLabels.create_unlabeled(1)), ValueError,
     "Unsupported file extension for path: {path}"),
    ("from-file-extension", lambda t: k.SAMScan.from_file(str(t / "x.h5")), ValueError,
     "File format not supported: {path}"),
    ("read-h5sam-missing", lambda t: k.io.read_h5sam(str(t / "missing.h5sam")), RuntimeError,
     "read_h5sam({path}): "),
    ("data-rank", lambda t: k.io.read_h5sam(write_h5py(t / "r3.h5sam", data=np.zeros((2, 2, 1), np.int8))),
     RuntimeError, "'data' dataset must be 2-D"),
    ("label-names-type", lambda t: k.io.read_h5sam(write_h5py(t / "ln.h5sam", data=np.zeros((2, 4), np.int8),
                                                              labels=np.zeros(2, np.int8),
                                                              label_names=np.zeros(2, np.int8))),
     RuntimeError, "expected a string dataset"),
    ("write-field-named-extra", lambda t: field_named_extra(t / "f.h5sam"), RuntimeError, "write_h5sam({path}): "),
    # .h5samd files and the conversion
    ("save-extension", lambda t: dataset().save(str(t / "x.H5SAMD")), ValueError, "Path must end with .h5samd"),
    ("load-extension", lambda t: k.SAMDataset.load(str(t / "x.h5samd.bak")), ValueError,
     "Path must end with .h5samd"),
    ("read-h5samd-missing", lambda t: k.io.read_h5samd(str(t / "missing.h5samd")), RuntimeError,
     "read_h5samd({path}): "),
    ("x-rank", lambda t: k.io.read_h5samd(write_dataset_then(t / "x.h5samd", X=np.zeros(6, np.float32))),
     RuntimeError, "expected a 2-D dataset"),
    ("h5samd-label-names-type", lambda t: k.io.read_h5samd(write_dataset_then(t / "n.h5samd",
                                                                              label_names=np.zeros(2, np.int8))),
     RuntimeError, "expected a string dataset"),
    ("cube-shapes-rank", lambda t: k.io.read_h5samd(write_dataset_then(t / "c.h5samd",
                                                                       cube_shapes=np.zeros(2, np.int32))),
     RuntimeError, "'cube_shapes' dataset must be 2-D"),
    ("convert-output", lambda t: k.io.convert_h5sam_to_h5samd([str(t / "a.h5sam")], str(t / "out.h5sam")),
     ValueError, "Output path must end with .h5samd"),
    ("convert-no-inputs", lambda t: k.io.convert_h5sam_to_h5samd([], str(t / "out.h5samd")), ValueError,
     "At least one input path is required."),
    ("convert-input", lambda t: k.SAMDataset.convert_from_paths([str(t / "in.h5samd")], str(t / "out.h5samd")),
     ValueError, "Input path must be a .h5sam file: {path}"),
    # signal processing
    ("lp-cutoff", lambda t: k.preprocessing.lp(signals(), 60.0, 100.0), ValueError,
     "butter_lowpass: cutoff must be in (0, fs/2)"),
    ("bp-cutoffs", lambda t: k.preprocessing.bp(signals(), 20.0, 10.0, 100.0), ValueError,
     "butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2"),
    ("empty-rows", lambda t: k.preprocessing.envelope(np.zeros((2, 0), np.float32)), ValueError,
     "preprocessing: empty signal rows"),
    ("medfilt-even", lambda t: k.preprocessing.medfilt(signals(), 4), ValueError, "kernel_size must be odd"),
    ("savgol-window", lambda t: k.preprocessing.savgol(signals(2, 4), 5, 2), ValueError,
     "If mode is 'interp', window_length must be less than or equal to the size of x."),
    ("savgol-order", lambda t: k.preprocessing.savgol(signals(), 5, 5), ValueError,
     "polyorder must be less than window_length."),
    ("normalize-mode", lambda t: k.preprocessing.normalize(signals(), "MAX"), ValueError,
     "Unknown normalization mode: MAX"),
    ("gate-range", lambda t: k.preprocessing.gate(signals(2, 10), 5, 3), ValueError,
     "Invalid gate range [5:3] for signal length 10."),
    ("centroid-lengths", lambda t: k.utils.spectral_centroid(np.zeros(7, np.float32), signals(2, 8)), ValueError,
     "spectral_centroid: freqs/psd length mismatch"),
    ("energy-ratio-lengths", lambda t: k.utils.spectral_energy_ratio(np.zeros(7, np.float32), signals(2, 8), 1.0),
     ValueError, "spectral_energy_ratio: freqs/psd length mismatch"),
]


@pytest.mark.parametrize("call, kind, text", [row[1:] for row in MESSAGES], ids=[row[0] for row in MESSAGES])
def test_message_text(tmp_path, call, kind, text):
    with pytest.raises(kind) as info:
        call(tmp_path)
    message = str(info.value)
    expected = text
    paths = re.findall(r"[^\s()'\[\]]*" + re.escape(str(tmp_path)) + r"[^\s():'\[\]]*", message)
    if "{path}" in text:
        assert paths, message
        expected = text.replace("{path}", paths[0])
    assert message.startswith(expected), message


def test_label_name_warning_line(capfd):
    """The one line the label set's constructor writes when it replaces the first name."""
    k.SAMLabels([0, 1, -1], ["normal", "crack"])
    out = capfd.readouterr().out
    assert out == ("Warning: label_names provided but label 0 name is not 'healthy'. "
                   "Changing first label name to 'healthy'.\n"), out


@pytest.mark.parametrize("call, name", [
    (lambda: k.SAMHeader(interpolated=1), "__init__"),
    (lambda: k.SAMLabels.create_unlabeled(-1), "create_unlabeled"),
    (lambda: k.SAMHeader().time("x"), "time"),
    (lambda: k.preprocessing.lp(1, 2, 3), "lp"),
], ids=["constructor", "static-method", "method", "operation"])
def test_type_mismatch_text(call, name):
    with pytest.raises(TypeError) as info:
        call()
    text = str(info.value)
    assert text.startswith(f"{name}(): incompatible function arguments. The following argument types are supported:\n")
    assert "\nInvoked with types: " in text
