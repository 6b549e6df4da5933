"""The napari plugin: manifest, discovery, reader layers, and the viewer cases.

The reader's layers are checked here without napari (npe2 and dask only);
the cases that need napari's viewer (tests/napari_viewer_cases.py) run each
in a child pytest with napari's fixtures, on an Xvfb display of this
module's own: Qt's offscreen platform has no OpenGL for napari's canvas.
"""

import contextlib
import importlib.util
import os
import pathlib
import shutil
import signal
import subprocess
import sys

import h5py
import numpy as np
import pytest

import korvane as kv
from children import child_env, run_session
from napari_viewer_cases import GRID, SCANLEN, defect_scan, write_defect_scan

if not all(importlib.util.find_spec(name) for name in ("napari", "npe2", "magicgui", "dask", "pytestqt")):
    pytest.skip("needs korvane[napari] and pytest-qt", allow_module_level=True)

HERE = pathlib.Path(__file__).resolve().parent
MANIFEST = HERE.parent / "python" / "korvane" / "napari" / "napari.yaml"


def test_manifest_validates():
    result = subprocess.run([sys.executable, "-m", "npe2", "validate", str(MANIFEST)], capture_output=True, text=True,
                            timeout=300, env=child_env())
    assert result.returncode == 0 and "valid" in result.stdout, result.stdout + result.stderr


def test_plugin_is_discovered_through_its_entry_point():
    import npe2

    manager = npe2.PluginManager()
    manager.discover(include_npe1=False)
    manifest = manager.get_manifest("korvane")
    readers = {reader.command: reader.filename_patterns for reader in manifest.contributions.readers}
    assert "*.h5sam" in readers["korvane.get_reader"] and "*.h5samd" in readers["korvane.get_reader"]
    assert [w.layer_types for w in manifest.contributions.writers] == [["labels"]]
    compatible = [reader.command for reader in manager.iter_compatible_readers(["part.h5sam"])]
    assert compatible == ["korvane.get_reader"]


# ---------------------------------------------------------------- reader without a viewer


@pytest.mark.parametrize("name", ["other.h5", "scan.tif", "scan.h5sam.bak", "folder.h5sam"])
def test_reader_declines_what_is_not_korvanes(tmp_path, name):
    from korvane.napari import get_reader

    path = tmp_path / name
    if name.startswith("folder"):
        path.mkdir()
    else:
        with h5py.File(path, "w") as f:
            f["data"] = np.zeros((4, 4), np.int8)
    assert get_reader(str(path)) is None
    assert get_reader([str(path), str(path)]) is None


def test_scan_layers_hold_the_file_lazily(tmp_path, monkeypatch):
    import korvane.napari._reader as korvane_napari_reader
    from korvane.napari import get_reader

    path = write_defect_scan(tmp_path)
    reads = []
    original = kv.io._read_h5sam_rows
    monkeypatch.setattr(kv.io, "_read_h5sam_rows", lambda *a: reads.append(a[1:]) or original(*a))
    monkeypatch.setattr(korvane_napari_reader, "BLOCK_BYTES", 4 * GRID[1] * SCANLEN)  # blocks of four lines
    (ascans, ascans_meta, ascans_kind), (cscan, cscan_meta, _), (labels, labels_meta, labels_kind) = \
        get_reader(path)(path)
    assert reads == []  # opening reads no samples
    ascans[:, 5:9].compute()
    assert sorted(reads) == [(4 * GRID[1], 8 * GRID[1]), (8 * GRID[1], 12 * GRID[1])]  # its blocks alone
    reads.clear()
    assert (ascans_kind, labels_kind) == ("image", "labels")
    assert ascans.shape == (SCANLEN, *GRID) and ascans.dtype == np.int8
    assert ascans_meta["scale"] == (5.0, 0.05, 0.05) and ascans_meta["translate"] == (100.0, 0.0, 0.0)
    assert cscan_meta["scale"] == labels_meta["scale"] == (0.05, 0.05)
    with h5py.File(path) as f:
        samples = f["data"][:].reshape(*GRID, SCANLEN)
        stored_labels = f["labels"][:].reshape(GRID)
    np.testing.assert_array_equal(ascans[:, 5:9, 3:50:7].compute(), samples[5:9, 3:50:7].transpose(2, 0, 1))
    np.testing.assert_array_equal(cscan.compute(), np.minimum(np.abs(samples.astype(int)).max(-1), 127))
    np.testing.assert_array_equal(labels, stored_labels + 1)
    assert labels_meta["features"] == {"index": [0, 1], "class": ["unlabeled", "healthy"]}

    # A file replaced since the reader opened it is refused, never read as the old one.
    defect_scan(scanlen=SCANLEN).to_h5sam(path)
    with pytest.raises(kv.FileFormatError, match="changed since it was opened"):
        ascans[0].compute()


def test_pool_gives_one_stack_per_cube(tmp_path):
    from korvane.napari import get_reader

    small = kv.SAMScan.from_data(np.full((6, 30), 9, np.int8), kv.SAMHeader(3, 2, 30, 100.0, 40, 20.0))
    small.set_labels(np.array([0, 1, 1, -1, 0, 1], np.int8), ["healthy", "void"])
    big = defect_scan()
    big.set_labels(np.zeros(GRID[0] * GRID[1], np.int8), ["healthy", "void"])
    path = tmp_path / "pool.h5samd"
    with pytest.warns(kv.SampleRateWarning):
        kv.SAMDataset([small, big]).save(path)
    layers = get_reader(str(path))(str(path))
    assert [meta["name"] for _, meta, _ in layers] == [
        f"pool cube {c} {part}" for c in (0, 1) for part in ("A-scans", "C-scan", "labels")]
    with h5py.File(path) as f:
        matrix = f["X"][:]
    maxlen = matrix.shape[1]
    for cube, (grid, rate, origin, resolution, first) in enumerate([((2, 3), 100.0, 40, 20.0, 0),
                                                                    (GRID, 200.0, 100, 50.0, 6)]):
        (volume, meta, _), (image, _, _), (labels, labels_meta, _) = layers[3 * cube: 3 * cube + 3]
        rows = matrix[first:first + grid[0] * grid[1]].reshape(*grid, maxlen)
        np.testing.assert_array_equal(volume.compute(), rows.transpose(2, 0, 1))
        np.testing.assert_allclose(image.compute(), np.abs(rows).max(-1))
        assert meta["scale"] == (1000.0 / rate, resolution / 1000, resolution / 1000)
        assert meta["translate"][0] == origin
        assert labels_meta["features"]["class"] == ["unlabeled", "healthy", "void"]
    np.testing.assert_array_equal(layers[2][0], [[1, 2, 2], [0, 1, 2]])


@pytest.mark.parametrize("layer, said", [
    (np.zeros((3, 4), np.int8), "shape (3, 4) does not fit the 40 x 60 grid"),
    (np.full(GRID, 129, np.int16), "label value 129 is outside"),
    (np.full(GRID, 0.5), "not whole numbers"),
])
def test_writer_names_what_does_not_fit(layer, said):
    from korvane.napari._writer import labels_to_store

    with pytest.raises(ValueError, match=said.replace("(", r"\(").replace(")", r"\)")):
        labels_to_store(layer, None, GRID, "part.h5sam")


def test_writer_names_new_classes_and_keeps_the_painted_ones():
    from korvane.napari._writer import labels_to_store

    layer = np.zeros(GRID, np.int16)
    layer[0, :3] = [1, 2, 4]
    layer[1, 0] = 128
    stored, names = labels_to_store(layer, {"index": [0, 1, 2], "class": ["unlabeled", "healthy", "void"]},
                                    GRID, "part.h5sam")
    assert stored.dtype == np.int8 and stored[0, :3].tolist() == [0, 1, 3] and stored[1, 0] == 127
    assert names[:4] == ["healthy", "void", "class 2", "class 3"] and len(names) == 128


# ---------------------------------------------------------------- viewer cases, in children


@pytest.fixture(scope="module")
def x_display():
    """An Xvfb display of this module's own; skips where there is no Xvfb."""
    server = shutil.which("Xvfb")
    if server is None:
        pytest.skip("needs Xvfb")
    read_end, write_end = os.pipe()
    process = subprocess.Popen([server, "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten",
                                "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    os.close(write_end)
    with os.fdopen(read_end) as announced:
        number = announced.readline().strip()
    try:
        assert number, "Xvfb started no display"
        yield f":{number}"
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=60)


CASES = ["test_open_by_path_gives_the_scan_layers",
         "test_painted_labels_saved_into_the_scan_read_back_exactly",
         "test_labels_that_do_not_fit_are_refused_with_a_notification",
         "test_a_damaged_file_takes_the_reader_error_path",
         "test_panel_makes_cscans_and_plots_the_ascan",
         "test_screenshot_shows_the_defect"]


@pytest.mark.slow
@pytest.mark.skipif("ASAN_OPTIONS" in os.environ,
                    reason="Qt and OpenGL under the sanitizer's preload test them, not korvane; the plain run has these")
@pytest.mark.parametrize("case", CASES)
def test_viewer(x_display, tmp_path, case):
    env = {**child_env(), "DISPLAY": x_display, "QT_QPA_PLATFORM": "xcb", "XDG_RUNTIME_DIR": str(tmp_path),
           "NAPARI_CONFIG": str(tmp_path / "napari.yaml")}
    command = [sys.executable, "-m", "pytest", "-q", "-p", "pytestqt.plugin", "-p", "napari.utils._testsupport",
               "-p", "no:cacheprovider", "--basetemp", str(tmp_path / "cases"),
               f"{HERE / 'napari_viewer_cases.py'}::{case}"]
    returncode, out, err = run_session(command, env, 600, cwd=HERE.parent)
    assert returncode == 0, out + err
