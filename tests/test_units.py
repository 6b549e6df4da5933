"""Units that cannot be mixed up silently: a header value only a unit mix-up
gives warns (at construction and when a file holds it), an fs in MHz for a
scan's samples warns, a filter whose cutoffs lie above fs refuses, as SciPy."""

import inspect
import itertools
import warnings

import numpy as np
import pytest
import scipy.signal

import korvane as kv

PLAUSIBLE = [(rate, pixel) for rate in (1.0, 25.0, 100.0, 500.0) for pixel in (1.0, 25.0, 1000.0)] + [(0.0, 0.0)]
MIX_UPS = [
    # samplerate (MHz), resolution (um per pixel), what the warning says
    (500e6, 25.0, "looks like Hz: samplerate is in MHz"),
    (100.0, 25e4, "looks like nm: resolution is in um per pixel"),
    (2.5e8, 5e5, "looks like Hz: samplerate is in MHz.*looks like nm"),
]


def header(rate, pixel):
    return kv.SAMHeader(3, 2, 50, rate, 100, pixel)


def quiet_header(rate, pixel):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", kv.UnitWarning)
        return header(rate, pixel)


def test_unit_warning_is_korvanes():
    assert issubclass(kv.UnitWarning, kv.KorvaneWarning) and kv.UnitWarning.__module__ == "korvane"
    assert "UnitWarning" in kv.__all__


@pytest.mark.parametrize("rate, pixel", PLAUSIBLE)
def test_plausible_headers_do_not_warn(rate, pixel, tmp_path):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        made = header(rate, pixel)
        path = tmp_path / "plausible.h5sam"
        kv.SAMScan.from_data(np.zeros((6, 50), np.int8), made).to_h5sam(str(path))
        kv.SAMScan.from_file(str(path))
        kv.io.read_h5sam(str(path))


@pytest.mark.parametrize("rate, pixel", [(float("inf"), 25.0), (100.0, float("inf")), (float("nan"), float("nan")),
                                         (-5e8, -1e6)])
def test_values_no_unit_explains_do_not_warn_of_units(rate, pixel):
    with warnings.catch_warnings():
        warnings.simplefilter("error", kv.UnitWarning)
        header(rate, pixel)


@pytest.mark.parametrize("rate, pixel, message", MIX_UPS)
def test_a_mixed_up_unit_warns_at_construction(rate, pixel, message):
    with pytest.warns(kv.UnitWarning, match=message):
        made = header(rate, pixel)
    assert (made.samplerate, made.resolution) == (rate, pixel)  # kept as given: the header is a record


def test_the_warning_can_be_an_error():
    with warnings.catch_warnings():
        warnings.simplefilter("error", kv.UnitWarning)
        with pytest.raises(kv.UnitWarning):
            header(500e6, 25.0)


READERS = {
    "from_file": lambda path: kv.SAMScan.from_file(path),
    "from_file mmap": lambda path: kv.SAMScan.from_file(path, mmap=True),
    "constructor": lambda path: kv.SAMScan(path),
    "read_h5sam": lambda path: kv.io.read_h5sam(path),
}


@pytest.mark.parametrize("reader", sorted(READERS))
@pytest.mark.parametrize("rate, pixel, message", MIX_UPS)
def test_a_mixed_up_unit_warns_when_read_from_a_file(reader, rate, pixel, message, tmp_path):
    path = str(tmp_path / "hz.h5sam")
    kv.SAMScan.from_data(np.zeros((6, 50), np.int8), quiet_header(rate, pixel)).to_h5sam(path)
    with pytest.warns(kv.UnitWarning, match=message):
        READERS[reader](path)


@pytest.fixture(scope="module")
def scan():
    data = np.random.default_rng(2).integers(-60, 60, size=(6, 400), dtype=np.int8)
    return kv.SAMScan.from_data(data, kv.SAMHeader(3, 2, 400, 500.0, 0, 25.0))


@pytest.mark.parametrize("name", ["welch", "stft", "spectrogram"])
@pytest.mark.parametrize("fs", [500.0, 1.0])
def test_an_estimator_given_a_scan_and_fs_in_mhz_warns(scan, name, fs):
    # SciPy takes any fs, so this warns rather than refuses; the result is still SciPy's at that fs.
    with pytest.warns(kv.UnitWarning, match="fs is in Hz"):
        ours = getattr(kv, name)(scan, fs=fs, window="hann", nperseg=64)
    theirs = getattr(scipy.signal, name)(scan.data, fs=fs, window="hann", nperseg=64)
    for mine, reference in zip(ours, theirs):
        np.testing.assert_allclose(mine, reference, rtol=1e-5, atol=1e-5 * np.abs(reference).max())


@pytest.mark.parametrize("name", ["welch", "stft", "spectrogram"])
def test_an_estimator_given_a_scan_in_hz_is_scipy_on_its_samples(scan, name):
    fs = scan.samplerate * 1e6
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ours = getattr(kv, name)(scan, fs=fs, window="hann", nperseg=64)
    theirs = getattr(scipy.signal, name)(scan.data, fs=fs, window="hann", nperseg=64)
    for mine, reference in zip(ours, theirs):
        assert mine.dtype == reference.dtype
        np.testing.assert_allclose(mine, reference, rtol=1e-5, atol=1e-5 * np.abs(reference).max())


@pytest.mark.parametrize("ours, theirs", [
    # cutoffs in Hz, fs in MHz: every cutoff lies above fs / 2
    (lambda x: kv.preprocessing.lp(x, cutoff=10e6, fs=500.0), lambda: scipy.signal.butter(3, 10e6, fs=500.0)),
    (lambda x: kv.preprocessing.bp(x, 1e6, 20e6, fs=500.0),
     lambda: scipy.signal.butter(3, [1e6, 20e6], "bandpass", fs=500.0)),
    # cutoffs in MHz, fs in Hz would pass both; a cutoff above fs / 2 is refused by both
    (lambda x: kv.preprocessing.lp(x, cutoff=300e6, fs=500e6), lambda: scipy.signal.butter(3, 300e6, fs=500e6)),
])
def test_filters_refuse_cutoffs_above_nyquist_as_scipy_does(scan, ours, theirs):
    with pytest.raises(ValueError):
        theirs()
    with pytest.raises(ValueError, match="fs"):
        ours(scan.normalized_data())


UNIT_DOCS = [
    # (callable, argument, unit its docstring names)
    (kv.SAMHeader, "samplerate", "MHz"),
    (kv.SAMHeader, "tzero", "ns"),
    (kv.SAMHeader, "resolution", "um"),
    (kv.SAMScan.time_window, "start_time", "ns"),
    (kv.SAMScan.time_window, "end_time", "ns"),
    (kv.preprocessing.lp, "cutoff", "Hz"),
    (kv.preprocessing.lp, "fs", "Hz"),
    (kv.preprocessing.bp, "cutoff_low", "Hz"),
    (kv.preprocessing.bp, "cutoff_high", "Hz"),
    (kv.preprocessing.bp, "fs", "Hz"),
    (kv.SAMDataset.preprocess, "fs", "Hz"),
    (kv.SAMDataset.preprocess, "cutoff", "Hz"),
    (kv.welch, "fs", "Hz"),
    (kv.stft, "fs", "Hz"),
    (kv.spectrogram, "fs", "Hz"),
    (kv.utils.welch, "fs", "Hz"),
]


def parameter_entry(doc, name):
    """The Parameters entry that names ``name`` (alone or in a list of names), with its description."""
    lines = doc.split("Parameters\n----------\n", 1)[1].split("\n\n")[0].splitlines()
    for i, line in enumerate(lines):
        if not line.startswith(" ") and name in [n.strip() for n in line.split(" : ")[0].split(",")]:
            return "\n".join([line, *itertools.takewhile(lambda text: text.startswith(" "), lines[i + 1:])])
    raise AssertionError(f"no Parameters entry for {name}")


@pytest.mark.parametrize("function, argument, unit", UNIT_DOCS, ids=[f"{a}-{u}" for _, a, u in UNIT_DOCS])
def test_every_argument_with_a_unit_names_it(function, argument, unit):
    assert unit in parameter_entry(inspect.getdoc(function), argument)
