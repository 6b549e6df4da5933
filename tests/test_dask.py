"""Row-range reads and the Dask path, against h5py, the in-memory dataset and
the serial conversion, on a two-process local cluster."""

import os
import pickle
import re
import signal
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest

import _korvane as k
from samples import make_scan

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
cloudpickle = pytest.importorskip("cloudpickle")

import korvane.dask as kd  # noqa: E402

# The workers cannot import this file by name; the functions they run from
# here travel by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])

NAMES = ["healthy", "void", "crack"]


def labeled_scan(lines, cols, scanlen, seed, labeled=True):
    values = np.random.default_rng(seed).integers(0, 3, lines * cols).astype(np.int8) if labeled else None
    return make_scan(lines, cols, scanlen, values, NAMES if labeled else (), seed=seed, resolution=10.0 + seed)


def write_scans(folder, shapes):
    paths = []
    for i, (lines, cols, scanlen, *labeled) in enumerate(shapes):
        path = os.path.join(folder, f"scan{i}.h5sam")
        labeled_scan(lines, cols, scanlen, seed=i, labeled=labeled[0] if labeled else True).to_h5sam(path)
        paths.append(path)
    return paths


def read_all(path):
    with h5py.File(path, "r") as f:
        return {name: f[name][()] for name in f}


def assert_same_files(ours, theirs):
    a, b = read_all(ours), read_all(theirs)
    assert sorted(a) == sorted(b)
    for name in b:
        assert a[name].dtype == b[name].dtype, name
        np.testing.assert_array_equal(a[name], b[name], err_msg=name)
    with h5py.File(ours, "r") as f, h5py.File(theirs, "r") as g:
        assert f["X"].chunks == g["X"].chunks and f["X"].compression == g["X"].compression
        # Chunks deflated by workers are stored byte for byte as the serial
        # writer stores them.
        a, b = f["X"].id, g["X"].id
        assert a.get_num_chunks() == b.get_num_chunks()
        for i in range(b.get_num_chunks()):
            offset = b.get_chunk_info(i).chunk_offset
            assert a.read_direct_chunk(offset)[1] == b.read_direct_chunk(offset)[1], offset


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("dask")


@pytest.fixture(scope="module")
def scan_paths(folder):
    # Scan lengths differ, so later cubes are padded; the cubes' row counts
    # (372, 153, 322, 40) do not line up with the chunks of X.
    os.makedirs(folder / "labeled")
    return write_scans(str(folder / "labeled"), [(12, 31, 300), (9, 17, 220), (14, 23, 300), (5, 8, 120)])


@pytest.fixture(scope="module")
def pooled(folder, scan_paths):
    """A .h5samd whose X spans several stored chunks (rows per chunk 873)."""
    path = str(folder / "pool.h5samd")
    k.io.convert_h5sam_to_h5samd(scan_paths * 3, path)
    return path


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as c:
        yield c


# ---------------------------------------------------------------- row ranges


def test_h5samd_rows_equal_h5py_slices(pooled):
    with h5py.File(pooled, "r") as f:
        X, labels = f["X"][()], f["labels"][()]
        chunk = f["X"].chunks[0]
    ids = k.SAMDataset.load(pooled).handler_ids
    n = len(X)
    for start, stop in [(0, 0), (0, 1), (0, n), (chunk - 1, chunk + 1), (chunk, 2 * chunk), (5, n - 3),
                        (n - 1, n), (n, n), (2 * chunk + 7, 2 * chunk + 8)]:
        x, lab, cube = k.io._read_h5samd_rows(pooled, start, stop)
        assert x.dtype == np.float32 and x.shape == (stop - start, X.shape[1])
        np.testing.assert_array_equal(x, X[start:stop])
        np.testing.assert_array_equal(lab, labels[start:stop])
        np.testing.assert_array_equal(cube, ids[start:stop])


def test_h5sam_rows_equal_h5py_slices(tmp_path):
    path = str(tmp_path / "big.h5sam")
    labeled_scan(30, 100, 1000, seed=3).to_h5sam(path)  # chunks of 1048 rows
    with h5py.File(path, "r") as f:
        data = f["data"][()]
    for start, stop in [(0, 3000), (1047, 1049), (1048, 2096), (2999, 3000), (17, 17), (0, 2500)]:
        np.testing.assert_array_equal(k.io._read_h5sam_rows(path, start, stop), data[start:stop])


@pytest.mark.parametrize("chunks", [None, (7, 300), (7, 100)], ids=["contiguous", "row-chunks", "tiles"])
def test_rows_of_files_written_elsewhere(tmp_path, pooled, chunks):
    # Layouts this library does not write are read through the library's
    # own hyperslab read, or inflated with other chunk sizes.
    path = str(tmp_path / "other.h5samd")
    contents = read_all(pooled)
    with h5py.File(path, "w") as f:
        for name, value in contents.items():
            if name == "X":
                f.create_dataset(name, data=value, chunks=chunks, compression="gzip" if chunks else None)
            else:
                f[name] = value
    for start, stop in [(0, 50), (6, 15), (3, len(contents["X"]))]:
        np.testing.assert_array_equal(k.io._read_h5samd_rows(path, start, stop)[0], contents["X"][start:stop])
    ds = kd.from_h5samd(path)
    np.testing.assert_array_equal(ds.X.compute(), contents["X"])


@pytest.mark.parametrize("reader", [k.io._read_h5samd_rows, k.io._read_h5sam_rows], ids=["h5samd", "h5sam"])
@pytest.mark.parametrize("start, stop, message", [
    (0, 10**6, r"range out of bounds"),
    (10**6, 10**6, r"range out of bounds"),
    (5, 4, r"^rows 5:4 need 0 <= start <= stop$"),
    (-1, 3, r"^rows -1:3 need 0 <= start <= stop$"),
])
def test_row_ranges_outside_the_file_are_value_errors(pooled, scan_paths, reader, start, stop, message):
    path = pooled if reader is k.io._read_h5samd_rows else scan_paths[0]
    with pytest.raises(ValueError, match=message):
        reader(path, start, stop)


def test_unsupervised_rows_have_no_labels(tmp_path, scan_paths):
    path = str(tmp_path / "u.h5samd")
    k.io.convert_h5sam_to_h5samd(scan_paths[:2], path, unsupervised=True)
    assert k.io._read_h5samd_rows(path, 0, 4)[1] is None
    ds = kd.from_h5samd(path)
    assert ds.labels is None and ds.label_names == []
    np.testing.assert_array_equal(ds.cube_ids, k.SAMDataset.load(path).handler_ids)


@pytest.mark.parametrize("edit, message", [
    (lambda f: f["cube_shapes"].__setitem__((0, 0), 11), r"'cube_shapes' describe \d+ signals for the \d+ rows"),
    (lambda f: (f.__delitem__("labels"), f.create_dataset("labels", data=np.zeros(3, np.int8))),
     r"'labels' hold 3 values for the \d+ rows"),
])
def test_cubes_or_labels_that_do_not_cover_X_are_refused(tmp_path, scan_paths, edit, message):
    path = str(tmp_path / "bad.h5samd")
    k.io.convert_h5sam_to_h5samd(scan_paths[:2], path)
    with h5py.File(path, "r+") as f:
        edit(f)
    for read in (lambda: k.io._read_h5samd_rows(path, 0, 1), lambda: kd.from_h5samd(path)):
        with pytest.raises(RuntimeError, match=message):
            read()


# ---------------------------------------------------------------- lazy arrays


def test_from_h5samd_follows_the_stored_chunks(pooled):
    ref = k.SAMDataset.load(pooled)
    with h5py.File(pooled, "r") as f:
        chunk = f["X"].chunks[0]
    ds = kd.from_h5samd(pooled)
    assert ds.X.dtype == np.float32 and ds.X.shape == ref.X.shape
    assert all(rows % chunk == 0 for rows in ds.X.chunks[0][:-1])
    with dask.config.set({"array.chunk-size": "1MiB"}):
        assert kd.from_h5samd(pooled).X.chunks[0][0] == chunk
    np.testing.assert_array_equal(ds.X.compute(), ref.X)
    np.testing.assert_array_equal(ds.labels, ref.labels.labels)
    assert ds.label_names == ref.labels.label_names
    np.testing.assert_array_equal(ds.cube_ids, ref.handler_ids)
    # A slice reads only its blocks, with the same values.
    np.testing.assert_array_equal(kd.from_h5samd(pooled, rows_per_chunk=100).X[950:1210:3, 7:40].compute(),
                                  ref.X[950:1210:3, 7:40])


@pytest.mark.parametrize("value, error", [(0, ValueError), (-5, ValueError), (2.5, TypeError), (True, TypeError)])
def test_rows_per_chunk_is_a_positive_int(pooled, value, error):
    with pytest.raises(error, match="rows_per_chunk"):
        kd.from_h5samd(pooled, rows_per_chunk=value)


STRATEGIES = [
    ("lp", dict(cutoff=5e6, fs=100e6)),
    ("bp", dict(cutoff_low=2e6, cutoff_high=20e6, fs=100e6)),
    ("gate", dict(start=10, end=150)),
    ("savgol", dict(window_length=11, polyorder=3)),
    ("medfilt", dict(kernel_size=5)),
    ("normalize", dict(mode="zscore")),
    ("detrend", {}),
    ("envelope", {}),
    ("moving_average", dict(window=4)),
]


@pytest.mark.parametrize("strategy, params", STRATEGIES, ids=[s for s, _ in STRATEGIES])
def test_preprocess_equals_the_dataset_strategy(pooled, strategy, params):
    ref = k.SAMDataset.load(pooled)
    ref._preprocess(strategy, **params)
    # Blocks that cut stored chunks and the matrix's columns in two.
    x = kd.from_h5samd(pooled, rows_per_chunk=377).X.rechunk({1: 100})
    y = kd.preprocess(x, strategy, **params)
    assert y.chunks[0] == x.chunks[0]
    np.testing.assert_array_equal(y.compute(scheduler="threads"), ref.X)


def test_preprocess_checks_its_arguments_at_once(pooled):
    x = kd.from_h5samd(pooled).X
    with pytest.raises(ValueError, match="Unknown preprocess strategy: nope"):
        kd.preprocess(x, "nope")
    with pytest.raises(ValueError, match="'cutoff' and 'fs' are required for 'lp'."):
        kd.preprocess(x, "lp", cutoff=1e6)
    with pytest.raises(TypeError):
        kd.preprocess(x, "lp", cutof=1e6, fs=1e8)
    with pytest.raises(ValueError, match="2-D"):
        kd.preprocess(x[0], "detrend")


LARGER_THAN_MEMORY = textwrap.dedent("""
    import resource, sys
    import numpy as np
    import korvane.dask as kd

    path, reference, headroom = sys.argv[1], np.load(sys.argv[2]), int(sys.argv[3])
    ds = kd.from_h5samd(path, rows_per_chunk=1500)
    y = kd.preprocess(ds.X, "bp", cutoff_low=2e6, cutoff_high=20e6, fs=100e6)
    y.blocks[0].compute(scheduler="synchronous")  # libraries loaded, arenas made
    with open("/proc/self/statm") as f:
        in_use = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (in_use + headroom, in_use + headroom))
    try:
        np.ones(y.shape, np.float32)
    except MemoryError:
        pass
    else:
        sys.exit("the whole matrix fits in the limit")
    start = 0
    for i in range(y.numblocks[0]):
        block = y.blocks[i].compute(scheduler="synchronous")
        rows = np.arange(start, start + len(block)) % len(reference)
        if not np.array_equal(block, reference[rows]):
            sys.exit(f"block {i} differs")
        start += len(block)
    print("blocks", y.numblocks[0], "rows", start)
""")


@pytest.mark.slow
@pytest.mark.skipif("ASAN_OPTIONS" in os.environ,
                    reason="the sanitizer's shadow memory needs more address space than the limit leaves")
def test_preprocess_larger_than_the_memory_limit(tmp_path):
    # The big file is the small one repeated, so its result is the small
    # in-memory result repeated. Echo bursts in silence keep the files quick
    # to write.
    paths = []
    for i in range(2):
        data = np.zeros((2000, 500), np.int8)
        data[:, 100 + 20 * i:160 + 20 * i] = np.random.default_rng(i).integers(-100, 100, (2000, 60))
        paths.append(str(tmp_path / f"burst{i}.h5sam"))
        make_scan(40, 50, 500, data=data).to_h5sam(paths[-1])
    small, big = str(tmp_path / "small.h5samd"), str(tmp_path / "big.h5samd")
    k.io.convert_h5sam_to_h5samd(paths, small)
    k.io.convert_h5sam_to_h5samd(paths * 15, big)
    ref = k.SAMDataset.load(small)
    ref._preprocess("bp", cutoff_low=2e6, cutoff_high=20e6, fs=100e6)
    np.save(tmp_path / "ref.npy", ref.X)
    headroom = 48 << 20
    with h5py.File(big, "r") as f:
        assert f["X"].size * 4 > 2 * headroom
    env = dict(os.environ, MALLOC_ARENA_MAX="1", OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", LARGER_THAN_MEMORY, big, str(tmp_path / "ref.npy"), str(headroom)],
                          capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith("blocks ")


# ---------------------------------------------------------------- files, in this process and on a cluster
# The tests without a cluster come first: the module's client, once made,
# is the current client for every later test.


def scan_summary(scan):
    return scan.data.astype(np.int64).sum(axis=1), scan.header.nlines, list(scan.labels)


def worker_pid(scan):
    return os.getpid(), len(scan)


def gate_and_halve(scan):
    return scan._zgate_copy(threshold=0.2, length=96)._downsampled(2, "decimate")


def halve_in_place(scan):
    scan._downsample(2, "decimate")


PREPARES = [gate_and_halve, halve_in_place]


def pooled_prepared(paths, prepare, out):
    scans = [k.SAMScan.from_file(p) for p in paths]
    k.SAMDataset([prepare(s) or s for s in scans]).save(out)
    return out


def test_without_a_client_everything_runs_here(tmp_path, scan_paths):
    assert {pid for pid, _ in kd.map_scans(worker_pid, scan_paths)} == {os.getpid()}
    out = str(tmp_path / "here.h5samd")
    kd.convert(scan_paths, out, prepare=gate_and_halve)
    assert_same_files(out, pooled_prepared(scan_paths, gate_and_halve, str(tmp_path / "ref.h5samd")))


@pytest.mark.slow
def test_map_scans_in_input_order(client, scan_paths):
    order = scan_paths[::-1] + scan_paths[:1]
    serial = [scan_summary(k.SAMScan.from_file(p)) for p in order]
    for result in (kd.map_scans(scan_summary, order, client=client), kd.map_scans(scan_summary, order)):
        assert len(result) == len(serial)
        for ours, theirs in zip(result, serial):
            np.testing.assert_array_equal(ours[0], theirs[0])
            assert ours[1:] == theirs[1:]
    # With client=None the current client runs the tasks, in worker processes.
    pids = kd.map_scans(worker_pid, scan_paths)
    assert os.getpid() not in {pid for pid, _ in pids}
    assert [n for _, n in pids] == [len(k.SAMScan.from_file(p)) for p in scan_paths]


@pytest.fixture(scope="module")
def mixed_paths(folder):
    os.makedirs(folder / "mixed")
    return write_scans(str(folder / "mixed"), [(6, 7, 90, True), (4, 9, 130, False), (3, 3, 40, True)])


@pytest.fixture(scope="module")
def wide_paths(folder):
    # 262 rows per chunk of X: cubes hold whole chunks, share others with
    # their neighbours, and the last one ends on the short edge chunk.
    os.makedirs(folder / "wide")
    return write_scans(str(folder / "wide"), [(20, 30, 1000), (13, 17, 700), (25, 20, 1000)])


def test_outlines_and_packed_cubes_travel_whole(scan_paths):
    """The two values a conversion sends between processes: the outline read from a file equals the one made
    of the loaded scan, and both survive pickling field by field."""
    read = k.io._read_h5sam_outline(scan_paths[0])
    scan = k.SAMScan.from_file(scan_paths[0])
    for outline in (read, kd._outline_of_scan(scan), pickle.loads(pickle.dumps(read))):
        assert (outline.rows, outline.cols) == scan.data.shape and outline.header == scan.header
        np.testing.assert_array_equal(outline.labels.labels, scan.samlabels.labels)
        assert outline.labels.label_names == scan.samlabels.label_names
    packed = k.io._pack_cube_rows(scan.data, 3, 5000, scan.data.shape[1] + 2, -1.0)
    again = pickle.loads(pickle.dumps(packed))
    for name in ("source_rows", "source_cols", "first_chunk", "chunks"):
        assert getattr(again, name) == getattr(packed, name), name
    for name in ("head", "tail"):
        np.testing.assert_array_equal(getattr(again, name), getattr(packed, name))


@pytest.mark.parametrize("inputs, options", [
    ("wide_paths", {}),
    ("wide_paths", dict(pad_value=2.0, max_in_flight=1)),
    ("scan_paths", {}),
    ("scan_paths", dict(pad_value=5.0, max_in_flight=1)),
    ("scan_paths", dict(unsupervised=True)),
    ("mixed_paths", {}),
    ("mixed_paths", dict(pad_value=-1.5)),
])
def test_convert_equals_the_serial_conversion(client, tmp_path, request, inputs, options):
    paths = request.getfixturevalue(inputs)
    ours, theirs = str(tmp_path / "ours.h5samd"), str(tmp_path / "theirs.h5samd")
    kd.convert(paths, ours, client=client, **options)
    options.pop("max_in_flight", None)
    k.SAMDataset.convert_from_paths(paths, theirs, **options)
    assert_same_files(ours, theirs)


@pytest.mark.parametrize("prepare", PREPARES, ids=["new-scan", "in-place"])
def test_convert_with_prepare_equals_pooling_the_prepared_scans(client, tmp_path, scan_paths, prepare):
    out = str(tmp_path / "prepared.h5samd")
    kd.convert(scan_paths, out, prepare=prepare, client=client)
    assert_same_files(out, pooled_prepared(scan_paths, prepare, str(tmp_path / "ref.h5samd")))


def test_convert_checks_paths_before_any_task(client, tmp_path, scan_paths):
    cases = [
        (scan_paths, str(tmp_path / "x.h5sam"), r"^Output path must end with \.h5samd$"),
        ([], str(tmp_path / "x.h5samd"), r"^At least one input path is required\.$"),
        (scan_paths + [str(tmp_path / "x.H5SAM")], str(tmp_path / "x.h5samd"), r"^Input path must be a \.h5sam file: "),
    ]
    for paths, out, message in cases:
        with pytest.raises(ValueError, match=message):
            kd.convert(paths, out, client=client)
    with pytest.raises(ValueError, match="max_in_flight"):
        kd.convert(scan_paths, str(tmp_path / "x.h5samd"), client=client, max_in_flight=0)
    assert os.listdir(tmp_path) == []


def fail_on_third(scan):
    if scan.header.nlines == 14:
        raise KeyError("no gate for this scan")


def test_a_failing_task_leaves_the_existing_output(client, tmp_path, scan_paths, mixed_paths):
    out = str(tmp_path / "keep.h5samd")
    k.io.convert_h5sam_to_h5samd(mixed_paths, out)
    before = read_all(out)
    with pytest.raises(KeyError, match="no gate for this scan"):
        kd.convert(scan_paths, out, prepare=fail_on_third, client=client)
    # The supervision check of the writer fails the same way.
    with pytest.raises(ValueError, match="^Cube 1 is unlabeled but dataset is supervised"):
        kd.convert(mixed_paths, out, client=client, unsupervised=False)
    assert os.listdir(tmp_path) == ["keep.h5samd"]
    after = read_all(out)
    for name in before:
        np.testing.assert_array_equal(after[name], before[name])


# A worker process dies (SIGKILL, as the out-of-memory killer would) the
# first time it runs a task for one file; Dask runs the task again on the
# restarted worker. The marker file says it happened once.


def killer(marker, victim, calls_before_kill):
    def run(scan):
        if scan.header.nlines == victim:
            count = int(open(marker).read()) if os.path.exists(marker) else 0
            with open(marker, "w") as f:
                f.write(str(count + 1))
            if count == calls_before_kill:
                os.kill(os.getpid(), signal.SIGKILL)
        return scan
    return run


def test_map_scans_survives_a_killed_worker(client, tmp_path, scan_paths):
    marker = str(tmp_path / "killed")
    kill = killer(marker, victim=9, calls_before_kill=0)
    result = kd.map_scans(lambda scan: scan_summary(kill(scan)), scan_paths, client=client)
    assert open(marker).read() == "2"  # killed once, then run again
    for ours, path in zip(result, scan_paths):
        np.testing.assert_array_equal(ours[0], scan_summary(k.SAMScan.from_file(path))[0])


@pytest.mark.slow
@pytest.mark.parametrize("calls_before_kill", [0, 1], ids=["first-pass", "second-pass"])
def test_convert_survives_a_killed_worker(client, tmp_path, scan_paths, calls_before_kill):
    marker = str(tmp_path / "killed")
    ours, theirs = str(tmp_path / "ours.h5samd"), str(tmp_path / "theirs.h5samd")
    kd.convert(scan_paths, ours, prepare=killer(marker, 14, calls_before_kill), client=client)
    assert open(marker).read() == "3"  # both passes, and once more for the killed task
    k.io.convert_h5sam_to_h5samd(scan_paths, theirs)
    assert_same_files(ours, theirs)


# ---------------------------------------------------------------- the file changes under a lazy array


def pool_of(scan_paths, out):
    """A pool written as korvane writes: a new file renamed over the old one."""
    k.SAMDataset([k.SAMScan.from_file(p) for p in scan_paths]).save(out)
    return out


def rewrite_X_in_place(path, values_only):
    """h5py rewrites X in place: other values, and another width unless `values_only`."""
    with h5py.File(path, "r+") as f:
        X = f["X"][()]
        if values_only:
            f["X"][...] = X[::-1]
        else:
            del f["X"]
            f.create_dataset("X", data=np.ones((len(X), X.shape[1] + 10), np.float32))


CHANGES = {
    "replaced": lambda path, sources: pool_of(sources[1:], path),
    "rewritten": lambda path, sources: rewrite_X_in_place(path, values_only=False),
    "values rewritten": lambda path, sources: rewrite_X_in_place(path, values_only=True),
}


@pytest.fixture
def changing_pool(tmp_path, scan_paths):
    """A pool last written a minute ago, so that a rewrite now shows in its times."""
    path = pool_of(scan_paths[:2], str(tmp_path / "changing.h5samd"))
    past = os.stat(path).st_mtime_ns - 60 * 10**9
    os.utime(path, ns=(past, past))
    return path


@pytest.mark.parametrize("change", list(CHANGES))
def test_a_changed_file_is_refused(changing_pool, scan_paths, change):
    lazy = kd.from_h5samd(changing_pool, rows_per_chunk=100)
    np.testing.assert_array_equal(lazy.X.compute(scheduler="synchronous"), k.SAMDataset.load(changing_pool).X)
    travelled = pickle.loads(pickle.dumps(lazy.X))  # the identity goes with the graph, by value
    CHANGES[change](changing_pool, scan_paths)
    for X in (lazy.X, travelled, lazy.X[150:160]):
        with pytest.raises(k.FileFormatError, match=r"changed since it was opened .*; open it again") as caught:
            X.compute(scheduler="synchronous")
        assert changing_pool in str(caught.value)
    reopened = kd.from_h5samd(changing_pool)
    np.testing.assert_array_equal(reopened.X.compute(scheduler="synchronous"), k.SAMDataset.load(changing_pool).X)


def test_a_changed_file_is_refused_on_the_workers(client, changing_pool, scan_paths):
    lazy = kd.from_h5samd(changing_pool, rows_per_chunk=100)
    CHANGES["replaced"](changing_pool, scan_paths)
    with pytest.raises(k.FileFormatError, match="changed since it was opened"):
        client.compute(lazy.X).result()


def test_a_missing_file_is_the_projects_file_missing_error(changing_pool, monkeypatch):
    # Removed right after the outline was read, while the array is being made.
    read_outline = k.io._read_h5samd_outline
    monkeypatch.setattr(k.io, "_read_h5samd_outline", lambda p: (read_outline(p), os.remove(p))[0])
    lazy = kd.from_h5samd(changing_pool)
    monkeypatch.undo()
    for action in (lambda: lazy.X.compute(scheduler="synchronous"), lambda: kd.from_h5samd(changing_pool)):
        with pytest.raises(k.FileMissingError) as caught:
            action()
        assert caught.value.filename == changing_pool


def test_a_block_of_another_width_is_refused(changing_pool):
    # Should a file of another width carry the identity of the one opened,
    # its blocks still do not pass for the declared ones.
    from korvane._file_identity import identity_of

    rows, cols = k.SAMDataset.load(changing_pool).X.shape
    rows_of_x = kd._RowsOfX(changing_pool, (rows, cols - 1), identity_of(changing_pool))
    message = f"block of shape (4, {cols}) where the array holds (4, {cols - 1})"
    with pytest.raises(k.FileFormatError, match=re.escape(message)):
        rows_of_x[0:4, :]
