"""The xarray backend and to_xarray(): values as h5py reads them, coordinates
in mm and ns, lazy reads of whole lines, and xarray's own operations on top."""

import os
import pickle
import re
import warnings

import h5py
import numpy as np
import pytest

xr = pytest.importorskip("xarray")
pytest.importorskip("dask")

import korvane  # noqa: E402
from korvane import xarray as kx  # noqa: E402
from korvane._file_identity import identity_of  # noqa: E402
from korvane._open import _RowReader  # noqa: E402

NLINES, COLS, SCANLEN = 6, 5, 40
HEADER = dict(scanspline=COLS, nlines=NLINES, scanlen=SCANLEN, samplerate=125.0, tzero=80, resolution=250.0,
              mode="echo", cellid="c7")
BACKEND = kx.KorvaneBackendEntrypoint


def write_scan(path, seed=0, chunk_rows=None, starts=True):
    """An acquisition written by korvane, or by h5py with `chunk_rows` signals per chunk."""
    rng = np.random.default_rng(seed)
    data = rng.integers(-128, 128, size=(NLINES * COLS, SCANLEN), dtype=np.int8)
    labels = rng.integers(-1, 3, size=NLINES * COLS).astype(np.int8)
    header = korvane.SAMHeader(**HEADER, extra={"operator": "ana", "gain": 3})
    korvane.io.write_h5sam(str(path), data, header, korvane.SAMLabels(labels, ["healthy", "crack", "air void"]),
                           rng.integers(-1, SCANLEN, size=NLINES * COLS).tolist() if starts else None)
    if chunk_rows is not None:  # the same file with another chunking, as other writers store it
        with h5py.File(path, "r+") as f:
            del f["data"]
            f.create_dataset("data", data=data, chunks=(chunk_rows, SCANLEN), compression="gzip")
    return str(path)


@pytest.fixture
def scan_file(tmp_path):
    return write_scan(tmp_path / "part.h5sam", chunk_rows=10)


def open_scan(path, **kw):
    return xr.open_dataset(path, engine=BACKEND, **kw)


def h5py_scan(path):
    with h5py.File(path, "r") as f:
        return (f["data"][()].reshape(NLINES, COLS, SCANLEN), f["labels"][()].reshape(NLINES, COLS),
                f["starts"][()].reshape(NLINES, COLS) if "starts" in f else None, dict(f["header"].attrs))


def test_scan_file_matches_h5py(scan_file):
    data, labels, starts, attrs = h5py_scan(scan_file)
    ds = open_scan(scan_file)
    assert ds.signals.dims == ("y", "x", "t") and ds.signals.dtype == np.int8
    np.testing.assert_array_equal(ds.signals.values, data)
    np.testing.assert_array_equal(ds.labels.values, labels)
    np.testing.assert_array_equal(ds.starts.values, starts)
    for name, value in attrs.items():
        assert ds.attrs[name] == (value.decode() if isinstance(value, bytes) else value), name


def test_coordinates_are_millimetres_and_nanoseconds(scan_file):
    ds = open_scan(scan_file)
    np.testing.assert_allclose(ds.x, np.arange(COLS) * 0.25)
    np.testing.assert_allclose(ds.y, np.arange(NLINES) * 0.25)
    np.testing.assert_allclose(ds.t, 80 + np.arange(SCANLEN) * 8.0)  # 125 MHz: 8 ns per sample
    assert (ds.x.units, ds.y.units, ds.t.units) == ("mm", "mm", "ns")
    scan = korvane.SAMScan.from_file(scan_file)
    np.testing.assert_allclose(ds.t, scan.header.tzero + np.arange(SCANLEN) * scan.samplespacing)


def test_gated_signals_keep_their_recorded_times(tmp_path):
    """t + t_offset is every sample's recorded time, as sample_times gives it, in memory and from a file."""
    rng = np.random.default_rng(3)
    data = rng.integers(-20, 20, size=(NLINES * COLS, SCANLEN), dtype=np.int8)
    data[np.arange(len(data)), rng.integers(0, SCANLEN - 10, size=len(data))] = 120
    gated = korvane.SAMScan.from_data(data, korvane.SAMHeader(**HEADER)).zgate(0.5, 10)
    assert gated.starts is not None and len(set(gated.starts)) > 1
    path = str(tmp_path / "gated.h5sam")
    korvane.io.write_h5sam(path, gated.data, gated.header, korvane.SAMLabels(gated.labels, []), list(gated.starts))
    expected = gated.sample_times().reshape(NLINES, COLS, -1)
    for ds in (gated.to_xarray(), open_scan(path)):
        recorded = ds.t + ds.t_offset
        np.testing.assert_allclose(recorded.transpose("y", "x", "t").values, expected)
        assert ds.t_offset.units == "ns"
    assert "t_offset" not in korvane.SAMScan.from_data(data, korvane.SAMHeader(**HEADER)).to_xarray().coords


def test_labels_carry_cf_flags(scan_file):
    labels = open_scan(scan_file).labels
    assert labels.dtype == np.int8
    assert labels.attrs["flag_values"].tolist() == [-1, 0, 1, 2]
    assert labels.attrs["flag_meanings"] == "unlabeled healthy crack air_void"


@pytest.mark.parametrize("selection", [
    dict(y=slice(2, 4)),
    dict(y=3),
    dict(y=-1, x=slice(1, 4), t=slice(5, 30, 3)),
    dict(y=slice(None, None, -2)),
    dict(y=slice(1, 6, 2), x=[0, 4]),
    dict(y=slice(4, 4)),
    dict(y=[5, 0, 3], t=7),
])
def test_isel_equals_in_memory_indexing(scan_file, selection):
    in_memory = xr.DataArray(h5py_scan(scan_file)[0], dims=("y", "x", "t"))
    np.testing.assert_array_equal(open_scan(scan_file).signals.isel(selection).values,
                                  in_memory.isel(selection).values)


def test_sel_by_position_and_time(scan_file):
    data = h5py_scan(scan_file)[0]
    picked = open_scan(scan_file).signals.sel(x=0.5, y=slice(0.25, 1.0), t=slice(100.0, 200.0))
    np.testing.assert_array_equal(picked.values, data[1:5, 2, 3:16])


def test_partial_read_takes_only_the_chunks_of_its_lines(scan_file, monkeypatch):
    # 10 signals (2 lines) per stored chunk: lines 2 and 3 are rows 10..19, chunk 1 alone.
    asked = []
    read_rows = _RowReader.rows

    def spy(reader, rows):
        asked.append(rows.ravel().tolist())
        return read_rows(reader, rows)

    monkeypatch.setattr(_RowReader, "rows", spy)
    ds = open_scan(scan_file)
    assert asked == []  # opening reads no samples
    values = ds.signals[2:4].values
    chunks = {row // 10 for rows in asked for row in rows}
    assert asked == [list(range(10, 20))] and chunks == {1}
    np.testing.assert_array_equal(values, h5py_scan(scan_file)[0][2:4])


@pytest.mark.parametrize("chunks", [{}, {"y": 2}, {"y": 4}])
def test_dask_blocks_follow_the_stored_chunks(scan_file, chunks):
    ds = open_scan(scan_file, chunks=chunks)
    blocks = ds.signals.data.chunks[0]
    if chunks == {}:  # whole stored chunks: 10 signals are 2 lines
        assert blocks == (2, 2, 2)
    assert ds.signals.chunks is not None
    np.testing.assert_array_equal(ds.signals.compute().values, h5py_scan(scan_file)[0])
    np.testing.assert_array_equal(ds.signals.mean(dim="t").compute().values,
                                  h5py_scan(scan_file)[0].mean(axis=2))


def test_load_and_chunk(scan_file):
    ds = open_scan(scan_file)
    loaded = ds.load()
    assert isinstance(loaded.signals.variable._data, np.ndarray)
    rechunked = open_scan(scan_file).chunk({"y": 3})
    assert rechunked.signals.data.chunks[0] == (3, 3)
    xr.testing.assert_identical(rechunked.compute(), loaded)


def test_to_xarray_equals_the_backend(scan_file):
    scan = korvane.SAMScan.from_file(scan_file)
    xr.testing.assert_identical(scan.to_xarray(), open_scan(scan_file).load())
    assert np.shares_memory(scan.to_xarray().signals.values, scan.data)


def test_scan_without_starts_or_sample_rate(tmp_path):
    path = write_scan(tmp_path / "plain.h5sam", starts=False)
    assert "starts" not in open_scan(path)
    scan = korvane.SAMScan.from_data(np.zeros((6, 4), np.int8), korvane.SAMHeader(3, 2, 4, 0.0, 0, 0.0))
    ds = scan.to_xarray()
    assert ds.signals.shape == (2, 3, 4) and not {"x", "y", "t"} & set(ds.coords)


def test_open_mfdataset_over_acquisitions_of_one_grid(tmp_path):
    paths = [write_scan(tmp_path / f"a{i}.h5sam", seed=i, chunk_rows=10) for i in range(3)]
    ds = xr.open_mfdataset(paths, engine=BACKEND, combine="nested", concat_dim="acquisition",
                           combine_attrs="drop_conflicts")
    assert ds.signals.chunks is not None and ds.signals.shape == (3, NLINES, COLS, SCANLEN)
    expected = np.stack([h5py_scan(p)[0] for p in paths])
    np.testing.assert_array_equal(ds.signals.compute().values, expected)
    np.testing.assert_array_equal(ds.signals.isel(x=1).max("t").values, expected[:, :, 1].max(axis=-1))


def write_rate(path, samplerate, tzero=0, scanlen=8):
    """A 2 x 3 acquisition at `samplerate` MHz, each signal counting its samples."""
    header = korvane.SAMHeader(3, 2, scanlen, samplerate, tzero, 250.0)
    data = np.tile(np.arange(scanlen, dtype=np.int8), (6, 1))
    korvane.SAMScan.from_data(data, header).to_h5sam(str(path))
    return str(path)


@pytest.fixture
def rate_files(tmp_path):
    """Files of 500 and 250 MHz from one tzero, and one of 250 MHz starting later."""
    return {"500": write_rate(tmp_path / "fast.h5sam", 500.0, scanlen=16),
            "250": write_rate(tmp_path / "slow.h5sam", 250.0),
            "250-later": write_rate(tmp_path / "late.h5sam", 250.0, tzero=1000)}


COMBINING = {
    "open_mfdataset-nested": lambda f: xr.open_mfdataset([f["500"], f["250"]], engine=BACKEND, combine="nested",
                                                         concat_dim="acquisition", join="outer"),
    "open_mfdataset-by-coords": lambda f: xr.open_mfdataset([f["500"], f["250-later"]], engine=BACKEND,
                                                            combine="by_coords", join="outer"),
    "concat-new-dim": lambda f: xr.concat([open_scan(f["500"]), open_scan(f["250"])], "acquisition",
                                          join="outer"),
    "concat-along-t": lambda f: xr.concat([open_scan(f["500"]), open_scan(f["250-later"])], "t"),
    # By default the differing header attributes already stop combine_by_coords (a MergeError).
    "combine_by_coords": lambda f: xr.combine_by_coords([open_scan(f["500"]), open_scan(f["250-later"])],
                                                        join="outer", combine_attrs="drop_conflicts"),
    "arithmetic": lambda f: open_scan(f["500"]).signals + open_scan(f["250"]).signals,
    "reindex_like": lambda f: open_scan(f["500"]).reindex_like(open_scan(f["250"])),
}


@pytest.mark.parametrize("combine", list(COMBINING))
def test_combining_sample_rates_warns(rate_files, combine):
    with pytest.warns(korvane.SampleRateWarning, match=r"t coordinates of 500 MHz and 250 MHz were"):
        COMBINING[combine](rate_files)
    with warnings.catch_warnings():  # a filter turns the warning into a refusal
        warnings.simplefilter("error", korvane.SampleRateWarning)
        with pytest.raises(korvane.SampleRateWarning):
            COMBINING[combine](rate_files)


def test_outer_join_of_two_rates_places_every_sample_at_its_time(rate_files):
    # The warning is the only change: the values stand at their own times, NaN between.
    with pytest.warns(korvane.SampleRateWarning):
        both = xr.concat([open_scan(rate_files["500"]), open_scan(rate_files["250"])], "acquisition", join="outer")
    np.testing.assert_array_equal(both.t.values, np.arange(16) * 2.0)
    assert both.xindexes["t"].samplerate is None
    np.testing.assert_array_equal(both.signals.values[1, 0, 0], np.where(np.arange(16) % 2, np.nan, np.arange(16) / 2))


def test_one_rate_combines_silently_and_keeps_its_rate(rate_files, tmp_path):
    late = write_rate(tmp_path / "later.h5sam", 250.0, tzero=32)  # continues the 250 MHz file in time
    with warnings.catch_warnings():
        warnings.simplefilter("error", korvane.SampleRateWarning)
        along_t = xr.combine_by_coords([open_scan(rate_files["250"]), open_scan(late)], combine_attrs="drop_conflicts")
        stacked = xr.open_mfdataset([rate_files["250"]] * 2, engine=BACKEND, combine="nested",
                                    concat_dim="acquisition")
    np.testing.assert_array_equal(along_t.t.values, np.arange(16) * 4.0)
    assert along_t.xindexes["t"].samplerate == stacked.xindexes["t"].samplerate == 250.0


def test_sel_keeps_both_ends_where_time_window_is_half_open(tmp_path):
    # The difference the time_window docstring and the tutorial state, at 500 MHz from tzero 0.
    scan = korvane.SAMScan.from_file(write_rate(tmp_path / "w.h5sam", 500.0, scanlen=400))
    acq = scan.to_xarray()
    window = scan.time_window(500, 700)
    assert window.scanlen == 100 and acq.sel(t=slice(500, 700)).sizes["t"] == 101
    same = acq.sel(t=slice(500, 700 - 500 / acq.attrs["samplerate"]))
    np.testing.assert_array_equal(same.signals.values.reshape(6, -1), window.data)


def test_the_time_index_keeps_its_rate_through_selection_and_pickling(scan_file):
    ds = open_scan(scan_file)
    for derived in (ds.isel(t=slice(2, 9)), ds.sel(t=slice(100.0, 200.0)), pickle.loads(pickle.dumps(ds)),
                    ds.copy(deep=True), ds.rename(t="time").rename(time="t")):
        assert isinstance(derived.xindexes["t"], kx.SampleTimeIndex)
        assert derived.xindexes["t"].samplerate == HEADER["samplerate"]


def test_inconsistent_header_is_a_format_error(scan_file):
    with h5py.File(scan_file, "r+") as f:
        f["header"].attrs["nlines"] = np.int64(NLINES + 1)
    with pytest.raises(korvane.FileFormatError, match=r"grid 7 x 5 x 40 does not match the 30 x 40 signal matrix"):
        open_scan(scan_file)


def test_missing_file_is_file_not_found(tmp_path):
    with pytest.raises(FileNotFoundError) as caught:
        open_scan(str(tmp_path / "none.h5sam"))
    assert isinstance(caught.value, RuntimeError) and caught.value.filename == str(tmp_path / "none.h5sam")


@pytest.mark.parametrize("path,expected", [
    ("a/part.h5sam", True), ("PART.H5SAM", True), ("pool.h5samd", True), ("pool.H5SAMD", False),
    ("part.h5", False), ("part.nc", False), ("h5sam", False),
])
def test_guess_can_open(path, expected):
    assert BACKEND().guess_can_open(path) is expected


# ---------------------------------------------------------------- .h5samd


@pytest.fixture
def pool_file(tmp_path):
    paths = [write_scan(tmp_path / f"c{i}.h5sam", seed=i) for i in range(2)]
    out = str(tmp_path / "pool.h5samd")
    ds = korvane.SAMDataset.convert_from_paths(paths, out)
    ds.Z = np.arange(ds.num_samples * 3, dtype=np.float32).reshape(-1, 3)
    ds.save(out)
    return out


def test_dataset_file_matches_h5py(pool_file):
    ds = open_scan(pool_file)
    with h5py.File(pool_file, "r") as f:
        np.testing.assert_array_equal(ds.X.values, f["X"][()])
        np.testing.assert_array_equal(ds.labels.values, f["labels"][()])
        np.testing.assert_array_equal(ds.cube_shapes.values, f["cube_shapes"][()])
        np.testing.assert_array_equal(ds.cube_resolutions.values, f["cube_resolutions"][()])
        np.testing.assert_array_equal(ds.scanlens.values, f["scanlens"][()])
        np.testing.assert_array_equal(ds.Z.values, f["Z"][()])
        names = [n.decode() for n in f["label_names"][()]]
    assert ds.X.dims == ("signal", "t") and "V" not in ds
    assert ds.labels.attrs["flag_meanings"].split() == ["unlabeled"] + [n.replace(" ", "_") for n in names]
    np.testing.assert_array_equal(ds.cube_id.values, np.repeat([0, 1], NLINES * COLS))
    np.testing.assert_array_equal(ds.line.values, np.tile(np.repeat(np.arange(NLINES), COLS), 2))
    np.testing.assert_array_equal(ds.col.values, np.tile(np.arange(COLS), 2 * NLINES))


def test_dataset_time_axis_follows_the_cubes_sample_rates(tmp_path, pool_file):
    # Cubes of one rate and origin: t in ns, as for a scan; the per-cube values travel along.
    ds = open_scan(pool_file)
    with h5py.File(pool_file, "r") as f:
        np.testing.assert_array_equal(ds.cube_samplerates.values, f["cube_samplerates"][()])
        np.testing.assert_array_equal(ds.cube_tzeros.values, f["cube_tzeros"][()])
    assert ds.t.attrs["units"] == "ns"
    np.testing.assert_allclose(ds.t.values, HEADER["tzero"] + np.arange(SCANLEN) * 1000.0 / HEADER["samplerate"])
    # Cubes of two rates, or a file from before rates were stored: t counts samples.
    mixed = korvane.SAMScan.from_file(write_scan(tmp_path / "m.h5sam", seed=3))
    mixed.downsample(2, "mean", inplace=True)
    with pytest.warns(korvane.SampleRateWarning):
        pool = korvane.SAMDataset([korvane.SAMScan.from_file(pool_file.replace("pool.h5samd", "c0.h5sam")), mixed])
    pool.save(tmp_path / "mixed.h5samd")
    with h5py.File(pool_file, "r+") as f:
        del f["cube_samplerates"], f["cube_tzeros"]
    for path in (tmp_path / "mixed.h5samd", pool_file):
        t = open_scan(str(path)).t
        assert "units" not in t.attrs and t.values[-1] == t.size - 1


def test_dataset_rows_read_lazily(pool_file, monkeypatch):
    asked = []
    read_rows = _RowReader.rows
    monkeypatch.setattr(_RowReader, "rows", lambda reader, rows: asked.append(rows.ravel().tolist()) or
                        read_rows(reader, rows))
    ds = open_scan(pool_file)
    part = ds.X.isel(signal=slice(35, 41, 2)).values
    assert asked == [[35, 37, 39]]
    with h5py.File(pool_file, "r") as f:
        np.testing.assert_array_equal(part, f["X"][35:41:2])


def test_dataset_to_xarray_equals_the_backend(pool_file):
    xr.testing.assert_identical(korvane.SAMDataset.load(pool_file).to_xarray(), open_scan(pool_file).load())


def test_dataset_with_dask(pool_file):
    ds = open_scan(pool_file, chunks={})
    assert ds.X.chunks is not None
    with h5py.File(pool_file, "r") as f:
        np.testing.assert_allclose(ds.X.mean("t").compute().values, f["X"][()].mean(axis=1), rtol=1e-6)


# ---------------------------------------------------------------- the file changes under a lazy variable


def write_grid_file(path, kind, cols, seed=0):
    """A 2 x 3 grid of signals of `cols` samples, as a scan (.h5sam) or a pool of it
    (.h5samd), written as korvane writes: a new file renamed over the old one."""
    data = np.random.default_rng(seed).integers(-128, 128, size=(6, cols), dtype=np.int8)
    scan = korvane.SAMScan.from_data(data, korvane.SAMHeader(3, 2, cols, 100.0, 0, 25.0))
    if kind == "scan":
        scan.to_h5sam(path)
    else:
        korvane.SAMDataset([scan]).save(path)


def rewrite_in_place(path, kind, values_only):
    """h5py rewrites the samples in place: other values (and sizes, unless `values_only`)."""
    name = "data" if kind == "scan" else "X"
    with h5py.File(path, "r+") as f:
        if values_only:
            f[name][...] = f[name][()][::-1]
        else:
            dtype = f[name].dtype
            del f[name]
            f.create_dataset(name, data=np.ones((6, 50), dtype))
            if kind == "scan":
                f["header"].attrs["scanlen"] = np.int64(50)


CHANGES = {
    "replaced": lambda path, kind: write_grid_file(path, kind, 50, seed=1),
    "rewritten": lambda path, kind: rewrite_in_place(path, kind, values_only=False),
    "values rewritten": lambda path, kind: rewrite_in_place(path, kind, values_only=True),
}


@pytest.fixture(params=["scan", "pool"])
def grid_file(tmp_path, request):
    """A (6, 40) grid file last written a minute ago, so that a rewrite now shows in its times."""
    path = str(tmp_path / ("grid.h5sam" if request.param == "scan" else "grid.h5samd"))
    write_grid_file(path, request.param, 40)
    past = os.stat(path).st_mtime_ns - 60 * 10**9
    os.utime(path, ns=(past, past))
    return path, request.param


def lazy_rows(ds):
    """The first signals of the lazy variable (the scan's first line), as they come from the file."""
    return ds.signals[0] if "signals" in ds else ds.X[0:2]


def file_rows(path, kind):
    """The same signals, as h5py reads them."""
    with h5py.File(path, "r") as f:
        return f["data"][0:3] if kind == "scan" else f["X"][0:2]


@pytest.mark.parametrize("change", list(CHANGES))
@pytest.mark.parametrize("chunks", [None, {}], ids=["lazy", "dask"])
def test_a_changed_file_is_refused(grid_file, change, chunks):
    path, kind = grid_file
    ds = open_scan(path, chunks=chunks)
    np.testing.assert_array_equal(lazy_rows(ds).values, file_rows(path, kind))
    CHANGES[change](path, kind)
    with pytest.raises(korvane.FileFormatError, match=r"changed since it was opened .*; open it again") as caught:
        lazy_rows(ds).values
    assert path in str(caught.value)
    # Opened again, the file reads as what it now is.
    np.testing.assert_array_equal(lazy_rows(open_scan(path, chunks=chunks)).values, file_rows(path, kind))


def test_a_removed_file_is_missing(grid_file):
    path, _ = grid_file
    ds = open_scan(path)
    os.remove(path)
    with pytest.raises(korvane.FileMissingError, match="no such file") as caught:
        lazy_rows(ds).values
    assert caught.value.filename == path and isinstance(caught.value, FileNotFoundError)


def test_the_identity_travels_with_a_pickled_variable(grid_file):
    path, kind = grid_file
    ds = open_scan(path)
    copy = pickle.loads(pickle.dumps(ds))
    np.testing.assert_array_equal(lazy_rows(copy).values, lazy_rows(ds).values)
    CHANGES["replaced"](path, kind)
    with pytest.raises(korvane.FileFormatError, match="changed since it was opened"):
        lazy_rows(copy).values


@pytest.mark.parametrize("array, declared, key, block", [
    (kx._PooledRows, (6, 40), (slice(0, 2), slice(None)), "(2, 50) where the array holds (2, 40)"),
    (kx._ScanSignals, (2, 3, 40), (0, slice(None), slice(None)), "(3, 50) where the array holds (3, 40)"),
], ids=["pool", "scan"])
def test_a_block_of_another_shape_is_refused(tmp_path, array, declared, key, block):
    # Should a file of another shape carry the identity of the one opened,
    # its blocks still do not pass for the declared ones.
    path = str(tmp_path / ("grid.h5samd" if array is kx._PooledRows else "grid.h5sam"))
    write_grid_file(path, "pool" if array is kx._PooledRows else "scan", 50)
    with pytest.raises(korvane.FileFormatError, match=re.escape(block)):
        array(path, declared, identity_of(path))._read(key)
