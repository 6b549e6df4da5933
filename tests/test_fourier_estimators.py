"""korvane.welch, korvane.stft and korvane.spectrogram are SciPy's functions
under SciPy's names: the same keywords and defaults give the same numbers,
shapes and dtypes as scipy.signal (within 1e-5 of the largest value: the
kernels work in single precision)."""

import itertools
import sys

import numpy as np
import pytest
import scipy.signal

import korvane

FS = 2e6
HANN_64 = scipy.signal.get_window("hann", 64)

# (shape, axis): rows of signals, one signal, signals down the columns, odd lengths.
LAYOUTS = [((3, 300), -1), ((301,), -1), ((301, 2), 0), ((2, 3, 257), -1)]
# Windows the kernels compute (by name and as an array) and ones SciPy computes.
WINDOWS = {"hann": "hann", "hann-array": HANN_64, "hamming": "hamming", "tukey-array": scipy.signal.get_window(("tukey", 0.3), 64)}
DETRENDS = ["constant", "linear", False]
DTYPES = [np.float32, np.float64]


def signals(shape, axis, dtype):
    """Noise on an offset of 3 and a slope: detrending changes every result."""
    rng = np.random.default_rng(sum(shape))
    n = shape[axis]
    ramp = np.linspace(0.0, 2.0, n).reshape([n if i == axis % len(shape) else 1 for i in range(len(shape))])
    return (3.0 + ramp + rng.normal(size=shape)).astype(dtype)


def assert_like_scipy(ours, theirs):
    assert len(ours) == len(theirs)
    for mine, reference in zip(ours, theirs):
        assert mine.shape == reference.shape
        assert mine.dtype == reference.dtype
        np.testing.assert_allclose(mine, reference, rtol=1e-5, atol=1e-5 * np.abs(reference).max())


def cases(*axes):
    return list(itertools.product(*axes))


@pytest.mark.parametrize("dtype, layout, window, detrend, scaling, average", cases(
    DTYPES, LAYOUTS, sorted(WINDOWS), DETRENDS, ["density", "spectrum"], ["mean", "median"]))
def test_welch_equals_scipy(dtype, layout, window, detrend, scaling, average):
    x = signals(*layout, dtype)
    keywords = dict(fs=FS, window=WINDOWS[window], nperseg=64, detrend=detrend, scaling=scaling, axis=layout[1],
                    average=average)
    assert_like_scipy(korvane.welch(x, **keywords), scipy.signal.welch(x, **keywords))


@pytest.mark.parametrize("dtype, layout, window, detrend, scaling, mode", cases(
    DTYPES, LAYOUTS, sorted(WINDOWS), DETRENDS, ["density", "spectrum"], ["psd", "complex", "magnitude"]))
def test_spectrogram_equals_scipy(dtype, layout, window, detrend, scaling, mode):
    x = signals(*layout, dtype)
    keywords = dict(fs=FS, window=WINDOWS[window], nperseg=64, detrend=detrend, scaling=scaling, axis=layout[1],
                    mode=mode)
    assert_like_scipy(korvane.spectrogram(x, **keywords), scipy.signal.spectrogram(x, **keywords))


@pytest.mark.parametrize("dtype, layout, window, detrend, scaling, boundary", cases(
    DTYPES, LAYOUTS, sorted(WINDOWS), DETRENDS, ["spectrum", "psd"], [("zeros", True), (None, False),
                                                                     ("even", True), ("odd", False),
                                                                     ("constant", True)]))
def test_stft_equals_scipy(dtype, layout, window, detrend, scaling, boundary):
    x = signals(*layout, dtype)
    keywords = dict(fs=FS, window=WINDOWS[window], nperseg=64, detrend=detrend, scaling=scaling, axis=layout[1],
                    boundary=boundary[0], padded=boundary[1])
    assert_like_scipy(korvane.stft(x, **keywords), scipy.signal.stft(x, **keywords))


@pytest.mark.parametrize("name", ["welch", "stft", "spectrogram"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int8, np.int32])
@pytest.mark.parametrize("extra", [{}, {"nperseg": 63, "noverlap": 20}, {"nperseg": 65, "window": "hann"},
                                   {"nperseg": 1, "window": "hann"}])
def test_defaults_odd_segments_and_dtypes_like_scipy(name, dtype, extra):
    # SciPy's own defaults (welch detrends, spectrogram takes a Tukey window,
    # stft extends and pads), odd segment lengths and SciPy's dtype rule.
    x = (signals((2, 401), -1, np.float64) * 20).astype(dtype)
    assert_like_scipy(getattr(korvane, name)(x, 5e6, **extra), getattr(scipy.signal, name)(x, 5e6, **extra))


@pytest.mark.parametrize("name", ["welch", "stft", "spectrogram"])
def test_short_signals_shorten_the_segment_with_scipys_warning(name):
    x = signals((3, 200), -1, np.float32)
    with pytest.warns(UserWarning, match="nperseg = 256 is greater than input length  = 200, using nperseg = 200"):
        ours = getattr(korvane, name)(x, FS, window="hann")
    with pytest.warns(UserWarning):
        theirs = getattr(scipy.signal, name)(x, FS, window="hann")
    assert_like_scipy(ours, theirs)


@pytest.mark.parametrize("name", ["welch", "stft", "spectrogram"])
def test_empty_input_like_scipy(name):
    x = np.zeros((0, 50), np.float32)
    for mine, reference in zip(getattr(korvane, name)(x), getattr(scipy.signal, name)(x)):
        assert mine.shape == reference.shape


@pytest.mark.parametrize("call, keyword", [
    (lambda x: korvane.welch(x, scaling="psd"), "scaling"),
    (lambda x: korvane.welch(x, average="max"), "average"),
    (lambda x: korvane.welch(x, detrend="quadratic"), "detrend"),
    (lambda x: korvane.welch(x, nperseg=64, noverlap=64), "noverlap"),
    (lambda x: korvane.welch(x, nperseg=64, nfft=32), "nfft"),
    (lambda x: korvane.welch(x, window=np.ones(32), nperseg=64), "nperseg"),
    (lambda x: korvane.welch(x, window=np.ones(500)), "window"),
    (lambda x: korvane.welch(x, nperseg=0), "nperseg"),
    (lambda x: korvane.welch(x, fs=0.0), "fs"),
    (lambda x: korvane.stft(x, fs=float("nan")), "fs"),
    (lambda x: korvane.stft(x, boundary="wrap"), "boundary"),
    (lambda x: korvane.stft(x, scaling="density"), "scaling"),
    (lambda x: korvane.spectrogram(x, mode="power"), "mode"),
])
def test_refused_values_name_their_keyword(call, keyword):
    with pytest.raises(ValueError, match=keyword):
        call(signals((2, 300), -1, np.float32))


@pytest.fixture
def without_scipy(monkeypatch):
    """SciPy is a test dependency only: the package must work without it where its kernels apply."""
    for name in [m for m in sys.modules if m == "scipy" or m.startswith("scipy.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "scipy", None)
    monkeypatch.setitem(sys.modules, "scipy.signal", None)


@pytest.mark.parametrize("name, keywords", [
    ("welch", {}),
    ("welch", {"detrend": "linear", "average": "median", "scaling": "spectrum", "window": HANN_64}),
    ("stft", {"boundary": "odd", "scaling": "psd"}),
    ("spectrogram", {"window": "hann", "mode": "magnitude"}),
])
def test_kernel_cases_need_no_scipy(without_scipy, name, keywords):
    # This module's own name for SciPy still reaches it; the package's imports do not.
    x = signals((2, 300), -1, np.float64)
    assert_like_scipy(getattr(korvane, name)(x, FS, **keywords), getattr(scipy.signal, name)(x, FS, **keywords))


@pytest.mark.parametrize("call, named", [
    (lambda x: korvane.welch(x, window="hamming"), "window='hamming'"),
    (lambda x: korvane.welch(x, detrend=lambda s: s), "callable detrend"),
    (lambda x: korvane.stft(x, nfft=512), "nfft=512"),
    (lambda x: korvane.welch(x, return_onesided=False), "return_onesided=False"),
    (lambda x: korvane.spectrogram(x), "window=('tukey', 0.25)"),
    (lambda x: korvane.welch(x + 0j), "complex input"),
])
def test_values_for_scipy_name_the_keyword_when_it_is_missing(without_scipy, call, named):
    with pytest.raises(ImportError, match="computed by SciPy, which is not installed") as info:
        call(signals((2, 300), -1, np.float32))
    assert named in str(info.value)


def test_a_callable_detrend_is_scipys():
    x = signals((2, 300), -1, np.float32)

    def detrend(segment):
        return segment - np.median(segment, axis=-1, keepdims=True)

    assert_like_scipy(korvane.welch(x, FS, detrend=detrend), scipy.signal.welch(x, FS, detrend=detrend))


def test_utils_estimators_keep_their_own_meaning():
    # korvane.utils.welch never detrends and answers in float32.
    x = signals((2, 512), -1, np.float64)
    freqs, pxx = korvane.utils.welch(x, fs=FS)
    assert pxx.dtype == np.float32
    reference = scipy.signal.welch(x, FS, detrend=False)[1]
    np.testing.assert_allclose(pxx, reference, rtol=1e-5, atol=1e-5 * reference.max())
