"""Each cube's sample rate and time origin travel with a pooled dataset:
through construction, save/load, the file conversion, the Dask conversion
and pickling; pools of mixed rates warn once."""

import os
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


# ---------------------------------------------------------------- rates and origins that give no time axis

def expected_times(samplerate, tzero, count):
    """The time axis as the documented NumPy expression computes it."""
    with np.errstate(all="ignore"):
        return float(tzero) + np.arange(count, dtype=np.float64) * (1000.0 / samplerate)


def gives_a_time_axis(samplerate, tzero, count):
    t = expected_times(samplerate, tzero, count)
    return bool(np.isfinite(t).all() and (np.diff(t) > 0).all())


# (sample rate, time origin): the first ones give no time axis for 50 samples.
NO_TIME_AXIS = [(5e-324, 0), (1e-310, 0), (float("nan"), 0), (float("inf"), 0), (500.0, 2**63 - 1),
                (500.0, -(2**63)), (1e3, 2**62)]
TIME_AXIS = [(500.0, 300), (1e-3, 0), (500.0, 2**40), (1e9, 0), (1e-3, 2**62)]


@pytest.mark.parametrize("samplerate, tzero", NO_TIME_AXIS + TIME_AXIS)
def test_the_readers_refuse_rates_and_origins_that_give_no_time_axis(tmp_path, samplerate, tzero):
    import korvane.dask
    import xarray as xr

    path = str(tmp_path / "pool.h5samd")
    k.SAMDataset([scan_at(500.0, 300)]).save(path)
    with h5py.File(path, "r+") as f:
        f["cube_samplerates"][0] = samplerate
        f["cube_tzeros"][0] = tzero
    readers = [k.SAMDataset.load, k.io.read_h5samd, k.io._read_h5samd_outline, korvane.dask.from_h5samd,
               lambda p: xr.open_dataset(p, engine="korvane")]
    if gives_a_time_axis(samplerate, tzero, 50):
        ds = xr.open_dataset(path, engine="korvane")
        np.testing.assert_array_equal(ds["t"].values, expected_times(samplerate, tzero, 50))
        for read in readers:
            read(path)
        return
    for read in readers:
        with pytest.raises(k.FileFormatError, match=r"'cube_samplerates' and 'cube_tzeros' of cube 0 \(.* MHz, "
                                                    rf"{tzero} ns\) do not give 50 finite, increasing sample times"):
            read(path)


@pytest.mark.parametrize("samplerate, tzero", NO_TIME_AXIS)
def test_a_pool_without_a_time_axis_is_not_written(tmp_path, samplerate, tzero):
    scan = scan_at(samplerate, tzero)
    scan.to_h5sam(str(tmp_path / "s.h5sam"))
    for write in (lambda out: k.SAMDataset([scan]).save(out),
                  lambda out: k.io.convert_h5sam_to_h5samd([str(tmp_path / "s.h5sam")], out)):
        with pytest.raises(ValueError, match="do not give 50 finite, increasing sample times"):
            write(str(tmp_path / "pool.h5samd"))
        assert sorted(os.listdir(tmp_path)) == ["s.h5sam"]


@pytest.mark.parametrize("samplerate, tzero", NO_TIME_AXIS + [(0.0, 0), (-500.0, 0)])
def test_a_scan_without_a_time_axis_has_no_times_to_plot(samplerate, tzero):
    # The scan's own time axis (plots, the xarray coordinate) is refused the same way.
    from korvane._time import sample_times
    with pytest.raises(ValueError, match="do not give 50 finite, increasing sample times"):
        sample_times(samplerate, tzero, 50)
    if np.isfinite(samplerate) and samplerate > 0:
        with pytest.raises(ValueError, match="do not give"):
            scan_at(samplerate, tzero).to_xarray()


@pytest.mark.parametrize("samplerate, tzero", TIME_AXIS)
def test_a_scan_time_axis_is_the_numpy_expression(samplerate, tzero):
    from korvane._time import sample_times
    np.testing.assert_array_equal(sample_times(samplerate, tzero, 50), expected_times(samplerate, tzero, 50))
