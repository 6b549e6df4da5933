import numpy as np
import pytest
import scipy.signal

import _korvane as k
from samples import raises_exactly


def numbered_scan(rows=2, cols=3, scanlen=4, starts=True, labels=True):
    """Signal k holds the value k in every sample; starts and labels equal k too."""
    n = rows * cols
    data = np.repeat(np.arange(n, dtype=np.int8)[:, None], scanlen, axis=1)
    header = k.SAMHeader(cols, rows, scanlen, 100.0, 0, 1.0)
    samlabels = k.SAMLabels(list(range(n)), ["healthy"] + [f"c{i}" for i in range(1, n)]) if labels else None
    return k.SAMScan.from_data(data, header, list(range(n)) if starts else None, samlabels)


def grid(scan):
    return scan.data[:, 0].reshape(scan.shape).tolist()


@pytest.mark.parametrize("degrees,expected", [
    (90, [[3, 0], [4, 1], [5, 2]]),
    (-270, [[3, 0], [4, 1], [5, 2]]),
    (450, [[3, 0], [4, 1], [5, 2]]),
    (180, [[5, 4, 3], [2, 1, 0]]),
    (270, [[2, 5], [1, 4], [0, 3]]),
    (-90, [[2, 5], [1, 4], [0, 3]]),
    (0, [[0, 1, 2], [3, 4, 5]]),
    (360, [[0, 1, 2], [3, 4, 5]]),
])
def test_rotation(degrees, expected):
    scan = numbered_scan()
    scan.path = "source.h5sam"
    rotated = scan._rotated(degrees)
    assert grid(rotated) == expected and rotated.path == "source.h5sam"
    flat = [v for line in expected for v in line]
    assert rotated.labels.tolist() == flat and rotated.starts.tolist() == flat
    assert rotated.shape == (len(expected), len(expected[0]))
    assert grid(scan) == [[0, 1, 2], [3, 4, 5]]
    scan._rotate(degrees)
    assert grid(scan) == expected


@pytest.mark.parametrize("orientation,expected", [
    ("x", [[2, 1, 0], [5, 4, 3]]), ("X", [[2, 1, 0], [5, 4, 3]]),
    ("y", [[3, 4, 5], [0, 1, 2]]), ("Y", [[3, 4, 5], [0, 1, 2]]),
])
def test_mirror(orientation, expected):
    scan = numbered_scan()
    mirrored = scan._mirrored(orientation)
    assert grid(mirrored) == expected
    assert mirrored.starts.tolist() == [v for line in expected for v in line]
    scan._mirror(orientation)
    assert grid(scan) == expected


@pytest.mark.parametrize("call,message", [
    (lambda s: s._rotate(45), "degrees must be 90, 180, or 270."),
    (lambda s: s._mirror("xy"), "orientation must be 'x' or 'y'"),
    (lambda s: s._mirror(""), "orientation must be 'x' or 'y'"),
    (lambda s: s._rectangle_select(1, 1, 0, 3), "Line range out of bounds for nlines=2"),
    (lambda s: s._rectangle_select(0, 3, 0, 3), "Line range out of bounds for nlines=2"),
    (lambda s: s._rectangle_select(1, 1, 0, 4), "Line range out of bounds for nlines=2"),
    (lambda s: s._rectangle_select(0, 2, 0, 4), "Column range out of bounds for cols=3"),
    (lambda s: s._rectangle_select(0, 2, -1, 2), "Column range out of bounds for cols=3"),
])
def test_spatial_errors_leave_scan_unchanged(call, message):
    scan = numbered_scan()
    with pytest.raises(ValueError) as info:
        call(scan)
    assert str(info.value) == message
    assert grid(scan) == [[0, 1, 2], [3, 4, 5]]


def test_rotation_keeps_mismatched_labels_in_place():
    scan = numbered_scan()
    scan.samlabels = k.SAMLabels([1, 2])
    scan._rotate(90)
    assert scan.labels.tolist() == [1, 2]


def test_mismatched_starts_or_header_are_refused():
    scan = numbered_scan()
    scan.starts = [1, 2]
    for call in (lambda s: s._rotate(90), lambda s: s._mirror("x"), lambda s: s._rectangle_select(0, 1, 0, 1),
                 lambda s: s._zgate_ip(0.1, 2)):
        with pytest.raises(ValueError, match="starts"):
            call(scan)
    scan = numbered_scan()
    scan.header = k.SAMHeader(4, 4, 4, 100.0, 0, 1.0)
    for call in (lambda s: s._rotate(90), lambda s: s._rectangle_select(0, 4, 0, 4), lambda s: s._zgate_ip(0.1, 2),
                 lambda s: s._downsample(2, "mean"), lambda s: s._time_range_select(0, 20)):
        with pytest.raises(ValueError, match="Data mismatch with header."):
            call(scan)
    scan = numbered_scan()
    scan.samlabels = k.SAMLabels([0, 1])
    with pytest.raises(ValueError, match="labels"):
        scan._rectangle_select(0, 1, 0, 1)


def test_rectangle_select():
    scan = numbered_scan()
    scan.path = "p.h5sam"
    part = scan._rectangle_select(0, 1, 1, 3)
    assert grid(part) == [[1, 2]] and part.starts.tolist() == [1, 2] and part.labels.tolist() == [1, 2]
    assert part.label_names == scan.label_names and part.path == ""
    whole = scan._rectangle_select(0, 2, 0, 3)
    assert grid(whole) == grid(scan) and whole.header == scan.header
    scan._rectangle_select_ip(1, 2, 0, 2)
    assert grid(scan) == [[3, 4]] and scan.path == "" and scan.header.nlines == 1


@pytest.mark.parametrize("start,end,first,scanlen,tzero", [
    (0, 1000, 0, 100, 0), (25, 1000, 2, 98, 20), (35, 1000, 4, 96, 40), (0, 5000, 0, 100, 0),
    (-50, 105, 0, 10, 0),
])
def test_time_range_select(start, end, first, scanlen, tzero):
    data = np.tile(np.arange(100, dtype=np.int8), (2, 1))
    scan = k.SAMScan.from_data(data, k.SAMHeader(2, 1, 100, 100.0, 0, 1.0), [3, 4])
    cut = scan._time_range_select(start, end)
    assert cut.scanlen == scanlen and cut.header.tzero == tzero and cut.starts is None
    np.testing.assert_array_equal(cut.data[0], data[0, first:first + scanlen])
    scan.path = "x.h5sam"
    scan._time_range_select_ip(start, end)
    assert scan.path == "" and scan.starts is None and scan.scanlen == scanlen


@pytest.mark.parametrize("start,end,text", [
    (5, 5, "[5.000000, 5.000000]"), (500, 100, "[500.000000, 100.000000]"),
    (-300, -200, "[-300.000000, -200.000000]"), (float("nan"), 100, "[nan, 100.000000]"),
    (0, 1e300, "[0.000000, %f]" % 1e300),
])
def test_time_range_errors(start, end, text):
    scan = k.SAMScan.from_data(np.zeros((1, 100), np.int8), k.SAMHeader(1, 1, 100, 100.0, 0, 1.0))
    with pytest.raises(ValueError) as info:
        scan._time_range_select(start, end)
    assert str(info.value) == "Invalid time range " + text + " ns"


def gate_scan(rows, starts=None, scanlen=20, samplerate=100.0, tzero=0):
    data = np.array(rows, np.int8)
    return k.SAMScan.from_data(data, k.SAMHeader(len(rows), 1, scanlen, samplerate, tzero, 1.0), starts)


def test_zgate_relative_starts():
    row_a = [0] * 20
    row_a[10] = 64
    row_b = [-128] * 5 + [63] * 15
    row_c = [0] * 20
    row_c[2] = -70
    scan = gate_scan([row_a, row_b, row_c])
    gated = scan._zgate_copy(0.5, 8)
    assert gated.starts.tolist() == [10, -1, 2] and gated.scanlen == 8
    assert gated.data[1].tolist() == [0] * 8 and gated.data[2, 0] == -70
    late = scan._zgate_copy(0.5, 15)  # max_start 5
    assert late.starts.tolist() == [5, -1, 2] and late.data[0, 5] == 64
    full = scan._zgate_copy(0.5, 20)
    assert full.starts.tolist() == [0, -1, 0]
    zero_level = gate_scan([[-128] * 20])._zgate_copy(0.0, 4)
    assert zero_level.starts.tolist() == [-1]


def test_zgate_collapse_and_existing_starts():
    row = [0] * 20
    row[7] = 127
    collapsed = gate_scan([row, row], samplerate=250.0, tzero=100)
    collapsed._zgate_ip(0.5, 5)
    assert collapsed.starts is None and collapsed.header.tzero == 100 + 28 and collapsed.scanlen == 5
    a = [0] * 20
    a[5] = 100
    b = [0] * 20
    b[6] = 100
    with_starts = gate_scan([a, b], starts=[3, -1])
    with_starts._zgate_ip(0.5, 5)
    assert with_starts.starts.tolist() == [8, -1] and with_starts.data[1].tolist() == [0] * 5
    assert with_starts.data[0, 0] == 100


@pytest.mark.parametrize("threshold,length,message", [
    (0.5, 0, "Length must be a positive integer."),
    (0.5, 21, "Zgate length cannot be greater than scan length."),
    (1.5, 5, "Threshold must be between 0.0 and 1.0."),
    (float("nan"), 5, "Threshold must be between 0.0 and 1.0."),
])
def test_zgate_errors(threshold, length, message):
    scan = gate_scan([[1] * 20])
    with pytest.raises(ValueError) as info:
        scan._zgate_ip(threshold, length)
    assert str(info.value) == message and scan.scanlen == 20


def test_zgate_defaults_and_required_arguments():
    scan = k.SAMScan.from_data(np.full((1, 2500), 50, np.int8), k.SAMHeader(1, 1, 2500, 100.0, 0, 1.0))
    assert scan._zgate_copy().scanlen == 2000
    with pytest.raises(TypeError):
        scan._zgate_ip()


def test_zgate_tzero_overflow_is_refused():
    row = [0] * 20
    row[7] = 127
    scan = gate_scan([row], samplerate=0.0)
    with pytest.raises(OverflowError):
        scan._zgate_ip(0.5, 5)
    assert scan.scanlen == 20


def test_downsample_arithmetic():
    scan = k.SAMScan.from_data(np.array([[-3, -2, 1, 5, 2, 9, 1, 2, 3, 10]], np.int8),
                               k.SAMHeader(1, 1, 10, 100.0, 7, 1.0), [9])
    mean = scan._downsampled(2, "mean")
    assert mean.data.tolist() == [[-2, 3, 5, 1, 6]]
    median = scan._downsampled(3, "median")
    assert median.data.tolist() == [[-2, 5, 2]]
    assert scan._downsampled(4, "median").data.tolist() == [[0, 2]]  # -0.5 and 2.0 truncated
    sample = scan._downsampled(4, "sample")
    assert sample.data.tolist() == [[-3, 2]] and sample.scanlen == 2
    assert sample.samplerate == 25.0 and sample.downsample_factor == 4 and sample.header.tzero == 7
    assert sample.starts.tolist() == [2]
    unchanged = scan._downsampled(1, "mean")
    assert unchanged.data.tolist() == scan.data.tolist() and unchanged.header == scan.header


def test_downsample_starts_and_modes():
    scan = k.SAMScan.from_data(np.zeros((3, 10), np.int8), k.SAMHeader(3, 1, 10, 100.0, 0, 1.0), [9, -5, -1])
    scan._downsample(4, "sample")
    assert scan.starts.tolist() == [2, -1, -1]
    for downsample in (scan._downsample, scan._downsampled):
        for mode in ("Mean", "meen", "", "decimate "):
            with raises_exactly(ValueError, r"^Invalid mode\. Choose from 'decimate', 'mean', 'median', or "
                                                 r"'sample'\.$"):
                downsample(2, mode)
    assert scan.scanlen == 2 and scan.starts.tolist() == [2, -1, -1]
    for factor, message in [(0, "Downsampling factor must be at least 1."),
                            (3, "Downsampling factor cannot be greater than scan length.")]:
        with pytest.raises(ValueError) as info:
            scan._downsample(factor, "mean")
        assert str(info.value) == message
    with pytest.raises(TypeError):
        scan._downsample(-1)


def test_downsample_factor_overflow_is_refused():
    scan = k.SAMScan.from_data(np.zeros((1, 10), np.int8), k.SAMHeader(1, 1, 10, 100.0, 0, 1.0,
                                                                       downsample_factor=2**62))
    with pytest.raises(OverflowError):
        scan._downsample(4, "mean")
    assert scan.scanlen == 10


@pytest.mark.parametrize("rows", [3, 40])
@pytest.mark.parametrize("factor,scanlen", [(2, 100), (3, 200), (4, 1001)])
def test_decimate_matches_scipy(rows, factor, scanlen):
    rng = np.random.default_rng(factor)
    t = np.arange(scanlen)
    data = (80 * np.sin(t[None, :] / (3.0 + rng.random((rows, 1)) * 10))).astype(np.int8)
    data += rng.integers(-20, 20, size=data.shape, dtype=np.int8)
    scan = k.SAMScan.from_data(data, k.SAMHeader(rows, 1, scanlen, 100.0, 0, 1.0))
    down = scan._downsampled(factor, "decimate")
    used = factor * (scanlen // factor)
    expected = scipy.signal.decimate(data[:, :used].astype(np.float64), factor, ftype="iir", zero_phase=True)
    expected = np.clip(np.trunc(expected), -128, 127)
    assert down.data.shape == (rows, scanlen // factor)
    assert np.abs(down.data.astype(int) - expected[:, : scanlen // factor]).max() <= 1


def test_decimate_too_short_leaves_scan_unchanged():
    scan = k.SAMScan.from_data(np.ones((2, 27), np.int8), k.SAMHeader(2, 1, 27, 100.0, 0, 1.0))
    with pytest.raises(ValueError, match="decimate: input too short"):
        scan._downsample(2)
    assert scan.scanlen == 27 and scan.data.shape == (2, 27)


@pytest.mark.parametrize("rows", [5, 20])
@pytest.mark.parametrize("factor", [2, 3, 5, 33, 40])
def test_segment_modes_match_numpy(rows, factor):
    data = np.random.default_rng(factor).integers(-128, 128, size=(rows, 200), dtype=np.int8)
    scan = k.SAMScan.from_data(data, k.SAMHeader(rows, 1, 200, 100.0, 0, 1.0))
    n = 200 // factor
    segments = data[:, : n * factor].reshape(rows, n, factor).astype(np.float64)
    np.testing.assert_array_equal(scan._downsampled(factor, "mean").data, np.trunc(segments.mean(axis=2)))
    np.testing.assert_array_equal(scan._downsampled(factor, "median").data, np.trunc(np.median(segments, axis=2)))
    np.testing.assert_array_equal(scan._downsampled(factor, "sample").data, segments[:, :, 0])
