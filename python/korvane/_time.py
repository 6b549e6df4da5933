"""The one time convention of korvane's pictures and coordinates.

Sample ``k`` of a signal was taken at ``tzero + k * 1000 / samplerate`` ns
(``samplerate`` in MHz, ``tzero`` in ns), ``k = 0 .. scanlen - 1``. A signal
with a start index ``s >= 0`` (a Z-gated scan keeps one per signal) begins
``s`` samples later: its sample ``k`` was taken at
``tzero + (s + k) * 1000 / samplerate``. Start indices of -1 (no gate found)
count as 0. A-scans, B-scans and C-scan windows of one scan therefore share
one origin, ``tzero``, and one step, ``1000 / samplerate``; a time window
given in ns (``SAMScan.time_window``) selects the same samples.

``SAMScan.time()`` and ``SAMScan.timescale`` follow the header's own axis,
which spans ``tzero`` to ``tzero + scanlen * 1000 / samplerate`` over
``scanlen`` points (a step of span / (scanlen - 1), 2.002 ns for 1000
samples at 500 MHz); the times here are the sampling instants.
"""

from __future__ import annotations

from typing import Any

import numpy as np

__all__ = ["sample_step_ns", "sample_times", "signal_offsets"]


def sample_step_ns(samplerate: float) -> float:
    """Time between two samples in ns (``samplerate`` in MHz)."""
    return 1000.0 / float(samplerate)


def sample_times(samplerate: float, tzero: float, count: int, offset: int | np.ndarray = 0) -> np.ndarray:
    """Times in ns of ``count`` samples beginning ``offset`` samples after ``tzero``.

    With an array of offsets the result has one row per offset.

    A sample rate and origin that do not give finite, strictly increasing
    times (a rate that is not positive, or so small or an origin so large
    that the step vanishes in the rounding of the times) are a ValueError,
    as the .h5samd reader refuses them: a time axis of NaN, inf or repeated
    values would pass unnoticed into coordinates and plots.
    """
    k = np.arange(count, dtype=np.float64)
    offsets = np.asarray(offset, dtype=np.float64)
    if offsets.ndim:
        k = offsets[:, None] + k[None, :]
    else:
        k = k + offsets
    rate = float(samplerate)
    with np.errstate(all="ignore"):
        times = float(tzero) + k * (1000.0 / rate if rate > 0 else np.nan)
    if not (np.isfinite(times).all() and (np.diff(times, axis=-1) > 0).all()):
        raise ValueError(f"samplerate {rate!r} MHz and tzero {tzero!r} ns do not give {count} finite, increasing "
                         "sample times")
    return times


def signal_offsets(scan: Any, rows: slice | np.ndarray | None = None) -> np.ndarray:
    """Start index of each signal (or of ``rows``) as a sample offset: 0 without starts, -1 as 0."""
    count = len(scan)
    selected = np.arange(count)[rows] if rows is not None else np.arange(count)
    starts = scan.starts
    if starts is None:
        return np.zeros(selected.shape, dtype=np.int64)
    starts = np.asarray(starts, dtype=np.int64)
    if starts.shape != (count,):
        raise ValueError(f"the scan has {starts.size} starts for {count} signals")
    return np.asarray(np.maximum(starts[selected], 0))
