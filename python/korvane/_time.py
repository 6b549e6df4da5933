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

__all__ = ["header_sample_times", "sample_step_ns", "sample_times", "scan_sample_times", "signal_offsets"]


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


def header_sample_times(self: Any, n: int | None = None) -> np.ndarray:
    """Sampling instants in ns: ``tzero + k * 1000 / samplerate`` for k from 0 to n - 1.

    The times at which the samples of a signal described by this header were
    taken (``samplerate`` in MHz, ``tzero`` in ns). Plots, the time window and
    the Z-gate's origin use these times. :meth:`time` differs: it spreads
    ``n`` points over the span ``tzero`` to ``tzero + n * 1000 / samplerate``,
    a step of span / (n - 1) (2.002 ns instead of 2 ns for 1000 samples at
    500 MHz).

    Parameters
    ----------
    n : int, optional
        Number of samples; default ``scanlen``.

    Returns
    -------
    numpy.ndarray
        float64 times in ns, shape (n,).

    Raises
    ------
    ValueError
        If ``n`` is negative, or ``samplerate`` (MHz) and ``tzero`` (ns) do not
        give finite, increasing times (a rate that is not positive).
    TypeError
        If ``n`` is not an int.

    Examples
    --------
    >>> header = kv.SAMHeader(3, 2, 1000, 500.0, 100, 25.0)
    >>> header.sample_times()[:3]
    array([100., 102., 104.])
    >>> float(header.sample_times()[-1]), float(header.time()[-1])
    (2098.0, 2100.0)
    """
    count = int(self.scanlen) if n is None else _count(n)
    return sample_times(self.samplerate, self.tzero, count)


def scan_sample_times(self: Any, signal: int | None = None) -> np.ndarray:
    """Sampling instants in ns of a signal, or of every signal when they have their own origins.

    Sample ``k`` of a signal with start index ``s`` (a Z-gated scan keeps
    one per signal; without starts, and for -1, ``s`` is 0) was taken at
    ``tzero + (s + k) * 1000 / samplerate`` ns (``samplerate`` in MHz,
    ``tzero`` in ns). Plots, the time window and the Z-gate use these times.
    :meth:`time` and :attr:`timescale` differ: they spread ``scanlen`` points
    over the span ``tzero`` to ``tzero + scanlen * 1000 / samplerate``, a step
    of span / (scanlen - 1). The samples are not loaded.

    Parameters
    ----------
    signal : int, optional
        Signal index (negative values count from the end). Without it the
        times of all signals: one row when the scan has no starts, else one
        row per signal.

    Returns
    -------
    numpy.ndarray
        float64 times in ns: shape (scanlen,) for one signal or a scan without
        starts, (n_signals, scanlen) for a scan with starts.

    Raises
    ------
    IndexError
        If ``signal`` is outside the scan.
    ValueError
        If the starts do not hold one entry per signal, or ``samplerate``
        and ``tzero`` do not give finite, increasing times.
    TypeError
        If ``signal`` is not an int.

    Examples
    --------
    >>> data = np.zeros((6, 100), dtype=np.int8)
    >>> scan = kv.SAMScan.from_data(data, kv.SAMHeader(3, 2, 100, 100.0, 50, 25.0), starts=[0, 5, -1, 0, 0, 0])
    >>> scan.sample_times(1)[:3]
    array([100., 110., 120.])
    >>> scan.sample_times().shape
    (6, 100)
    """
    scan, header = self, self.header
    count = len(scan)
    if signal is None:
        offsets = signal_offsets(scan) if scan.starts is not None else 0
        return sample_times(header.samplerate, header.tzero, int(header.scanlen), offsets)
    index = _count(signal, allow_negative=True)
    if not -count <= index < count:
        raise IndexError(f"signal {index} is outside the scan's {count} signals")
    offset = int(signal_offsets(scan, np.array([index % count]))[0])
    return sample_times(header.samplerate, header.tzero, int(header.scanlen), offset)


def _count(value: Any, allow_negative: bool = False) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"expected an int, got {type(value).__name__}")
    if int(value) < 0 and not allow_negative:
        raise ValueError(f"expected a count of samples, got {int(value)}")
    return int(value)
