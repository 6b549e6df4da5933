"""Every refusal names the argument, the value given and what is allowed.

Where a message is fixed word for word it stays ``str(error)`` and the
specifics travel as a note on the exception (``__notes__``, printed by
tracebacks under the message)."""

import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import _korvane as k
import korvane
from samples import make_scan


def told(error):
    """What a traceback shows: the message, then the notes."""
    return "\n".join([str(error), *getattr(error, "__notes__", [])])


@pytest.fixture(scope="module")
def scan():
    return make_scan(rows=4, cols=5, scanlen=50)


@pytest.fixture(scope="module")
def dataset(scan):
    return k.SAMDataset([scan])


def wrong_rows(scan):
    header = k.SAMHeader(scanspline=3, nlines=2, scanlen=50, samplerate=100.0, tzero=0, resolution=1.0)
    k.SAMScan.from_data(np.zeros((5, 50), np.int8), header)


MISTAKES = [
    # (call, kind, exact message or None, fragments of message + notes)
    (lambda s, d: s.crop(3, 1, 0, 5), ValueError, "Line range out of bounds for nlines=4",
     ["line_start=3, line_end=1", "reversed", "0 <= line_start < line_end <= nlines=4"]),
    (lambda s, d: s.crop(2, 2, 0, 5), ValueError, "Line range out of bounds for nlines=4",
     ["line_start=2, line_end=2", "empty"]),
    (lambda s, d: s.crop(0, 9, 0, 5), ValueError, "Line range out of bounds for nlines=4",
     ["line_end=9", "outside the 4 available"]),
    (lambda s, d: s.crop(0, 4, -1, 2), ValueError, "Column range out of bounds for cols=5",
     ["col_start=-1", "outside the 5 available", "col_end <= cols=5"]),
    (lambda s, d: wrong_rows(s), ValueError, "Data mismatch with header.",
     ["(5, 50)", "nlines * scanspline = 2 * 3", "scanlen = 50"]),
    (lambda s, d: s.zgate(0.3), ValueError, "Zgate length cannot be greater than scan length.",
     ["length=2000", "scanlen=50", "1 <= length <= 50"]),
    (lambda s, d: s.zgate(0.3, 0), ValueError, "Length must be a positive integer.", ["length=0", "1 <= length"]),
    (lambda s, d: s.zgate(1.5, 10), ValueError, "Threshold must be between 0.0 and 1.0.",
     ["threshold=1.5", "0.0 <= threshold <= 1.0"]),
    (lambda s, d: s.cscan("energy"), ValueError, "Unsupported image type: energy",
     ["mode='energy'", "'max', 'absmax', 'power', 'p2p', 'rms'"]),
    (lambda s, d: s.image("rms"), ValueError, "Unsupported image type: rms", ["mode='rms'", "'max', 'absmax', 'power'"]),
    (lambda s, d: s.downsample(2, "avg"), ValueError,
     "Invalid mode. Choose from 'decimate', 'mean', 'median', or 'sample'.", ["mode='avg'"]),
    (lambda s, d: s.downsample(60), ValueError, "Downsampling factor cannot be greater than scan length.",
     ["factor=60", "scanlen=50"]),
    (lambda s, d: s.mirror("z"), ValueError, "orientation must be 'x' or 'y'", ["orientation='z'", "'x', 'y'"]),
    (lambda s, d: s.rotate(45), ValueError, "degrees must be 90, 180, or 270.", ["degrees=45", "multiple of 90"]),
    (lambda s, d: d.copy().preprocess("highpass"), ValueError, "Unknown preprocess strategy: highpass",
     ["strategy='highpass'", "'lp', 'bp', 'gate', 'savgol'", "'moving_average'"]),
    (lambda s, d: korvane.preprocessing.normalize(np.ones((2, 4), np.float32), "l2"), ValueError,
     "Unknown normalization mode: l2", ["mode='l2'", "'max', 'minmax', 'zscore'"]),
    (lambda s, d: d.copy().preprocess("savgol", cutoff=1e6), TypeError, None,
     ["'savgol'", "'cutoff'", "window_length, polyorder"]),
    (lambda s, d: d.copy().preprocess("detrend", window=3), TypeError, None, ["'detrend'", "'window'", "none"]),
    (lambda s, d: k.SAMHeader(1, 1, 4, 1.0, 0, 1.0, extra={"gain": np.float32(1.5)}), ValueError, "cannot convert value to JSON",
     ["extra['gain']", "numpy.float32", "value.item()", "int, float, bool, str"]),
    # The scan's 50 samples at 100 MHz from tzero 0: times 0 to 500 ns.
    (lambda s, d: s.time_window(3000, 4000), ValueError, "Invalid time range [3000.000000, 4000.000000] ns",
     ["50 samples span 0 to 500 ns", "one every 10 ns"]),
    (lambda s, d: s.time_window(200, 100), ValueError, "Invalid time range [200.000000, 100.000000] ns",
     ["span 0 to 500 ns", "start_time must be below end_time"]),
    (lambda s, d: korvane.set_num_threads(2.0), TypeError, "set_num_threads(): n must be int, not float (2.0)", []),
    # The constructor's TypeError stays the binding library's list of its forms; the note says what was wrong.
    (lambda s, d: k.SAMHeader(scanspline=1, nlines=1, scanlen=4, samplingrate=100.0, tzero=0, resolution=1.0),
     TypeError, None, ["incompatible function arguments", "unexpected keyword argument 'samplingrate'",
                       "did you mean 'samplerate'?", "missing: samplerate."]),
    (lambda s, d: k.SAMHeader(1, 1, 4, 100.0, 12.5, 1.0), TypeError, None,
     ["tzero must be int, not float (12.5)", "whole number (time origin in ns)"]),
    (lambda s, d: k.SAMHeader(1, 1, 4, 100.0, 0, 1.0, interpolated=1), TypeError, None,
     ["interpolated must be bool, not int (1)", "True or False"]),
    (lambda s, d: k.SAMHeader(1, 1, 4, 100.0, 0, 1.0, nlines=2), TypeError, None, ["nlines twice"]),
    (lambda s, d: k.SAMHeader(nlines=2), TypeError, None,
     ["missing: scanspline, scanlen, samplerate, tzero, resolution."]),
    (lambda s, d: k.SAMScan.from_file("x.h5"), ValueError, "File format not supported: x.h5", [".h5sam file"]),
    (lambda s, d: k.SAMScan.from_file("pool.h5samd"), ValueError, "File format not supported: pool.h5samd",
     [".h5sam file", "SAMDataset.load"]),
]


@pytest.mark.parametrize("call, kind, message, fragments", MISTAKES)
def test_refusals_name_argument_value_and_choices(scan, dataset, call, kind, message, fragments):
    with pytest.raises(kind) as caught:
        call(scan, dataset)
    if message is not None:
        assert str(caught.value) == message  # fixed texts stay word for word
    for fragment in fragments:
        assert fragment in told(caught.value)


# Each list of names the module exports, against the operation that takes
# them: every name is accepted, and a refusal offers exactly these names.
NAME_TABLES = {
    "preprocess_strategy": lambda s, d, name: d.copy()._preprocess(name, cutoff=1e6, cutoff_low=1e6, cutoff_high=2e7,
                                                                   fs=1e8),
    "normalize_mode": lambda s, d, name: korvane.preprocessing.normalize(np.ones((2, 4), np.float32), name),
    "downsample_mode": lambda s, d, name: s._downsampled(2, name),
    "image_mode": lambda s, d, name: s.image(name),
    "cscan_mode": lambda s, d, name: s.cscan(name),
}


@pytest.mark.parametrize("table", NAME_TABLES)
def test_exported_names_are_the_names_taken(scan, dataset, table):
    names = k._choices[table]
    for name in names:
        NAME_TABLES[table](scan, dataset, name)
    with pytest.raises(ValueError) as caught:
        NAME_TABLES[table](scan, dataset, names[0].upper())
    assert "is not one of " + ", ".join(repr(name) for name in names) + "." in told(caught.value)


def test_exported_file_kinds_are_the_kinds_told():
    assert [k.io._file_kind("part." + kind) for kind in k._choices["file_kind"]] == list(k._choices["file_kind"])


def test_valid_calls_still_pass(scan, dataset):
    # The rules above refuse only what they should.
    assert scan.crop(0, 4, 0, 5).shape == (4, 5)
    d = dataset.copy()
    d.preprocess("savgol", window_length=7, polyorder=3)
    d.preprocess("normalize", mode="zscore")
    d.preprocess("detrend")


def test_notes_reach_tracebacks_and_the_command_line():
    code = "import _korvane as k\nk.preprocessing.normalize(__import__('numpy').ones((1, 3), 'float32'), 'l2')"
    # The child inherits the environment (the sanitized build needs its preloaded runtime).
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            env=dict(os.environ, PYTHONPATH=":".join(sys.path)))
    lines = result.stderr.strip().splitlines()
    assert lines[-2:] == ["ValueError: Unknown normalization mode: l2",
                          "mode='l2' is not one of 'max', 'minmax', 'zscore'."]


def test_field_names_as_extra_keys_warn_and_are_not_written(tmp_path):
    with pytest.warns(korvane.KorvaneWarning, match="extra key 'nlines' is the name of a header field"):
        header = k.SAMHeader(scanspline=1, nlines=1, scanlen=4, samplerate=1.0, tzero=0, resolution=1.0,
                             extra={"nlines": 99})
    scan = k.SAMScan.from_data(np.zeros((1, 4), np.int8), header)
    path = tmp_path / "x.h5sam"
    # A runtime error with the write's context, as every refused write.
    with pytest.raises(k.FileWriteError, match="the extra key 'nlines' is the name of a header field") as info:
        scan.to_h5sam(str(path))
    assert isinstance(info.value, RuntimeError) and str(info.value).startswith(f"write_h5sam({path}): ")
    assert not path.exists()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        k.SAMHeader(1, 1, 4, 1.0, 0, 1.0, extra={"operator": "ana"})  # any other key is quiet
