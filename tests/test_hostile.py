"""Hostile use: objects shared between threads, extreme arguments, crafted
pickles and files, failures in the middle of the command line.

Races and anything that could crash or hang run in a child process, so that a
fault fails one named case (in the plain and in the sanitized build) instead
of the whole run.
"""

import copy
import os
import pathlib
import pickle
import subprocess
import sys

import h5py
import numpy as np
import pytest

import _korvane as k
from children import child_env, run_child
from samples import make_scan

HERE = pathlib.Path(__file__).resolve().parent


def header_for(rows, scanlen):
    return k.SAMHeader(scanspline=1, nlines=rows, scanlen=scanlen, samplerate=100.0, tzero=0, resolution=10.0)


# ---------------------------------------------------------------- writers and concurrent writes

# One thread keeps writing into the object's memory through a NumPy view
# while the main thread saves it again and again: every save must give a
# file that reads back (h5py as the independent reader), with each row some
# mix of the values written, never a chunk whose checksum does not match.
TORN_SAVE_CHILD = """
import sys, threading
import h5py, numpy as np
import _korvane as k
from samples import make_scan

folder = sys.argv[1]
kind = {kind!r}
scan = make_scan(rows=64, cols=32, scanlen=512)
if kind == "scan":
    target, view, path = scan, scan.data, folder + "/race.h5sam"
    save = lambda: scan.to_h5sam(path)
else:
    target = k.SAMDataset([scan])
    view, path = target.X, folder + "/race.h5samd"
    save = lambda: target.save(path)
stop = threading.Event()

def scribble():
    value = 0
    while not stop.is_set():
        value = (value + 37) % 100
        view[:] = value

view[:] = 0  # the first save may come before the writer's first value
writer = threading.Thread(target=scribble)
writer.start()
try:
    for _ in range(25):
        save()
        with h5py.File(path, "r") as f:
            stored = f["data" if kind == "scan" else "X"][()]
        assert stored.shape == view.shape
        assert np.all((stored >= 0) & (stored < 100)), "a value nobody wrote"
        (k.io.read_h5sam(path) if kind == "scan" else k.io.read_h5samd(path))
finally:
    stop.set()
    writer.join()
print("ok")
"""


@pytest.mark.slow
@pytest.mark.parametrize("kind", ["scan", "dataset"])
def test_saving_while_another_thread_writes_gives_a_readable_file(tmp_path, kind):
    assert run_child(TORN_SAVE_CHILD.format(kind=kind), tmp_path).strip() == "ok"


# ---------------------------------------------------------------- views against storage replaced meanwhile

# A deferred scan of 400 signals is indexed near its end while another
# thread replaces it with a scan of 2 signals. Each answer must be a whole
# row of the scan it was taken from, or an IndexError: never a view past the
# end of the new storage (the sanitized build reports any such read).
VIEW_RACE_CHILD = """
import sys, threading
import numpy as np
import _korvane as k
from samples import make_scan

folder = sys.argv[1]
big = make_scan(rows=400, cols=1, scanlen=4096, seed=1)
big.to_h5sam(folder + "/big.h5sam")
small = make_scan(rows=2, cols=1, scanlen=16, seed=2)
readers = {{
    "index": lambda s: s[399],
    "negative": lambda s: s[-1],
    "scan": lambda s: s.scan(399),
    "grid": lambda s: s[399, 0],
    "slice": lambda s: s[390:400],
    "data": lambda s: s.data[399:],
}}
read = readers[{reader!r}]
outcomes = set()
for _ in range({rounds}):
    s = k.SAMScan.from_file(folder + "/big.h5sam", mmap=True)
    swap = threading.Thread(target=lambda: s._assign(small))
    swap.start()
    try:
        got = np.array(read(s))
    except IndexError:
        outcomes.add("refused")
    else:
        rows = got.reshape(-1, got.shape[-1]) if got.size else got.reshape(0, 16)
        if rows.shape[-1] == 4096:
            assert any(np.array_equal(rows[-1], r) for r in big.data[-10:]), "not a row of the big scan"
            outcomes.add("big")
        else:
            assert rows.shape[-1] == 16 and all(any(np.array_equal(r, t) for t in small.data) for r in rows)
            outcomes.add("small")
    swap.join()
print("ok", sorted(outcomes))
"""


@pytest.mark.slow
@pytest.mark.parametrize("reader", ["index", "negative", "scan", "grid", "slice", "data"])
def test_views_never_outlive_the_storage_they_were_checked_against(tmp_path, reader):
    assert run_child(VIEW_RACE_CHILD.format(reader=reader, rounds=40), tmp_path).startswith("ok")


# ---------------------------------------------------------------- sizes that wrap

@pytest.mark.parametrize("maxlen", [2 ** 61, 2 ** 62, 2 ** 62 + 25, 2 ** 63, 2 ** 64 - 1])
def test_pack_cube_rows_refuses_pool_widths_no_scan_can_have(tmp_path, maxlen):
    # The worker half of the distributed conversion takes its place from the
    # task graph: a width whose chunk size wraps must be refused, not allocated.
    out = run_child(f"""
        import numpy as np, _korvane as k
        try:
            k.io._pack_cube_rows(np.zeros((4, 8), np.int8), 0, 4, {maxlen}, 0.0)
        except (ValueError, OverflowError) as error:
            print(type(error).__name__, error)
        """, tmp_path)
    assert "width" in out or "overflow" in out


@pytest.mark.parametrize("first_row, total_rows", [(2 ** 64 - 5, 2 ** 64 - 1), (2 ** 63, 2 ** 64 - 1),
                                                   (2 ** 64 - 37, 2 ** 64 - 1)])
def test_pack_cube_rows_places_at_the_top_of_the_range(first_row, total_rows):
    # Chunk boundaries beyond 2**64 must not wrap to row 0: the rows before
    # the next boundary are the cube's head, as for any place.
    data = np.arange(32, dtype=np.int8).reshape(4, 8)
    packed = k.io._pack_cube_rows(data, first_row, total_rows, 8, 0.0)
    head, tail = packed.head, packed.tail
    assert (packed.source_rows, packed.source_cols) == (4, 8) and len(head) + len(tail) <= 4
    np.testing.assert_array_equal(head, data[:len(head)].astype(np.float32))
    np.testing.assert_array_equal(tail, data[4 - len(tail):].astype(np.float32))


def test_thread_count_is_bounded(tmp_path):
    bound = 4 * os.cpu_count()
    out = run_child(f"""
        import numpy as np, _korvane as k
        for n in (100000, 33000, 2 ** 31 - 1, {bound} + 1):
            try:
                k.set_num_threads(n)
            except ValueError as error:
                assert "at most {bound}" in str(error), error
            else:
                raise AssertionError(n)
        x = np.random.default_rng(0).standard_normal((64, 256)).astype(np.float32)
        k.set_num_threads({bound})
        wide = k.preprocessing.bp(x, 1e6, 20e6, 100e6)
        k.set_num_threads(1)
        assert np.array_equal(wide, k.preprocessing.bp(x, 1e6, 20e6, 100e6))
        print("ok")
        """, tmp_path)
    assert out.strip() == "ok"


# A process that can map little more memory than it holds: the threads of a
# larger team cannot all start. Calls must then run with fewer threads or
# raise MemoryError; the process must never be ended by the thread runtime.
LOW_MEMORY_CHILD = """
import resource
import numpy as np
import _korvane as k

x = np.random.default_rng(0).standard_normal((256, 512)).astype(np.float32)
expected = k.preprocessing.bp(x, 1e6, 20e6, 100e6)
with open("/proc/self/status") as status:
    vm = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (vm + 48 * 2 ** 20, resource.RLIM_INFINITY))
outcome = "ran"
try:
    k.set_num_threads(k.get_num_threads() * 0 + {threads})
    got = k.preprocessing.bp(x, 1e6, 20e6, 100e6)
    assert np.array_equal(got, expected)
except MemoryError:
    outcome = "MemoryError"
finally:
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print("finished", outcome)
"""


def test_threads_that_cannot_start_never_end_the_process(tmp_path):
    threads = 4 * os.cpu_count()
    out = run_child(LOW_MEMORY_CHILD.format(threads=threads), tmp_path)
    assert out.startswith("finished")


# ---------------------------------------------------------------- callbacks without our locks

# The progress callback waits for another thread's file call, as a callback
# handing work to a thread pool would: it must finish, not deadlock on the
# library lock the writer holds.
CALLBACK_IO_CHILD = """
import sys, threading
import numpy as np
import _korvane as k
from samples import make_scan

folder = sys.argv[1]
scan = make_scan(rows=200, cols=10, scanlen=2000)
other = folder + "/other.h5sam"
make_scan(rows=2, cols=2, scanlen=50).to_h5sam(other)
calls = []

def progress(done, total):
    worker = threading.Thread(target=lambda: calls.append(k.io.read_h5sam(other)[0].shape))
    worker.start()
    worker.join(timeout=60)
    assert not worker.is_alive(), "the callback's I/O thread hangs"

{call}
assert calls and all(shape == (4, 50) for shape in calls), calls
print("ok", len(calls))
"""


@pytest.mark.slow
@pytest.mark.parametrize("call", [
    "scan.to_h5sam(folder + '/out.h5sam', progress=progress)",
    "k.SAMDataset([scan]).save(folder + '/out.h5samd', progress=progress)",
    "scan.to_h5sam(folder + '/in.h5sam'); k.io.convert_h5sam_to_h5samd([folder + '/in.h5sam'], "
    "folder + '/out.h5samd', progress=progress)",
], ids=["to_h5sam", "save", "convert"])
def test_progress_callbacks_may_wait_for_file_calls_of_other_threads(tmp_path, call):
    assert run_child(CALLBACK_IO_CHILD.format(call=call), tmp_path, timeout=120).startswith("ok")


# ---------------------------------------------------------------- pickles

@pytest.mark.parametrize("cls, state, message", [
    (k.SAMScan, lambda s: s[:3] + (np.full((6, 100), 1000, np.int16),) + s[4:], "data"),
    (k.SAMScan, lambda s: s[:3] + (np.full((6, 100), 0.5),) + s[4:], "data"),
    (k.SAMLabels, lambda s: (1, [300, 1], ["healthy", "crack"]), "labels"),
    (k.SAMLabels, lambda s: (1, np.array([0, -129]), ["healthy"]), "labels"),
])
def test_setstate_refuses_what_the_constructors_refuse(cls, state, message):
    scan = make_scan()
    original = scan.__getstate__() if cls is k.SAMScan else scan.samlabels.__getstate__()
    obj = cls.__new__(cls)
    with pytest.raises(ValueError, match=message):
        obj.__setstate__(state(original))
    # the same values through the constructors (a list of int that does not
    # fit int8 matches no overload there)
    with pytest.raises((ValueError, TypeError)):
        if cls is k.SAMScan:
            k.SAMScan.from_data(state(original)[3], scan.header)
        else:
            k.SAMLabels(state(original)[1], ["healthy", "crack"])


@pytest.mark.parametrize("cls, index, value", [
    (k.SAMHeader, 7, "yes"),
    (k.SAMLabels, 2, [1, 2]),
    (k.SAMScan, 5, 42),
])
def test_setstate_with_a_field_of_the_wrong_type_is_a_type_error(cls, index, value):
    obj = make_scan()
    source = {k.SAMHeader: obj.header, k.SAMLabels: obj.samlabels, k.SAMScan: obj}[cls]
    state = list(source.__getstate__())
    state[index] = value
    fresh = cls.__new__(cls)
    with pytest.raises(TypeError, match=f"{cls.__name__}: unsupported pickle state"):
        fresh.__setstate__(tuple(state))


def test_deepcopy_of_a_deferred_scan_keeps_reading_its_own_file(tmp_path):
    path = tmp_path / "scan.h5sam"
    original = make_scan(rows=3, cols=2, scanlen=64, seed=1)
    original.to_h5sam(path)
    lazy = k.SAMScan.from_file(path, mmap=True)
    twin = copy.deepcopy(lazy)
    assert not twin.loaded and twin.path == str(path)
    make_scan(rows=3, cols=2, scanlen=64, seed=2).to_h5sam(path)  # replaced meanwhile
    np.testing.assert_array_equal(twin.data, original.data)
    np.testing.assert_array_equal(lazy.data, original.data)
    # A pickle crosses processes as the path: the receiver sees the new file.
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(k.SAMScan.from_file(path, mmap=True))).data,
                                  k.SAMScan.from_file(path).data)


# ---------------------------------------------------------------- files that contradict themselves

@pytest.fixture
def pool(tmp_path):
    path = str(tmp_path / "pool.h5samd")
    k.SAMDataset([make_scan(rows=8, cols=8, scanlen=32, labels=[0, 1] * 32, names=["healthy", "crack"])]).save(path)
    return path


def run_cli(*args, cwd):
    return subprocess.run([sys.executable, "-m", "korvane.cli", *args], env=cli_env(), cwd=cwd,
                          capture_output=True, text=True, timeout=300)


def cli_env():
    env = child_env()
    env["PYTHONPATH"] = os.pathsep.join([str(HERE.parent / "python"), env["PYTHONPATH"]])
    return env


@pytest.mark.parametrize("change, message", [
    (lambda f: f.__delitem__("labels") or f.create_dataset("labels", data=np.zeros(3, np.int8)),
     "3 labels for 64 rows of X"),
    (lambda f: f["cube_shapes"].__setitem__((0, 0), 7), "hold 56 signals for 64 rows of X"),
    (lambda f: f.create_dataset("Z", data=np.zeros((5, 2), np.float32)), "Z has 5 rows for 64 rows of X"),
])
def test_every_reader_of_a_pool_refuses_one_that_contradicts_itself(pool, change, message):
    with h5py.File(pool, "a") as f:
        change(f)
    with pytest.raises(RuntimeError, match=r"read_h5samd\(.*pool\.h5samd\): .*" + message):
        k.SAMDataset.load(pool)
    result = run_cli("check", pool, cwd=os.path.dirname(pool))
    assert result.returncode == 1 and result.stdout.startswith("DAMAGED") and message in result.stdout


@pytest.mark.parametrize("name, value, message", [
    ("labels", np.array([1000] + [0] * 5, np.int32), "dataset 'labels' holds a value that does not fit int8"),
    ("starts", np.array([2 ** 40] + [0] * 5, np.int64), "dataset 'starts' holds a value that does not fit int32"),
    ("data", np.full((6, 100), -26000, np.int64), "dataset 'data' holds a value that does not fit int8"),
    ("data", np.full((6, 100), 1.5), "dataset 'data' holds a value that does not fit int8"),
    ("labels", np.zeros(4, np.int8), "has 4 labels for 6 signals"),
    ("starts", np.zeros(5, np.int32), "has 5 starts for 6 signals"),
])
@pytest.mark.parametrize("mmap", [False, True])
def test_values_and_counts_from_files_follow_the_rules_for_arrays(tmp_path, name, value, message, mmap):
    path = str(tmp_path / "foreign.h5sam")
    make_scan().to_h5sam(path)
    with h5py.File(path, "a") as f:
        if name in f:
            del f[name]
        f[name] = value
    if name == "data" and mmap:
        lazy = k.SAMScan(path, mmap=True)  # samples are read, and refused, on first use
        with pytest.raises(RuntimeError, match=message):
            lazy.load()
        return
    with pytest.raises((RuntimeError, ValueError), match=message) as info:
        k.SAMScan(path, mmap=mmap)
    assert path in str(info.value) or name == "data"


@pytest.mark.parametrize("function", ["lp", "bp", "detrend", "envelope", "normalize", "medfilt"])
def test_unaligned_arrays_give_the_results_of_aligned_ones(function):
    rng = np.random.default_rng(3)
    aligned = rng.standard_normal((12, 300)).astype(np.float32)
    raw = np.zeros(aligned.nbytes + 1, np.uint8)
    unaligned = raw[1:].view(np.float32).reshape(aligned.shape)
    unaligned[...] = aligned
    assert unaligned.flags.c_contiguous and not unaligned.flags.aligned
    args = {"lp": (5e6, 100e6), "bp": (1e6, 20e6, 100e6), "detrend": (), "envelope": (),
            "normalize": ("zscore",), "medfilt": (5,)}[function]
    call = getattr(k.preprocessing, function)
    np.testing.assert_array_equal(call(unaligned, *args), call(aligned, *args))


# ---------------------------------------------------------------- the command line after a failure

def test_a_conversion_that_does_not_read_back_leaves_nothing(tmp_path):
    good, bad = str(tmp_path / "good.h5sam"), str(tmp_path / "bad.h5sam")
    make_scan(labels=[0, 1] * 3, names=["healthy", "crack"]).to_h5sam(good)
    make_scan(labels=[0, 1] * 3, names=["healthy", "crack"]).to_h5sam(bad)
    with h5py.File(bad, "a") as f:  # label names that are not UTF-8
        del f["label_names"]
        f["label_names"] = np.array([b"healthy", b"\xff\xfe"], "S7")
    out = tmp_path / "pool.h5samd"
    out.write_bytes(b"the previous output")
    result = run_cli("convert", good, bad, "-o", str(out), "-q", cwd=tmp_path)
    assert result.returncode == 1
    assert str(out) in result.stderr, result.stderr
    assert out.read_bytes() == b"the previous output"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.h5sam", "good.h5sam", "pool.h5samd"]
    result = run_cli("convert", good, "-o", str(out), "-q", cwd=tmp_path)
    assert result.returncode == 0 and "wrote" in result.stdout
    assert k.SAMDataset.load(str(out)).num_samples == 6


# ---------------------------------------------------------------- temporary files

def test_temporaries_of_killed_writers_are_removed_by_the_next_write(tmp_path):
    path = tmp_path / "scan.h5sam"
    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    stale = tmp_path / f"scan.h5sam.tmp-{int(dead.stdout)}-AbC123"
    alive = tmp_path / f"scan.h5sam.tmp-{os.getpid()}-XyZ789"
    unrelated = tmp_path / "scan.h5sam.tmp-notapid"
    for p in (stale, alive, unrelated):
        p.write_bytes(b"partial")
    make_scan().to_h5sam(path)
    assert not stale.exists() and alive.exists() and unrelated.exists()
    assert k.SAMScan(path).data.shape == (6, 100)


# ---------------------------------------------------------------- in place, interrupted

# SIGINT arrives while an in-place operation runs: either it finished and no
# KeyboardInterrupt is raised, or KeyboardInterrupt is raised and the scan
# is exactly as before.
INPLACE_INTERRUPT_CHILD = """
import os, signal, threading, time
import numpy as np
import _korvane as k
from samples import make_scan

# A test run started in the background (`cmd &`) hands its children SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
scan = make_scan(rows=300, cols=300, scanlen=64)
expected = scan.copy()
s = expected
{call}
before, after = (scan.shape, scan.data.copy()), (expected.shape, expected.data.copy())
outcomes = set()
for delay in np.linspace(0.0, 0.03, 16):
    s = scan.copy()
    returned = False
    timer = threading.Timer(delay, lambda: os.kill(os.getpid(), signal.SIGINT))
    try:
        timer.start()
        {call}
        returned = True
        time.sleep(0.1)  # a late signal lands here, after the call
    except KeyboardInterrupt:
        pass
    while True:
        try:
            timer.join()
            time.sleep(0.01)
            break
        except KeyboardInterrupt:
            pass
    state = (s.shape, s.data)
    if returned:
        assert state[0] == after[0] and np.array_equal(state[1], after[1]), "a change that did not complete"
        outcomes.add("completed")
    else:
        assert state[0] == before[0] and np.array_equal(state[1], before[1]), "interrupted after the change"
        outcomes.add("unchanged")
print("ok", sorted(outcomes))
"""


@pytest.mark.parametrize("call", ["s.rotate(90, inplace=True)", "s.crop(0, 150, 0, 150, inplace=True)"])
def test_interrupted_in_place_operations_leave_the_scan_unchanged(tmp_path, call):
    assert run_child(INPLACE_INTERRUPT_CHILD.format(call=call), tmp_path).startswith("ok")


# ---------------------------------------------------------------- the randomized race

@pytest.mark.slow
def test_randomized_race_saves_only_readable_files(tmp_path):
    script = HERE / "stress" / "race.py"
    result = subprocess.run([sys.executable, str(script), "--seconds", "4", "--folder", str(tmp_path)],
                            env=child_env(), capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, f"{result.stdout}\n{result.stderr}"
    assert "unreadable 0" in result.stdout, result.stdout


def test_command_line_names_the_file_it_cannot_read(tmp_path):
    rank3 = tmp_path / "rank3.h5sam"
    with h5py.File(rank3, "w") as f:
        f.create_group("header")
        f["data"] = np.zeros((2, 2, 2), np.int8)
    result = run_cli("info", "rank3.h5sam", cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr.strip() == "korvane info: error: rank3.h5sam: 'data' dataset must be 2-D", result.stderr


@pytest.mark.parametrize("spoil, message", [
    (lambda f: (f.__delitem__("label_names"), f.create_dataset("label_names", data=np.array([b"\xff\xfe"], "S2"))),
     "not UTF-8"),
    (lambda f: (f.__delitem__("data"), f.create_dataset("data", data=np.zeros((2, 2, 2), np.int8))),
     "'data' dataset must be 2-D"),
])
def test_dask_tasks_name_the_file_they_cannot_read(tmp_path, spoil, message):
    kd = pytest.importorskip("korvane.dask")
    path = str(tmp_path / "bad.h5sam")
    make_scan(labels=[0] * 6, names=["healthy"]).to_h5sam(path)
    with h5py.File(path, "a") as f:
        spoil(f)
    for task in (lambda: kd._outline(path, None), lambda: kd._samples(path, None)):
        try:
            task()
        except (ValueError, RuntimeError) as error:
            assert path in str(error) and message in str(error), error
        else:
            assert message == "not UTF-8"  # the samples themselves are fine
