"""Valid files whose samples begin like a global heap collection.

The file driver looks at global heap collections before the library decodes
them, and refuses damaged ones. Samples are free to begin with the bytes a
collection begins with ("GCOL", version 1, a size, then an object of size 0,
which would be a damaged collection): files written by h5py with such
samples, at the start of the data and at the start of a later grid line, in
every storage layout, read through every reader as h5py reads them.
"""

import os
import subprocess
import sys

import h5py
import numpy as np
import pytest

import _korvane as k
import korvane as kv
from samples import make_scan

LINES, COLS, SCANLEN = 6, 5, 64
# A collection of 48 bytes whose first object claims no space.
LOOKALIKE = b"GCOL\x01\x00\x00\x00" + (48).to_bytes(8, "little") + bytes(16)
LAYOUTS = {
    "contiguous": {},
    "chunked": {"chunks": (3, SCANLEN)},
    "deflated": {"chunks": (3, SCANLEN), "compression": "gzip"},
}
# The first signal, and the first of grid line 3 (which also starts a chunk of 3 rows).
ROWS = [0, 3 * COLS]


def lookalike_samples(row):
    data = np.random.default_rng(row).integers(-128, 128, size=(LINES * COLS, SCANLEN), dtype=np.int8)
    data[row, :len(LOOKALIKE)] = np.frombuffer(LOOKALIKE, np.int8)
    return data


@pytest.fixture(params=[(layout, row) for layout in LAYOUTS for row in ROWS],
                ids=[f"{layout}-row{row}" for layout in LAYOUTS for row in ROWS])
def scan_file(tmp_path, request):
    """A .h5sam with texts in a global heap (label names, the header's texts)
    whose samples h5py wrote again in the layout asked for."""
    layout, row = request.param
    data = lookalike_samples(row)
    path = tmp_path / "lookalike.h5sam"
    scan = make_scan(LINES, COLS, SCANLEN, labels=[0, 1] * (LINES * COLS // 2), names=["healthy", "crack"],
                     data=data)
    scan.header.extra = {"operator": "ana"}
    scan.to_h5sam(path)
    with h5py.File(path, "r+") as f:
        del f["data"]
        f.create_dataset("data", data=data, **LAYOUTS[layout])
    return str(path), row


def korvane_check(path):
    """`korvane check` as a user runs it, in a child process with a timeout."""
    search = os.pathsep.join([os.path.dirname(os.path.abspath(k.__file__)),
                              os.path.dirname(os.path.dirname(os.path.abspath(kv.__file__)))])
    result = subprocess.run([sys.executable, "-m", "korvane", "check", path], capture_output=True, text=True,
                            env=dict(os.environ, PYTHONPATH=search), timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr


def h5py_samples(path, name="data"):
    with h5py.File(path, "r") as f:
        return f[name][()]


def test_scan_readers_read_what_h5py_reads(scan_file):
    path, row = scan_file
    expected = h5py_samples(path)
    assert expected[row].tobytes().startswith(LOOKALIKE)
    np.testing.assert_array_equal(k.SAMScan.from_file(path).data, expected)
    deferred = k.SAMScan.from_file(path, mmap=True)
    np.testing.assert_array_equal(deferred.scan(row), expected[row])
    np.testing.assert_array_equal(deferred.data, expected)
    np.testing.assert_array_equal(k.io.read_h5sam(path)[0], expected)
    np.testing.assert_array_equal(k.io._read_h5sam_rows(path, row, row + 1), expected[row:row + 1])
    np.testing.assert_array_equal(k.io._read_h5sam_rows(path, row, LINES * COLS), expected[row:])


def test_xarray_line_reads_read_what_h5py_reads(scan_file):
    xr = pytest.importorskip("xarray")
    path, row = scan_file
    expected = h5py_samples(path).reshape(LINES, COLS, SCANLEN)
    with xr.open_dataset(path, engine="korvane") as ds:
        np.testing.assert_array_equal(ds.signals[row // COLS].values, expected[row // COLS])
        np.testing.assert_array_equal(ds.signals[row // COLS:].values, expected[row // COLS:])


def test_conversion_and_check_take_the_file(scan_file, tmp_path):
    path, _ = scan_file
    out = str(tmp_path / "pool.h5samd")
    k.io.convert_h5sam_to_h5samd([path], out)
    np.testing.assert_array_equal(h5py_samples(out, "X"), h5py_samples(path).astype(np.float32))
    korvane_check(path)


@pytest.fixture(params=list(LAYOUTS))
def pool_file(tmp_path, request):
    """A .h5samd whose X (float32) h5py wrote again, rows 0 and 3 beginning with the lookalike bytes."""
    scan_path = str(tmp_path / "cube.h5sam")
    make_scan(LINES, COLS, SCANLEN, labels=[0, 1] * (LINES * COLS // 2), names=["healthy", "crack"]).to_h5sam(
        scan_path)
    path = str(tmp_path / "pool.h5samd")
    k.io.convert_h5sam_to_h5samd([scan_path], path)
    X = h5py_samples(path, "X")
    X[3, :len(LOOKALIKE) // 4] = np.frombuffer(LOOKALIKE, np.float32)
    X[0, :len(LOOKALIKE) // 4] = np.frombuffer(LOOKALIKE, np.float32)
    with h5py.File(path, "r+") as f:
        del f["X"]
        f.create_dataset("X", data=X, **LAYOUTS[request.param])
    return path


def test_pool_readers_read_what_h5py_reads(pool_file):
    expected = h5py_samples(pool_file, "X")
    assert expected[3].tobytes().startswith(LOOKALIKE)
    np.testing.assert_array_equal(k.SAMDataset.load(pool_file).X, expected)
    np.testing.assert_array_equal(k.io.read_h5samd(pool_file).X, expected)
    np.testing.assert_array_equal(k.io._read_h5samd_rows(pool_file, 3, 4)[0], expected[3:4])
    xr = pytest.importorskip("xarray")
    with xr.open_dataset(pool_file, engine="korvane") as ds:
        np.testing.assert_array_equal(ds.X[3:].values, expected[3:])
    pytest.importorskip("dask")
    import korvane.dask as kd

    lazy = kd.from_h5samd(pool_file, rows_per_chunk=3)
    np.testing.assert_array_equal(lazy.X.compute(scheduler="synchronous"), expected)
    korvane_check(pool_file)
