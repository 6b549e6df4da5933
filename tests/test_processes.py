"""Worker processes: korvane in children made by fork (os.fork and
multiprocessing's 'fork' start method), by a fork server and by spawn,
after the parent ran parallel loops and file calls. Each case runs in an
interpreter of its own with a timeout, so a child that hangs fails one named
case instead of the run."""

import os
import pathlib
import subprocess
import sys

import pytest

from children import child_env, run_child

pytestmark = pytest.mark.slow  # worker pools of every start method

HERE = pathlib.Path(__file__).resolve().parent
WARM_UPS = ["primitive", "load", "save", "conversion", "dask"]


# The parent makes one parallel call of a kind, then its workers make the
# same calls it makes and must get the same numbers, with the same threads.
POOL_CHILD = """
import multiprocessing, pathlib, sys
import process_calls as calls

folder = pathlib.Path(sys.argv[1])
calls.warm_up({warm_up!r}, folder)
(folder / "parent").mkdir()
expected = calls.results(folder / "parent", "parent")
context = multiprocessing.get_context({method!r})
with context.Pool(2) as pool:
    found = pool.starmap(calls.results, [(str(folder / "parent"), f"worker{{i}}") for i in range(2)])
for worker in found:
    assert worker == expected, (worker, expected)
print("ok")
"""


# A fork server forks from a fresh interpreter of its own, spawn starts one
# per worker: the parent's calls cannot reach spawn workers, one case shows it.
POOLS = [(warm_up, method) for method in ("fork", "forkserver") for warm_up in WARM_UPS] + [("save", "spawn")]


@pytest.mark.parametrize("warm_up, method", POOLS)
def test_pool_workers_compute_what_the_parent_computes(tmp_path, warm_up, method):
    assert run_child(POOL_CHILD.format(warm_up=warm_up, method=method), tmp_path).strip() == "ok"


# os.fork directly, as servers and job runners do: the child reports through
# a pipe and leaves with os._exit, the parent waits for it with a timeout.
FORK_CHILD = """
import json, os, pathlib, sys
import korvane as kv
import process_calls as calls

folder = pathlib.Path(sys.argv[1])
calls.warm_up({warm_up!r}, folder)
(folder / "parent").mkdir()
expected = calls.results(folder / "parent", "parent")
read_end, write_end = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(read_end)
    try:
        found = calls.results(folder / "parent", "child")
        if {threads} is not None:
            found = calls.results_with_threads(folder / "parent", "child-threads", {threads})
        os.write(write_end, json.dumps(found).encode())
    finally:
        os._exit(0)
os.close(write_end)
with os.fdopen(read_end) as pipe:
    found = json.loads(pipe.read() or "null")
os.waitpid(pid, 0)
if {threads} is not None:
    assert found.pop("threads set") == {threads}, found
    expected["threads"] = {threads}
assert found == expected, (found, expected)
# The parent's own loops still run, on the threads it had.
assert calls.results(folder / "parent", "after") == expected | dict(threads=kv.get_num_threads())
print("ok")
"""


@pytest.mark.parametrize("warm_up", WARM_UPS)
def test_os_fork_child_computes_what_the_parent_computes(tmp_path, warm_up):
    assert run_child(FORK_CHILD.format(warm_up=warm_up, threads=None), tmp_path).strip() == "ok"


@pytest.mark.parametrize("threads", [1, 3])
def test_a_forked_child_gets_the_thread_count_it_sets(tmp_path, threads):
    assert run_child(FORK_CHILD.format(warm_up="primitive", threads=threads), tmp_path).strip() == "ok"


# Files the parent opened stay usable in the child (a deferred scan reads
# through the parent's open file), and the child opens files of its own;
# a fork while other threads read and write files leaves the child a library
# it can use.
FILES_CHILD = """
import os, pathlib, sys, threading
import numpy as np
import korvane as kv
import process_calls as calls

folder = pathlib.Path(sys.argv[1])
paths, pool = calls.write_inputs(folder)
deferred = kv.SAMScan.from_file(paths[1], mmap=True)
expected = kv.SAMScan.from_file(paths[1]).data.copy()

stop = threading.Event()
def keep_using_files(i):
    scan = kv.SAMScan.from_file(paths[0])
    while not stop.is_set():
        scan.to_h5sam(str(folder / f"busy{{i}}.h5sam"))
        kv.SAMDataset.load(pool)
busy = [threading.Thread(target=keep_using_files, args=(i,)) for i in range({busy_threads})]
for thread in busy:
    thread.start()
children = []
for attempt in range(8):
    pid = os.fork()
    if pid == 0:
        ok = np.array_equal(deferred.data, expected)
        ok &= np.array_equal(kv.SAMScan.from_file(paths[1]).data, expected)
        kv.SAMScan.from_file(paths[0]).to_h5sam(str(folder / f"child{{attempt}}.h5sam"))
        ok &= kv.SAMDataset.load(pool).num_samples == 2 * calls.ROWS * calls.COLS
        os._exit(0 if ok else 1)
    children.append(pid)
statuses = [os.waitpid(pid, 0)[1] for pid in children]
stop.set()
for thread in busy:
    thread.join()
assert statuses == [0] * len(children), statuses
assert np.array_equal(deferred.data, expected)
print("ok")
"""


# This compiler's sanitizer runtime does not keep its own allocator
# consistent across a fork while other threads allocate (a child can wait
# forever for an allocator lock held by a thread it does not have): in the
# sanitized build the children fork from a quiet parent.
@pytest.mark.parametrize("busy_threads", [
    2, pytest.param(0, id="quiet")])
def test_files_in_a_forked_child(tmp_path, busy_threads):
    if busy_threads and "ASAN_OPTIONS" in os.environ:
        pytest.skip("the sanitizer's allocator is not fork-safe while other threads allocate")
    assert run_child(FILES_CHILD.format(busy_threads=busy_threads), tmp_path).strip() == "ok"


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
def test_the_worker_recipe_runs(tmp_path, method):
    env = child_env()
    recipe = HERE.parent / "examples" / "worker_pool.py"
    result = subprocess.run([sys.executable, str(recipe), method], env=env, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip() == f"4 C-scans from {method} workers"
