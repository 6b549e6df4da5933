"""The spectral estimators under SciPy's names, with SciPy's keywords and meaning.

``korvane.welch``, ``korvane.stft`` and ``korvane.spectrogram`` take the
keywords, defaults, result shapes and result dtypes of ``scipy.signal.welch``,
``scipy.signal.stft`` and ``scipy.signal.spectrogram``, so that a program can
swap one import for the other and get the same numbers.

What korvane's own kernels compute (the ones behind ``korvane.utils.welch``
and its siblings) covers the common case: a real signal, the periodic Hann
window (by name or as an array), ``nfft`` equal to ``nperseg``, the one-sided
result. Everything around the kernels is arranged here in NumPy: the axis,
SciPy's boundary extension and padding of ``stft``, the per-segment detrending
('constant' or 'linear': the segments are cut and detrended here, then
transformed by the kernel one segment per row), both scalings, the mean or
median of the segments. The kernels work in single precision; a float64
input comes back as float64, as from SciPy, equal to SciPy's within about
1e-6 relative to the largest value.

Any other value (another window, ``nfft`` above ``nperseg``, a two-sided
result, complex input, a callable ``detrend``) is computed by SciPy itself,
imported when it is needed; without SciPy such a call raises an ImportError
that names the keyword. No keyword is ever ignored.
"""

from __future__ import annotations

import importlib
import numbers
import warnings
from types import ModuleType
from typing import Any

import numpy as np

import _korvane

__all__ = ["spectrogram", "stft", "welch"]

_STFT_BOUNDARIES = (None, "zeros", "even", "odd", "constant")
_SPECTROGRAM_MODES = ("psd", "complex", "magnitude", "angle", "phase")
_DETRENDS = ("constant", "linear")


# ------------------------------------------------------------------ arguments

def _real_dtype(x: np.ndarray) -> np.dtype:
    """SciPy's rule: the result is complex64 or complex128 as x combines with complex64."""
    return np.finfo(np.result_type(x, np.complex64)).dtype


def _periodic_hann(nperseg: int) -> np.ndarray:
    """The kernels' window: periodic Hann, computed in double, held in float32."""
    i = np.arange(nperseg, dtype=np.float64)
    return (0.5 - 0.5 * np.cos(6.283185307179586 * i / nperseg)).astype(np.float32)


def _is_hann_name(window: Any) -> bool:
    return (isinstance(window, str) and window == "hann") or (
        isinstance(window, tuple) and len(window) == 1 and window[0] == "hann")


def _sample_rate(fs: Any, x: Any, caller: str) -> tuple[float, Any]:
    """fs in Hz, and the samples: a scan stands for its int8 samples (as its own spectra take them).

    No signal korvane reads is sampled below 1 kHz: such an fs given with a
    scan is a rate in MHz (or the default 1.0) where Hz belong. SciPy takes
    any positive fs, so this warns rather than refuses.
    """
    if isinstance(x, _korvane.SAMScan):
        if isinstance(fs, numbers.Real) and not isinstance(fs, bool) and 0 < float(fs) < 1e3:
            from korvane import UnitWarning

            warnings.warn(f"{caller}: fs={float(fs):g} Hz for a scan sampled at {float(x.samplerate):g} MHz looks "
                          f"like MHz: fs is in Hz (scan.samplerate * 1e6 = {float(x.samplerate) * 1e6:g})",
                          UnitWarning, stacklevel=3)
        x = x.data
    if isinstance(fs, bool) or not isinstance(fs, numbers.Real) or not (np.isfinite(float(fs)) and float(fs) > 0):
        raise ValueError(f"{caller}: fs must be a positive number of Hz, got {fs!r}")
    return float(fs), x


def _segments(caller: str, window: Any, nperseg: Any, n: int, default_nperseg: int | None) -> tuple[Any, int]:
    """SciPy's choice of the segment length: from the window array, or the default shortened to n."""
    if nperseg is not None:
        if isinstance(nperseg, bool) or not isinstance(nperseg, numbers.Integral):
            raise TypeError(f"{caller}: nperseg must be an int, got {nperseg!r}")
        nperseg = int(nperseg)
        if nperseg < 1:
            raise ValueError(f"{caller}: nperseg must be a positive integer, got {nperseg}")
    if isinstance(window, (str, tuple)):
        if nperseg is None:
            nperseg = default_nperseg
        if nperseg > n:
            warnings.warn(f"nperseg = {nperseg:d} is greater than input length  = {n:d}, using nperseg = {n:d}",
                          UserWarning, stacklevel=3)
            nperseg = n
        return window, nperseg
    win = np.asarray(window)
    if win.ndim != 1:
        raise ValueError(f"{caller}: window must be 1-D, got shape {win.shape}")
    if n < win.shape[0]:
        raise ValueError(f"{caller}: window is longer than input signal ({win.shape[0]} > {n})")
    if nperseg is None:
        nperseg = win.shape[0]
    elif nperseg != win.shape[0]:
        raise ValueError(f"{caller}: value specified for nperseg ({nperseg}) is different from length of window "
                         f"({win.shape[0]})")
    return win, nperseg


def _overlap(caller: str, noverlap: Any, nperseg: int, default: int) -> int:
    if noverlap is None:
        return default
    if isinstance(noverlap, bool) or not isinstance(noverlap, numbers.Integral):
        raise TypeError(f"{caller}: noverlap must be an int or None, got {noverlap!r}")
    if not 0 <= int(noverlap) < nperseg:
        raise ValueError(f"{caller}: noverlap must be less than nperseg (and not negative): noverlap={noverlap}, "
                         f"nperseg={nperseg}")
    return int(noverlap)


def _choice(caller: str, keyword: str, value: Any, allowed: tuple[Any, ...]) -> None:
    if not any(value is a or (isinstance(value, str) and value == a) for a in allowed):
        raise ValueError(f"{caller}: {keyword}={value!r} is not one of {list(allowed)}")


def _check_detrend(caller: str, detrend: Any) -> None:
    if detrend is False or detrend is None or callable(detrend):
        return
    _choice(caller, "detrend", detrend, _DETRENDS + (False,))


def _what_scipy_must_compute(x: np.ndarray, window: Any, nperseg: int, nfft: Any, detrend: Any,
                             return_onesided: Any) -> str | None:
    """The keyword (with its value) that the kernels do not compute, or None when they do."""
    if np.iscomplexobj(x):
        return "complex input"
    if not return_onesided:
        return f"return_onesided={return_onesided!r}"
    if nfft is not None and int(nfft) != nperseg:
        return f"nfft={nfft!r}"
    if callable(detrend):
        return "a callable detrend"
    if isinstance(window, (str, tuple)):
        if not _is_hann_name(window):
            return f"window={window!r}"
    elif window.dtype.kind not in "fiub" or not np.array_equal(window.astype(np.float32), _periodic_hann(nperseg)):
        return "a window array other than the periodic Hann window"
    return None


def _scipy_signal(caller: str, reason: str) -> ModuleType:
    try:
        return importlib.import_module("scipy.signal")
    except ImportError as error:
        raise ImportError(f"korvane.{caller}: {reason} is computed by SciPy, which is not installed "
                          "(pip install scipy); korvane's own kernels compute real signals with the periodic "
                          "'hann' window, nfft equal to nperseg and a one-sided result") from error


# ------------------------------------------------------------------ kernel feeding

def _rows(x: np.ndarray) -> tuple[np.ndarray, tuple[int, ...]]:
    """The signals (last axis) as a C-contiguous float32 matrix, and the shape of the rest."""
    outer = x.shape[:-1]
    return np.ascontiguousarray(x.reshape(-1, x.shape[-1]), dtype=np.float32), outer


def _detrended_frames(rows: np.ndarray, nperseg: int, step: int, detrend: str) -> np.ndarray:
    """Every segment of every row, detrended as SciPy does (in double), one per row of the result."""
    frames = np.lib.stride_tricks.sliding_window_view(rows, nperseg, axis=-1)[:, ::step, :].astype(np.float64)
    frames = frames - frames.mean(axis=-1, keepdims=True)
    if detrend == "linear" and nperseg > 1:
        t = np.arange(nperseg, dtype=np.float64) - (nperseg - 1) / 2.0
        frames = frames - (frames @ t / (t @ t))[..., None] * t
    detrended: np.ndarray = frames.reshape(-1, nperseg).astype(np.float32)
    return detrended


def _segment_transform(rows: np.ndarray, fs: float, nperseg: int, noverlap: int, detrend: Any,
                       kind: str) -> np.ndarray:
    """Per-segment kernel results, (rows, freqs, segments): 'psd' (density, doubled) or 'stft' (X / sum w)."""
    kernel = _korvane.utils.spectrogram if kind == "psd" else _korvane.utils.stft
    if not detrend:
        return np.asarray(kernel(rows, fs=fs, nperseg=nperseg, noverlap=noverlap)[-1])
    count = rows.shape[0]
    frames = _detrended_frames(rows, nperseg, nperseg - noverlap, detrend)
    per_frame = np.asarray(kernel(frames, fs=fs, nperseg=nperseg, noverlap=0)[-1])  # (count * segments, freqs, 1)
    return per_frame.reshape(count, -1, per_frame.shape[1]).transpose(0, 2, 1)


def _window_sums(nperseg: int) -> tuple[float, float]:
    w = _periodic_hann(nperseg).astype(np.float64)
    return float(w.sum()), float((w * w).sum())


def _median_bias(n: int) -> float:
    """The ratio of the median to the mean of a chi-squared variable of two degrees of freedom, n samples."""
    ii_2 = 2 * np.arange(1.0, (n - 1) // 2 + 1)
    return float(1 + np.sum(1.0 / (ii_2 + 1) - 1.0 / ii_2))


def _extended(x: np.ndarray, boundary: Any, nperseg: int, noverlap: int, padded: bool) -> np.ndarray:
    """SciPy's stft extension (half a segment at both ends) and zero padding to whole segments."""
    half = nperseg // 2
    if boundary is not None and half > 0:
        ends = [(0, 0)] * (x.ndim - 1) + [(half, half)]
        if boundary in ("even", "odd") and x.shape[-1] <= half:
            raise ValueError(f"stft: boundary={boundary!r} needs more than nperseg // 2 = {half} samples, "
                             f"got {x.shape[-1]}")
        if boundary == "zeros":
            x = np.pad(x, ends)
        elif boundary == "constant":
            x = np.pad(x, ends, mode="edge")
        else:
            x = np.pad(x, ends, mode="reflect", reflect_type="odd" if boundary == "odd" else "even")
    if padded:
        step = nperseg - noverlap
        extra = (-(x.shape[-1] - nperseg) % step) % nperseg
        x = np.pad(x, [(0, 0)] * (x.ndim - 1) + [(0, extra)])
    return x


def _times(n: int, nperseg: int, noverlap: int, fs: float, shifted: bool) -> np.ndarray:
    times = np.arange(nperseg / 2, n - nperseg / 2 + 1, nperseg - noverlap) / fs
    return times - (nperseg / 2) / fs if shifted else times


def _segment_axis_last(result: np.ndarray, axis: int) -> np.ndarray:
    """SciPy's layout: the frequencies where the signal axis was, the segments last."""
    return np.moveaxis(np.swapaxes(result, -1, -2), -1, axis - 1 if axis < 0 else axis)


# ------------------------------------------------------------------ the estimators

def welch(x: Any, fs: float = 1.0, window: Any = "hann", nperseg: int | None = None,
          noverlap: int | None = None, nfft: int | None = None, detrend: Any = "constant",
          return_onesided: bool = True, scaling: str = "density", axis: int = -1,
          average: str = "mean") -> tuple[np.ndarray, np.ndarray]:
    """Power spectral density by Welch's method, as ``scipy.signal.welch``.

    Same keywords, defaults, result shape and dtype as SciPy's; a scan may be
    given for ``x``.

    Parameters
    ----------
    x : array_like or SAMScan
        Signals along ``axis``; a scan stands for its int8 samples, one
        signal per row (as its own ``psd`` takes them).
    fs : float, default 1.0
        Sampling rate in Hz; for a scan ``scan.samplerate * 1e6`` (a value
        below 1 kHz then warns with :class:`korvane.UnitWarning`).
    window : str, tuple or array_like, default 'hann'
        The segment window; 'hann' (or that periodic window as an array) runs
        on korvane's kernels, others through ``scipy.signal.get_window``.
    nperseg : int, optional
        Samples per segment: 256 for a named window (shortened with a
        UserWarning to the signal length), else the window's length.
    noverlap : int, optional
        Samples shared by neighbouring segments; default ``nperseg // 2``.
    nfft : int, optional
        FFT length (at least ``nperseg``); default ``nperseg``.
    detrend : {'constant', 'linear', False} or callable, default 'constant'
        What is removed from each segment before the transform.
    return_onesided : bool, default True
        One-sided spectrum for real signals.
    scaling : {'density', 'spectrum'}, default 'density'
        V**2/Hz (density) or V**2 (power spectrum).
    axis : int, default -1
        The time axis of ``x``.
    average : {'mean', 'median'}, default 'mean'
        How the segment spectra are combined.

    Returns
    -------
    tuple
        (f, Pxx): frequencies in Hz (float64) and the spectra, with the
        frequency axis in place of ``axis``; float32 for float32 (and small
        integer) input, float64 for float64 input, as SciPy.

    Raises
    ------
    ValueError
        For a keyword value SciPy refuses (each message names the keyword),
        and for ``fs`` that is not a positive number.
    ImportError
        When a keyword value needs SciPy (another window, ``nfft`` above
        ``nperseg``, ``return_onesided=False``, complex input, a callable
        ``detrend``) and SciPy is not installed.

    Warns
    -----
    UserWarning
        When ``nperseg`` is longer than the signals (shortened, as SciPy).
    korvane.UnitWarning
        When ``x`` is a scan and ``fs`` is below 1 kHz (a rate in MHz given as Hz).

    Examples
    --------
    >>> fs = 100e6
    >>> x = 3 + np.sin(2 * np.pi * 10e6 * np.arange(1024) / fs)
    >>> freqs, pxx = kv.welch(x, fs=fs, nperseg=128)
    >>> pxx.dtype, float(freqs[np.argmax(pxx)]), bool(pxx[0] < 1e-3 * pxx.max())
    (dtype('float64'), 10156250.0, True)
    """
    fs, x = _sample_rate(fs, x, "welch")
    x = np.asarray(x)
    _choice("welch", "scaling", scaling, ("density", "spectrum"))
    _choice("welch", "average", average, ("mean", "median"))
    _check_detrend("welch", detrend)
    if x.size == 0:
        return np.empty(x.shape), np.empty(x.shape)
    axis = int(axis)
    n = x.shape[axis]
    window, nperseg = _segments("welch", window, nperseg, n, 256)
    noverlap = _overlap("welch", noverlap, nperseg, nperseg // 2)
    _check_nfft("welch", nfft, nperseg)
    reason = _what_scipy_must_compute(x, window, nperseg, nfft, detrend, return_onesided)
    if reason is not None:
        by_scipy: tuple[np.ndarray, np.ndarray] = _scipy_signal("welch", reason).welch(
            x, fs=fs, window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft, detrend=detrend,
            return_onesided=return_onesided, scaling=scaling, axis=axis, average=average)
        return by_scipy

    rows, outer = _rows(np.moveaxis(x, axis, -1))
    if not detrend and average == "mean":
        pxx = _korvane.utils.welch(rows, fs=fs, nperseg=nperseg, noverlap=noverlap)[1].astype(np.float64)
    else:
        segments = _segment_transform(rows, fs, nperseg, noverlap, detrend, "psd").astype(np.float64)
        if average == "median" and segments.shape[-1] > 1:
            pxx = np.median(segments, axis=-1) / _median_bias(segments.shape[-1])
        else:
            pxx = segments.mean(axis=-1)
    if scaling == "spectrum":
        s1, s2 = _window_sums(nperseg)
        pxx *= fs * s2 / (s1 * s1)
    freqs = np.fft.rfftfreq(nperseg, 1.0 / fs)
    pxx = pxx.reshape(outer + (freqs.size,)).astype(_real_dtype(x))
    return freqs, np.moveaxis(pxx, -1, axis)


def _check_nfft(caller: str, nfft: Any, nperseg: int) -> None:
    if nfft is None:
        return
    if isinstance(nfft, bool) or not isinstance(nfft, numbers.Integral):
        raise TypeError(f"{caller}: nfft must be an int or None, got {nfft!r}")
    if int(nfft) < nperseg:
        raise ValueError(f"{caller}: nfft must be greater than or equal to nperseg: nfft={nfft}, nperseg={nperseg}")


def stft(x: Any, fs: float = 1.0, window: Any = "hann", nperseg: int = 256, noverlap: int | None = None,
         nfft: int | None = None, detrend: Any = False, return_onesided: bool = True, boundary: Any = "zeros",
         padded: bool = True, axis: int = -1, scaling: str = "spectrum") -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Short-time Fourier transform, as ``scipy.signal.stft``.

    Same keywords, defaults (half a segment of zeros at both ends, zero
    padding to whole segments), result shape and dtype as SciPy's; a scan may
    be given for ``x``.

    Parameters
    ----------
    x : array_like or SAMScan
        Signals along ``axis``; a scan stands for its int8 samples, one
        signal per row (as its own ``psd`` takes them).
    fs : float, default 1.0
        Sampling rate in Hz; for a scan ``scan.samplerate * 1e6`` (a value
        below 1 kHz then warns with :class:`korvane.UnitWarning`).
    window : str, tuple or array_like, default 'hann'
        The segment window; 'hann' (or that periodic window as an array) runs
        on korvane's kernels, others through ``scipy.signal.get_window``.
    nperseg : int, default 256
        Samples per segment (shortened with a UserWarning to the signal length).
    noverlap : int, optional
        Samples shared by neighbouring segments; default ``nperseg // 2``.
    nfft : int, optional
        FFT length (at least ``nperseg``); default ``nperseg``.
    detrend : {'constant', 'linear', False} or callable, default False
        What is removed from each segment before the transform.
    return_onesided : bool, default True
        One-sided spectrum for real signals.
    boundary : {'zeros', 'even', 'odd', 'constant', None}, default 'zeros'
        How the signals are extended by ``nperseg // 2`` samples at both ends.
    padded : bool, default True
        Zero-pad the end so the last segment is whole.
    axis : int, default -1
        The time axis of ``x``.
    scaling : {'spectrum', 'psd'}, default 'spectrum'
        Divide by the window's sum, or by ``sqrt(fs * sum(window**2))`` (fs in Hz).

    Returns
    -------
    tuple
        (f, t, Zxx): frequencies in Hz and segment times in s (float64), and
        the transform with SciPy's layout; complex64 for float32 input,
        complex128 for float64 input.

    Raises
    ------
    ValueError
        For a keyword value SciPy refuses (each message names the keyword),
        and for ``fs`` that is not a positive number.
    ImportError
        When a keyword value needs SciPy (another window, ``nfft`` above
        ``nperseg``, ``return_onesided=False``, complex input, a callable
        ``detrend``) and SciPy is not installed.

    Warns
    -----
    UserWarning
        When ``nperseg`` is longer than the signals (shortened, as SciPy).
    korvane.UnitWarning
        When ``x`` is a scan and ``fs`` is below 1 kHz.

    Examples
    --------
    >>> x = np.random.default_rng(0).normal(size=(3, 256))
    >>> freqs, times, zxx = kv.stft(x, fs=1e6, nperseg=64)
    >>> zxx.shape, zxx.dtype
    ((3, 33, 9), dtype('complex128'))
    """
    fs, x = _sample_rate(fs, x, "stft")
    x = np.asarray(x)
    _choice("stft", "scaling", scaling, ("spectrum", "psd"))
    _choice("stft", "boundary", boundary, _STFT_BOUNDARIES)
    _check_detrend("stft", detrend)
    if x.size == 0:
        return np.empty(x.shape), np.empty(x.shape), np.empty(x.shape)
    axis = int(axis)
    window, nperseg = _segments("stft", window, nperseg, x.shape[axis], 256)
    noverlap = _overlap("stft", noverlap, nperseg, nperseg // 2)
    _check_nfft("stft", nfft, nperseg)
    reason = _what_scipy_must_compute(x, window, nperseg, nfft, detrend, return_onesided)
    if reason is not None:
        by_scipy3: tuple[np.ndarray, np.ndarray, np.ndarray] = _scipy_signal("stft", reason).stft(
            x, fs=fs, window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft, detrend=detrend,
            return_onesided=return_onesided, boundary=boundary, padded=padded, axis=axis, scaling=scaling)
        return by_scipy3

    signals = _extended(np.moveaxis(x, axis, -1), boundary, nperseg, noverlap, bool(padded))
    rows, outer = _rows(signals)
    zxx = _segment_transform(rows, fs, nperseg, noverlap, detrend, "stft")
    if scaling == "psd":
        s1, s2 = _window_sums(nperseg)
        zxx = zxx.astype(np.complex128) * (s1 / np.sqrt(fs * s2))
    zxx = zxx.reshape(outer + zxx.shape[1:]).astype(np.result_type(x, np.complex64))
    freqs = np.fft.rfftfreq(nperseg, 1.0 / fs)
    times = _times(signals.shape[-1], nperseg, noverlap, fs, boundary is not None)
    return freqs, times, _segment_axis_last(zxx, axis)


def spectrogram(x: Any, fs: float = 1.0, window: Any = ("tukey", 0.25), nperseg: int | None = None,
                noverlap: int | None = None, nfft: int | None = None, detrend: Any = "constant",
                return_onesided: bool = True, scaling: str = "density", axis: int = -1,
                mode: str = "psd") -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Spectrogram with consecutive Fourier transforms, as ``scipy.signal.spectrogram``.

    Same keywords, defaults, result shape and dtype as SciPy's. SciPy's
    default window is a Tukey window (computed by SciPy); ``window='hann'``
    runs on korvane's kernels. A scan may be given for ``x``.

    Parameters
    ----------
    x : array_like or SAMScan
        Signals along ``axis``; a scan stands for its int8 samples, one
        signal per row (as its own ``psd`` takes them).
    fs : float, default 1.0
        Sampling rate in Hz; for a scan ``scan.samplerate * 1e6`` (a value
        below 1 kHz then warns with :class:`korvane.UnitWarning`).
    window : str, tuple or array_like, default ('tukey', 0.25)
        The segment window; 'hann' (or that periodic window as an array) runs
        on korvane's kernels, others through ``scipy.signal.get_window``.
    nperseg : int, optional
        Samples per segment: 256 for a named window (shortened with a
        UserWarning to the signal length), else the window's length.
    noverlap : int, optional
        Samples shared by neighbouring segments; default ``nperseg // 8``.
    nfft : int, optional
        FFT length (at least ``nperseg``); default ``nperseg``.
    detrend : {'constant', 'linear', False} or callable, default 'constant'
        What is removed from each segment before the transform.
    return_onesided : bool, default True
        One-sided spectrum for real signals.
    scaling : {'density', 'spectrum'}, default 'density'
        V**2/Hz (density) or V**2 (power spectrum).
    axis : int, default -1
        The time axis of ``x``.
    mode : {'psd', 'complex', 'magnitude', 'angle', 'phase'}, default 'psd'
        What each segment gives.

    Returns
    -------
    tuple
        (f, t, Sxx): frequencies in Hz and segment centres in s (float64),
        and the spectrogram with SciPy's layout and dtype.

    Raises
    ------
    ValueError
        For a keyword value SciPy refuses (each message names the keyword),
        and for ``fs`` that is not a positive number.
    ImportError
        When a keyword value needs SciPy (the default Tukey window and any
        other but 'hann', ``nfft`` above ``nperseg``,
        ``return_onesided=False``, complex input, a callable ``detrend``) and
        SciPy is not installed.

    Warns
    -----
    UserWarning
        When ``nperseg`` is longer than the signals (shortened, as SciPy).
    korvane.UnitWarning
        When ``x`` is a scan and ``fs`` is below 1 kHz.

    Examples
    --------
    >>> x = np.random.default_rng(0).normal(size=(3, 256)).astype(np.float32)
    >>> freqs, times, sxx = kv.spectrogram(x, fs=1e6, window="hann", nperseg=64)
    >>> sxx.shape, sxx.dtype
    ((3, 33, 4), dtype('float32'))
    """
    fs, x = _sample_rate(fs, x, "spectrogram")
    x = np.asarray(x)
    _choice("spectrogram", "mode", mode, _SPECTROGRAM_MODES)
    _choice("spectrogram", "scaling", scaling, ("density", "spectrum"))
    _check_detrend("spectrogram", detrend)
    if x.size == 0:
        return np.empty(x.shape), np.empty(x.shape), np.empty(x.shape)
    axis = int(axis)
    window, nperseg = _segments("spectrogram", window, nperseg, x.shape[axis], 256)
    noverlap = _overlap("spectrogram", noverlap, nperseg, nperseg // 8)
    _check_nfft("spectrogram", nfft, nperseg)
    reason = _what_scipy_must_compute(x, window, nperseg, nfft, detrend, return_onesided)
    if reason is not None:
        by_scipy3: tuple[np.ndarray, np.ndarray, np.ndarray] = _scipy_signal("spectrogram", reason).spectrogram(
            x, fs=fs, window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft, detrend=detrend,
            return_onesided=return_onesided, scaling=scaling, axis=axis, mode=mode)
        return by_scipy3

    signals = np.moveaxis(x, axis, -1)
    rows, outer = _rows(signals)
    s1, s2 = _window_sums(nperseg)
    sxx: np.ndarray
    if mode == "psd":
        sxx = _segment_transform(rows, fs, nperseg, noverlap, detrend, "psd").astype(np.float64)
        if scaling == "spectrum":
            sxx *= fs * s2 / (s1 * s1)
        dtype = _real_dtype(x)
    else:
        sxx = _segment_transform(rows, fs, nperseg, noverlap, detrend, "stft").astype(np.complex128)
        if scaling == "density":
            sxx *= s1 / np.sqrt(fs * s2)
        dtype = np.result_type(x, np.complex64)
        if mode != "complex":
            sxx = np.abs(sxx) if mode == "magnitude" else np.angle(sxx)
            dtype = _real_dtype(x)
    sxx = _segment_axis_last(sxx.reshape(outer + sxx.shape[1:]).astype(dtype), axis)
    if mode == "phase":  # along the axis SciPy unwraps, in its result's layout
        sxx = np.unwrap(sxx, axis=axis - 1 if axis < 0 else axis)
    freqs = np.fft.rfftfreq(nperseg, 1.0 / fs)
    times = _times(signals.shape[-1], nperseg, noverlap, fs, False)
    return freqs, times, sxx
