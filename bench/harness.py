"""Case registry, agreement checks and timing for the benchmark driver (bench/run.py)."""

from __future__ import annotations

import inspect
import os
import statistics
import time
from dataclasses import dataclass
from typing import Callable

import numpy as np

CASES: list["Case"] = []

# Workers the references may use (scipy.fft's `workers`); run.py sets it with
# the thread count of the run, so both sides get the same cores.
WORKERS = int(os.environ.get("OMP_NUM_THREADS", os.cpu_count() or 1))


@dataclass
class Case:
    name: str
    setup: Callable[..., object]
    korvane: Callable[[object], object]
    reference: Callable[[object], object]
    reference_name: str
    fastest: Callable[[object], object] | None
    fastest_name: str | None
    result: Callable[[object], object]
    rtol: float
    atol: float
    copy_bytes: Callable[[object], int] | None

    @property
    def scalable(self) -> bool:
        """True when setup takes the fraction of the rows to build (for the cost growth)."""
        return "scale" in inspect.signature(self.setup).parameters

    def make(self, scale: float = 1.0):
        return self.setup(scale) if self.scalable else self.setup()


def case(name: str, reference_name: str, *, fastest: Callable | None = None, fastest_name: str | None = None,
         result: Callable[[object], object] | None = None, rtol: float = 1e-4, atol: float = 1e-5,
         copy_bytes: Callable[[object], int] | None = None):
    """Register a case: the decorated function returns (setup, korvane, reference).

    setup() or setup(scale) builds the shared input once (scale: fraction of
    the rows, for the cost growth); korvane(data) and reference(data) compute
    the same result on it. `fastest` is the quickest NumPy/SciPy/h5py variant
    known to give the same numbers (the canonical reference when absent).
    `result(output)` turns either side's output into what is compared (arrays,
    tuples of arrays; None skips the check); the comparison allows rtol and
    atol times the largest magnitude of the reference. `copy_bytes(data)`
    marks a memory-bound case: the bytes a plain copy would read and write.
    """
    def register(build):
        setup, ours, theirs = build()
        CASES.append(Case(name, setup, ours, theirs, reference_name, fastest, fastest_name,
                          result or default_result, rtol, atol, copy_bytes))
        return build
    return register


def default_result(output):
    """Arrays from what korvane and the references return: scans give their samples, datasets their X."""
    if output is None:
        return None
    if isinstance(output, (tuple, list)):
        return [default_result(o) for o in output]
    if isinstance(output, dict):
        return [default_result(output[key]) for key in sorted(output)]
    if hasattr(output, "X") and hasattr(output, "num_samples"):
        return np.asarray(output.X)
    if hasattr(output, "data") and hasattr(output, "header"):
        return np.asarray(output.data)
    return np.asarray(output)


def check_agreement(c: Case, data, ours, theirs, label: str):
    """Raises AssertionError when the two results differ beyond the case's tolerance."""
    a, b = c.result(ours), c.result(theirs)
    if a is None or b is None:
        return
    if isinstance(a, list) != isinstance(b, list) or (isinstance(a, list) and len(a) != len(b)):
        raise AssertionError(f"{c.name}: {label} returns a different structure")
    for x, y in (zip(a, b) if isinstance(a, list) else [(a, b)]):
        if x is None or y is None:
            continue
        x, y = np.asarray(x), np.asarray(y)
        if x.shape != y.shape:
            raise AssertionError(f"{c.name}: {label} shape {y.shape} != korvane {x.shape}")
        if x.dtype.kind not in "fiubc":
            assert np.array_equal(x, y), f"{c.name}: {label} disagrees"
            continue
        if c.rtol == 0 and c.atol == 0:
            assert np.array_equal(x, y), f"{c.name}: {label} disagrees"
            continue
        # Piece by piece, so that large results are not copied to float64 at once.
        scale = max(float(np.nanmax(np.abs(y), initial=0.0)) if y.size else 0.0, 1.0)  # NaN marks "none"
        x, y = x.reshape(-1), y.reshape(-1)
        wide = np.complex128 if "c" in (x.dtype.kind, y.dtype.kind) else np.float64
        for first in range(0, x.size, 1 << 20):
            np.testing.assert_allclose(x[first:first + (1 << 20)].astype(wide),
                                       y[first:first + (1 << 20)].astype(wide), rtol=c.rtol,
                                       atol=c.atol * scale, err_msg=f"{c.name}: {label} disagrees")


def timed(fn, data):
    start = time.perf_counter()
    fn(data)
    return time.perf_counter() - start


SHORT_CALL_ROUNDS = 41
ROUND_BUDGET = 0.5


def interleaved(fns, data, repeat):
    """Times every function once per round (see rounds_for for how many); returns each one's list of
    times."""
    times = [[] for _ in fns]
    for _ in range(rounds_for(fns, data, repeat)):
        for t, fn in zip(times, fns):
            t.append(timed(fn, data))
    return times


def median_ratio(numerator, denominator):
    """Median over rounds of numerator / denominator (each round's pair ran back to back)."""
    return statistics.median(n / d for n, d in zip(numerator, denominator))


def plain_copy(nbytes):
    """A function that copies nbytes / 2 bytes into a fresh buffer (nbytes moved: read + write)."""
    source = np.ones(max(nbytes // 2, 1), np.uint8)
    return lambda _: source.copy()


def sync_to_disk(path):
    """Flushes a written file to the disk, as korvane's writers do before they rename it into place: a
    reference that writes a file does the same, so that both sides pay for a durable write."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def rounds_for(fns, data, repeat):
    """At least `repeat` rounds, and more for short calls (up to SHORT_CALL_ROUNDS) within about
    ROUND_BUDGET seconds: a call of a few milliseconds is easily disturbed by the host, and a median over
    a few rounds then lands on a disturbed one."""
    once = sum(timed(fn, data) for fn in fns)
    return max(repeat, min(SHORT_CALL_ROUNDS, int(ROUND_BUDGET / max(once, 1e-9))))


def median_time(fn, data, repeat):
    return statistics.median(timed(fn, data) for _ in range(rounds_for([fn], data, repeat)))
