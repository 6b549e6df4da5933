"""Partial reads: korvane.open against h5py with the file kept open, and
training batches with the chunk-aware sampler."""

import os
import tempfile
import time

import h5py
import numpy as np

import _korvane as k
import korvane
from harness import case

NLINES, COLS, SCANLEN = 200, 200, 1000  # 40 MB of int8 A-scans, 40 stored chunks
POOL_ROWS, MAXLEN = 16384, 1000  # 64 MB of float32 rows
BATCH = 256


def _scan_file():
    path = os.path.join(tempfile.mkdtemp(), "grid.h5sam")
    rng = np.random.default_rng(0)
    t = np.arange(SCANLEN)
    echo = (60 * np.sin(t / 7.0) * np.exp(-((t - 300) / 80.0) ** 2)).astype(np.int8)
    data = np.tile(echo, (NLINES * COLS, 1)) + rng.integers(-3, 4, (NLINES * COLS, SCANLEN), dtype=np.int8)
    k.SAMScan.from_data(data, k.SAMHeader(COLS, NLINES, SCANLEN, 250.0, 0, 25.0)).to_h5sam(path)
    return path


def _pool_file():
    path = os.path.join(tempfile.mkdtemp(), "pool.h5samd")
    rng = np.random.default_rng(1)
    data = rng.integers(-100, 100, (POOL_ROWS, MAXLEN), dtype=np.int8)
    data[:, 600:] = 0  # echoes end early, so compression has realistic work
    labels = k.SAMLabels(rng.integers(0, 2, POOL_ROWS), ["healthy", "bad"])
    scan = k.SAMScan.from_data(data, k.SAMHeader(128, POOL_ROWS // 128, MAXLEN, 250.0, 0, 25.0), samlabels=labels)
    k.SAMDataset([scan]).save(path)
    return path


PICKS = np.random.default_rng(2).integers(0, [NLINES, COLS], size=(200, 2))


@case("open: 200 random A-scans of a 200x200x1000 .h5sam", "h5py, file kept open, one row per read")
def _random_ascans():
    def setup():
        path = _scan_file()
        return path, h5py.File(path, "r")["data"]

    def ours(data):
        with korvane.open(data[0]) as f:  # opened inside: a fresh cache every round
            return np.stack([f.signals[y, x] for y, x in PICKS])

    def theirs(data):
        return np.stack([data[1][y * COLS + x] for y, x in PICKS])

    return setup, ours, theirs


@case("open: 200 random A-scans of a deferred 200x200x1000 scan", "h5py, file kept open, one row per read")
def _deferred_ascans():
    def setup():
        path = _scan_file()
        return path, h5py.File(path, "r")["data"]

    def ours(data):
        scan = k.SAMScan.from_file(data[0], mmap=True)  # loaded inside: a fresh cache every round
        return np.stack([scan.read_signals((y, x)) for y, x in PICKS])

    def theirs(data):
        return np.stack([data[1][y * COLS + x] for y, x in PICKS])

    return setup, ours, theirs


def _patch_of(data):
    y0, x0 = 90, 120
    return [(y, x) for y in range(y0, y0 + 16) for x in range(x0, x0 + 16)]


@case("open: a 16x16 patch of A-scans of a 200x200x1000 .h5sam", "h5py, file kept open, one row per read",
      fastest=lambda data: np.stack([data[1][y * COLS + 120:y * COLS + 136] for y in range(90, 106)]).reshape(
          256, SCANLEN), fastest_name="h5py, one slab per line")
def _patch():
    def setup():
        path = _scan_file()
        return path, h5py.File(path, "r")["data"]

    def ours(data):
        with korvane.open(data[0]) as f:
            return f.signals[90:106, 120:136].reshape(256, SCANLEN)

    def theirs(data):
        return np.stack([data[1][y * COLS + x] for y, x in _patch_of(data)])

    return setup, ours, theirs


def _epoch_sum(output):
    return np.asarray(output)


@case("open: an epoch of random 256-row batches of a 64 MB .h5samd", "h5py, file kept open, sorted fancy indexing",
      fastest=lambda data: data[1][()].sum(axis=0, dtype=np.float64), fastest_name="h5py, one sequential read",
      result=_epoch_sum, rtol=1e-9, atol=0)
def _epoch():
    def setup():
        path = _pool_file()
        return path, h5py.File(path, "r")["X"]

    def ours(data):
        ds = korvane.ml.SignalDataset(data[0])
        total = np.zeros(MAXLEN)
        for batch in korvane.ml.ChunkBatchSampler(ds, BATCH, seed=0):
            total += ds.batch(batch)[0].sum(axis=0, dtype=np.float64)
        ds.file.close()
        return total

    def theirs(data):
        order = np.random.default_rng(0).permutation(POOL_ROWS)
        total = np.zeros(MAXLEN)
        for first in range(0, POOL_ROWS, BATCH):
            total += data[1][np.sort(order[first:first + BATCH])].sum(axis=0, dtype=np.float64)
        return total

    return setup, ours, theirs


@case("open: opening a .h5samd file", "h5py.File, its X dataset and the parts korvane.open reads at open",
      result=lambda output: None)
def _open_time():
    def setup():
        return _pool_file()

    def ours(path):
        with korvane.open(path) as f:
            return f.X.shape

    def theirs(path):
        # korvane.open reads the labels and the lists of cubes at open, and
        # checks the layout: the same reads through h5py.
        with h5py.File(path, "r") as f:
            parts = {name: f[name][()] for name in f if name != "X"}
            return f["X"].shape, parts

    return setup, ours, theirs


if __name__ == "__main__":  # the open time on its own, in ms
    path = _scan_file()
    times = []
    for _ in range(20):
        start = time.perf_counter()
        korvane.open(path).close()
        times.append(time.perf_counter() - start)
    print(f"korvane.open: median {1e3 * np.median(times):.2f} ms, max {1e3 * max(times):.2f} ms")
