"""Independent calls on two Python threads, one OpenMP thread each, against the same calls one after the
other on one thread: the ratio is what the second thread gains (2.0 at most on two cores; the interpreter
lock, a lock held across a kernel or a shared allocation would bring it towards 1). Not a comparison with
NumPy, so left out of the table's geometric mean; bench/threads.py tells waiting for a core from waiting
for a lock."""

import threading

import numpy as np

import _korvane as k
from harness import case


def _scan():
    data = np.random.default_rng(5).integers(-100, 100, size=(128 * 64, 1024), dtype=np.int8)
    return k.SAMScan.from_data(data, k.SAMHeader(128, 64, 1024, 100.0, 0, 25.0))


def _signals():
    return (np.random.default_rng(6).standard_normal((4000, 1024)) * 20).astype(np.float32)


def _one_thread_each(call, data, threads):
    """Runs call(data) once on each of `threads` Python threads, started together, with one OpenMP
    thread per call; returns the results in thread order."""
    before = k.get_num_threads()
    k.set_num_threads(1)
    try:
        results = [None] * threads
        start = threading.Barrier(threads)

        def run(i):
            start.wait()
            results[i] = call(data)

        workers = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        return results
    finally:
        k.set_num_threads(before)


def _flat(results):
    """The arrays of every call's result, in order (a call may return a tuple of arrays)."""
    return [np.asarray(a) for r in results for a in (r if isinstance(r, tuple) else (r,))]


def _pair(call):
    """(korvane, reference): the two calls on two threads at once, and one after the other on one."""
    return (lambda data: _one_thread_each(call, data, 2),
            lambda data: [r for _ in range(2) for r in _one_thread_each(call, data, 1)])


@case("2 threads x 1 call: SAMScan.psd 8192x1024", "the two calls one after the other", result=_flat, in_mean=False)
def _psd_pair():
    return (_scan, *_pair(lambda scan: scan.psd(256, 128)))


@case("2 threads x 1 call: preprocessing.bp 4000x1024", "the two calls one after the other", result=_flat, in_mean=False)
def _bp_pair():
    return (_signals, *_pair(lambda x: k.preprocessing.bp(x, 1e6, 20e6, 100e6)))


@case("2 threads x 1 call: utils.kurt 4000x1024", "the two calls one after the other", result=_flat, in_mean=False)
def _kurt_pair():
    return (_signals, *_pair(k.utils.kurt))
