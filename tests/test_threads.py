"""Threads, Ctrl-C, progress and the thread count.

Everything that could crash the interpreter or hang (interrupts, many
threads on shared objects) runs in a child process, so that a failure fails
one named case, in the plain and in the sanitized build.
"""

import os
import pathlib
import sys

import numpy as np
import pytest

import _korvane as k
from children import run_child
from samples import make_scan



def leftovers(folder):
    return sorted(p.name for p in pathlib.Path(folder).iterdir() if ".tmp-" in p.name)


# ---------------------------------------------------------------- Ctrl-C

# The child starts a long call and, from another thread, sends itself SIGINT
# one second in. That thread only runs if the call released the interpreter
# lock; the call must then end with KeyboardInterrupt within half a second.
INTERRUPT_CHILD = """
import os, signal, sys, threading, time
import numpy as np
import _korvane as k
from samples import make_scan

folder = sys.argv[1]
sent = []
# A test run started in the background (`cmd &`) hands its children SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)

def interrupt_soon():
    time.sleep(1.0)
    sent.append(time.perf_counter())
    os.kill(os.getpid(), signal.SIGINT)

def long_call():
{call}

{setup}
threading.Thread(target=interrupt_soon, daemon=True).start()
started = time.perf_counter()
try:
    long_call()
    print("finished after", time.perf_counter() - started)
except KeyboardInterrupt:
    print("interrupted after", time.perf_counter() - sent[0])
"""

CONVERSION_SETUP = """
source = os.path.join(folder, "in.h5sam")
rng = np.random.default_rng(0)
make_scan(rows=40, cols=100, scanlen=2000, data=rng.integers(-128, 128, (4000, 2000), dtype=np.int8)).to_h5sam(source)
output = os.path.join(folder, "out.h5samd")
"""

MEDFILT_SETUP = """
x = np.random.default_rng(0).normal(size=(20000, 1024)).astype(np.float32)
"""


@pytest.mark.slow
@pytest.mark.parametrize("setup, call", [
    (CONVERSION_SETUP, "    k.SAMDataset.convert_from_paths([source] * 200, output)"),
    (MEDFILT_SETUP, "    k.preprocessing.medfilt(x, 201)"),
], ids=["convert_from_paths", "medfilt"])
def test_ctrl_c_stops_a_long_call_quickly_and_keeps_the_old_file(tmp_path, setup, call):
    output = tmp_path / "out.h5samd"
    make_path = tmp_path / "old.h5sam"
    make_scan(seed=3).to_h5sam(str(make_path))
    k.io.convert_h5sam_to_h5samd([str(make_path)], str(output))
    old = output.read_bytes()

    out = run_child(INTERRUPT_CHILD.format(setup=setup, call=call), tmp_path)
    assert out.startswith("interrupted after"), out
    assert float(out.split()[-1]) < 0.5, out
    assert output.read_bytes() == old
    assert leftovers(tmp_path) == []


# ---------------------------------------------------------------- progress

def write_inputs(tmp_path, count=3):
    paths = []
    for i in range(count):
        path = str(tmp_path / f"in{i}.h5sam")
        make_scan(rows=30, cols=40, scanlen=500, seed=i).to_h5sam(path)
        paths.append(path)
    return paths


def progress_calls(tmp_path):
    """name -> (call(path, progress), output path or None, total rows)."""
    inputs = write_inputs(tmp_path)
    scan = make_scan(rows=30, cols=40, scanlen=500)
    dataset = k.SAMDataset([k.SAMScan.from_file(p) for p in inputs])
    saved = str(tmp_path / "saved.h5samd")
    dataset.save(saved)
    return {
        "convert_from_paths": (lambda path, progress: k.SAMDataset.convert_from_paths(inputs, path, progress=progress),
                               "out.h5samd", 3600),
        "save": (lambda path, progress: dataset.save(path, progress=progress), "out.h5samd", 3600),
        "to_h5sam": (lambda path, progress: scan.to_h5sam(path, progress=progress), "out.h5sam", 1200),
        "load": (lambda path, progress: k.SAMDataset.load(saved, progress=progress), None, 3600),
    }


@pytest.mark.parametrize("name", ["convert_from_paths", "save", "to_h5sam", "load"])
def test_progress_counts_rows_up_to_the_total_on_the_calling_thread(tmp_path, name):
    import threading
    call, output, total = progress_calls(tmp_path)[name]
    seen = []
    call(str(tmp_path / (output or "unused")), lambda done, of: seen.append((done, of, threading.get_ident())))
    assert seen, "progress was never called"
    assert all(of == total for _, of, _ in seen)
    done = [d for d, _, _ in seen]
    assert done == sorted(done) and done[-1] == total
    assert {ident for _, _, ident in seen} == {threading.get_ident()}


@pytest.mark.parametrize("name", ["convert_from_paths", "save", "to_h5sam"])
def test_an_error_in_progress_stops_the_write_and_keeps_the_old_file(tmp_path, name):
    call, output, _ = progress_calls(tmp_path)[name]
    target = tmp_path / output
    target.write_bytes(b"the old file")

    def fail(done, total):
        raise LookupError(f"stop at {done} of {total}")

    with pytest.raises(LookupError, match="stop at"):
        call(str(target), fail)
    assert target.read_bytes() == b"the old file"
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("call", [
    lambda p: k.SAMDataset.load(p, progress=3),
    lambda p: make_scan().to_h5sam(p, progress="no"),
])
def test_progress_must_be_callable(tmp_path, call):
    with pytest.raises(TypeError, match="progress"):
        call(str(tmp_path / "x.h5sam"))


def test_progress_is_keyword_only(tmp_path):
    with pytest.raises(TypeError):
        make_scan().to_h5sam(str(tmp_path / "x.h5sam"), print)


# ---------------------------------------------------------------- thread count

@pytest.fixture
def restore_threads():
    before = k.get_num_threads()
    yield
    k.set_num_threads(before)


def test_thread_count_is_set_and_results_do_not_depend_on_it(restore_threads):
    scan = make_scan(rows=20, cols=20, scanlen=512)
    x = scan.normalized_data()
    results = []
    for n in (1, 2, 3):
        k.set_num_threads(n)
        assert k.get_num_threads() == n
        results.append((scan.psd(128, 64)[1], k.preprocessing.medfilt(x, 7), k.preprocessing.bp(x, 1e6, 20e6, 100e6)))
    for other in results[1:]:
        for a, b in zip(results[0], other):
            assert np.array_equal(a, b)
    with pytest.raises(ValueError, match="at least 1"):
        k.set_num_threads(0)


def test_threadpoolctl_sees_and_limits_our_openmp(restore_threads):
    threadpoolctl = pytest.importorskip("threadpoolctl")
    k.set_num_threads(2)
    openmp = [info for info in threadpoolctl.threadpool_info() if info["user_api"] == "openmp"]
    assert any(info["num_threads"] == 2 for info in openmp), openmp
    with threadpoolctl.threadpool_limits(limits=1, user_api="openmp"):
        assert k.get_num_threads() == 1
    assert k.get_num_threads() == 2


# ---------------------------------------------------------------- many threads

STRESS_CHILD = """
import os, sys, threading, random
import numpy as np
import _korvane as k
from samples import make_scan

folder = sys.argv[1]
base = make_scan(rows=8, cols=8, scanlen=256, labels=[0, 1] * 32, names=["healthy", "crack"], seed=1)
shared = base.copy()
lazy_path = os.path.join(folder, "lazy.h5sam")
base.to_h5sam(lazy_path)
lazy = k.SAMScan.from_file(lazy_path, mmap=True)
dataset = k.SAMDataset([base, base.copy()])
expected = (ValueError, RuntimeError, IndexError, KeyError, OverflowError)
errors = []

def operations(mine, i, rnd):
    path = os.path.join(folder, f"t{i}")
    return [
        lambda: shared.psd(64, 32),
        lambda: shared._downsample(1, "mean"),
        lambda: shared._rotate(90),
        lambda: shared._mirror("x"),
        lambda: shared._zgate_ip(0.1, 200),
        lambda: shared._assign(base),
        lambda: shared._time_range_select_ip(0.0, 1500.0),
        lambda: shared._rectangle_select(0, 4, 0, 4).image("power"),
        lambda: shared.data.sum(),
        lambda: [shared[j].max() for j in range(0, len(shared), 7)],
        lambda: shared.samlabels.relabel({1: 0}),
        lambda: shared.set_labels(np.zeros(len(shared), np.int8), ["healthy"]),
        lambda: shared.header.extra,
        lambda: shared.copy().to_h5sam(path + ".h5sam"),
        lambda: shared._downsampled(2, "decimate"),
        lambda: k.SAMDataset([shared, mine, lazy]).X.mean(),
        lambda: lazy.psd(64, 32),
        lambda: lazy.data[3].sum(),
        lambda: len(lazy),
        lambda: dataset._preprocess("bp", cutoff_low=5e6, cutoff_high=30e6, fs=100e6),
        lambda: dataset._preprocess("medfilt", kernel_size=5),
        lambda: dataset.X[rnd.randrange(dataset.num_samples)].sum(),
        lambda: dataset.save(path + ".h5samd"),
        lambda: k.SAMDataset.load(path + ".h5samd") if os.path.exists(path + ".h5samd") else None,
        lambda: dataset.copy().get_cube_X(0),
        lambda: mine._rotate(180),
        lambda: k.preprocessing.envelope(dataset.X),
        lambda: k.utils.kurt(dataset.X),
        lambda: k.set_num_threads(rnd.choice([1, 2])),
    ]

def worker(i):
    rnd = random.Random(i)
    mine = base.copy()
    ops = operations(mine, i, rnd)
    views = []
    try:
        for _ in range({rounds}):
            try:
                rnd.choice(ops)()
            except expected:
                pass
            if rnd.random() < 0.3:
                views.append(rnd.choice([shared.data, shared.labels, dataset.X, shared[0]]))
            if len(views) > 5:
                views.pop(rnd.randrange(len(views)))
    except BaseException as e:
        errors.append(repr(e))

threads = [threading.Thread(target=worker, args=(i,)) for i in range({threads})]
for t in threads:
    t.start()
for t in threads:
    t.join()
assert not errors, errors
assert shared.data.shape[0] == len(shared) and dataset.X.shape[0] == dataset.num_samples
print("ok")
"""


@pytest.mark.slow
def test_many_threads_on_shared_and_separate_objects_stay_memory_safe(tmp_path):
    sanitized = "asan" in pathlib.Path(k.__file__).parts[-2]
    code = STRESS_CHILD.replace("{rounds}", "60" if sanitized else "150").replace("{threads}", "8")
    assert run_child(code, tmp_path, timeout=600).strip() == "ok"
