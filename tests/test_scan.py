import gc
import re

import h5py
import numpy as np
import pytest

import _korvane as k
import samples
from samples import raises_exactly


def make_header(rows=2, cols=3, scanlen=100, **kw):
    return k.SAMHeader(scanspline=cols, nlines=rows, scanlen=scanlen, samplerate=100.0, tzero=0, resolution=1.0, **kw)


@pytest.fixture
def data():
    return np.arange(600, dtype=np.int64).reshape(6, 100).astype(np.int8)


@pytest.fixture
def scan(data):
    return k.SAMScan.from_data(data, make_header(), [5, -1, 0, 1, 2, 3],
                               k.SAMLabels([0, 1, 1, 0, -1, 0], ["healthy", "crack"]))


@pytest.fixture
def scan_file(scan, tmp_path):
    path = str(tmp_path / "scan.h5sam")
    scan.to_h5sam(path)
    return path


def test_empty_scan():
    s = k.SAMScan()
    assert s.loaded and len(s) == 0 and s.shape == (0, 0) and s.path == "" and s.starts is None
    assert s.data.shape == (0, 0) and len(s.samlabels) == 0


def test_from_data_copies_and_checks_shape(data):
    s = k.SAMScan.from_data(data, make_header())
    data[0, 0] = 99
    assert s.data[0, 0] == 0 and s.data.dtype == np.int8
    assert s.labels.tolist() == [-1] * 6 and s.label_names == ["healthy"]
    assert (s.nlines, s.rows, s.cols, s.scanlen, s.shape) == (2, 2, 3, 100, (2, 3))
    readonly = data.copy()
    readonly.flags.writeable = False
    assert k.SAMScan.handler_from_data(readonly, make_header()).data.shape == (6, 100)
    for header in (make_header(cols=4), make_header(scanlen=99), make_header(rows=-2, cols=-3)):
        with raises_exactly(ValueError, r"^Data mismatch with header\.$"):
            k.SAMScan.from_data(data, header)


def test_from_data_label_rules(data):
    wrong_length = k.SAMLabels([0, 1])
    assert len(k.SAMScan.from_data(data, make_header(), samlabels=wrong_length).samlabels) == 2
    with pytest.raises(ValueError, match="Labels array cannot be empty."):
        k.SAMScan.from_data(np.zeros((0, 5), np.int8), make_header(0, 0, 5))


@pytest.mark.parametrize("starts", [[1, 2, 3, 4, 5, 6], (1, 2, 3, 4, 5, 6), np.arange(1, 7, dtype=np.int32),
                                    np.arange(1, 7, dtype=np.int32).reshape(2, 3), np.arange(1, 7)])
def test_starts_forms(data, starts):
    s = k.SAMScan.from_data(data, make_header(), starts)
    assert s.starts.dtype == np.int32 and s.starts.tolist() == [1, 2, 3, 4, 5, 6]
    got = s.starts
    got[0] = 100
    assert s.starts[0] == 1
    s.starts = None
    assert s.starts is None
    s.starts = [7]
    assert s.starts.tolist() == [7]


def test_grid_indexing(scan, data):
    np.testing.assert_array_equal(scan.scan(1, 2), data[5])
    np.testing.assert_array_equal(scan[1, 2], data[5])
    np.testing.assert_array_equal(scan[5], data[5])
    np.testing.assert_array_equal(scan.scan(5), data[5])
    np.testing.assert_array_equal(scan[-1], data[5])
    for bad in (lambda: scan[6], lambda: scan[-7], lambda: scan[2, 0], lambda: scan[0, 3], lambda: scan[-1, 0],
                lambda: scan.scan(6), lambda: scan.scan(0, 3)):
        with pytest.raises(IndexError, match="^scan index out of range$"):
            bad()
    with pytest.raises(TypeError):
        scan.scan(-1)


def test_slices_views_and_copies(scan, data):
    view = scan[1:3]
    assert view.shape == (2, 100)
    view[0, 0] = 42
    assert scan.data[1, 0] == 42
    stepped = scan[::2]
    np.testing.assert_array_equal(stepped[1], scan.data[2])
    stepped[0, 0] = -5
    assert scan.data[0, 0] != -5
    np.testing.assert_array_equal(scan[::-1][0], scan.data[5])
    assert scan[4:2].shape == (0, 100)


def test_views_write_through_and_survive_replacement(scan, tmp_path):
    d = scan.data
    labels = scan.labels
    d[0, 1] = 7
    labels[0] = 1
    assert scan[0][1] == 7 and scan.samlabels[0] == 1
    row = scan[3]
    scan._assign(k.SAMScan.from_data(np.ones((1, 4), np.int8), make_header(1, 1, 4)))
    del scan
    gc.collect()
    assert d[0, 1] == 7 and row.shape == (100,) and labels[0] == 1


def test_live_references(scan):
    h = scan.header
    h.cellid = "changed"
    assert scan.header.cellid == "changed"
    lbl = scan.samlabels
    del scan
    gc.collect()
    assert h.cellid == "changed" and len(lbl) == 6
    s2 = k.SAMScan()
    mine = make_header(cellid="mine")
    s2.header = mine
    mine.cellid = "other"
    assert s2.header.cellid == "mine"


def test_time_axes(scan):
    np.testing.assert_allclose(scan.time(), scan.timescale)
    np.testing.assert_allclose(scan.timescale, scan.header.time(0, 100))
    np.testing.assert_allclose(scan.time(0), scan.header.time(5, 105))
    np.testing.assert_allclose(scan.time(1), scan.timescale)
    assert scan.samplespacing == 10.0
    with pytest.raises(IndexError):
        scan.time(6)
    scan.starts = None
    np.testing.assert_allclose(scan.time(3), scan.timescale)
    assert scan.header_hash() == scan.header.__hash__()


def test_set_labels(scan):
    scan.set_labels(np.zeros(6, np.int8), ["healthy", "other"])
    assert scan.labels.tolist() == [0] * 6 and scan.label_names == ["healthy", "other"]
    scan.set_labels([-1] * 6)
    assert scan.label_names == []
    cases = [
        (np.zeros(5, np.int8), [], "Length of labels must match the number of scans (nlines * cols)."),
        (np.array([0, 2, 0, 0, 0, 0], np.int8), ["healthy", "x"],
         "Length of label_names must be greater than the maximum label index."),
        (np.array([0, -2, 0, 0, 0, 0], np.int8), [], "Labels array contains invalid values (less than -1)."),
        (np.zeros(6, np.int8), ["healthy", "a", "a"], "Duplicate label name found: a"),
        (np.zeros(0, np.int8), [], "Labels array cannot be empty."),
    ]
    for values, names, message in cases:
        with pytest.raises(ValueError) as info:
            scan.set_labels(values, names)
        assert str(info.value) == message
    assert scan.labels.tolist() == [-1] * 6


def test_file_round_trip_and_paths(scan, scan_file):
    loaded = k.SAMScan.from_file(scan_file)
    assert loaded.path == scan_file and loaded.loaded
    np.testing.assert_array_equal(loaded.data, scan.data)
    assert loaded.header == scan.header and loaded.starts.tolist() == scan.starts.tolist()
    assert loaded.label_names == ["healthy", "crack"]
    assert k.SAMScan(scan_file).header == scan.header
    upper = scan_file[:-6] + ".H5SAM"
    scan.to_h5sam(upper)
    assert len(k.SAMScan.from_file(upper)) == 6
    with pytest.raises(ValueError) as info:
        k.SAMScan.from_file("x.h5")
    assert str(info.value) == "File format not supported: x.h5"
    with pytest.raises(ValueError, match=r"^Output path must end with \.h5sam$"):
        scan.to_h5sam(scan_file[:-6] + ".h5")
    target = k.SAMScan()
    target._load_file(scan_file)
    assert target.path == scan_file and len(target) == 6


@pytest.mark.parametrize("attribute, value, described", [
    ("nlines", 5, "5 \\* 3 signals of scanlen = 100"),
    ("scanspline", 2, "2 \\* 2 signals of scanlen = 100"),
    ("scanlen", 101, "2 \\* 3 signals of scanlen = 101"),
])
@pytest.mark.parametrize("mmap", [False, True])
def test_inconsistent_file_fails_eager_and_deferred(scan_file, attribute, value, described, mmap):
    # The file is at fault (FileFormatError), and the arrays are refused as
    # they would be when given directly (ValueError, the same text first).
    with h5py.File(scan_file, "a") as f:
        f["header"].attrs[attribute] = np.int64(value)
    with raises_exactly(k.FileMismatchError, rf"^Data mismatch with header\. {re.escape(scan_file)}: "
                        rf"The data has shape \(6, 100\); the header describes nlines \* scanspline = {described} "
                        rf"samples\.$") as caught:
        k.SAMScan.from_file(scan_file, mmap=mmap)
    assert isinstance(caught.value, k.FileFormatError) and isinstance(caught.value, ValueError)


def test_grid_positions_stay_inside_the_rows_when_the_header_changes(scan):
    scan.header.nlines = 5
    with pytest.raises(IndexError):
        scan[4, 0]  # inside the header's grid, outside the stored rows


def test_deferred_loading(scan, scan_file):
    s = k.SAMScan.from_file(scan_file, mmap=True)
    assert not s.loaded and len(s) == 6 and s.shape == (2, 3)
    assert s.header == scan.header and s.labels.tolist() == scan.labels.tolist()
    c = s.copy()
    assert s.loaded and c.loaded and c.path == scan_file
    np.testing.assert_array_equal(c.data, scan.data)
    s2 = k.SAMScan(scan_file, mmap=True)
    np.testing.assert_array_equal(s2[2], scan.data[2])
    assert s2.loaded
    s3 = k.SAMScan(scan_file, True)
    s3.load()
    assert s3.loaded
    s3.load()


def test_deferred_scan_can_be_written_back_to_its_file(scan, scan_file):
    s = k.SAMScan.from_file(scan_file, mmap=True)
    s.to_h5sam(scan_file)
    np.testing.assert_array_equal(k.SAMScan.from_file(scan_file).data, scan.data)


def test_deferred_read_failure_keeps_scan_deferred(scan_file):
    with h5py.File(scan_file, "a") as f:
        del f["data"]
        f.create_dataset("data", data=np.zeros((6, 100), np.int8), chunks=(1, 100),
                         compression="lzf")  # a filter this HDF5 build does not have
    s = k.SAMScan.from_file(scan_file, mmap=True)
    with pytest.raises(RuntimeError):
        s.load()
    assert not s.loaded


def test_assign_and_copy(scan, scan_file):
    s = k.SAMScan.from_file(scan_file, mmap=True)
    s._assign(s)
    assert not s.loaded
    other = k.SAMScan()
    other._assign(s)
    assert other.loaded and s.loaded and other.path == scan_file
    other.data[0, 0] = 111
    assert s.data[0, 0] != 111
    c = scan.copy()
    c.samlabels = k.SAMLabels([1])
    assert len(scan.samlabels) == 6


def test_failed_load_leaves_target_unchanged(scan, tmp_path):
    before = scan.data.copy()
    with pytest.raises(RuntimeError):
        scan._load_file(str(tmp_path / "missing.h5sam"))
    np.testing.assert_array_equal(scan.data, before)


@pytest.mark.parametrize("starts", [{"a": 1}, "abc", [1.5, 2.0], np.zeros(6, np.float64)])
def test_starts_of_another_kind_are_a_type_error(starts):
    scan = samples.make_scan()
    with pytest.raises(TypeError, match="^starts must be None, a sequence of int or an int32 array$"):
        scan.starts = starts
