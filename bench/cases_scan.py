"""Scan operations on 250 x 250 signals of 1000 samples against NumPy/SciPy."""

import numpy as np
import scipy.signal

import _korvane as k
from harness import case

LINES, COLS, SCANLEN = 250, 250, 1000


def _scan():
    rng = np.random.default_rng(1)
    t = np.arange(SCANLEN)
    depth = rng.integers(100, 600, size=LINES * COLS)
    echo = (100 * np.exp(-((t[None, :] - depth[:, None]) / 6.0) ** 2) * np.cos(t[None, :] / 2.0))
    data = (echo + rng.normal(0, 4, size=echo.shape)).clip(-128, 127).astype(np.int8)
    return k.SAMScan.from_data(data, k.SAMHeader(COLS, LINES, SCANLEN, 250.0, 0, 25.0))


def _numpy_mean(data, q):
    n = data.shape[1] // q
    return np.trunc(data[:, : n * q].reshape(len(data), n, q).mean(axis=2)).astype(np.int8)


def _numpy_median(data, q):
    n = data.shape[1] // q
    return np.trunc(np.median(data[:, : n * q].reshape(len(data), n, q), axis=2)).astype(np.int8)


def _scipy_decimate(data, q):
    n = data.shape[1] // q
    y = scipy.signal.decimate(data[:, : n * q].astype(np.float64), q, ftype="iir", zero_phase=True)
    return np.clip(np.trunc(y), -128, 127).astype(np.int8)


def _numpy_zgate(data, threshold, length):
    level = threshold * 127
    magnitude = np.abs(data.astype(np.int16))
    magnitude[data == -128] = -128
    hit = magnitude >= level
    first = np.where(hit.any(axis=1), hit.argmax(axis=1), -1)
    start = np.minimum(np.maximum(first, 0), data.shape[1] - length)
    idx = start[:, None] + np.arange(length)[None, :]
    out = np.take_along_axis(data, idx, axis=1)
    out[first < 0] = 0
    return out, np.where(first < 0, -1, start)


for _mode, _reference, _name in [("decimate", _scipy_decimate, "scipy.signal.decimate (iir, zero phase)"),
                                 ("mean", _numpy_mean, "NumPy reshape + mean"),
                                 ("median", _numpy_median, "NumPy reshape + median"),
                                 ("sample", lambda d, q: d[:, ::q].copy(), "NumPy strided copy")]:
    def _build(mode=_mode, reference=_reference):
        return (lambda: _scan(), lambda s: s._downsampled(4, mode), lambda s: reference(s.data, 4))
    case(f"downsample x4 '{_mode}' 250x250x1000", _name)(_build)


@case("zgate 0.3/400 250x250x1000", "NumPy argmax + take_along_axis")
def _zgate():
    return (lambda: _scan(), lambda s: s._zgate_copy(0.3, 400), lambda s: _numpy_zgate(s.data, 0.3, 400))


@case("image 'absmax' 250x250x1000", "NumPy abs().max()")
def _image():
    def reference(s):
        return np.minimum(np.abs(s.data.astype(np.int16)).max(axis=1), 127).astype(np.int8).reshape(LINES, COLS)
    return (lambda: _scan(), lambda s: s.image("absmax"), reference)


@case("image 'power' 250x250x1000", "NumPy einsum in float64")
def _power():
    def reference(s):
        d = s.data.astype(np.float64)
        return np.einsum("ij,ij->i", d, d).astype(np.float32).reshape(LINES, COLS)
    return (lambda: _scan(), lambda s: s.image("power"), reference)


@case("normalized_data 250x250x1000", "NumPy astype(float32) / 128")
def _normalized():
    return (lambda: _scan(), lambda s: s.normalized_data(), lambda s: s.data.astype(np.float32) / np.float32(128))


def _spectral_scan():
    rng = np.random.default_rng(2)
    data = rng.integers(-100, 100, size=(65536, 1024), dtype=np.int8)
    return k.SAMScan.from_data(data, k.SAMHeader(256, 256, 1024, 250.0, 0, 25.0))


@case("psd 65536x1024", "scipy.signal.welch on float32")
def _psd():
    return (_spectral_scan, lambda s: s.psd(256, 128),
            lambda s: scipy.signal.welch(s.data.astype(np.float32), 250e6, window="hann", nperseg=256,
                                         noverlap=128, detrend=False))


@case("_compute_stft 65536x1024", "scipy.signal.stft on float32")
def _stft():
    return (_spectral_scan, lambda s: s._compute_stft(256, 128),
            lambda s: scipy.signal.stft(s.data.astype(np.float32), 250e6, window="hann", nperseg=256,
                                        noverlap=128, boundary=None, padded=False, detrend=False))


@case("power_spectrogram 65536x1024", "scipy.signal.spectrogram on float32")
def _spectrogram():
    return (_spectral_scan, lambda s: s.power_spectrogram(256, 128),
            lambda s: scipy.signal.spectrogram(s.data.astype(np.float32), 250e6, window="hann", nperseg=256,
                                               noverlap=128, detrend=False, mode="psd"))
