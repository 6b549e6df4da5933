"""Cases that run napari's viewer; tests/test_napari.py runs each one in a
child pytest with napari's and pytest-qt's plugins and an X display, so
that a crash of Qt or OpenGL fails one named case. The scan helpers here
are shared with tests/test_napari.py and import neither napari nor Qt."""

import os
import pathlib

import h5py
import numpy as np
import pytest

import korvane as kv

GRID = (40, 60)
SCANLEN = 64
DEFECT = (slice(10, 20), slice(20, 40))
DOCS_SCREENSHOT = pathlib.Path(__file__).resolve().parent.parent / "docs" / "_static" / "napari-scan.png"


def defect_scan(nlines=GRID[0], cols=GRID[1], scanlen=SCANLEN):
    """A scan with weak noise and a strong echo in one rectangle, labeled healthy."""
    rng = np.random.default_rng(7)
    data = rng.integers(-20, 20, size=(nlines * cols, scanlen), dtype=np.int8)
    data.reshape(nlines, cols, scanlen)[DEFECT[0], DEFECT[1], scanlen // 2] = 120
    scan = kv.SAMScan.from_data(data, kv.SAMHeader(cols, nlines, scanlen, 200.0, 100, 50.0))
    scan.set_labels(np.zeros(nlines * cols, np.int8), ["healthy"])
    return scan


def write_defect_scan(folder):
    path = pathlib.Path(folder) / "part.h5sam"
    defect_scan().to_h5sam(path)
    return str(path)


@pytest.fixture
def scan_path(tmp_path):
    return write_defect_scan(tmp_path)


def _open(viewer, path):
    return viewer.open(path, plugin="korvane")


def test_open_by_path_gives_the_scan_layers(make_napari_viewer, scan_path):
    viewer = make_napari_viewer()
    _open(viewer, scan_path)
    ascans, cscan, labels = viewer.layers
    assert ascans.data.shape == (SCANLEN, *GRID) and cscan.data.shape == GRID and labels.data.shape == GRID
    np.testing.assert_allclose(ascans.scale, [5.0, 0.05, 0.05])
    np.testing.assert_allclose(ascans.translate, [100.0, 0.0, 0.0])
    np.testing.assert_allclose(cscan.scale, [0.05, 0.05])
    np.testing.assert_allclose(labels.scale, [0.05, 0.05])
    assert [str(u) for u in ascans.units] == ["nanosecond", "millimeter", "millimeter"]
    assert list(labels.features["class"]) == ["unlabeled", "healthy"]
    with h5py.File(scan_path) as f:
        samples = f["data"][:].reshape(*GRID, SCANLEN)
    np.testing.assert_array_equal(np.asarray(ascans.data[SCANLEN // 2]), samples[..., SCANLEN // 2])
    np.testing.assert_array_equal(np.asarray(cscan.data), np.minimum(np.abs(samples.astype(int)).max(-1), 127))
    # The time slider runs over the samples; the grid is what napari shows.
    assert viewer.dims.nsteps[0] == SCANLEN and viewer.dims.displayed == (1, 2)


def test_painted_labels_saved_into_the_scan_read_back_exactly(make_napari_viewer, scan_path):
    viewer = make_napari_viewer()
    _open(viewer, scan_path)
    labels = viewer.layers["part labels"]
    region = (slice(12, 18), slice(25, 35))
    labels.selected_label = 2
    labels.brush_size = 1
    labels.paint((3, 4), 2)  # one stroke of the brush
    labels.data_setitem(np.nonzero(np.pad(np.ones((6, 10), bool), ((12, 22), (25, 25)))), 2)
    labels.features = {"index": [0, 1, 2], "class": ["unlabeled", "healthy", "void & <crack>"]}
    expected = np.zeros(GRID, np.int8)
    expected[region] = 1
    expected[3, 4] = 1
    viewer.layers.selection = {labels}
    saved = viewer.layers.save(scan_path, selected=True, plugin="korvane")
    assert saved == [scan_path]
    with h5py.File(scan_path) as f:
        np.testing.assert_array_equal(f["labels"][:].reshape(GRID), expected)
        assert [name.decode() for name in f["label_names"][:]] == ["healthy", "void & <crack>"]


@pytest.mark.parametrize("layer, said", [
    (np.zeros((GRID[0], GRID[1] + 1), np.int8), "shape (40, 61)"),
    (np.full(GRID, 300, np.int16), "label value 300"),
    (np.full(GRID, -3, np.int16), "label value -3"),
])
def test_labels_that_do_not_fit_are_refused_with_a_notification(make_napari_viewer, scan_path, layer, said):
    from napari.utils.notifications import notification_manager

    viewer = make_napari_viewer()
    before = pathlib.Path(scan_path).read_bytes()
    viewer.add_labels(layer, name="painted")
    viewer.layers.selection = {viewer.layers["painted"]}
    notification_manager.records.clear()
    assert viewer.layers.save(scan_path, selected=True, plugin="korvane") == []
    assert any(said in record.message for record in notification_manager.records), notification_manager.records
    assert pathlib.Path(scan_path).read_bytes() == before


def test_a_damaged_file_takes_the_reader_error_path(make_napari_viewer, tmp_path, scan_path):
    from napari.errors import ReaderPluginError

    damaged = tmp_path / "damaged.h5sam"
    damaged.write_bytes(pathlib.Path(scan_path).read_bytes()[:3000])
    viewer = make_napari_viewer()
    with pytest.raises(ReaderPluginError) as caught:
        viewer.open(str(damaged), plugin=None)  # korvane is the one reader napari finds for the name
    with pytest.raises(kv.FileFormatError) as direct:
        kv.SAMScan.from_file(damaged, mmap=True)
    assert caught.value.reader_plugin == "korvane"
    assert isinstance(caught.value.original_error, kv.FileFormatError)
    assert str(caught.value.original_error) == str(direct.value)
    assert len(viewer.layers) == 0


def test_panel_makes_cscans_and_plots_the_ascan(make_napari_viewer, scan_path):
    from korvane.napari._widget import ScanInspector, grid_index

    viewer = make_napari_viewer()
    _open(viewer, scan_path)
    panel = ScanInspector(viewer)
    viewer.window.add_dock_widget(panel)
    scan = kv.SAMScan.from_file(scan_path)
    panel._start.value, panel._end.value = 250.0, 300.0  # samples 30 to 40 at 200 MHz from 100 ns
    layer = panel.make_cscan()
    np.testing.assert_array_equal(layer.data, scan.time_window(250.0, 300.0).image("absmax"))
    panel._gate.value, panel._threshold.value, panel._length.value = "on", 0.5, 8
    panel._start.value = panel._end.value = 0.0
    gated = panel.make_cscan()
    np.testing.assert_array_equal(gated.data, scan.zgate(threshold=0.5, length=8).image("absmax"))
    info = viewer.layers["part C-scan"].metadata["korvane"]
    np.testing.assert_array_equal(panel.show_ascan(info, 12, 25), scan.data[12 * GRID[1] + 25])
    # The cursor's world position (t in ns, y and x in mm) names its grid point; outside, none.
    cscan = viewer.layers["part C-scan"]
    assert grid_index(cscan, (250.0, 12 * 0.05, 25 * 0.05), GRID) == (12, 25)
    assert grid_index(cscan, (250.0, 0.74, 1.51), GRID) == (15, 30)
    assert grid_index(cscan, (250.0, -0.2, 1.0), GRID) is None
    assert grid_index(cscan, (250.0, 1.0, GRID[1] * 0.05), GRID) is None


def test_screenshot_shows_the_defect(make_napari_viewer, scan_path):
    from korvane.napari._widget import ScanInspector

    viewer = make_napari_viewer(show=True)
    _open(viewer, scan_path)
    viewer.layers["part labels"].visible = False
    viewer.reset_view()
    picture = viewer.screenshot(canvas_only=True, flash=False)
    gray = picture[..., :3].astype(float).mean(-1)
    assert gray.std() > 10, "a blank screenshot"
    # The C-scan fills the canvas's middle; its bright defect block is a
    # bright patch there, well above the mean of the rest.
    bright = gray > gray.max() * 0.8
    assert 0.01 < bright.mean() < 0.5
    rows, cols = np.nonzero(bright)
    height, width = (rows.max() - rows.min() + 1), (cols.max() - cols.min() + 1)
    assert abs(width / height - 2.0) < 0.3  # the defect is 20 columns by 10 lines
    assert bright.sum() > 0.9 * height * width  # one solid block, not scattered pixels

    # The whole window, with the panel and an A-scan of the defect, for the docs.
    panel = ScanInspector(viewer)
    viewer.window.add_dock_widget(panel, name="C-scan and A-scan")
    panel.show_ascan(viewer.layers["part C-scan"].metadata["korvane"], 15, 30)
    viewer.layers["part labels"].visible = True
    viewer.window.resize(1400, 760)
    from qtpy.QtWidgets import QApplication

    QApplication.processEvents()
    window = viewer.screenshot(canvas_only=False, flash=False)
    assert window.shape[0] > picture.shape[0] and window[..., :3].std() > 10
    import PIL.Image

    DOCS_SCREENSHOT.parent.mkdir(parents=True, exist_ok=True)
    PIL.Image.fromarray(window).save(DOCS_SCREENSHOT)
