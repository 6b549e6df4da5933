"""Preprocessing primitives on a (20000, 1024) float32 matrix, each against
the fastest plain SciPy/NumPy way of computing the same result."""

import functools

import numpy as np
import scipy.fft
import scipy.ndimage
import scipy.signal

import _korvane as k
from harness import case

P = k.preprocessing
FS = 100e6


@functools.cache
def _signals():
    rng = np.random.default_rng(7)
    t = np.arange(1024, dtype=np.float32)
    burst = np.sin(2 * np.pi * 0.07 * t) * np.exp(-((t - 300) / 60) ** 2)
    return (100 * burst + rng.normal(0, 5, (20000, 1024))).astype(np.float32)


def _minmax(x):
    lo = x.min(axis=1, keepdims=True)
    span = x.max(axis=1, keepdims=True) - lo
    span[span == 0] = 1
    out = x - lo
    out *= 1 / span
    return out


def _detrend(x):
    # The least-squares line from two row reductions (several times faster
    # than scipy.signal.detrend's lstsq on this shape).
    t = np.arange(x.shape[1], dtype=np.float64)
    d = t - t.mean()
    mean = x.mean(axis=1, keepdims=True, dtype=np.float64)
    slope = (x @ d.astype(np.float32)) / (d @ d)
    return (x - mean - np.outer(slope, d)).astype(np.float32)


def _envelope(x):
    # scipy.signal.hilbert's steps without its full-length forward FFT.
    n = x.shape[1]
    spectrum = scipy.fft.rfft(x, axis=1)
    z = np.zeros(x.shape, np.complex64)
    z[:, 0] = spectrum[:, 0]
    z[:, 1:(n + 1) // 2] = 2 * spectrum[:, 1:(n + 1) // 2]
    if n % 2 == 0:
        z[:, n // 2] = spectrum[:, n // 2]
    return np.abs(scipy.fft.ifft(z, axis=1, overwrite_x=True))


@case("preprocessing.lp (20000, 1024)", "scipy.signal.sosfilt(butter)")
def _lp():
    def reference(x):
        return scipy.signal.sosfilt(scipy.signal.butter(3, 5e6 / (FS / 2), output="sos"), x, axis=1)
    return _signals, lambda x: P.lp(x, 5e6, FS), reference


@case("preprocessing.bp (20000, 1024)", "scipy.signal.sosfilt(butter)")
def _bp():
    def reference(x):
        sos = scipy.signal.butter(3, [2e6 / (FS / 2), 8e6 / (FS / 2)], btype="band", output="sos")
        return scipy.signal.sosfilt(sos, x, axis=1)
    return _signals, lambda x: P.bp(x, 2e6, 8e6, FS), reference


@case("preprocessing.normalize minmax (20000, 1024)", "numpy min/max, in-place scale")
def _normalize():
    return _signals, lambda x: P.normalize(x, "minmax"), _minmax


@case("preprocessing.savgol 5/2 (20000, 1024)", "scipy.signal.savgol_filter")
def _savgol():
    return _signals, lambda x: P.savgol(x, 5, 2), lambda x: scipy.signal.savgol_filter(x, 5, 2, axis=1)


@case("preprocessing.medfilt 3 (20000, 1024)", "scipy.ndimage.median_filter")
def _medfilt():
    return (_signals, lambda x: P.medfilt(x, 3),
            lambda x: scipy.ndimage.median_filter(x, size=(1, 3), mode="mirror"))


@case("preprocessing.gate 100:900 (20000, 1024)", "numpy slice copy")
def _gate():
    return _signals, lambda x: P.gate(x, 100, 900), lambda x: x[:, 100:900].copy()


@case("preprocessing.detrend (20000, 1024)", "numpy projection")
def _detrend_case():
    return _signals, P.detrend, _detrend


@case("preprocessing.envelope (20000, 1024)", "scipy.fft rfft + ifft")
def _envelope_case():
    return _signals, P.envelope, _envelope


@case("preprocessing.moving_average 5 (20000, 1024)", "scipy.ndimage.uniform_filter1d")
def _moving_average():
    return (_signals, lambda x: P.moving_average(x, 5),
            lambda x: scipy.ndimage.uniform_filter1d(x, 5, axis=1, mode="constant"))
