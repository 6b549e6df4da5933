"""Notebook display: the HTML of headers, scans and datasets."""

import base64
import html
import io
import os
import re

import numpy as np
import pytest

import korvane as kv
from korvane import _display

PIL_Image = pytest.importorskip("PIL.Image")


def _scan(nlines, cols, scanlen=40, seed=1, resolution=25.0):
    rng = np.random.default_rng(seed)
    data = rng.integers(-60, 60, size=(nlines * cols, scanlen), dtype=np.int8)
    # A bright block, so the thumbnail has structure to compare.
    grid = data.reshape(nlines, cols, scanlen)
    grid[nlines // 4: nlines // 2, cols // 3: 2 * cols // 3, scanlen // 2] = 127
    return kv.SAMScan.from_data(data, kv.SAMHeader(cols, nlines, scanlen, 200.0, 150, resolution))


def _thumbnail(fragment):
    found = re.search(r"data:image/png;base64,([A-Za-z0-9+/=]+)", fragment)
    assert found, fragment[:500]
    return np.asarray(PIL_Image.open(io.BytesIO(base64.b64decode(found.group(1)))))


def _expected_thumbnail(scan, step):
    reference = scan.image("absmax")[::step, ::step].astype(np.float64)
    return (reference * (255.0 / reference.max())).astype(np.uint8)


def test_header_table_names_every_field_with_units():
    header = kv.SAMHeader(3, 2, 50, 100.0, 20, 25.0)
    header.extra = {"operator<1>": "a & b"}
    fragment = header._repr_html_()
    for name in kv.SAMHeader._fields:
        assert f"<th>{name}</th>" in fragment
    assert re.search(r"<th>samplerate</th><td>100</td><td>MHz</td>", fragment)
    assert re.search(r"<th>tzero</th><td>20</td><td>ns</td>", fragment)
    assert re.search(r"<th>resolution</th><td>25</td><td>µm/pixel</td>", fragment)
    assert "operator&lt;1&gt;" in fragment and "a &amp; b" in fragment and "<1>" not in fragment


@pytest.mark.parametrize("nlines, cols, step", [(2, 3, 1), (96, 40, 1), (300, 200, 4), (97, 10, 2)])
def test_scan_thumbnail_is_the_absmax_cscan_on_a_lattice(tmp_path, nlines, cols, step):
    scan = _scan(nlines, cols)
    fragment = scan._repr_html_()
    np.testing.assert_array_equal(_thumbnail(fragment), _expected_thumbnail(scan, step))
    assert f"{nlines} x {cols}" in fragment and "200</td><td>MHz" in fragment and "150</td><td>ns" in fragment

    # The same picture from the file, without loading the scan.
    path = tmp_path / "scan.h5sam"
    scan.to_h5sam(path)
    deferred = kv.SAMScan.from_file(path, mmap=True)
    np.testing.assert_array_equal(_thumbnail(deferred._repr_html_()), _expected_thumbnail(scan, step))
    assert not deferred.loaded


class _RecordingScan:
    """A deferred scan that records which signals its thumbnail reads."""

    def __init__(self, scan):
        self.scan, self.read = scan, []
        self.shape, self.scanlen, self.loaded = scan.shape, scan.scanlen, scan.loaded

    def read_signals(self, indices):
        self.read.append(np.asarray(indices).tolist())
        return self.scan.read_signals(indices)


def test_deferred_scan_reads_only_the_signals_of_the_lattice(tmp_path):
    scan = _scan(400, 30, scanlen=16)
    path = tmp_path / "scan.h5sam"
    scan.to_h5sam(path)
    recording = _RecordingScan(kv.SAMScan.from_file(path, mmap=True))
    picture = _display.cscan_thumbnail(recording)
    step = 5  # ceil(400 / 96)
    assert recording.read == [[y * 30 + x for y in range(0, 400, step) for x in range(0, 30, step)]]
    np.testing.assert_array_equal(picture, scan.image("absmax")[::step, ::step])
    assert not recording.scan.loaded


def test_deferred_scan_reads_fewer_lines_when_lines_are_long(tmp_path, monkeypatch):
    scan = _scan(40, 50, scanlen=1000)
    path = tmp_path / "scan.h5sam"
    scan.to_h5sam(path)
    recording = _RecordingScan(kv.SAMScan.from_file(path, mmap=True))
    monkeypatch.setattr(_display, "THUMBNAIL_READ_BYTES", 10 * 50 * 1000)  # ten lines
    picture = _display.cscan_thumbnail(recording)
    assert len({row // 50 for row in recording.read[0]}) == 10 and picture.shape == (10, 13)
    np.testing.assert_array_equal(picture, scan.image("absmax")[::4, ::4])


def test_label_names_are_escaped_and_counted():
    scan = _scan(4, 5)
    labels = np.full((4, 5), -1, np.int8)
    labels[0] = 0
    labels[1:3] = 1
    scan.set_labels(labels, ["healthy", "<script>alert('void')</script>"])
    fragment = scan._repr_html_()
    assert "<script>" not in fragment
    assert f"<td>{html.escape(chr(60) + 'script>alert(' + chr(39) + 'void' + chr(39) + ')')}" in fragment
    assert "<td>healthy</td><td>5</td>" in fragment and "<td>unlabeled</td><td>5</td>" in fragment
    assert "</script>&lt;/td&gt;" not in fragment and re.search(r"&lt;/script&gt;</td><td>10</td>", fragment)


def test_every_view_stays_small_whatever_the_object_holds(tmp_path):
    names = ["healthy"] + [f"class {i} " + "x" * 300 for i in range(100)]
    scan = _scan(1000, 1000, scanlen=4)
    scan.set_labels(np.arange(1000 * 1000) % len(names) - 1, names)
    scan.header.extra = {f"key{i}": "v" * 500 for i in range(300)}
    cubes = [_scan(2, 3, scanlen=10 + i, seed=i) for i in range(60)]
    for cube in cubes:
        cube.set_labels(np.zeros(6, np.int8), ["healthy"])
    views = [scan.header._repr_html_(), scan._repr_html_(), kv.SAMDataset(cubes)._repr_html_()]
    for fragment in views:
        assert len(fragment) <= _display.MAX_HTML
        assert "… and" in fragment
    assert _thumbnail(views[1]).shape == (91, 91)  # every 11th line and column
    assert "<th>cube</th>" in views[2] and "<td>59</td>" not in views[2]


def test_dataset_shows_classes_and_each_cubes_rates():
    first = _scan(2, 3, scanlen=30)
    second = kv.SAMScan.from_data(np.zeros((4, 20), np.int8), kv.SAMHeader(2, 2, 20, 500.0, 40, 10.0))
    first.set_labels(np.array([0, 1, 1, 0, -1, 1], np.int8), ["healthy", "void"])
    second.set_labels(np.ones(4, np.int8), ["healthy", "void"])
    with pytest.warns(kv.SampleRateWarning):
        fragment = kv.SAMDataset([first, second])._repr_html_()
    assert "<td>void</td><td>7</td>" in fragment and "<td>healthy</td><td>2</td>" in fragment
    assert "<td>0</td><td>2 x 3</td><td>6</td><td>30</td><td>200</td><td>150</td><td>25</td>" in fragment
    assert "<td>1</td><td>2 x 2</td><td>4</td><td>20</td><td>500</td><td>40</td><td>10</td>" in fragment


def test_a_scan_whose_thumbnail_fails_still_shows(tmp_path, monkeypatch):
    path = tmp_path / "scan.h5sam"
    _scan(6, 7).to_h5sam(path)
    deferred = kv.SAMScan.from_file(path, mmap=True)
    os.replace(path, tmp_path / "moved.h5sam")  # the scan reads the file it holds open
    assert "<img" in deferred._repr_html_() and not deferred.loaded
    monkeypatch.setattr(_display, "THUMBNAIL_READ_BYTES", 100)  # less than one line of 7 x 40 samples
    fragment = deferred._repr_html_()
    assert "no thumbnail" in fragment and "6 x 7" in fragment and "<img" not in fragment


class _Hostile:
    def __repr__(self):
        return "<Hostile & odd>"


class _HostileRepr:
    def __repr__(self):
        raise RuntimeError("no repr either")


@pytest.mark.parametrize("obj, shown", [(_Hostile(), "&lt;Hostile &amp; odd&gt;"), (_HostileRepr(), "&lt;_HostileRepr&gt;")])
def test_a_failing_view_falls_back_to_the_escaped_text(obj, shown):
    def failing(_):
        raise ValueError("broken")

    assert _display.safe_html(obj, failing) == f"<pre>{shown}</pre>"
    assert _display.safe_html(obj, lambda _: "x" * (_display.MAX_HTML + 1)) == f"<pre>{shown}</pre>"
