"""The public names: each gives what its underscore twin gives, and the free
spectral estimators give what SciPy gives."""

import numpy as np
import pytest
import scipy.signal

import _korvane as k
import korvane
from samples import make_scan


def echo_scan():
    """A 4 x 5 grid of echoes at varying depths, with starts-free labels."""
    t = np.arange(400)
    rows = []
    for i in range(20):
        rows.append(100 * np.exp(-((t - 100 - 3 * i) / 6.0) ** 2) * np.cos(t / 1.5))
    header = k.SAMHeader(5, 4, 400, 250.0, 20, 25.0)
    labels = k.SAMLabels(np.arange(20) % 3, ["healthy", "crack", "void"])
    return k.SAMScan.from_data(np.array(rows).astype(np.int8), header, samlabels=labels)


def same_scan(a, b):
    assert a.header == b.header
    assert np.array_equal(a.data, b.data)
    assert np.array_equal(a.labels, b.labels) and a.label_names == b.label_names
    assert (a.starts is None) == (b.starts is None)
    if a.starts is not None:
        assert np.array_equal(a.starts, b.starts)


# Arguments to try each transform with, by public name. The transforms and
# their twins come from the module's record of its operations; one recorded
# without arguments here fails below, so a new transform gets tested.
TRANSFORM_ARGUMENTS = {
    "zgate": [(0.3, 128)],
    "surface_gate": [(100.0, 300.0), (-20.0, 60.0, 0.5)],
    "time_window": [(100.0, 900.0)],
    "downsample": [(3, "mean"), (2,)],
    "rotate": [(90,)],
    "mirror": [("y",)],
    "crop": [(1, 3, 0, 4)],
}

TRANSFORM_CASES = [pytest.param(record, args, id=f"{record.name}{args or ''}")
                   for record in k._operations if record.inplace
                   for args in TRANSFORM_ARGUMENTS.get(record.name, [None])]


@pytest.mark.parametrize("record, args", TRANSFORM_CASES)
def test_transforms_equal_their_underscore_twins(record, args):
    assert args is not None, f"no arguments in TRANSFORM_ARGUMENTS to test {record.owner}.{record.name} with"
    scan = echo_scan()
    result = getattr(scan, record.name)(*args)
    same_scan(scan, echo_scan())  # the copying form leaves the scan alone
    if record.copy:
        same_scan(result, getattr(echo_scan(), record.copy)(*args))

    assert getattr(scan, record.name)(*args, inplace=True) is None
    same_scan(scan, result)
    if record.in_place:
        expected = echo_scan()
        assert getattr(expected, record.in_place)(*args) is None
        same_scan(scan, expected)


@pytest.mark.parametrize("record", k._operations, ids=lambda r: f"{r.owner}.{r.name}")
def test_recorded_forms_are_the_bound_functions(record):
    owner = getattr(k, record.owner)
    signatures = {name: [text for text, *_ in getattr(owner, name).__nb_signature__]
                  for name in (record.name, record.copy, record.in_place) if name}
    if record.in_place:
        assert all(text.endswith("-> None") for text in signatures[record.in_place])
    if record.copy:
        assert not any(text.endswith("-> None") for text in signatures[record.copy])
    (public,) = signatures[record.name] if record.inplace else [""]
    assert ("inplace: bool = False" in public) == record.inplace
    assert getattr(korvane, record.owner) is owner


@pytest.mark.parametrize("name", ["downsample", "_downsampled", "_downsample"])
def test_every_downsample_refuses_unknown_modes(name):
    # One parser for the public name and both twins: no form guesses a mode.
    scan = echo_scan()
    with pytest.raises(ValueError) as caught:
        getattr(scan, name)(2, "decimated")
    assert str(caught.value) == "Invalid mode. Choose from 'decimate', 'mean', 'median', or 'sample'."
    same_scan(scan, echo_scan())


def test_views_and_spectra_equal_their_twins():
    scan = echo_scan()
    assert np.array_equal(scan.cscan(), scan.image("absmax"))
    assert np.array_equal(scan.cscan("power"), scan.image("power"))
    for a, b in zip(scan.stft(64, 32), scan._compute_stft(64, 32)):
        assert a.dtype == b.dtype and np.array_equal(a, b)


def test_dataset_preprocess_and_relabel_equal_their_twins():
    scans = [make_scan(labels=[0, 1, 1, 0, 2, 0], names=["healthy", "crack", "void"]),
             make_scan(seed=1, labels=[0, 1, 0, 0, 1, 0], names=["healthy", "Crack"])]
    public, private = k.SAMDataset(scans), k.SAMDataset(scans)
    public.preprocess("bp", cutoff_low=5e6, cutoff_high=30e6, fs=100e6)
    private._preprocess("bp", cutoff_low=5e6, cutoff_high=30e6, fs=100e6)
    assert np.array_equal(public.X, private.X)
    with pytest.raises(TypeError):
        public.preprocess("savgol", 7)  # the parameters are keyword-only

    public.relabel({"crack": "defect", "void": "defect"})
    private._relabel({"crack": "defect", "void": "defect"})
    assert public.dataset_label_names == private.dataset_label_names
    assert "crack" not in public.dataset_label_names
    assert np.array_equal(public.labels.labels, private.labels.labels)
    with pytest.raises(KeyError, match="Label name not found: nothing"):
        public.relabel({"nothing": "healthy"})


@pytest.fixture(scope="module")
def signals():
    return np.random.default_rng(3).normal(size=(5, 700)).astype(np.float32)


ESTIMATORS = [
    # korvane function, its SciPy reference, SciPy's default overlap for nperseg
    ("welch", lambda x, fs, n, o: scipy.signal.welch(x, fs, nperseg=n, noverlap=o, detrend=False), 2),
    ("stft", lambda x, fs, n, o: scipy.signal.stft(x, fs, nperseg=n, noverlap=o, boundary=None, padded=False), 2),
    ("spectrogram", lambda x, fs, n, o: scipy.signal.spectrogram(x, fs, "hann", nperseg=n, noverlap=o, detrend=False), 8),
]


@pytest.mark.parametrize("name, reference, divisor", ESTIMATORS, ids=[e[0] for e in ESTIMATORS])
@pytest.mark.parametrize("noverlap", [None, 10])
@pytest.mark.parametrize("one_signal", [False, True])
def test_free_estimators_equal_scipy(signals, name, reference, divisor, noverlap, one_signal):
    x = signals[2] if one_signal else signals
    fs, nperseg = 40e6, 128
    ours = getattr(korvane.utils, name)(x, fs=fs, nperseg=nperseg, noverlap=noverlap)
    theirs = reference(x.astype(np.float64), fs, nperseg, nperseg // divisor if noverlap is None else noverlap)
    assert len(ours) == len(theirs)
    for a, b in zip(ours, theirs):
        assert a.shape == b.shape
        np.testing.assert_allclose(a, b, rtol=2e-4, atol=1e-6 * np.abs(b).max())


def test_free_estimators_match_the_scan_spectra():
    # The scan's own spectra run the same estimators at fs = samplerate * 1e6.
    scan = echo_scan()
    x = scan.data.astype(np.float32)
    fs = scan.samplerate * 1e6
    for a, b in zip(korvane.utils.welch(x, fs, 64, 32), scan.psd(64, 32)):
        assert np.array_equal(a, b)
    for a, b in zip(korvane.utils.spectrogram(x, fs, 64, 32), scan.power_spectrogram(64, 32)):
        assert np.array_equal(a, b)


@pytest.mark.parametrize("call, message", [
    (lambda x: korvane.utils.welch(x, fs=0.0), "welch: fs must be a positive number"),
    (lambda x: korvane.utils.stft(x, fs=float("nan")), "stft: fs must be a positive number"),
    (lambda x: korvane.utils.spectrogram(x[None], fs=1.0), "spectrogram: x must be a 1-D or 2-D array"),
    (lambda x: korvane.utils.welch(x, nperseg=64, noverlap=64), "welch_psd: invalid nperseg/noverlap"),
])
def test_free_estimators_refuse_bad_arguments(signals, call, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(".", r"\.")):
        call(signals)


def test_package_surface():
    assert korvane.SAMScan is k.SAMScan and korvane.io is k.io
    assert korvane.welch is not k.utils.welch  # the top-level name keeps SciPy's meaning
    assert isinstance(korvane.__version__, str) and korvane.__version__
    assert len(set(korvane.__all__)) == len(korvane.__all__), "a name listed twice in __all__"
    for name in korvane.__all__:
        assert hasattr(korvane, name)
