"""What a file's storage holds, not what it claims: odd chunkings read in
blocks of rows (the same values as h5py, memory that follows the data), and
extents that the file cannot hold refused at once by every reader, the lazy
ones included. Readers that could run out of memory or time on a claim run
in child processes with a timeout."""

import os
import re
import subprocess
import sys

import h5py
import numpy as np
import pytest

import _korvane as k
from children import child_env, run_child
from malformed.cases import HEADER, _header_value

pytestmark = pytest.mark.slow  # files of odd storage, many read in children


def write_h5sam(path, data, labels=None, **storage):
    """A .h5sam of `data` as h5py stores it with `storage` (chunks, compression, ...)."""
    with h5py.File(path, "w") as f:
        header = f.create_group("header")
        for name, value in dict(HEADER, scanspline=data.shape[0], nlines=1, scanlen=data.shape[1]).items():
            header.attrs[name] = _header_value(name, value)
        f.create_dataset("data", data=data, **storage)
        if labels is not None:
            f.create_dataset("labels", data=labels, chunks=(1,))
            f.create_dataset("label_names", data=np.array([b"healthy", b"crack"]))


def write_h5samd(path, X, **storage):
    with h5py.File(path, "w") as f:
        f.create_dataset("X", data=X, **storage)
        f.create_dataset("labels", data=np.arange(len(X), dtype=np.int8) % 2, chunks=(1,))
        f.create_dataset("label_names", data=np.array([b"healthy", b"crack"]))
        f.create_dataset("cube_shapes", data=np.array([[1, len(X)]], np.int32))
        f.create_dataset("cube_resolutions", data=np.array([1.0]))
        f.create_dataset("scanlens", data=np.array([X.shape[1]], np.int32))
        f.create_dataset("unsupervised", data=np.uint8(0))


# ------------------------------------------------------------ odd chunkings

# 3000 x 8 in one-element chunks spans 24,000 chunks: several blocks of reads.
STORAGES = {
    "one-element-chunks": {"chunks": (1, 1)},
    "one-element-chunks-deflated": {"chunks": (1, 1), "compression": "gzip"},
    "partial-column-chunks": {"chunks": (7, 3), "compression": "gzip", "shuffle": True},
    "one-row-chunks": {"chunks": (1, 8)},
    "contiguous": {},
}


@pytest.mark.parametrize("storage", STORAGES.values(), ids=STORAGES.keys())
def test_odd_chunkings_read_as_h5py_reads_them(tmp_path, storage):
    rng = np.random.default_rng(3)
    data = rng.integers(-128, 128, size=(3000, 8), dtype=np.int8)
    labels = (np.arange(3000) % 2).astype(np.int8)
    scan_path, pool_path = str(tmp_path / "odd.h5sam"), str(tmp_path / "odd.h5samd")
    write_h5sam(scan_path, data, labels, **storage)
    write_h5samd(pool_path, data.astype(np.float32), **storage)
    with h5py.File(scan_path) as f:
        expected = f["data"][()]
    np.testing.assert_array_equal(expected, data)
    np.testing.assert_array_equal(k.io.read_h5sam(scan_path)[0], expected)
    scan = k.SAMScan.from_file(scan_path, mmap=True)
    np.testing.assert_array_equal(scan.data, expected)
    np.testing.assert_array_equal(scan.samlabels.labels, labels)
    # Ranges that start and end inside blocks and chunks.
    for start, stop in [(0, 3000), (1, 2999), (1234, 2345), (2999, 3000)]:
        np.testing.assert_array_equal(k.io._read_h5sam_rows(scan_path, start, stop), expected[start:stop])
        block = k.io._read_h5samd_rows(pool_path, start, stop)
        np.testing.assert_array_equal(block[0], expected[start:stop].astype(np.float32))
        np.testing.assert_array_equal(block[1], labels[start:stop])
    np.testing.assert_array_equal(k.SAMDataset.load(pool_path).X, expected.astype(np.float32))


def test_memory_follows_the_data_not_the_chunk_count(tmp_path):
    # 200 kB of samples in 200,000 chunks: one read of them all cost the
    # library about 500 MB of bookkeeping; reads in blocks need a few MB.
    path = str(tmp_path / "tiny-chunks.h5sam")
    write_h5sam(path, np.ones((25_000, 8), np.int8), chunks=(1, 1))
    code = f"""
import resource
import _korvane as k
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
assert k.SAMScan.from_file({path!r}).data.sum() == 200_000
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""
    env = child_env()
    if "ASAN_OPTIONS" in env:  # freed blocks held back by the sanitizer are not the reader's
        env["ASAN_OPTIONS"] += ":quarantine_size_mb=0"
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    grown = int(result.stdout)
    assert grown < 150, f"the read grew the peak resident set by {grown} MB"


# ------------------------------------------------------------ claims the file cannot hold

def _huge_h5samd(path):
    # 4 kB declaring 2^40 x 4096 float32 samples, none of them written.
    with h5py.File(path, "w") as f:
        f.create_dataset("X", shape=(2**40, 4096), dtype=np.float32, chunks=(64, 4096))
        f.create_dataset("labels", shape=(0,), dtype=np.int8)
        f.create_dataset("cube_shapes", data=np.array([[2**20, 2**20]], np.int32))
        f.create_dataset("cube_resolutions", data=np.array([1.0]))
        f.create_dataset("scanlens", data=np.array([4096], np.int32))
        f.create_dataset("unsupervised", data=np.uint8(1))


def _huge_h5sam(path):
    with h5py.File(path, "w") as f:
        header = f.create_group("header")
        for name, value in dict(HEADER, scanspline=2**20, nlines=2**20, scanlen=4096).items():
            header.attrs[name] = _header_value(name, value)
        f.create_dataset("data", shape=(2**40, 4096), dtype=np.int8, chunks=(256, 4096))


def _external_h5sam(path):
    # The samples of a valid file, kept in a file beside it.
    beside = path + ".raw"
    np.ones((4, 8), np.int8).tofile(beside)
    with h5py.File(path, "w") as f:
        header = f.create_group("header")
        for name, value in dict(HEADER, scanspline=4, nlines=1, scanlen=8).items():
            header.attrs[name] = _header_value(name, value)
        f.create_dataset("data", shape=(4, 8), dtype=np.int8, external=[(beside, 0, 32)])


HUGE_CLAIM = r"dataset '(X|data)' declares .*(chunks, more than a file of \d+ bytes can store|more than memory can hold)"
EXTERNAL = r"dataset 'data' keeps its values in external files, which korvane does not read"

CLAIM_READERS = [
    ("huge.h5samd", _huge_h5samd, "k.io._read_h5samd_outline(path)", HUGE_CLAIM),
    ("huge.h5samd", _huge_h5samd, "k.io._read_h5samd_rows(path, 0, 1)", HUGE_CLAIM),
    ("huge.h5samd", _huge_h5samd, "k.SAMDataset.load(path)", HUGE_CLAIM),
    ("huge.h5samd", _huge_h5samd, "korvane.dask.from_h5samd(path)", HUGE_CLAIM),
    ("huge.h5samd", _huge_h5samd, "xr.open_dataset(path, engine=kx.KorvaneBackendEntrypoint)", HUGE_CLAIM),
    ("huge.h5sam", _huge_h5sam, "k.io._read_h5sam_layout(path)", HUGE_CLAIM),
    ("huge.h5sam", _huge_h5sam, "k.io._read_h5sam_outline(path)", HUGE_CLAIM),
    ("huge.h5sam", _huge_h5sam, "k.io._read_h5sam_rows(path, 0, 1)", HUGE_CLAIM),
    ("huge.h5sam", _huge_h5sam, "k.SAMScan.from_file(path, mmap=True)", HUGE_CLAIM),
    ("external.h5sam", _external_h5sam, "k.SAMScan.from_file(path)", EXTERNAL),
    ("external.h5sam", _external_h5sam, "k.io._read_h5sam_rows(path, 0, 1)", EXTERNAL),
]


@pytest.mark.parametrize("name,write,call,message", CLAIM_READERS,
                         ids=[f"{name}-{call.split('(')[0]}" for name, _, call, _ in CLAIM_READERS])
def test_claims_the_file_cannot_hold_are_refused_at_once(tmp_path, name, write, call, message):
    pytest.importorskip("xarray")
    pytest.importorskip("dask")
    path = str(tmp_path / name)
    write(path)
    outcome = run_child(f"""
        import _korvane as k, korvane, korvane.dask, xarray as xr
        from korvane import xarray as kx
        path = {path!r}
        try:
            {call}
            print("read")
        except Exception as e:
            print(type(e).__name__, e)
    """, tmp_path, timeout=120).strip()
    kind, _, text = outcome.partition(" ")
    assert kind == "FileFormatError", outcome
    assert re.search(r"\(" + re.escape(path) + r"\): " + message, text), outcome
    assert os.path.getsize(path) < 100_000
