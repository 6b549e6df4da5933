"""Scan operations on 250 x 250 signals of 1000 samples against NumPy/SciPy."""

import numpy as np
import scipy.fft
import scipy.signal

import _korvane as k
import harness
from harness import case

LINES, COLS, SCANLEN = 250, 250, 1000


def _scan(scale=1.0):
    lines = round(LINES * scale)
    rng = np.random.default_rng(1)
    t = np.arange(SCANLEN)
    depth = rng.integers(100, 600, size=lines * COLS)
    echo = (100 * np.exp(-((t[None, :] - depth[:, None]) / 6.0) ** 2) * np.cos(t[None, :] / 2.0))
    data = (echo + rng.normal(0, 4, size=echo.shape)).clip(-128, 127).astype(np.int8)
    return k.SAMScan.from_data(data, k.SAMHeader(COLS, lines, SCANLEN, 250.0, 0, 25.0))


def _quarters(data):
    """The four samples of every output of a factor-4 downsample, as int16 strided views."""
    n = data.shape[1] // 4
    return [data[:, i:n * 4:4].astype(np.int16) for i in range(4)]


def _halve_toward_zero(s, shift):
    return ((s + (s < 0) * ((1 << shift) - 1)) >> shift).astype(np.int8)


def _network_median(data):
    a, b, c, d = _quarters(data)
    # The middle two of four: the larger of the pair minima and the smaller of the pair maxima.
    middle = np.maximum(np.minimum(a, b), np.minimum(c, d)) + np.minimum(np.maximum(a, b), np.maximum(c, d))
    return _halve_toward_zero(middle, 1)


def _strided_mean(data):
    a, b, c, d = _quarters(data)
    return _halve_toward_zero(a + b + c + d, 2)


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


_DOWNSAMPLES = [
    ("decimate", _scipy_decimate, "scipy.signal.decimate (iir, zero phase)", None, None),
    ("mean", _numpy_mean, "NumPy reshape + mean", _strided_mean, "int16 sum of strided views"),
    ("median", _numpy_median, "NumPy reshape + median", _network_median, "min/max network over strided views"),
    ("sample", lambda d, q: d[:, ::q].copy(), "NumPy strided copy", None, None),
]
for _mode, _reference, _name, _fastest, _fastest_name in _DOWNSAMPLES:
    def _build(mode=_mode, reference=_reference):
        return (_scan, lambda s: s._downsampled(4, mode), lambda s: reference(s.data, 4))
    # int8 results: truncation of a float64 reference may differ by one step.
    case(f"downsample x4 '{_mode}' 250x250x1000", _name, atol=0.0 if _mode != "decimate" else 1.0 / 127,
         fastest=(lambda s, f=_fastest: f(s.data)) if _fastest else None, fastest_name=_fastest_name,
         copy_bytes=(lambda s: s.data.nbytes * 5 // 4) if _mode == "sample" else None)(_build)


def _gated_parts(output):
    """The gated samples and the new starts: from a scan, or from the reference's pair."""
    if isinstance(output, tuple):
        return list(output)
    return [np.asarray(output.data), output.starts]


@case("zgate 0.3/400 250x250x1000", "NumPy argmax + take_along_axis", result=_gated_parts, rtol=0, atol=0)
def _zgate():
    return (_scan, lambda s: s._zgate_copy(0.3, 400), lambda s: _numpy_zgate(s.data, 0.3, 400))


@case("image 'absmax' 250x250x1000", "NumPy abs().max()", copy_bytes=lambda s: s.data.nbytes)
def _image():
    def reference(s):
        return np.minimum(np.abs(s.data.astype(np.int16)).max(axis=1), 127).astype(np.int8).reshape(s.shape)
    return (_scan, lambda s: s.image("absmax"), reference)


@case("image 'power' 250x250x1000", "NumPy einsum in float64")
def _power():
    def reference(s):
        d = s.data.astype(np.float64)
        return np.einsum("ij,ij->i", d, d).astype(np.float32).reshape(s.shape)
    return (_scan, lambda s: s.image("power"), reference)


@case("normalized_data 250x250x1000", "NumPy astype(float32) / 128",
      fastest=lambda s: np.multiply(s.data, np.float32(1 / 128), dtype=np.float32),
      fastest_name="one np.multiply into float32", copy_bytes=lambda s: s.data.nbytes * 5)
def _normalized():
    return (_scan, lambda s: s.normalized_data(), lambda s: s.data.astype(np.float32) / np.float32(128))


def _spectral_scan(scale=1.0):
    lines = round(256 * scale)
    rng = np.random.default_rng(2)
    data = rng.integers(-100, 100, size=(lines * 256, 1024), dtype=np.int8)
    return k.SAMScan.from_data(data, k.SAMHeader(256, lines, 1024, 250.0, 0, 25.0))


def _blocked_stft(s, nperseg=256, step=128, block=4096):
    """Hann-windowed frames of a block of rows through scipy.fft on all workers, into one result."""
    x = s.data
    window = scipy.signal.get_window("hann", nperseg).astype(np.float32)
    frames = (x.shape[1] - nperseg) // step + 1
    out = np.empty((len(x), nperseg // 2 + 1, frames), np.complex64)
    scale = np.float32(1 / window.sum())
    for first in range(0, len(x), block):
        views = np.lib.stride_tricks.sliding_window_view(x[first:first + block], nperseg, axis=1)[:, ::step]
        spectrum = scipy.fft.rfft(views * (window * scale), axis=-1, workers=harness.WORKERS)
        out[first:first + block] = spectrum.transpose(0, 2, 1)
    f = scipy.fft.rfftfreq(nperseg, 1 / 250e6)
    t = (nperseg / 2 + step * np.arange(frames)) / 250e6
    return f, t, out


@case("psd 65536x1024", "scipy.signal.welch on float32")
def _psd():
    return (_spectral_scan, lambda s: s.psd(256, 128),
            lambda s: scipy.signal.welch(s.data.astype(np.float32), 250e6, window="hann", nperseg=256,
                                         noverlap=128, detrend=False))


@case("_compute_stft 65536x1024", "scipy.signal.stft on float32", fastest=_blocked_stft,
      fastest_name="blocked frames, scipy.fft on all workers")
def _stft():
    return (_spectral_scan, lambda s: s._compute_stft(256, 128),
            lambda s: scipy.signal.stft(s.data.astype(np.float32), 250e6, window="hann", nperseg=256,
                                        noverlap=128, boundary=None, padded=False, detrend=False))


@case("power_spectrogram 65536x1024", "scipy.signal.spectrogram on float32")
def _spectrogram():
    return (_spectral_scan, lambda s: s.power_spectrogram(256, 128),
            lambda s: scipy.signal.spectrogram(s.data.astype(np.float32), 250e6, window="hann", nperseg=256,
                                               noverlap=128, detrend=False, mode="psd"))


# ----------------------------------------------------------------- imaging: C-scans, gates after the surface, times of flight

@case("cscan 'p2p' 250x250x1000", "np.ptp in int16", rtol=0, atol=0,
      fastest=lambda s: (s.data.max(axis=1).astype(np.int16) - s.data.min(axis=1)).reshape(s.shape),
      fastest_name="int8 max and min, difference in int16", copy_bytes=lambda s: s.data.nbytes)
def _p2p():
    return (_scan, lambda s: s.cscan("p2p"), lambda s: np.ptp(s.data.astype(np.int16), axis=1).reshape(s.shape))


def _exact_rms(s):
    squares = np.einsum("ij,ij->i", s.data.astype(np.int32), s.data.astype(np.int32), dtype=np.int64)
    return np.sqrt(squares / s.data.shape[1]).astype(np.float32).reshape(s.shape)


@case("cscan 'rms' 250x250x1000", "NumPy sqrt(mean(x**2)) in float64", rtol=1e-6, atol=0,
      fastest=_exact_rms, fastest_name="int32 einsum, exact sums")
def _rms():
    def reference(s):
        return np.sqrt(np.mean(s.data.astype(np.float64) ** 2, axis=1)).astype(np.float32).reshape(s.shape)
    return (_scan, lambda s: s.cscan("rms"), reference)


def _tof_from_hits(s, hit, threshold):
    """First hit per row refined between it and the sample before, in ns; NaN without one."""
    data, level = s.data, threshold * 127
    j = hit.argmax(axis=1)
    rows = np.arange(len(data))
    found = hit[rows, j]
    below = np.abs(data[rows, np.maximum(j - 1, 0)].astype(np.float64))
    above = np.abs(data[rows, j].astype(np.float64))
    with np.errstate(invalid="ignore", divide="ignore"):
        x = np.where(j == 0, j, j - 1 + (level - below) / (above - below))
    dt = 1000.0 / s.header.samplerate
    return np.where(found, s.header.tzero + x * dt, np.nan).astype(np.float32).reshape(s.shape)


def _numpy_tof(s, threshold):
    return _tof_from_hits(s, np.abs(s.data.astype(np.int16)) >= threshold * 127, threshold)


def _int8_tof(s, threshold):
    whole = int(np.ceil(threshold * 127))
    return _tof_from_hits(s, (s.data >= whole) | (s.data <= -whole), threshold)


@case("tof 0.5 250x250x1000", "NumPy argmax over |x| >= level, linear refinement",
      fastest=lambda s: _int8_tof(s, 0.5), fastest_name="int8 comparisons, argmax, refinement")
def _tof():
    return (_scan, lambda s: s.tof(0.5), lambda s: _numpy_tof(s, 0.5))


def _refined_index(data, j, level, exact):
    """Fractional index of a crossing between sample j - 1 and j; j itself where `exact`."""
    rows = np.arange(len(data))
    below = np.abs(data[rows, np.maximum(j - 1, 0)].astype(np.float64))
    above = np.abs(data[rows, j].astype(np.float64))
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(exact, j, j - 1 + (level - below) / (above - below))


def _numpy_depth(s, threshold, velocity, hit):
    """Surface crossing, the end of its echo, the next crossing; their time difference in mm."""
    data, level = s.data, threshold * 127
    rows, samples = np.arange(len(data)), np.arange(data.shape[1])[None, :]
    surface = hit.argmax(axis=1)
    fallen = ~hit & (samples > surface[:, None])
    end = fallen.argmax(axis=1)
    after = hit & (samples >= end[:, None])
    echo = after.argmax(axis=1)
    found = hit[rows, surface] & fallen[rows, end] & after[rows, echo]
    dt = 1000.0 / s.header.samplerate
    ns = (_refined_index(data, echo, level, False) - _refined_index(data, surface, level, surface == 0)) * dt
    return np.where(found, ns * velocity * 0.5e-6, np.nan).astype(np.float32).reshape(s.shape)


@case("depth 6320 m/s 250x250x1000", "NumPy argmax over |x| >= level, three searches, refinement",
      rtol=1e-5, atol=1e-6,
      fastest=lambda s: _numpy_depth(s, 0.5, 6320.0, (s.data >= 64) | (s.data <= -64)),
      fastest_name="int8 comparisons, three searches, refinement")
def _depth():
    return (_scan, lambda s: s.depth(6320.0, 0.5),
            lambda s: _numpy_depth(s, 0.5, 6320.0, np.abs(s.data.astype(np.int16)) >= 0.5 * 127))


def _numpy_surface_gate(data, threshold, offset, length):
    whole = int(np.ceil(threshold * 127))
    hit = (data >= whole) | (data <= -whole)
    first = hit.argmax(axis=1)
    found = hit[np.arange(len(data)), first]
    start = np.clip(first + offset, 0, data.shape[1] - length)
    out = np.take_along_axis(data, start[:, None] + np.arange(length)[None, :], axis=1)
    out[~found] = 0
    return out, np.where(found, start, -1)


@case("surface_gate 200..1400 ns 250x250x1000", "NumPy argmax + take_along_axis", result=_gated_parts,
      rtol=0, atol=0)
def _surface_gate():
    # 250 MHz: 4 ns per sample, so 50 samples after each surface crossing, 300 long.
    return (_scan, lambda s: s.surface_gate(200.0, 1400.0), lambda s: _numpy_surface_gate(s.data, 0.2, 50, 300))
