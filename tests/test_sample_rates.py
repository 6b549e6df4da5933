"""Each cube's sample rate and time origin travel with a pooled dataset:
through construction, save/load, the file conversion, the Dask conversion
and pickling; pools of mixed rates warn once."""

import pickle
import warnings

import h5py
import numpy as np
import pytest

import _korvane as k
import korvane


def scan_at(samplerate, tzero, rows=2, cols=3, scanlen=50, seed=0):
    rng = np.random.default_rng(seed)
    data = rng.integers(-100, 100, size=(rows * cols, scanlen), dtype=np.int8)
    header = k.SAMHeader(scanspline=cols, nlines=rows, scanlen=scanlen, samplerate=samplerate, tzero=tzero,
                         resolution=10.0)
    return k.SAMScan.from_data(data, header, samlabels=k.SAMLabels(np.zeros(rows * cols, np.int8), ["healthy"]))


@pytest.fixture
def mixed(tmp_path):
    """Scans at 500 and 250 MHz with their files."""
    scans = [scan_at(500.0, 300, seed=1), scan_at(250.0, -40, scanlen=30, seed=2)]
    paths = [str(tmp_path / f"s{i}.h5sam") for i in range(len(scans))]
    for scan, path in zip(scans, paths):
        scan.to_h5sam(path)
    return scans, paths


def pooled_warning_texts(record):
    return [str(w.message) for w in record if issubclass(w.category, korvane.SampleRateWarning)]


def test_mixed_rates_warn_once_and_are_recorded(mixed, tmp_path):
    scans, paths = mixed
    with pytest.warns(korvane.SampleRateWarning) as record:
        ds = k.SAMDataset(scans)
    texts = pooled_warning_texts(record)
    assert len(texts) == 1
    assert "500 MHz (cube 0)" in texts[0] and "250 MHz (cube 1)" in texts[0]
    assert issubclass(korvane.SampleRateWarning, korvane.KorvaneWarning)
    assert issubclass(korvane.KorvaneWarning, UserWarning)
    assert ds.cube_samplerates == [500.0, 250.0]
    assert ds.cube_tzeros == [300, -40]
    with pytest.raises(ValueError, match=r"different sample rates \(500 MHz \(cube 0\), 250 MHz \(cube 1\)\)"):
        ds.samplerate

    out = str(tmp_path / "pool.h5samd")
    for convert in (k.SAMDataset.convert_from_paths, k.io.convert_h5sam_to_h5samd):
        with pytest.warns(korvane.SampleRateWarning) as record:
            convert(paths, out)
        assert len(pooled_warning_texts(record)) == 1


def test_one_rate_does_not_warn(mixed):
    scans, _ = mixed
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ds = k.SAMDataset([scans[0], scans[0].copy()])
    assert ds.samplerate == 500.0
    assert ds.cube_tzeros == [300, 300]


def test_warning_as_error_stops_the_pool(mixed):
    scans, _ = mixed
    with warnings.catch_warnings():
        warnings.simplefilter("error", korvane.SampleRateWarning)
        with pytest.raises(korvane.SampleRateWarning):
            k.SAMDataset(scans)


def test_rates_survive_files_conversion_and_pickles(mixed, tmp_path):
    scans, paths = mixed
    with pytest.warns(korvane.SampleRateWarning):
        built = k.SAMDataset(scans)
    saved = str(tmp_path / "saved.h5samd")
    converted = str(tmp_path / "converted.h5samd")
    built.save(saved)
    with pytest.warns(korvane.SampleRateWarning):
        from_paths = k.SAMDataset.convert_from_paths(paths, converted)
    for ds in (k.SAMDataset.load(saved), from_paths, pickle.loads(pickle.dumps(built)), built.copy()):
        assert ds.cube_samplerates == [500.0, 250.0]
        assert ds.cube_tzeros == [300, -40]
    # h5py sees plain datasets next to the old ones, which keep their layout.
    for path in (saved, converted):
        with h5py.File(path, "r") as f:
            np.testing.assert_array_equal(f["cube_samplerates"][()], [500.0, 250.0])
            assert f["cube_samplerates"].dtype == np.float64
            np.testing.assert_array_equal(f["cube_tzeros"][()], [300, -40])
            assert f["cube_tzeros"].dtype == np.int64
            np.testing.assert_array_equal(f["scanlens"][()], [50, 30])
            assert f["X"].shape == (12, 50)


def test_dask_conversion_keeps_the_rates(mixed, tmp_path):
    kd = pytest.importorskip("korvane.dask")
    _, paths = mixed
    out = str(tmp_path / "dask.h5samd")
    # prepare makes the conversion go through the distributed writer in this process.
    with pytest.warns(korvane.SampleRateWarning):
        lazy = kd.convert(paths, out, prepare=lambda scan: None)
    ds = k.SAMDataset.load(out)
    # What it returns is the written file, lazily: the same rows as a load.
    assert isinstance(lazy, kd.LazyDataset)
    np.testing.assert_array_equal(lazy.X.compute(), ds.X)
    np.testing.assert_array_equal(lazy.cube_ids, ds.handler_ids)
    assert ds.cube_samplerates == [500.0, 250.0]
    assert ds.cube_tzeros == [300, -40]


def test_old_files_and_pickles_have_unknown_rates(mixed, tmp_path):
    scans, _ = mixed
    path = str(tmp_path / "old.h5samd")
    k.SAMDataset([scans[0]]).save(path)
    with h5py.File(path, "r+") as f:  # the layout written before the rates were stored
        del f["cube_samplerates"], f["cube_tzeros"]
    old = k.SAMDataset.load(path)
    assert old.cube_samplerates is None and old.cube_tzeros is None
    with pytest.raises(ValueError, match="sample rate of this dataset is unknown"):
        old.samplerate
    resaved = str(tmp_path / "resaved.h5samd")
    old.save(resaved)
    with h5py.File(resaved, "r") as f:
        assert "cube_samplerates" not in f and "cube_tzeros" not in f

    state = k.SAMDataset([scans[0]]).__getstate__()
    restored = k.SAMDataset.__new__(k.SAMDataset)
    restored.__setstate__(state[:13])  # a pickle made before the rates were kept
    assert restored.cube_samplerates is None


@pytest.mark.parametrize("edit, message", [
    (lambda f: f.__delitem__("cube_tzeros"), "must be stored together"),
    (lambda f: (f.__delitem__("cube_samplerates"), f.create_dataset("cube_samplerates", data=[1.0, 2.0, 3.0])),
     "'cube_samplerates' dataset must hold one value per 'cube_shapes' row"),
])
def test_inconsistent_rates_in_a_file_are_refused(mixed, tmp_path, edit, message):
    scans, _ = mixed
    path = str(tmp_path / "bad.h5samd")
    k.SAMDataset([scans[0]]).save(path)
    with h5py.File(path, "r+") as f:
        edit(f)
    with pytest.raises(RuntimeError, match=message):
        k.SAMDataset.load(path)
