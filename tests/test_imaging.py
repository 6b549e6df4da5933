"""Images a SAM user makes: peak-to-peak and RMS C-scans, gates that follow
the surface, times of flight and depths, and images written with their
scale, against NumPy on synthetic parts whose echo times are known."""

import os
import subprocess
import sys

import numpy as np
import pytest

import _korvane as k
import korvane as kv

DT = 10.0  # ns per sample at 100 MHz
TZERO = 1000
SIGMA = 3.0  # width of a synthetic echo in samples
SURFACE_AMPLITUDE, DEFECT_AMPLITUDE = 110.0, 90.0
DEFECT_DELAY = 40.0  # samples below the surface
DEFECT = (slice(2, 4), slice(3, 6))  # the grid pixels above the defect


def surface_times(nlines, cols, tilt):
    """Surface echo centre of every pixel in samples: a tilt along the columns and a bow along the lines."""
    line, col = np.mgrid[0:nlines, 0:cols]
    return 150.0 + tilt * col + 6.0 * np.sin(line * 0.9)


def echo(t, centre, amplitude, polarity):
    return polarity * amplitude * np.exp(-0.5 * ((t - centre) / SIGMA) ** 2)


def warped_part(tilt=0.0, noise=0.0, polarity=1, nlines=6, cols=8, scanlen=600, seed=0):
    """A scan of a tilted, bowed part with a defect below part of it; its surface centres in samples."""
    t = np.arange(scanlen)
    centres = surface_times(nlines, cols, tilt)
    defect = np.zeros((nlines, cols), bool)
    defect[DEFECT] = True
    rng = np.random.default_rng(seed)
    rows = []
    for c, d in zip(centres.ravel(), defect.ravel()):
        signal = echo(t, c, SURFACE_AMPLITUDE, polarity)
        if d:
            signal += echo(t, c + DEFECT_DELAY, DEFECT_AMPLITUDE, polarity)
        rows.append(signal + rng.normal(0.0, noise, scanlen) if noise else signal)
    data = np.clip(np.round(rows), -128, 127).astype(np.int8)
    header = k.SAMHeader(scanspline=cols, nlines=nlines, scanlen=scanlen, samplerate=1000.0 / DT, tzero=TZERO,
                         resolution=25.0)
    return k.SAMScan.from_data(data, header), centres, defect


def crossing_of(centre, amplitude, level):
    """Where an echo centred at `centre` first reaches `level` (in samples)."""
    return centre - SIGMA * np.sqrt(2.0 * np.log(amplitude / level))


# ----------------------------------------------------------------- NumPy references

def numpy_first_reaching(magnitude, level, first, last):
    """Index of the first sample of [first, last) at or above level per row, -1 where none."""
    n = magnitude.shape[1]
    columns = np.arange(n)
    inside = (columns >= first[:, None]) & (columns < last[:, None])
    hit = (magnitude >= level) & inside
    return np.where(hit.any(1), hit.argmax(1), -1)


def numpy_refined(magnitude, j, first, level):
    """Linear interpolation between j - 1 and j, or j where the search began at j."""
    rows = np.arange(len(j))
    below = magnitude[rows, np.maximum(j - 1, 0)]
    above = magnitude[rows, j]
    with np.errstate(invalid="ignore", divide="ignore"):
        refined = j - 1 + (level - below) / (above - below)
    return np.where(j == first, j, refined)


def numpy_tof(scan, threshold, window=None, after_surface=False):
    """The time-of-flight image as NumPy computes it (true magnitudes, per-row start offsets)."""
    data = scan.data
    rows, n = data.shape
    magnitude = np.abs(data.astype(np.float64))
    level = threshold * 127
    starts = np.zeros(rows) if scan.starts is None else scan.starts.astype(np.float64)
    origin = scan.header.tzero + starts * DT
    reference = np.zeros(rows)
    first, last = np.zeros(rows, int), np.full(rows, n)
    valid = starts >= 0
    if after_surface:
        s = numpy_first_reaching(magnitude, level, first, last)
        valid &= s >= 0
        s = np.maximum(s, 0)
        reference = origin + numpy_refined(magnitude, s, np.zeros(rows, int), level) * DT
        if window is None:  # after the surface echo falls below the level
            columns = np.arange(n)
            below = (magnitude < level) & (columns >= s[:, None])
            first = np.where(below.any(1), below.argmax(1), n)
    if window is not None:
        base = (reference - origin) if after_surface else -origin
        first = np.clip(np.ceil((window[0] + base) / DT - 1e-9), 0, n).astype(int)
        last = np.clip(np.floor((window[1] + base) / DT + 1e-9) + 1, first, n).astype(int)
    j = numpy_first_reaching(magnitude, level, first, last)
    valid &= j >= 0
    j = np.maximum(j, 0)
    times = origin + numpy_refined(magnitude, j, first, level) * DT - (reference if after_surface else 0.0)
    return np.where(valid, times, np.nan).astype(np.float32).reshape(scan.shape)


def numpy_gate(data, level, offset, length, true_magnitude):
    """The gate of every row: samples [p, p + length) with p = clamp(crossing + offset); -1 and zeros where none."""
    magnitude = np.abs(data.astype(np.int16))
    if not true_magnitude:
        magnitude[data == -128] = -128
    hit = magnitude >= level
    found = hit.any(1)
    p = np.clip(hit.argmax(1) + offset, 0, data.shape[1] - length)
    gated = np.take_along_axis(data, p[:, None] + np.arange(length), axis=1)
    gated[~found] = 0
    return gated, np.where(found, p, -1)


# ----------------------------------------------------------------- C-scan modes

def test_p2p_and_rms_equal_numpy():
    rng = np.random.default_rng(4)
    data = rng.integers(-128, 128, size=(24, 300), dtype=np.int8)
    data[0] = 0
    data[1, :2] = [-128, 127]  # the widest span, 255
    data[2] = -128
    scan = k.SAMScan.from_data(data, k.SAMHeader(6, 4, 300, 100.0, 0, 25.0))
    p2p = scan.cscan("p2p")
    assert p2p.dtype == np.int16 and p2p.shape == (4, 6)
    assert np.array_equal(p2p.ravel(), np.ptp(data.astype(np.int16), axis=1))
    assert p2p.ravel()[1] == 255
    rms = scan.cscan("rms")
    assert rms.dtype == np.float32
    expected = np.sqrt(np.mean(data.astype(np.float64) ** 2, axis=1)).astype(np.float32)
    np.testing.assert_array_equal(rms.ravel(), expected)


@pytest.mark.parametrize("mode", ["p2p", "rms", "Max", "energy"])
def test_image_keeps_its_three_modes_and_cscan_lists_its_five(mode):
    scan = warped_part()[0]
    with pytest.raises(ValueError) as caught:
        scan.image(mode)
    assert str(caught.value) == f"Unsupported image type: {mode}"
    assert caught.value.__notes__ == [f"mode='{mode}' is not one of 'max', 'absmax', 'power'."]
    if mode in ("p2p", "rms"):
        return
    with pytest.raises(ValueError) as caught:
        scan.cscan(mode)
    assert str(caught.value) == f"Unsupported image type: {mode}"
    assert caught.value.__notes__ == [f"mode='{mode}' is not one of 'max', 'absmax', 'power', 'p2p', 'rms'."]


# ----------------------------------------------------------------- time of flight

PARTS = [
    # tilt (samples per column), noise (counts), polarity
    pytest.param(0.0, 0.0, 1, id="flat"),
    pytest.param(0.37, 0.0, 1, id="tilted"),
    pytest.param(-0.81, 0.0, -1, id="tilted-inverted"),
    pytest.param(7.3, 0.0, -1, id="steep-inverted"),
]


@pytest.mark.parametrize("tilt, noise, polarity", PARTS)
def test_tof_finds_the_known_crossing_within_a_tenth_of_a_sample(tilt, noise, polarity):
    scan, centres, defect = warped_part(tilt, noise, polarity)
    tof = scan.tof(0.5)
    assert tof.dtype == np.float32 and tof.shape == scan.shape
    known = TZERO + crossing_of(centres, SURFACE_AMPLITUDE, 0.5 * 127) * DT
    assert np.abs(tof - known).max() < 0.1 * DT
    np.testing.assert_allclose(tof, numpy_tof(scan, 0.5), rtol=0, atol=1e-3)

    # The defect echo after the surface: its own crossing, measured from the surface's.
    below = scan.tof(0.3, window=(200.0, 600.0), after_surface=True)
    known = (crossing_of(centres + DEFECT_DELAY, DEFECT_AMPLITUDE, 0.3 * 127)
             - crossing_of(centres, SURFACE_AMPLITUDE, 0.3 * 127)) * DT
    assert np.isnan(below[~defect]).all()
    assert np.abs(below[defect] - known[defect]).max() < 0.1 * DT
    np.testing.assert_allclose(below, numpy_tof(scan, 0.3, (200.0, 600.0), True), rtol=0, atol=1e-3)


@pytest.mark.parametrize("threshold, window, after_surface", [
    (0.5, None, False),
    (0.2, (2000.0, 3500.0), False),   # inside the surface echoes of some pixels only
    (0.9, None, False),               # above every echo: NaN everywhere
    (0.0, None, False),               # every sample reaches 0: the first one
    (0.3, None, True),                # the next echo after the surface echo has fallen
    (0.3, (-50.0, 150.0), True),      # a window that opens inside the surface echo
])
def test_tof_equals_numpy(threshold, window, after_surface):
    scan = warped_part(tilt=2.5, noise=4.0, polarity=-1)[0]
    ours = scan.tof(threshold, window=window, after_surface=after_surface)
    np.testing.assert_allclose(ours, numpy_tof(scan, threshold, window, after_surface), rtol=0, atol=1e-3)


def test_tof_of_a_gated_scan_keeps_true_times():
    # Gating records where each signal now begins, so its echoes keep their times.
    scan = warped_part(tilt=3.1, polarity=-1)[0]
    tof = scan.tof(0.5)
    gated = scan.surface_gate(-100.0, 800.0)
    assert gated.starts is not None
    np.testing.assert_allclose(gated.tof(0.5), tof, rtol=0, atol=1e-3)
    window = (float(np.nanmin(tof)) - 50, float(np.nanmax(tof)) + 50)
    np.testing.assert_allclose(gated.tof(0.5, window=window), tof, rtol=0, atol=1e-3)

    zgated = scan.zgate(0.5, 60, offset=-5)  # a signal whose gate found nothing (-1) has no time
    zgated.starts = np.where(np.arange(len(zgated)) == 5, -1, zgated.starts).astype(np.int32)
    expected = tof.copy()
    expected.ravel()[5] = np.nan
    np.testing.assert_allclose(zgated.tof(0.5), expected, rtol=0, atol=1e-3)


def test_a_saturated_negative_echo_counts_as_full_scale():
    data = np.zeros((2, 50), np.int8)
    data[:, 20] = -128
    data[:, 30] = 127
    scan = k.SAMScan.from_data(data, k.SAMHeader(2, 1, 50, 100.0, 0, 25.0))
    np.testing.assert_allclose(scan.tof(1.0), 190.0 + 10.0 * 127.0 / 128.0)
    assert scan.surface_gate(0.0, 50.0).starts is None and scan.surface_gate(0.0, 50.0).header.tzero == 200
    assert scan.zgate(1.0, 5).header.tzero == 300  # the Z-gate's own reading skips -128


@pytest.mark.parametrize("velocity", [1480.0, 6320.0])
def test_depth_is_half_the_travel_time_times_the_velocity(velocity):
    scan, centres, defect = warped_part(tilt=1.7)
    depth = scan.depth(velocity, 0.3, window=(100.0, 800.0))
    assert depth.dtype == np.float32
    travel = (crossing_of(centres + DEFECT_DELAY, DEFECT_AMPLITUDE, 0.3 * 127)
              - crossing_of(centres, SURFACE_AMPLITUDE, 0.3 * 127)) * DT
    expected = travel * 1e-9 * velocity / 2 * 1e3
    assert np.isnan(depth[~defect]).all()
    assert np.abs(depth[defect] - expected[defect]).max() < 0.1 * DT * 1e-9 * velocity / 2 * 1e3
    np.testing.assert_allclose(depth, scan.tof(0.3, window=(100.0, 800.0), after_surface=True) * velocity * 5e-7,
                               rtol=1e-6)


# ----------------------------------------------------------------- gates that follow the surface

@pytest.mark.parametrize("tilt", [6.0, -7.5])
@pytest.mark.parametrize("noise", [0.0, 4.0])
@pytest.mark.parametrize("polarity", [1, -1])
def test_the_defect_shows_only_in_the_surface_following_gate(tilt, noise, polarity):
    scan, centres, defect = warped_part(tilt, noise, polarity)
    follow = scan.surface_gate(250.0, 550.0).cscan("p2p")  # the defect echo is 400 ns below the surface
    quiet = follow[~defect].max()
    assert follow[defect].min() > 80 and quiet < 40, (follow[defect].min(), quiet)

    # The same depth as a fixed time window at the part's mean defect time
    # catches the surface echo where the part is high and misses the defect
    # where it is low: the image no longer tells defect from sound part.
    mean_ns = TZERO + (centres.mean() + DEFECT_DELAY) * DT
    fixed = scan.time_window(mean_ns - 150.0, mean_ns + 150.0).cscan("p2p")
    assert not (fixed[defect].min() > fixed[~defect].max())


@pytest.mark.parametrize("start_ns, stop_ns, threshold", [
    (250.0, 550.0, 0.2),
    (-60.0, 200.0, 0.5),     # from before the surface crossing
    (-5000.0, -4000.0, 0.5),  # before the signal: clamped to its start
    (4000.0, 5900.0, 0.2),    # past the end: clamped to scanlen - length
    (0.0, 100.0, 0.95),       # no echo reaches the level: zeros, start -1
])
def test_surface_gate_equals_numpy_and_keeps_true_times(start_ns, stop_ns, threshold):
    scan, _, _ = warped_part(tilt=4.2, noise=3.0, polarity=-1)
    gated = scan.surface_gate(start_ns, stop_ns, threshold)
    offset, length = round(start_ns / DT), round(stop_ns / DT) - round(start_ns / DT)
    data, p = numpy_gate(scan.data, threshold * 127, offset, length, true_magnitude=True)
    assert gated.scanlen == length and np.array_equal(gated.data, data)
    starts = gated.starts if gated.starts is not None else np.full(len(p), (gated.header.tzero - TZERO) / DT)
    assert np.array_equal(starts, p)
    for i in np.flatnonzero(p >= 0)[:5]:  # each gate begins at its first sample's time in the original scan
        assert gated.time(int(i))[0] == TZERO + p[i] * DT
    # In place: the same scan.
    assert scan.surface_gate(start_ns, stop_ns, threshold, inplace=True) is None
    assert np.array_equal(scan.data, gated.data) and scan.header == gated.header


@pytest.mark.parametrize("offset", [0, 7, -4, -10_000, 10_000, 2**62])
def test_zgate_offset_moves_the_start_and_clamps_it(offset):
    scan, _, _ = warped_part(tilt=2.0, noise=3.0)
    data, p = numpy_gate(scan.data, 0.5 * 127, offset, 64, true_magnitude=False)
    gated = scan.zgate(0.5, 64, offset=offset)
    assert np.array_equal(gated.data, data)
    assert np.array_equal(gated.starts if gated.starts is not None else np.full(len(p), (gated.header.tzero - TZERO) / DT), p)
    twin = scan._zgate_copy(0.5, 64)
    assert offset != 0 or (np.array_equal(twin.data, gated.data) and twin.header == gated.header)


def test_surface_gate_after_a_zgate_adds_the_starts():
    scan, _, _ = warped_part(tilt=3.0)
    first = scan.time_window(1500.0, 6000.0)
    first.starts = np.arange(len(first), dtype=np.int32) % 3  # as an earlier gate leaves them
    first.starts = np.where(np.arange(len(first)) == 4, -1, first.starts).astype(np.int32)
    gated = first.surface_gate(-30.0, 300.0)
    _, p = numpy_gate(first.data, 0.2 * 127, -3, 33, true_magnitude=True)
    expected = np.where(first.starts >= 0, first.starts + p, -1)
    assert np.array_equal(gated.starts, expected)
    assert not gated.data[4].any()


# ----------------------------------------------------------------- bad input

BAD_INPUT = [
    # call, fragments the message holds (argument, value, what is allowed)
    (lambda s: s.tof(1.5), ["threshold=1.5", "0.0 <= threshold <= 1.0"]),
    (lambda s: s.tof(float("nan")), ["threshold=nan", "0.0 <= threshold <= 1.0"]),
    (lambda s: s.tof(window=(3000.0, 2000.0)), ["window=(3000, 2000)", "1000 <= start < stop <= 7000 ns"]),
    (lambda s: s.tof(window=(0.0, 2000.0)), ["window=(0, 2000)", "1000 <= start < stop <= 7000 ns"]),
    (lambda s: s.tof(window=(100.0, 9000.0), after_surface=True),
     ["window=(100, 9000)", "-6000 <= start < stop <= 6000 ns", "after each A-scan's surface crossing"]),
    (lambda s: s.depth(0.0), ["velocity_m_s=0", "positive"]),
    (lambda s: s.depth(-1480.0), ["velocity_m_s=-1480", "positive"]),
    (lambda s: s.depth(float("inf")), ["velocity_m_s=inf", "positive"]),
    (lambda s: s.depth(1480.0, -0.1), ["threshold=-0.1", "0.0 <= threshold <= 1.0"]),
    (lambda s: s.surface_gate(500.0, 500.0), ["start_ns=500", "stop_ns=500", "start_ns < stop_ns"]),
    (lambda s: s.surface_gate(500.0, 100.0), ["start_ns=500", "stop_ns=100", "start_ns < stop_ns"]),
    (lambda s: s.surface_gate(500.0, 502.0), ["start_ns=500", "stop_ns=502", "no sample", "1 to 600 samples"]),
    (lambda s: s.surface_gate(0.0, 6100.0), ["stop_ns=6100", "more samples", "at most 6000 ns"]),
    (lambda s: s.surface_gate(0.0, 100.0, 2.0), ["threshold=2", "0.0 <= threshold <= 1.0"]),
]


@pytest.mark.parametrize("call, fragments", BAD_INPUT)
def test_bad_input_names_argument_value_and_what_is_allowed(call, fragments):
    scan = warped_part()[0]
    before = scan.data.copy()
    with pytest.raises(ValueError) as caught:
        call(scan)
    for fragment in fragments:
        assert fragment in str(caught.value), (fragment, str(caught.value))
    assert np.array_equal(scan.data, before) and scan.starts is None


def test_the_window_range_follows_the_starts():
    scan = warped_part()[0].zgate(0.5, 100)  # starts where each echo begins
    low = TZERO + scan.starts.min() * DT
    high = TZERO + (scan.starts.max() + 100) * DT
    scan.tof(window=(low, high))
    with pytest.raises(ValueError, match=f"allowed: {low:g} <= start < stop <= {high:g} ns"):
        scan.tof(window=(low - DT, high))


# ----------------------------------------------------------------- images with their scale

@pytest.fixture
def tifffile():
    return pytest.importorskip("tifffile")


@pytest.mark.parametrize("image, stored", [
    (np.array([[-128, 0], [5, 127]], np.int8), np.int16),
    (np.array([[0, 255], [7, 1]], np.int16), np.int16),
    (np.array([[0.5, np.nan], [-3e6, 1e-9]], np.float64), np.float32),
    (np.array([[1.25, 2.5]], np.float32), np.float32),
])
@pytest.mark.parametrize("name", ["image.tif", "IMAGE.TIFF", "image.npy"])
def test_save_image_writes_unscaled_values_and_the_pixel_size(tmp_path, tifffile, image, stored, name):
    path = tmp_path / name
    kv.save_image(image, path, resolution=0.025)
    if name.endswith(".npy"):
        back = np.load(path)
    else:
        with tifffile.TiffFile(path) as tif:
            back = tif.asarray()
            tags = tif.pages[0].tags
            assert tags["ResolutionUnit"].value == 3  # centimetre
            for tag in ("XResolution", "YResolution"):
                numerator, denominator = tags[tag].value
                assert numerator / denominator == pytest.approx(400.0)  # 0.025 mm pixels: 400 per cm
    assert back.dtype == stored
    np.testing.assert_array_equal(back, image.astype(stored))
    assert os.listdir(tmp_path) == [name]


@pytest.mark.parametrize("resolution, unit, per_cm", [(25.0, "um", 400.0), (0.1, "mm", 100.0), (0.5, "cm", 2.0)])
def test_save_image_resolution_units(tmp_path, tifffile, resolution, unit, per_cm):
    kv.save_image(np.zeros((2, 3), np.int16), tmp_path / "a.tif", resolution=resolution, unit=unit)
    with tifffile.TiffFile(tmp_path / "a.tif") as tif:
        numerator, denominator = tif.pages[0].tags["XResolution"].value
    assert numerator / denominator == pytest.approx(per_cm)


@pytest.mark.parametrize("image, name, kwargs, fragments", [
    (np.zeros((2, 2)), "a.png", {}, ["path=", "'.png'", ".tif, .tiff, .npy"]),
    (np.zeros((2, 2)), "a", {}, ["path=", "''", ".tif, .tiff, .npy"]),
    (np.zeros((2, 2)), "missing/a.tif", {}, ["path=", "does not exist", "existing folder"]),
    (np.zeros((2, 2)), "a.tif", {"resolution": 0.0}, ["resolution=0.0", "positive"]),
    (np.zeros((2, 2)), "a.tif", {"resolution": float("nan")}, ["resolution=nan", "positive"]),
    (np.zeros((2, 2)), "a.tif", {"unit": "inch"}, ["unit='inch'", "'mm', 'um'"]),
    (np.zeros((2, 2, 2)), "a.tif", {}, ["shape (2, 2, 2)", "2-D"]),
    (np.zeros((2, 2), np.int64), "a.tif", {}, ["dtype int64", "int16", "float32"]),
])
def test_save_image_refusals_leave_no_file(tmp_path, image, name, kwargs, fragments):
    with pytest.raises(ValueError) as caught:
        kv.save_image(image, tmp_path / name, **{"resolution": 0.025, **kwargs})
    for fragment in fragments:
        assert fragment in str(caught.value), (fragment, str(caught.value))
    assert os.listdir(tmp_path) == []


def test_a_failed_export_leaves_the_old_file_and_nothing_else(tmp_path, tifffile, monkeypatch):
    path = tmp_path / "a.tif"
    kv.save_image(np.ones((2, 2), np.int16), path, resolution=0.025)
    before = path.read_bytes()

    def broken(file, *args, **kwargs):
        file.write(b"II*\0 partial")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(tifffile, "imwrite", broken)
    with pytest.raises(OSError, match="No space left"):
        kv.save_image(np.zeros((2, 2), np.int16), path, resolution=0.025)
    assert os.listdir(tmp_path) == ["a.tif"] and path.read_bytes() == before


SEARCH_PATH = os.pathsep.join([os.path.dirname(os.path.abspath(k.__file__)),
                               os.path.dirname(os.path.dirname(os.path.abspath(kv.__file__)))])


@pytest.mark.parametrize("extra, library, export", [
    (["--mode", "p2p", "--surface-gate", "250,550"], lambda s: s.surface_gate(250.0, 550.0).cscan("p2p"),
     "image.tif"),
    (["--mode", "tof", "--threshold", "0.3"], lambda s: s.tof(0.3), "image.tiff"),
    (["--mode", "depth", "--velocity", "6320", "--surface-gate=-100,800"],
     lambda s: s.surface_gate(-100.0, 800.0).depth(6320.0), "image.npy"),
    (["--mode", "rms", "--window", "1500", "5000"], lambda s: s.time_window(1500.0, 5000.0).cscan("rms"),
     "image.tif"),
])
def test_the_command_exports_the_image_the_library_computes(tmp_path, tifffile, extra, library, export):
    pytest.importorskip("matplotlib")
    scan, _, _ = warped_part(tilt=5.0, noise=3.0, polarity=-1)
    scan.to_h5sam(tmp_path / "part.h5sam")
    result = subprocess.run([sys.executable, "-m", "korvane", "cscan", "part.h5sam", "-o", "part.png", *extra,
                             "--export", export], capture_output=True, text=True, cwd=tmp_path, timeout=120,
                            env=dict(os.environ, PYTHONPATH=SEARCH_PATH))
    assert result.returncode == 0, result.stderr
    expected = library(scan)
    if export.endswith(".npy"):
        written = np.load(tmp_path / export)
    else:
        with tifffile.TiffFile(tmp_path / export) as tif:
            written = tif.asarray()
            numerator, denominator = tif.pages[0].tags["XResolution"].value
        assert numerator / denominator == pytest.approx(400.0)  # the scan's 25 um pixels
    assert written.dtype == (np.int16 if expected.dtype.kind == "i" else np.float32)
    np.testing.assert_array_equal(written, expected)


def test_the_command_refuses_an_export_before_any_work(tmp_path):
    scan = warped_part()[0]
    scan.to_h5sam(tmp_path / "part.h5sam")
    result = subprocess.run([sys.executable, "-m", "korvane", "cscan", "part.h5sam", "-o", "part.png",
                             "--export", "part.jpg"], capture_output=True, text=True, cwd=tmp_path, timeout=120,
                            env=dict(os.environ, PYTHONPATH=SEARCH_PATH))
    assert result.returncode == 1 and "--export: save_image: path='part.jpg'" in result.stderr
    assert sorted(os.listdir(tmp_path)) == ["part.h5sam"]
