"""A randomized race on shared objects, interrupted from outside.

    python tests/stress/race.py --seconds 600 [--folder DIR] [--seed N]

The driver starts a worker process and sends it SIGINT at random intervals.
In the worker, threads write into NumPy views of a scan and a dataset,
save, load, index deferred scans, assign and crop or rotate in place, all on
the same objects, while the main thread (the one that receives Ctrl-C) saves
and reads back. Every file that a save reported as written must read back,
with h5py and with korvane; at the end every file in the folder is read
again. The driver prints the counts and exits non-zero when the worker
crashed, hung or found an unreadable file.
"""

from __future__ import annotations

import argparse
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time

EXPECTED = (ValueError, IndexError, RuntimeError, OverflowError)


def readable(path: str) -> bool:
    import h5py
    import _korvane as k
    try:
        with h5py.File(path, "r") as f:
            f["data" if path.endswith(".h5sam") else "X"][()]
        if path.endswith(".h5sam"):
            k.io.read_h5sam(path)
        else:
            k.io.read_h5samd(path)
        return True
    except Exception as error:  # noqa: BLE001 - reported with its path
        print(f"unreadable {path}: {error!r}", flush=True)
        return False


class Counts:
    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.values: dict[str, int] = {}

    def add(self, name: str, n: int = 1) -> None:
        with self.lock:
            self.values[name] = self.values.get(name, 0) + n


def worker(folder: str, seconds: float, seed: int) -> int:
    # Interrupts count from the moment the worker says it is ready.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    import numpy as np
    import _korvane as k

    rng = random.Random(seed)
    counts = Counts()

    def scan_of(rows: int, cols: int, scanlen: int, value: int) -> k.SAMScan:
        data = np.full((rows * cols, scanlen), value, np.int8)
        header = k.SAMHeader(scanspline=cols, nlines=rows, scanlen=scanlen, samplerate=100.0, tzero=0,
                             resolution=10.0)
        return k.SAMScan.from_data(data, header)

    scan = scan_of(32, 32, 256, 1)
    dataset = k.SAMDataset([scan_of(16, 16, 256, 2)])
    base = os.path.join(folder, "base.h5sam")
    scan.to_h5sam(base)
    others = [scan_of(2, 3, 16, 3), scan_of(40, 20, 128, 4), scan_of(32, 32, 256, 5)]
    deadline = time.monotonic() + seconds
    failures: list[str] = []

    def guarded(name, step):
        def loop():
            local = random.Random(rng.random())
            while time.monotonic() < deadline and not failures:
                try:
                    step(local)
                    counts.add(name)
                except EXPECTED:
                    counts.add(name + " refused")
                except Exception as error:  # noqa: BLE001
                    failures.append(f"{name}: {error!r}")
        return threading.Thread(target=loop, name=name, daemon=True)

    def scribble(r):
        value = r.randrange(100)
        scan.data[:] = value
        dataset.X[:] = value

    def save_in_thread(r):
        path = os.path.join(folder, f"thread-{r.randrange(2)}.h5sam")
        if r.random() < 0.5:
            scan.to_h5sam(path)
        else:
            path = path.replace(".h5sam", ".h5samd")
            dataset.save(path)
        counts.add("saves")
        counts.add("verified readable" if readable(path) else "unreadable")

    def load(r):
        k.SAMScan(base, mmap=r.random() < 0.5).data.sum()

    def index_deferred(r):
        s = k.SAMScan.from_file(base, mmap=True)
        shared.append(s)
        s[r.randrange(-len(s), len(s))]
        s[r.randrange(len(s)):]

    def assign(r):
        target = r.choice([scan] + shared[-4:])
        target._assign(r.choice(others))

    def crop_or_rotate(r):
        target = r.choice([scan] + shared[-4:])
        if r.random() < 0.5:
            target.rotate(90, inplace=True)
        else:
            target.crop(0, max(1, target.nlines // 2 + 1), 0, max(1, target.cols), inplace=True)
        del shared[:-8]

    shared: list = []
    threads = [guarded(name, step) for name, step in [
        ("scribble", scribble), ("save", save_in_thread), ("load", load), ("index", index_deferred),
        ("assign", assign), ("crop/rotate", crop_or_rotate)]]
    for t in threads:
        t.start()

    # Ctrl-C raises KeyboardInterrupt only while the main thread is inside
    # a save (once per save): a second signal cannot break the bookkeeping.
    armed = [False]
    received: list[int] = []  # no lock here: the handler may run while the main thread holds counts.lock

    def on_sigint(signum, frame):
        received.append(1)
        if armed[0]:
            armed[0] = False
            raise KeyboardInterrupt

    signal.signal(signal.SIGINT, on_sigint)
    print("ready", flush=True)

    # The main thread receives every SIGINT: it saves and reads back.
    while time.monotonic() < deadline and not failures:
        armed[0] = True
        try:
            counts.add("iterations")
            path = os.path.join(folder, f"main-{rng.randrange(3)}")
            if rng.random() < 0.5:
                path += ".h5sam"
                scan.to_h5sam(path)
            else:
                path += ".h5samd"
                dataset.save(path)
            armed[0] = False
            counts.add("saves")
            counts.add("verified readable" if readable(path) else "unreadable")
        except KeyboardInterrupt:
            counts.add("saves interrupted")
        except EXPECTED:
            counts.add("main refused")
        armed[0] = False
    # Late SIGINTs must not end the worker before it reports.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for t in threads:
        t.join(timeout=60)
        if t.is_alive():
            failures.append(f"{t.name}: still running a minute after the end")
    for name in sorted(os.listdir(folder)):
        if name.endswith((".h5sam", ".h5samd")):
            counts.add("files verified at the end" if readable(os.path.join(folder, name)) else "unreadable")
    counts.add("sigints received", len(received))
    counts.values.setdefault("unreadable", 0)
    print(" ".join(f"{key}: {value};" for key, value in sorted(counts.values.items())), flush=True)
    for failure in failures:
        print("failure", failure, flush=True)
    return 1 if failures or counts.values["unreadable"] else 0


def drive(folder: str, seconds: float, seed: int) -> int:
    rng = random.Random(seed)
    child = subprocess.Popen([sys.executable, __file__, "--worker", "--seconds", str(seconds), "--folder", folder,
                              "--seed", str(seed)], stdout=subprocess.PIPE, text=True)
    assert child.stdout is not None
    if child.stdout.readline().strip() != "ready":
        print("the worker did not start")
        child.kill()
        return 1
    sent = 0
    end = time.monotonic() + seconds - 0.5
    while child.poll() is None and time.monotonic() < end:
        time.sleep(rng.uniform(0.01, 0.5))
        if child.poll() is None and time.monotonic() < end:
            child.send_signal(signal.SIGINT)
            sent += 1
    try:
        out, _ = child.communicate(timeout=seconds + 300)
    except subprocess.TimeoutExpired:
        child.kill()
        print("the worker hung")
        return 1
    print(out, end="")
    print(f"sigints sent {sent}; worker exit {child.returncode}; "
          f"unreadable {out.count('unreadable ') + (0 if 'unreadable: 0;' in out else 1)}")
    return 0 if child.returncode == 0 else 1


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=600.0)
    parser.add_argument("--folder", default=None)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--worker", action="store_true")
    args = parser.parse_args()
    if args.worker:
        return worker(args.folder, args.seconds, args.seed)
    print(f"seed {args.seed}", flush=True)
    if args.folder:
        return drive(args.folder, args.seconds, args.seed)
    with tempfile.TemporaryDirectory() as folder:
        return drive(folder, args.seconds, args.seed)


if __name__ == "__main__":
    sys.exit(main())
