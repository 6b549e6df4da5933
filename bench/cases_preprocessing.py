"""Preprocessing primitives on a (20000, 1024) float32 matrix, each against
the SciPy/NumPy code a user would write and the fastest plain SciPy/NumPy
way of computing the same result."""

import functools

import numpy as np
import scipy.fft
import scipy.ndimage
import scipy.signal

import _korvane as k
import harness
from harness import case

P = k.preprocessing
FS = 100e6
ROWS = 20000


@functools.cache
def _cached_signals(rows):
    rng = np.random.default_rng(7)
    t = np.arange(1024, dtype=np.float32)
    burst = np.sin(2 * np.pi * 0.07 * t) * np.exp(-((t - 300) / 60) ** 2)
    return (100 * burst + rng.normal(0, 5, (rows, 1024))).astype(np.float32)


def _signals(scale=1.0):
    return _cached_signals(int(ROWS * scale))


def _minmax(x):
    lo = x.min(axis=1, keepdims=True)
    span = x.max(axis=1, keepdims=True) - lo
    span[span == 0] = 1
    out = x - lo
    out *= 1 / span
    return out


def _zscore(x):
    mean, std = x.mean(axis=1, keepdims=True), x.std(axis=1, keepdims=True)
    return (x - mean) / np.where(std == 0, 1, std)


def _zscore_fast(x):
    # One subtraction into the result, a BLAS-free row dot for the spread, one
    # in-place scale.
    out = x - x.mean(axis=1, keepdims=True)
    spread = np.sqrt(np.einsum("ij,ij->i", out, out) / x.shape[1])
    spread[spread == 0] = 1
    out *= (1 / spread)[:, None]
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
    spectrum = scipy.fft.rfft(x, axis=1, workers=harness.WORKERS)
    z = np.zeros(x.shape, np.complex64)
    z[:, 0] = spectrum[:, 0]
    z[:, 1:(n + 1) // 2] = 2 * spectrum[:, 1:(n + 1) // 2]
    if n % 2 == 0:
        z[:, n // 2] = spectrum[:, n // 2]
    return np.abs(scipy.fft.ifft(z, axis=1, overwrite_x=True, workers=harness.WORKERS))


def _savgol_fast(x, window, polyorder):
    """Interior by a float32 convolution, the 'interp' edges by the fitted polynomials as matrix products."""
    half = window // 2
    y = scipy.ndimage.convolve1d(x, scipy.signal.savgol_coeffs(window, polyorder), axis=1, mode="constant")
    powers = np.vander(np.arange(window, dtype=np.float64), polyorder + 1, increasing=True)
    projection = powers @ np.linalg.pinv(powers)  # window samples -> fitted values at t = 0 .. window - 1
    y[:, :half] = x[:, :window] @ projection[:half].T.astype(np.float32)
    y[:, -half:] = x[:, -window:] @ projection[window - half:].T.astype(np.float32)
    return y


def _mirror_views(x, kernel):
    h = kernel // 2
    padded = np.pad(x, ((0, 0), (h, h)), mode="reflect")  # ndimage's 'mirror'
    return [padded[:, i:i + x.shape[1]] for i in range(kernel)]


def _median3(a, b, c):
    return np.maximum(np.minimum(a, b), np.minimum(np.maximum(a, b), c))


def _medfilt_network(x, kernel):
    """The median of 3 or 5 shifted views by min/max networks."""
    v = _mirror_views(x, kernel)
    if kernel == 3:
        return _median3(*v)
    a, b, c, d, e = v
    return _median3(e, np.maximum(np.minimum(a, b), np.minimum(c, d)), np.minimum(np.maximum(a, b), np.maximum(c, d)))


def _butter(*band):
    return scipy.signal.butter(3, [f / (FS / 2) for f in band], btype="band" if len(band) == 2 else "low",
                               output="sos")


@case("preprocessing.lp (20000, 1024)", "scipy.signal.lfilter(butter)",
      fastest=lambda x: scipy.signal.sosfilt(_butter(5e6).astype(np.float32), x, axis=1),
      fastest_name="float32 scipy.signal.sosfilt")
def _lp():
    return (_signals, lambda x: P.lp(x, 5e6, FS),
            lambda x: scipy.signal.lfilter(*scipy.signal.butter(3, 5e6 / (FS / 2)), x, axis=1))


@case("preprocessing.bp (20000, 1024)", "scipy.signal.lfilter(butter)",
      fastest=lambda x: scipy.signal.sosfilt(_butter(2e6, 8e6).astype(np.float32), x, axis=1),
      fastest_name="float32 scipy.signal.sosfilt")
def _bp():
    def reference(x):
        return scipy.signal.lfilter(*scipy.signal.butter(3, [2e6 / (FS / 2), 8e6 / (FS / 2)], btype="band"), x,
                                    axis=1)
    return _signals, lambda x: P.bp(x, 2e6, 8e6, FS), reference


@case("preprocessing.normalize minmax (20000, 1024)", "numpy min/max, in-place scale")
def _normalize():
    return _signals, lambda x: P.normalize(x, "minmax"), _minmax


@case("preprocessing.normalize zscore (20000, 1024)", "numpy mean/std", fastest=_zscore_fast,
      fastest_name="numpy mean + einsum spread, in-place scale")
def _normalize_zscore():
    return _signals, lambda x: P.normalize(x, "zscore"), _zscore


@case("preprocessing.savgol 5/2 (20000, 1024)", "scipy.signal.savgol_filter",
      fastest=lambda x: _savgol_fast(x, 5, 2), fastest_name="ndimage.convolve1d + edge fits by matrix product")
def _savgol():
    return _signals, lambda x: P.savgol(x, 5, 2), lambda x: scipy.signal.savgol_filter(x, 5, 2, axis=1)


for _kernel in (3, 5):
    def _build_medfilt(kernel=_kernel):
        return (_signals, lambda x: P.medfilt(x, kernel),
                lambda x: scipy.ndimage.median_filter(x, size=(1, kernel), mode="mirror"))
    case(f"preprocessing.medfilt {_kernel} (20000, 1024)", "scipy.ndimage.median_filter",
         fastest=functools.partial(_medfilt_network, kernel=_kernel),
         fastest_name="min/max network over shifted views")(_build_medfilt)


@case("preprocessing.gate 100:900 (20000, 1024)", "numpy slice copy", copy_bytes=lambda x: 2 * 800 * 4 * len(x))
def _gate():
    return _signals, lambda x: P.gate(x, 100, 900), lambda x: x[:, 100:900].copy()


@case("preprocessing.detrend (20000, 1024)", "scipy.signal.detrend", fastest=_detrend,
      fastest_name="closed-form line, BLAS product")
def _detrend_case():
    return _signals, P.detrend, lambda x: scipy.signal.detrend(x, axis=1, type="linear")


@case("preprocessing.envelope (20000, 1024)", "abs(scipy.signal.hilbert)", fastest=_envelope,
      fastest_name="scipy.fft rfft + ifft on all workers")
def _envelope_case():
    return _signals, P.envelope, lambda x: np.abs(scipy.signal.hilbert(x, axis=1))


@case("preprocessing.moving_average 5 (20000, 1024)", "scipy.ndimage.uniform_filter1d")
def _moving_average():
    return (_signals, lambda x: P.moving_average(x, 5),
            lambda x: scipy.ndimage.uniform_filter1d(x, 5, axis=1, mode="constant"))
