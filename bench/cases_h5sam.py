"""Scan file cases: writing and reading a ~100 MB scan."""

import os
import tempfile

import h5py
import numpy as np

import _korvane as k
from harness import case, sync_to_disk

ROWS, COLS, SCANLEN = 320, 320, 1000  # 102.4 MB of int8 samples


def _make_scan(scale=1.0):
    rows = round(ROWS * scale)
    rng = np.random.default_rng(0)
    # Echo-like content (smooth, partly sparse) so compression has realistic work.
    t = np.arange(SCANLEN)
    base = (60 * np.sin(t / 7.0) * np.exp(-((t - 300) / 80.0) ** 2)).astype(np.int8)
    data = np.tile(base, (rows * COLS, 1))
    data += rng.integers(-3, 4, size=data.shape, dtype=np.int8)
    header = k.SAMHeader(COLS, rows, SCANLEN, 250.0, 0, 25.0)
    return k.SAMScan.from_data(data, header)


def _h5py_write(path, scan):
    data = scan.data
    chunk_rows = min(data.shape[0], 1048576 // data.shape[1])
    with h5py.File(path, "w") as f:
        g = f.create_group("header")
        for key, value in scan.header.to_json().items():
            g.attrs[key] = value
        f.create_dataset("data", data=data, chunks=(chunk_rows, data.shape[1]), compression="gzip",
                         compression_opts=3)
        f.create_dataset("labels", data=scan.labels, chunks=(min(len(scan.labels), 65536),), compression="gzip",
                         compression_opts=3)


def _h5py_read(path):
    with h5py.File(path, "r") as f:
        return f["data"][()], dict(f["header"].attrs), f["labels"][()]


def _file_contents(path):
    with h5py.File(path, "r") as f:
        return [f["data"][()], f["labels"][()]]


@case("h5sam write 100 MB scan", "h5py, same layout, synced to disk", result=_file_contents, rtol=0, atol=0)
def _write():
    folder = tempfile.mkdtemp()
    ours, theirs = os.path.join(folder, "ours.h5sam"), os.path.join(folder, "theirs.h5sam")

    def write_ours(scan):
        scan.to_h5sam(ours)
        return ours

    def write_theirs(scan):
        _h5py_write(theirs, scan)
        sync_to_disk(theirs)
        return theirs
    return _make_scan, write_ours, write_theirs


@case("h5sam read 100 MB scan", "h5py, same layout",
      result=lambda out: [out[0], out[2]] if isinstance(out, tuple) else [out.data, out.labels], rtol=0, atol=0)
def _read():
    folder = tempfile.mkdtemp()
    ours, theirs = os.path.join(folder, "ours.h5sam"), os.path.join(folder, "theirs.h5sam")

    def setup(scale):
        scan = _make_scan(scale)
        scan.to_h5sam(ours)
        _h5py_write(theirs, scan)
        return None
    return setup, lambda _: k.SAMScan.from_file(ours), lambda _: _h5py_read(theirs)
