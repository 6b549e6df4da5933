"""Spectral features and the magnitude spectrum (the utils submodule)."""

import numpy as np
import scipy.fft

import _korvane as k
import harness
from harness import case

ROWS = 20000


def _signals(scale=1.0):
    rng = np.random.default_rng(1)
    return (rng.standard_normal((int(ROWS * scale), 1024)) * 20).astype(np.float32)


def _psd(scale=1.0):
    rng = np.random.default_rng(2)
    psd = rng.exponential(1.0, (int(ROWS * scale), 257)).astype(np.float32)
    freqs = np.linspace(0, 50e6, 257, dtype=np.float32)
    return freqs, psd


def _numpy_kurt(x):
    d = x - x.mean(axis=1, dtype=np.float64, keepdims=True)
    d2 = d * d
    m2 = d2.mean(axis=1)
    return (d2 * d2).mean(axis=1) / (m2 * m2)


def _numpy_entropy(psd):
    x = psd.astype(np.float64)
    p = x / x.sum(axis=1, keepdims=True)
    with np.errstate(divide="ignore", invalid="ignore"):
        terms = np.where(p > 0, p * np.log(p), 0.0)
    return -terms.sum(axis=1) / np.log(2.0)


def _numpy_flatness(psd):
    x = psd.astype(np.float64)
    return np.exp(np.log(x + 1e-10).mean(axis=1)) / x.mean(axis=1)


def _numpy_centroid(data):
    freqs, psd = data
    return (psd * freqs).sum(axis=1, dtype=np.float64) / psd.sum(axis=1, dtype=np.float64)


def _numpy_energy_ratio(data):
    freqs, psd = data
    below = freqs < 10e6
    return psd[:, ~below].sum(axis=1, dtype=np.float64) / psd[:, below].sum(axis=1, dtype=np.float64)


def _blas_centroid(data):
    freqs, psd = data
    return (psd @ freqs) / psd.sum(axis=1)


def _blas_energy_ratio(data):
    freqs, psd = data
    below = (freqs < 10e6).astype(np.float32)
    return (psd @ (1 - below)) / (psd @ below)


def _numpy_fft_spec(x, d=1e-8):
    return np.abs(np.fft.rfft(x.astype(np.float64))), np.fft.rfftfreq(len(x), d)


def _float64_fft_spec(x, d=1e-8):
    return np.abs(scipy.fft.rfft(x.astype(np.float64), workers=harness.WORKERS)), np.fft.rfftfreq(len(x), d)


# fft_spec transforms in double precision: its magnitudes agree with a float64
# rfft to about 1e-15 of the largest one, a float32 transform only to about
# 1e-7. The tolerance below tells the two apart, so a float32 shortcut on
# either side would show up as a disagreement instead of a faster time.
FFT_SPEC_TOLERANCE = dict(rtol=1e-9, atol=1e-11)


@case(f"utils.kurt {ROWS}x1024", "NumPy moments (float64)")
def _kurt():
    return _signals, k.utils.kurt, _numpy_kurt


@case(f"utils.spectral_entropy {ROWS}x257", "NumPy (float64)")
def _entropy():
    return lambda scale: _psd(scale)[1], k.utils.spectral_entropy, _numpy_entropy


@case(f"utils.spectral_flatness {ROWS}x257", "NumPy (float64)")
def _flatness():
    return lambda scale: _psd(scale)[1], k.utils.spectral_flatness, _numpy_flatness


# The per-row features read their matrix once: a plain copy of its bytes is
# their memory-bound floor.
@case(f"utils.spectral_centroid {ROWS}x257", "NumPy", fastest=_blas_centroid, fastest_name="psd @ f (BLAS)",
      copy_bytes=lambda data: data[1].nbytes)
def _centroid():
    return _psd, lambda data: k.utils.spectral_centroid(*data), _numpy_centroid


@case(f"utils.spectral_energy_ratio {ROWS}x257", "NumPy", fastest=_blas_energy_ratio,
      fastest_name="psd @ band masks (BLAS)", copy_bytes=lambda data: data[1].nbytes)
def _energy_ratio():
    return _psd, lambda data: k.utils.spectral_energy_ratio(*data, 10e6), _numpy_energy_ratio


@case("utils.fft_spec 2000 signals x1024", "np.fft.rfft + abs + rfftfreq",
      fastest=lambda xs: [_float64_fft_spec(x) for x in xs], fastest_name="float64 scipy.fft.rfft + abs",
      **FFT_SPEC_TOLERANCE)
def _fft_spec_many():
    def setup(scale):
        return list(_signals(0.1 * scale))
    return (setup, lambda xs: [k.utils.fft_spec(x, 1e-8) for x in xs],
            lambda xs: [_numpy_fft_spec(x) for x in xs])


@case("utils.fft_spec one signal 2^20", "np.fft.rfft + abs + rfftfreq", fastest=_float64_fft_spec,
      fastest_name="float64 scipy.fft.rfft + abs", **FFT_SPEC_TOLERANCE)
def _fft_spec_long():
    def setup():
        return (np.random.default_rng(3).standard_normal(1 << 20) * 20).astype(np.float32)
    return setup, lambda x: k.utils.fft_spec(x, 1e-8), _numpy_fft_spec


@case("utils.time_index 1e6 points", "np.linspace")
def _time_index():
    return lambda: None, lambda _: k.utils.time_index(2e-6, 4e-6, 1000000), lambda _: np.linspace(2e-6, 6e-6, 1000000)
