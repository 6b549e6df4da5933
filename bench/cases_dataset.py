"""Dataset cases: pooling 8 scans of 200 x 200 x 1000 (320 MB of int8), saving and
loading the pool, and streaming the 8 scan files into one .h5samd file."""

import os
import tempfile

import h5py
import numpy as np

import _korvane as k
from harness import case, sync_to_disk

SCANS, ROWS, COLS, SCANLEN = 8, 200, 200, 1000
SAVED_SCANS = 2  # save/load run on a 320 MB float32 pool to keep the run short
CHUNK_BYTES = 1 << 20


def echo_rows(rng, rows, scanlen):
    """Gated echoes: a pulse with noise under its envelope at a depth that varies across the grid, and the
    quiet rest quantised to zero, as 8-bit acquisitions look."""
    t = np.arange(scanlen, dtype=np.float32)[None, :]
    depth = (300 + 40 * np.sin(np.arange(rows, dtype=np.float32) / 9.0))[:, None] + rng.normal(0, 3, (rows, 1))
    amplitude = 60 + 20 * rng.random((rows, 1), dtype=np.float32)
    envelope = np.exp(-((t - depth.astype(np.float32)) / 40.0) ** 2)
    signal = envelope * (amplitude * np.sin(t / 3.0) + 8 * rng.standard_normal((rows, scanlen), dtype=np.float32))
    return np.round(signal).astype(np.int8)


def make_scan(seed, scanlen=SCANLEN, scale=1.0):
    rng = np.random.default_rng(seed)
    rows = round(ROWS * scale)
    n = rows * COLS
    data = np.concatenate([echo_rows(rng, min(5000, n - first), scanlen) for first in range(0, n, 5000)])
    header = k.SAMHeader(COLS, rows, scanlen, 250.0, 0, 25.0)
    labels = k.SAMLabels(rng.integers(0, 3, n).astype(np.int8), ["healthy", "crack", f"void{seed % 2}"])
    return k.SAMScan.from_data(data, header, samlabels=labels)


def make_scans(count=SCANS, scale=1.0):
    return [make_scan(seed, scale=scale) for seed in range(count)]


def chunk_rows(rows, cols):
    row_bytes = 4 * cols
    if rows == 0 or row_bytes == 0 or row_bytes > CHUNK_BYTES:
        return 1
    return min(rows, CHUNK_BYTES // row_bytes)


def numpy_pool(scans, pad=0.0):
    """What a user writes without korvane: convert, pad, concatenate."""
    maxlen = max(s.scanlen for s in scans)
    blocks = [np.pad(s.data.astype(np.float32), ((0, 0), (0, maxlen - s.scanlen)), constant_values=pad)
              for s in scans]
    return np.concatenate(blocks), np.concatenate([s.labels for s in scans])


def h5py_save(path, X, labels, names, shapes, resolutions, scanlens):
    with h5py.File(path, "w") as f:
        f.create_dataset("X", data=X, chunks=(chunk_rows(*X.shape), X.shape[1]), compression="gzip",
                         compression_opts=3)
        f.create_dataset("labels", data=labels, chunks=(min(len(labels), 65536),), compression="gzip",
                         compression_opts=3)
        f.create_dataset("label_names", data=np.array([n.encode() for n in names]), chunks=(1,), compression="gzip",
                         compression_opts=3)
        f["cube_shapes"] = np.array(shapes, np.int32)
        f["cube_resolutions"] = np.array(resolutions, np.float64)
        f["scanlens"] = np.array(scanlens, np.int32)
        f["unsupervised"] = np.uint8(0)


def h5py_load(path):
    with h5py.File(path, "r") as f:
        return {name: f[name][()] for name in f}


def h5py_convert(inputs, output, pad=0.0):
    """A straightforward streaming conversion: shapes and labels first, then one file's samples at a time."""
    shapes, rows, lengths, resolutions, labels = [], [], [], [], []
    for path in inputs:
        with h5py.File(path, "r") as f:
            rows.append(f["data"].shape[0])
            lengths.append(f["data"].shape[1])
            shapes.append((f["header"].attrs["nlines"], f["header"].attrs["scanspline"]))
            resolutions.append(f["header"].attrs["resolution"])
            labels.append(f["labels"][()])
    total, maxlen = sum(rows), max(lengths)
    with h5py.File(output, "w") as out:
        X = out.create_dataset("X", (total, maxlen), np.float32, chunks=(chunk_rows(total, maxlen), maxlen),
                               compression="gzip", compression_opts=3)
        offset = 0
        for path, count, length in zip(inputs, rows, lengths):
            with h5py.File(path, "r") as f:
                data = f["data"][()]
            block = np.full((count, maxlen), pad, np.float32)
            block[:, :length] = data
            X[offset:offset + count] = block
            offset += count
        values = np.concatenate(labels)
        out.create_dataset("labels", data=values, chunks=(min(len(values), 65536),), compression="gzip",
                           compression_opts=3)
        out["cube_shapes"] = np.array(shapes, np.int32)
        out["cube_resolutions"] = np.array(resolutions, np.float64)
        out["scanlens"] = np.array(lengths, np.int32)
        out["unsupervised"] = np.uint8(0)


def write_scan_files(folder, count=SCANS, scale=1.0):
    paths = []
    for seed in range(count):
        paths.append(os.path.join(folder, f"scan{seed}.h5sam"))
        make_scan(seed, scale=scale).to_h5sam(paths[-1])
    return paths


def _same_pool(output):
    """The pooled matrix of a dataset or of the NumPy tuple (label values are merged by name, not concatenated)."""
    return output[0] if isinstance(output, tuple) else np.asarray(output.X)


def _same_file(path):
    """What the two writers must agree on: the pooled matrix."""
    with h5py.File(path, "r") as f:
        return f["X"][()]


@case("dataset build from 8 scans 200x200x1000", "NumPy convert+pad+concatenate", result=_same_pool, rtol=0, atol=0,
      copy_bytes=lambda scans: 5 * sum(s.data.nbytes for s in scans))
def _build():
    return lambda scale: make_scans(scale=scale), lambda scans: k.SAMDataset(scans), numpy_pool


@case("dataset save 320 MB float32 pool", "h5py, same layout, synced to disk", result=lambda path: _same_file(path), rtol=0, atol=0)
def _save():
    folder = tempfile.mkdtemp()
    ours, theirs = os.path.join(folder, "ours.h5samd"), os.path.join(folder, "theirs.h5samd")

    def setup(scale):
        ds = k.SAMDataset(make_scans(SAVED_SCANS, scale))
        return ds, ds.X, ds.labels.labels, ds.dataset_label_names

    def write_theirs(data):
        ds, X, labels, names = data
        h5py_save(theirs, X, labels, names, ds.cube_shapes, ds.cube_resolutions, ds.scanlens)
        sync_to_disk(theirs)
        return theirs

    def write_ours(data):
        data[0].save(ours)
        return ours
    return setup, write_ours, write_theirs


@case("dataset load 320 MB float32 pool", "h5py, same layout",
      result=lambda out: [out["X"], out["labels"]] if isinstance(out, dict) else [out.X, out.labels.labels], rtol=0,
      atol=0)
def _load():
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "pool.h5samd")

    def setup(scale):
        k.SAMDataset(make_scans(SAVED_SCANS, scale)).save(path)
        return path
    return setup, k.SAMDataset.load, h5py_load


@case("dataset convert 8 .h5sam files 200x200x1000", "h5py+NumPy streaming script, synced to disk", result=_same_file, rtol=0,
      atol=0)
def _convert():
    folder = tempfile.mkdtemp()
    ours, theirs = os.path.join(folder, "ours.h5samd"), os.path.join(folder, "theirs.h5samd")

    def setup(scale):
        return write_scan_files(folder, scale=scale)

    def convert_ours(inputs):
        k.io.convert_h5sam_to_h5samd(inputs, ours)
        return ours

    def convert_theirs(inputs):
        h5py_convert(inputs, theirs)
        sync_to_disk(theirs)
        return theirs
    return setup, convert_ours, convert_theirs
