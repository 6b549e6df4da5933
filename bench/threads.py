"""Threads: how long heavy calls hold other Python threads up, what two
Python threads gain, and what the thread count changes.

    PYTHONPATH=build/release .venv/bin/python bench/threads.py

1. Heartbeat: a thread that wakes every 2 ms records the longest gap between
   two of its wake-ups while the main thread runs each heavy call. A call
   that holds the interpreter lock stalls it for the whole call.
2. Throughput: the same call twice on one Python thread against once on each
   of two Python threads at the same time, with one OpenMP thread per call
   (set_num_threads(1)); the ratio is the gain of the second thread. Where
   the time of the concurrent calls went: running, waiting for a core (other
   processes on a busy machine) or blocked (a lock, the interpreter lock): a
   gain below 2 with nothing blocked is the machine, not korvane.
3. Thread count: each call with set_num_threads(1) and with one thread per
   core, and two Python threads at once with the default (the calls share
   the cores) against one thread each.
"""

from __future__ import annotations

import os
import tempfile
import threading
import time

import numpy as np

import _korvane as k


def scan_of(rows, cols, scanlen, seed=0):
    data = np.random.default_rng(seed).integers(-100, 100, size=(rows * cols, scanlen), dtype=np.int8)
    return k.SAMScan.from_data(data, k.SAMHeader(cols, rows, scanlen, 100.0, 0, 25.0))


def heavy_calls(folder):
    scan = scan_of(128, 128, 1024)                      # 16 MB of int8
    x = scan.normalized_data()[:8192].copy()            # 32 MB of float32
    dataset = k.SAMDataset([scan])
    h5sam = os.path.join(folder, "scan.h5sam")
    scan.to_h5sam(h5sam)
    h5samd = os.path.join(folder, "pool.h5samd")
    dataset.save(h5samd)
    return {
        "SAMScan.psd": lambda: scan.psd(256, 128),
        "SAMScan._downsampled decimate": lambda: scan._downsampled(4, "decimate"),
        "SAMScan.to_h5sam": lambda: scan.to_h5sam(h5sam),
        "SAMScan.from_file": lambda: k.SAMScan.from_file(h5sam),
        "preprocessing.medfilt 11": lambda: k.preprocessing.medfilt(x, 11),
        "preprocessing.bp": lambda: k.preprocessing.bp(x, 1e6, 20e6, 100e6),
        "SAMDataset(scans)": lambda: k.SAMDataset([scan]),
        "SAMDataset._preprocess savgol": lambda: dataset._preprocess("savgol", window_length=11, polyorder=3),
        "SAMDataset.save": lambda: dataset.save(h5samd),
        "SAMDataset.load": lambda: k.SAMDataset.load(h5samd),
        "convert_from_paths x4": lambda: k.SAMDataset.convert_from_paths([h5sam] * 4, os.path.join(folder, "c.h5samd")),
    }


def heartbeat_stall(call):
    """Longest gap (s) between wake-ups of a 2 ms heartbeat during call(), and the call's time."""
    stop = threading.Event()
    gaps = []

    def beat():
        last = time.perf_counter()
        while not stop.is_set():
            time.sleep(0.002)
            now = time.perf_counter()
            gaps.append(now - last)
            last = now

    thread = threading.Thread(target=beat)
    thread.start()
    time.sleep(0.02)
    gaps.clear()
    start = time.perf_counter()
    call()
    elapsed = time.perf_counter() - start
    stop.set()
    thread.join()
    return max(gaps, default=elapsed), elapsed


def concurrent(call, threads):
    """Wall time of `threads` Python threads each running call() once, started together."""
    barrier = threading.Barrier(threads + 1)

    def run():
        barrier.wait()
        call()

    workers = [threading.Thread(target=run) for _ in range(threads)]
    for w in workers:
        w.start()
    barrier.wait()
    start = time.perf_counter()
    for w in workers:
        w.join()
    return time.perf_counter() - start


def run_delay_ns():
    """Nanoseconds this thread has waited for a core so far (Linux's schedstat), or None."""
    try:
        with open("/proc/thread-self/schedstat") as f:
            return int(f.read().split()[1])
    except (OSError, IndexError, ValueError):
        return None


def time_shares(call, threads, rounds=7):
    """Fractions of the calls' wall time spent running, waiting for a core and blocked, over `rounds` of
    `threads` Python threads each running call() once at the same time."""
    totals = [0, 0, 0]  # wall, running, waiting (ns)
    lock = threading.Lock()

    def one():
        wait0, cpu0, wall0 = run_delay_ns(), time.thread_time_ns(), time.perf_counter_ns()
        call()
        wall, cpu, wait1 = time.perf_counter_ns() - wall0, time.thread_time_ns() - cpu0, run_delay_ns()
        with lock:
            totals[0] += wall
            totals[1] += cpu
            totals[2] += (wait1 - wait0) if wait0 is not None and wait1 is not None else 0

    for _ in range(rounds):
        concurrent(one, threads)
    wall, running, waiting = totals
    return running / wall, waiting / wall, max(0.0, 1.0 - (running + waiting) / wall)


def best_of(fn, repeat=7):
    return min(fn() for _ in range(repeat))


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main():
    cores = os.cpu_count()
    default_threads = k.get_num_threads()
    folder = tempfile.mkdtemp()
    calls = heavy_calls(folder)

    print(f"1. heartbeat stall (2 ms heartbeat; {default_threads} threads)")
    print(f"{'call':<36} {'call':>10} {'longest stall':>14}")
    for name, call in calls.items():
        stall, elapsed = heartbeat_stall(call)
        print(f"{name:<36} {elapsed * 1e3:>8.0f}ms {stall * 1e3:>12.1f}ms", flush=True)

    scan = scan_of(128, 64, 1024, seed=1)
    x = scan.normalized_data()
    spectrum = np.abs(x[:, :257])
    pairs = {
        "SAMScan.psd": lambda: scan.psd(256, 128),
        "preprocessing.medfilt 11": lambda: k.preprocessing.medfilt(x, 11),
        "preprocessing.bp": lambda: k.preprocessing.bp(x, 1e6, 20e6, 100e6),
        "utils.kurt": lambda: k.utils.kurt(x),
        "utils.spectral_entropy": lambda: k.utils.spectral_entropy(spectrum),
    }
    print("\n2. two Python threads, one OpenMP thread per call")
    print(f"{'call':<36} {'2 calls, 1 thread':>18} {'1 call each, 2 threads':>24} {'gain':>6}"
          f"  {'running':>8} {'waiting':>8} {'blocked':>8}")
    k.set_num_threads(1)
    for name, call in pairs.items():
        call()
        serial = best_of(lambda: concurrent(lambda: (call(), call()), 1))
        parallel = best_of(lambda: concurrent(call, 2))
        running, waiting, blocked = time_shares(call, 2)
        print(f"{name:<36} {serial * 1e3:>16.0f}ms {parallel * 1e3:>22.0f}ms {serial / parallel:>6.2f}"
              f"  {running:>8.0%} {waiting:>8.0%} {blocked:>8.0%}", flush=True)

    print(f"\n3. thread count ({cores} cores)")
    print(f"{'call':<36} {'1 thread':>10} {f'{cores} threads':>11} {'2 Python threads: default':>27} "
          f"{'1 thread each':>14}")
    for name, call in pairs.items():
        k.set_num_threads(1)
        one = best_of(lambda: timed(call))
        pair_one = best_of(lambda: concurrent(call, 2))
        k.set_num_threads(cores)
        full = best_of(lambda: timed(call))
        pair_default = best_of(lambda: concurrent(call, 2))
        print(f"{name:<36} {one * 1e3:>8.0f}ms {full * 1e3:>9.0f}ms {pair_default * 1e3:>25.0f}ms "
              f"{pair_one * 1e3:>12.0f}ms", flush=True)
    k.set_num_threads(default_threads)


if __name__ == "__main__":
    main()
