"""Every row of the documentation's table of SciPy/NumPy equivalents holds on random data, as written there."""

import pathlib
import re

import numpy as np
import pytest
import scipy.ndimage
import scipy.signal
import scipy.stats

import _korvane as k

PAGE = pathlib.Path(__file__).resolve().parent.parent / "docs" / "signal-processing.md"


def table_rows():
    text = PAGE.read_text()
    section = text[text.index("# Signal processing and its SciPy equivalents"):]
    section = section[:section.index("\n## ", 1)] if "\n## " in section else section
    rows = re.findall(r"^\| `([^`]+)` \| `([^`]+)` \|", section, flags=re.M)
    assert len(rows) >= 15
    return rows


# The arguments each row is tried with (besides the shared ones below); every
# row of the table must have an entry, so a new row cannot go untested.
CASES = {
    "preprocessing.lp(x, cutoff, fs)": [{}, {"cutoff": 3.3e7}],
    "preprocessing.bp(x, lo, hi, fs)": [{}, {"lo": 1e5, "hi": 4.5e7}],
    "preprocessing.savgol(x, w, p)": [{"w": 5, "p": 2}, {"w": 11, "p": 4}, {"w": 3, "p": 0}],
    "preprocessing.medfilt(x, k)": [{"k": 1}, {"k": 5}, {"k": 21}],
    "preprocessing.detrend(x)": [{}],
    "preprocessing.envelope(x)": [{}, {"x": "odd"}],
    "preprocessing.moving_average(x, w)": [{"w": 1}, {"w": 4}, {"w": 5}, {"w": 200}],
    "preprocessing.normalize(x, 'max')": [{}],
    "preprocessing.normalize(x, 'minmax')": [{}],
    "preprocessing.normalize(x, 'zscore')": [{}],
    "preprocessing.gate(x, start, end)": [{"start": 0, "end": 0}, {"start": 3, "end": 40}, {"start": 199, "end": 0}],
    "scan.downsample(q, 'decimate').data": [{"q": 2}, {"q": 3}, {"q": 7}],
    "scan.psd(nperseg, noverlap)": [{}, {"nperseg": 33, "noverlap": 0}, {"nperseg": 200, "noverlap": 199}],
    "scan.stft(nperseg, noverlap)": [{}, {"nperseg": 33, "noverlap": 10}],
    "scan.power_spectrogram(nperseg, noverlap)": [{}, {"nperseg": 33, "noverlap": 32}],
    "utils.kurt(x)": [{}],
    "utils.fft_spec(s, d)": [{}, {"s": "odd"}],
}


def namespace(korvane, overrides):
    rng = np.random.default_rng(len(korvane))
    x = (rng.normal(size=(6, 200)) * 10 + np.linspace(-5, 30, 200)).astype(np.float32)
    data = rng.integers(-100, 101, size=(6, 200), dtype=np.int8)
    scan = k.SAMScan.from_data(data, k.SAMHeader(3, 2, 200, 100.0, 2000, 10.0))
    ns = {"np": np, "scipy": scipy, "preprocessing": k.preprocessing, "utils": k.utils, "x": x,
          "cutoff": 5e6, "fs": 1e8, "lo": 2e6, "hi": 2e7, "start": 0, "end": 0, "nperseg": 64, "noverlap": 32,
          "s": x[0], "d": 1e-8}
    ns.update(overrides)
    if isinstance(ns["x"], str):
        ns["x"] = x[:, :199].copy()
    if isinstance(ns["s"], str):
        ns["s"] = x[0, :199].copy()
    if korvane.startswith("scan."):
        ns.update(scan=scan, x=scan.data, fs=scan.samplerate * 1e6)
    return ns


def assert_equivalent(ours, theirs, integers):
    if isinstance(theirs, tuple):
        assert isinstance(ours, tuple) and len(ours) == len(theirs)
        for a, b in zip(ours, theirs):
            assert_equivalent(a, b, integers)
        return
    ours, theirs = np.asarray(ours), np.asarray(theirs)
    assert ours.shape == theirs.shape
    if integers:
        assert np.abs(ours.astype(int) - theirs).max(initial=0) <= 1
    else:
        scale = np.abs(theirs).max(initial=0)
        np.testing.assert_allclose(ours, theirs, rtol=2e-4, atol=2e-5 * scale)


def test_every_row_has_cases():
    assert sorted(korvane for korvane, _ in table_rows()) == sorted(CASES)


@pytest.mark.parametrize("korvane, reference", table_rows(), ids=[row[0] for row in table_rows()])
def test_row_holds(korvane, reference):
    for overrides in CASES[korvane]:
        ns = namespace(korvane, overrides)
        ours = eval(korvane, ns)
        theirs = eval(reference, ns)
        assert_equivalent(ours, theirs, integers=korvane.endswith(".data"))
