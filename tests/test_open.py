"""korvane.open: lazy reads of parts of files, checked against h5py reading the
same file; the chunk cache; pickling, forks and replaced files; damaged chunks
met late; closed handles."""

import pickle
import threading

import h5py
import numpy as np
import pytest

import korvane as kv
from _korvane import _testing
from samples import make_scan
from test_hostile import run_child

NLINES, COLS, SCANLEN = 30, 40, 2048  # 1200 A-scans: three stored chunks of 512 rows


@pytest.fixture(scope="module")
def scan_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("open") / "grid.h5sam"
    labels = np.random.default_rng(1).integers(0, 3, NLINES * COLS)
    scan = make_scan(rows=NLINES, cols=COLS, scanlen=SCANLEN, labels=labels, names=("a", "b", "c"))
    scan.starts = np.arange(NLINES * COLS, dtype=np.int32) % 7
    scan.to_h5sam(path)
    return path


@pytest.fixture(scope="module")
def pool_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("open") / "pool.h5samd"
    scans = [make_scan(rows=10, cols=20, scanlen=700, labels=np.arange(200) % 2, names=("ok", "bad"), seed=2),
             make_scan(rows=9, cols=11, scanlen=500, labels=np.arange(99) % 2, names=("ok", "bad"), seed=3)]
    kv.SAMDataset(scans).save(path)
    return path


@pytest.fixture(scope="module")
def scan_reference(scan_path):
    with h5py.File(scan_path) as f:
        return f["data"][:].reshape(NLINES, COLS, SCANLEN)


@pytest.fixture(scope="module")
def pool_reference(pool_path):
    with h5py.File(pool_path) as f:
        return f["X"][:]


rng = np.random.default_rng(7)
SIGNAL_KEYS = [
    5, -1, (3, 4), (3, 4, 7), (-2, -3, -1), (slice(2, 29, 3),), (slice(None, None, -4), 5, slice(2000, 2, -97)),
    (slice(20, 5),), [3, 1, 3], (np.array([[1, 2], [29, 0]]), np.array([5, 39])), (slice(1, 4), [2, 0, 2, -1]),
    ([1, 2], slice(None), 3), ([1, 2], slice(3, 9), slice(100, 120)), (4, [39, 0, 39], slice(None, 10)),
    np.arange(NLINES) % 3 == 0, (slice(None), np.arange(COLS) % 5 == 1, 0), (rng.random((NLINES, COLS)) < 0.1,),
    (..., 3), (1, ...), (..., slice(5, 9), slice(0, 3)), (rng.integers(0, NLINES, 200), rng.integers(0, COLS, 200)),
    (np.array([], dtype=np.int64),), [],
]


@pytest.mark.parametrize("key", SIGNAL_KEYS, ids=[f"s{i}" for i in range(len(SIGNAL_KEYS))])
def test_signal_indexing_matches_h5py(scan_path, scan_reference, key):
    with kv.open(scan_path) as f:
        got = f.signals[key]
    expected = scan_reference[key]
    assert got.dtype == np.int8 and got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)


X_KEYS = [0, -1, 298, slice(None), slice(10, 250, 7), slice(None, None, -1), [298, 0, 5, 5, 120],
          np.arange(299) % 4 == 2, (slice(3, 9), slice(100, 300)), (7, 600), ([4, 2], -1), (..., slice(0, 2)),
          rng.permutation(299)[:64]]


@pytest.mark.parametrize("key", X_KEYS, ids=[f"x{i}" for i in range(len(X_KEYS))])
def test_pool_rows_match_h5py(pool_path, pool_reference, key):
    with kv.open(pool_path) as f:
        got = f.X[key]
    expected = pool_reference[key]
    assert got.dtype == np.float32 and got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)


# NumPy's own refusals of the same index on an array of the same shape, word for word.
BAD_KEYS = [30, -31, (0, 40), (0, 0, 2048), (1.5,), (0, 2.0), np.ones(29, bool), (0, np.ones(41, bool)),
            np.array([0.5]), (np.zeros((2, 2), int), np.zeros(3, int)), (0, 0, 0, 0)]


@pytest.mark.parametrize("key", BAD_KEYS, ids=[f"bad{i}" for i in range(len(BAD_KEYS))])
def test_bad_index_is_refused_as_numpy_refuses_it(scan_path, key):
    shaped_like = np.broadcast_to(np.int8(0), (NLINES, COLS, SCANLEN))
    with pytest.raises(IndexError) as numpy_says:
        shaped_like[key]
    with kv.open(scan_path) as f, pytest.raises(IndexError) as caught:
        f.signals[key]
    if isinstance(key, np.ndarray) and key.dtype.kind == "f":
        assert "integer (or boolean)" in str(caught.value)
    else:
        assert str(caught.value) == str(numpy_says.value)


def test_a_float_index_notes_the_axis_value_and_range(scan_path):
    with kv.open(scan_path) as f, pytest.raises(IndexError) as caught:
        f.signals[0, 2.5]
    assert caught.value.__notes__ == ["axis 1 was given 2.5; it takes integers from -40 to 39, slices, "
                                      "integer arrays or a boolean mask of length 40"]


def test_metadata_equals_a_load(scan_path, pool_path):
    with kv.open(scan_path) as f:
        scan = f.load()
        assert f.header == scan.header and f.shape == (NLINES, COLS, SCANLEN)
        assert f.labels.labels.tolist() == scan.labels.tolist() and f.labels.label_names == scan.label_names
        np.testing.assert_array_equal(f.starts, scan.starts)
    with kv.open(pool_path) as f:
        ds = f.load()
        assert (f.cube_shapes, f.cube_resolutions, f.scanlens, f.cube_samplerates) == \
            (ds.cube_shapes, ds.cube_resolutions, ds.scanlens, ds.cube_samplerates)
        assert f.labels.labels.tolist() == ds.labels.labels.tolist()
        np.testing.assert_array_equal(f.train_indices, ds.train_indices)
        np.testing.assert_array_equal(f.test_indices, ds.test_indices)


@pytest.mark.parametrize("mode", ["absmax", "max", "power", "p2p", "rms"])
def test_streamed_cscan_equals_the_loaded_scans(scan_path, scan_reference, mode):
    with kv.open(scan_path) as f:
        np.testing.assert_array_equal(f.cscan(mode, lines_per_block=7), f.load().cscan(mode))
        gated = kv.SAMScan.from_data(scan_reference[:, :, 100:300].reshape(-1, 200),
                                     kv.SAMHeader(COLS, NLINES, 200, 100.0, 0, 10.0)).cscan(mode)
        np.testing.assert_array_equal(f.cscan(mode, window=(100, 300)), gated)


def test_a_chunk_is_inflated_once_while_the_cache_holds_it(scan_path):
    with kv.open(scan_path) as f:
        f.signals[0, 0]
        f.signals[0, 5]  # same chunk
        f.signals[[0, 0, 1], [3, 4, 5]]
        assert f._cache_stats()[0] == 1
        f.signals[-1, -1]  # the last chunk
        f.signals[0, 1]
        assert f._cache_stats()[0] == 2
    with kv.open(scan_path, cache_bytes=0) as f:  # nothing kept: every read inflates again
        f.signals[0, 0]
        f.signals[0, 1]
        assert f._cache_stats() == (2, 0)
    one_chunk = 512 * SCANLEN
    with kv.open(scan_path, cache_bytes=one_chunk) as f:  # the least recently used one goes
        f.signals[0, 0], f.signals[-1, -1], f.signals[-1, -2]
        assert f._cache_stats() == (2, one_chunk)
        f.signals[0, 0]
        assert f._cache_stats()[0] == 3


@pytest.mark.parametrize("layout", [{"chunks": None}, {"chunks": (7, 50)}, {"chunks": (3, 50), "compression": "gzip",
                                                                            "shuffle": True},
                                    {"chunks": None, "compact": True}, {"chunks": (4, 50), "dtype": np.int16}])
def test_other_storage_layouts_read_the_same(tmp_path, layout):
    data = np.random.default_rng(3).integers(-128, 128, size=(60, 50), dtype=np.int8)
    path = tmp_path / "other.h5sam"
    make_scan(rows=6, cols=10, scanlen=50, data=data).to_h5sam(path)
    layout = dict(layout)
    with h5py.File(path, "r+") as f:
        del f["data"]
        if layout.pop("compact", False):
            space = h5py.h5s.create_simple((60, 50))
            plist = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
            plist.set_layout(h5py.h5d.COMPACT)
            h5py.h5d.create(f.id, b"data", h5py.h5t.NATIVE_INT8, space, plist).write(
                h5py.h5s.ALL, h5py.h5s.ALL, data)
        else:
            f.create_dataset("data", data=data.astype(layout.pop("dtype", np.int8)), **layout)
    grid = data.reshape(6, 10, 50)
    with kv.open(path) as f:
        for key in [(2, 3), (slice(None), [9, 0]), (np.arange(6) > 2, 4, slice(10, 20))]:
            np.testing.assert_array_equal(f.signals[key], grid[key])


def test_threads_share_a_handle(scan_path, scan_reference):
    failures = []
    with kv.open(scan_path, cache_bytes=600_000) as f:  # smaller than a chunk: reads race on the file

        def reader(seed):
            r = np.random.default_rng(seed)
            for _ in range(30):
                y, x = r.integers(0, NLINES, 5), r.integers(0, COLS, 5)
                if not np.array_equal(f.signals[y, x], scan_reference[y, x]):
                    failures.append(seed)

        threads = [threading.Thread(target=reader, args=(s,)) for s in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert failures == []


def test_a_closed_handle_refuses_reads(scan_path, pool_path):
    with kv.open(scan_path) as f:
        signals = f.signals
    assert f.closed
    with pytest.raises(ValueError, match="^I/O on a closed file$"):
        signals[0]
    with pytest.raises(ValueError, match="^I/O on a closed file$"):
        f.cscan()
    f.close()  # again: allowed
    g = kv.open(pool_path)
    g.close()
    for call in (lambda: g.X[0], g.load, lambda: pickle.dumps(g)):
        with pytest.raises(ValueError, match="^I/O on a closed file$"):
            call()


@pytest.mark.parametrize("kwargs, kind", [({"cache_bytes": -1}, ValueError), ({"cache_bytes": 1.5}, TypeError)])
def test_bad_cache_budget(scan_path, kwargs, kind):
    with pytest.raises(kind, match="cache_bytes"):
        kv.open(scan_path, **kwargs)


def test_pickle_reopens_and_refuses_a_replaced_file(tmp_path, pool_reference, pool_path):
    path = tmp_path / "copy.h5samd"
    path.write_bytes(pool_path.read_bytes())
    f = kv.open(path)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(f)).X[5:9], pool_reference[5:9])
    copy = pickle.loads(pickle.dumps(f))
    assert copy.cube_shapes == f.cube_shapes  # known without opening the file
    kv.SAMDataset([make_scan(rows=2, cols=3, scanlen=50)]).save(path)  # replaced under the handle
    with pytest.raises(kv.FileFormatError, match="changed since it was opened"):
        copy.X[0]
    with pytest.raises(kv.FileFormatError, match="changed since it was opened"):
        f.X[0]  # the open handle too: its path names another file now
    f.close()


def test_a_forked_child_reads_through_its_own_handle(tmp_path, scan_path):
    out = run_child(f"""
        import multiprocessing as mp, numpy as np, korvane as kv, h5py
        f = kv.open({str(scan_path)!r})
        before = f.signals[3, 4].copy()

        def child(queue):
            queue.put((f.signals[3, 4].tolist() == before.tolist(), f.signals[-1, -1].tolist()))

        queue = mp.get_context("fork").Queue()
        p = mp.get_context("fork").Process(target=child, args=(queue,))
        p.start()
        same, last = queue.get(timeout=120)
        p.join(timeout=120)
        print(same, last == f.signals[-1, -1].tolist(), p.exitcode, f.signals[3, 5].shape)
    """, tmp_path)
    assert out.split() == ["True", "True", "0", "(2048,)"]


def damaged_copy(tmp_path, scan_path):
    """A copy of the scan file whose second stored chunk (rows 512 to 1023) is overwritten in its middle."""
    path = tmp_path / "damaged.h5sam"
    path.write_bytes(scan_path.read_bytes())
    with h5py.File(path) as f:
        info = f["data"].id.get_chunk_info(1)
    with open(path, "r+b") as raw:
        raw.seek(info.byte_offset + info.size // 2)
        raw.write(b"\x00" * 64)
    return path


def test_a_damaged_chunk_met_late_names_the_rows_and_spares_the_others(tmp_path, scan_path, scan_reference):
    path = damaged_copy(tmp_path, scan_path)
    out = run_child(f"""
        import numpy as np, korvane as kv
        f = kv.open({str(path)!r})
        first = f.signals[0].copy()
        try:
            f.signals[13, 5]  # row 525
        except kv.FileFormatError as e:
            print("refused:", e)
        np.save({str(tmp_path / "first.npy")!r}, first)
        np.save({str(tmp_path / "last.npy")!r}, f.signals[-1])
        try:
            f.signals[20]  # rows 800 to 839, the same chunk again
        except kv.FileFormatError:
            print("refused again")
    """, tmp_path, timeout=120)
    assert f"{path}" in out and "rows 512 to 1023" in out and "refused again" in out
    np.testing.assert_array_equal(np.load(tmp_path / "first.npy"), scan_reference[0])
    np.testing.assert_array_equal(np.load(tmp_path / "last.npy"), scan_reference[-1])


# ---------------------------------------------------------------- deferred scans

# read_signals on a scan loaded with mmap=True reads through a handle on its
# open file: only the chunks holding the signals, and the scan stays deferred.
# Indexing it loads it, as indexing always has (test_scan.py).
def flat(grid):
    return grid.reshape(NLINES * COLS, -1)


DEFERRED_READS = [
    ("index", lambda s: s.read_signals(5), lambda g: flat(g)[5]),
    ("negative index", lambda s: s.read_signals(-1), lambda g: flat(g)[-1]),
    ("grid position", lambda s: s.read_signals((13, 5)), lambda g: g[13, 5]),
    ("last column", lambda s: s.read_signals((0, 39)), lambda g: g[0, 39]),
    ("indices, any order, repeats", lambda s: s.read_signals([1199, 3, 3, -600]), lambda g: flat(g)[[1199, 3, 3, -600]]),
    ("two indices", lambda s: s.read_signals([4, 1]), lambda g: flat(g)[[4, 1]]),
    ("index array", lambda s: s.read_signals(np.arange(0, 1200, 130)), lambda g: flat(g)[0:1200:130]),
    ("no indices", lambda s: s.read_signals([]), lambda g: flat(g)[[]]),
    ("slice", lambda s: s.read_signals(slice(500, 530)), lambda g: flat(g)[500:530]),
    ("stepped slice", lambda s: s.read_signals(slice(3, 1200, 97)), lambda g: flat(g)[3:1200:97]),
    ("reversed slice", lambda s: s.read_signals(slice(None, None, -311)), lambda g: flat(g)[::-311]),
    ("empty slice", lambda s: s.read_signals(slice(40, 10)), lambda g: flat(g)[40:10]),
]


def chunks_holding(rows):
    return len({r // 512 for r in rows})


@pytest.mark.parametrize("read, expected", [case[1:] for case in DEFERRED_READS],
                         ids=[case[0] for case in DEFERRED_READS])
def test_deferred_scan_reads_few_signals_without_loading(scan_path, scan_reference, read, expected):
    lazy = kv.SAMScan.from_file(scan_path, mmap=True)
    got = read(lazy)
    want = expected(scan_reference)
    np.testing.assert_array_equal(got, want)
    assert got.dtype == np.int8 and not lazy.loaded
    rows = np.arange(NLINES * COLS).reshape(NLINES, COLS, 1)
    assert _testing.deferred_blocks_read(lazy) == chunks_holding(np.ravel(expected(rows)))
    loaded = kv.SAMScan.from_file(scan_path)
    copy = read(loaded)
    np.testing.assert_array_equal(copy, got)  # the values a loaded scan gives
    copy[...] = 1  # a copy: writing into it leaves the scan as it was
    np.testing.assert_array_equal(read(loaded), got)
    np.testing.assert_array_equal(lazy.data.reshape(NLINES, COLS, SCANLEN), scan_reference)
    assert lazy.loaded


@pytest.mark.parametrize("index, kind", [
    (1200, IndexError), (-1201, IndexError), ((30, 0), IndexError), ((0, 40), IndexError), ([0, 1200], IndexError),
    (1.5, TypeError), ("3", TypeError), ((1, 2, 3), TypeError), ((1.0, 2), TypeError),
], ids=["index", "negative", "line", "col", "one of several", "float", "text", "three-tuple", "float line"])
def test_deferred_scan_refuses_bad_indices_as_a_loaded_one(scan_path, index, kind):
    lazy, loaded = kv.SAMScan.from_file(scan_path, mmap=True), kv.SAMScan.from_file(scan_path)
    with pytest.raises(kind) as from_loaded:
        loaded.read_signals(index)
    with pytest.raises(kind) as from_lazy:
        lazy.read_signals(index)
    assert str(from_lazy.value) == str(from_loaded.value)
    assert not lazy.loaded and _testing.deferred_blocks_read(lazy) == 0


def test_deferred_reads_inflate_each_chunk_once(scan_path):
    lazy = kv.SAMScan.from_file(scan_path, mmap=True)
    for index in [0, 7, 511, 3, (5, 1)]:  # all in the first chunk
        lazy.read_signals(index)
    assert _testing.deferred_blocks_read(lazy) == 1
    lazy.read_signals(-1)
    assert _testing.deferred_blocks_read(lazy) == 2
    lazy.load()
    assert _testing.deferred_blocks_read(lazy) is None


def test_a_deferred_scan_keeps_reading_the_file_it_opened(tmp_path, scan_path, scan_reference):
    path = tmp_path / "replaced.h5sam"
    path.write_bytes(scan_path.read_bytes())
    lazy = kv.SAMScan.from_file(path, mmap=True)
    lazy.read_signals(0)
    make_scan(rows=2, cols=3, scanlen=50).to_h5sam(path)  # a save renames another file over the path
    # Its header and labels describe the file it opened, which it holds open:
    # every read, of a few signals or of all, comes from that file.
    np.testing.assert_array_equal(lazy.read_signals(-1), scan_reference[-1, -1])
    np.testing.assert_array_equal(lazy.read_signals(slice(600, 603)), scan_reference.reshape(-1, SCANLEN)[600:603])
    assert not lazy.loaded
    np.testing.assert_array_equal(lazy.data.reshape(NLINES, COLS, SCANLEN), scan_reference)


def test_a_damaged_chunk_met_by_a_deferred_read_spares_the_others(tmp_path, scan_path, scan_reference):
    path = damaged_copy(tmp_path, scan_path)
    out = run_child(f"""
        import numpy as np, korvane as kv
        lazy = kv.SAMScan.from_file({str(path)!r}, mmap=True)
        for attempt in range(2):
            try:
                lazy.read_signals((13, 5))  # row 525
            except kv.FileFormatError as e:
                print("refused:", e)
        np.save({str(tmp_path / "first.npy")!r}, lazy.read_signals(0))
        np.save({str(tmp_path / "last.npy")!r}, lazy.read_signals(-1))
        print("deferred" if not lazy.loaded else "loaded")
        try:
            lazy.load()
        except RuntimeError:
            print("load refused", lazy.loaded)
    """, tmp_path, timeout=120)
    assert out.count(f"refused: read_rows({path}): rows 512 to 1023") == 2, out
    assert "deferred" in out and "load refused False" in out
    np.testing.assert_array_equal(np.load(tmp_path / "first.npy"), scan_reference[0, 0])
    np.testing.assert_array_equal(np.load(tmp_path / "last.npy"), scan_reference[-1, -1])


# Threads read single signals of one deferred scan while another loads it
# and a third replaces it with a smaller scan: every answer is a whole signal
# of the scan it was read from (or an IndexError once the small one holds
# fewer signals), and a forked child reads the deferred scan as well.
DEFERRED_THREADS_CHILD = """
import os, sys, threading
import numpy as np
import _korvane as k
import korvane as kv
from _korvane import _testing
from samples import make_scan

path = {path!r}
with __import__("h5py").File(path) as f:
    reference = f["data"][:]
small = make_scan(rows=2, cols=1, scanlen=16, seed=3)
bad = []
for round in range(20):
    lazy = kv.SAMScan.from_file(path, mmap=True)

    def reader(seed):
        r = np.random.default_rng(seed)
        for _ in range(40):
            i = int(r.integers(0, len(reference)))
            try:
                got = lazy.read_signals(i)
            except IndexError:
                continue
            if got.shape == (16,):
                ok = any(np.array_equal(got, row) for row in small.data)
            else:
                ok = np.array_equal(got, reference[i])
            if not ok:
                bad.append(i)

    workers = [threading.Thread(target=reader, args=(round * 10 + s,)) for s in range(3)]
    workers.append(threading.Thread(target=lazy.load if round % 2 else (lambda: lazy._assign(small))))
    for w in workers:
        w.start()
    for w in workers:
        w.join()
lazy = kv.SAMScan.from_file(path, mmap=True)
lazy.read_signals(0)
pid = os.fork()
if pid == 0:
    os._exit(0 if np.array_equal(lazy.read_signals(-1), reference[-1])
             and np.array_equal(lazy.read_signals(slice(700, 702)), reference[700:702])
             and not lazy.loaded else 1)
print("bad", bad, "child", os.waitpid(pid, 0)[1])
"""


def test_deferred_reads_from_threads_and_a_forked_child(tmp_path, scan_path):
    out = run_child(DEFERRED_THREADS_CHILD.format(path=str(scan_path)), tmp_path, timeout=240)
    assert out.split() == ["bad", "[]", "child", "0"], out
