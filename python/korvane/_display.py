"""Rich display of korvane objects in notebooks (``_repr_html_``).

Each view is a small HTML fragment, bounded in size whatever the object
holds: long lists (label classes, cubes, extra header entries) show their
first entries and a count of the rest, long texts are cut. A scan's view
carries a C-scan thumbnail (the largest magnitude of each A-scan) as an
embedded grayscale PNG made here with zlib, so no plotting package is
needed. The thumbnail samples the grid on a regular lattice of at most
``THUMBNAIL_SIDE`` points a side; a scan whose samples are still on disk
reads only the lines of that lattice, and no more than
``THUMBNAIL_READ_BYTES`` bytes of them.

A notebook calls these methods for every object it shows, so they never
raise: anything that goes wrong gives the object's text repr, escaped.
"""

from __future__ import annotations

import base64
import html
import math
import struct
import zlib
from collections.abc import Callable, Iterable, Sequence
from typing import Any

import numpy as np

__all__ = ["header_html", "scan_html", "dataset_html", "safe_html", "png_grayscale", "cscan_thumbnail"]

THUMBNAIL_SIDE = 96
THUMBNAIL_READ_BYTES = 64 * 1024 * 1024
MAX_LISTED = 24
MAX_TEXT = 80
MAX_HTML = 48 * 1024

_HEADER_UNITS = {
    "scanspline": "columns",
    "nlines": "lines",
    "scanlen": "samples",
    "samplerate": "MHz",
    "tzero": "ns",
    "resolution": "µm/pixel",
}

_STYLE = ("<style>.korvane-repr table{border-collapse:collapse;font-size:0.9em}"
          ".korvane-repr td,.korvane-repr th{padding:1px 8px;text-align:left}"
          ".korvane-repr img{image-rendering:pixelated;border:1px solid #888}</style>")


# ---------------------------------------------------------------- text pieces


def _text(value: Any) -> str:
    """A value as escaped text of bounded length."""
    text = value if isinstance(value, str) else repr(value) if not isinstance(value, float) else f"{value:g}"
    if len(text) > MAX_TEXT:
        text = text[:MAX_TEXT - 1] + "…"
    return html.escape(text)


def _rows(pairs: Iterable[tuple[str, Any, str]]) -> str:
    return "".join(f"<tr><th>{_text(name)}</th><td>{_text(value)}</td><td>{_text(unit)}</td></tr>"
                   for name, value, unit in pairs)


def _bounded(items: Sequence[Any]) -> tuple[Sequence[Any], int]:
    """The first entries of a list and how many are left out."""
    return items[:MAX_LISTED], max(0, len(items) - MAX_LISTED)


def _more_row(left_out: int, columns: int) -> str:
    return f"<tr><td colspan='{columns}'>… and {left_out} more</td></tr>" if left_out else ""


def _section(title: str, body: str) -> str:
    return f"<div class='korvane-repr'>{_STYLE}<b>{html.escape(title)}</b>{body}</div>"


def safe_html(obj: Any, build: Callable[[Any], str]) -> str:
    """``build(obj)``, or the escaped text repr when that fails or grows too long."""
    try:
        fragment = build(obj)
        if len(fragment) <= MAX_HTML:
            return fragment
    except Exception:  # noqa: BLE001 - a notebook's display must never fail
        pass
    try:
        text = repr(obj)
    except Exception:  # noqa: BLE001
        text = f"<{type(obj).__name__}>"
    return f"<pre>{html.escape(text[:MAX_HTML // 2])}</pre>"


# ---------------------------------------------------------------- PNG


def _png_chunk(kind: bytes, payload: bytes) -> bytes:
    return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))


def png_grayscale(image: np.ndarray) -> bytes:
    """An 8-bit grayscale PNG of a 2-D uint8 array (rows top to bottom)."""
    image = np.ascontiguousarray(image, dtype=np.uint8)
    if image.ndim != 2 or 0 in image.shape:
        raise ValueError(f"a PNG needs a non-empty 2-D image, got shape {image.shape}")
    height, width = image.shape
    # Every row starts with its filter type, 0 (none).
    raw = np.hstack([np.zeros((height, 1), np.uint8), image]).tobytes()
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _png_chunk(b"IHDR", header) + _png_chunk(b"IDAT", zlib.compress(raw, 9))
            + _png_chunk(b"IEND", b""))


# ---------------------------------------------------------------- thumbnail


def _absmax(samples: np.ndarray) -> np.ndarray:
    """Largest magnitude along the last axis, as the scan's 'absmax' C-scan (limited to 127)."""
    if samples.shape[-1] == 0:
        return np.zeros(samples.shape[:-1], np.int16)
    magnitude: np.ndarray = np.minimum(np.abs(samples.astype(np.int16)).max(axis=-1), 127)
    return magnitude


def _lattice_step(nlines: int, cols: int, scanlen: int, deferred: bool) -> int:
    """The step between sampled lines and columns: at most THUMBNAIL_SIDE a side and,
    for samples on disk, no more lines read than the byte budget allows."""
    step = max(1, math.ceil(max(nlines, cols) / THUMBNAIL_SIDE))
    if deferred:
        line_bytes = cols * scanlen
        if line_bytes > THUMBNAIL_READ_BYTES:
            raise ValueError(f"a line of {line_bytes} bytes is more than a thumbnail reads")
        lines_affordable = max(1, THUMBNAIL_READ_BYTES // max(1, line_bytes))
        step = max(step, math.ceil(nlines / lines_affordable))
    return step


def cscan_thumbnail(scan: Any) -> np.ndarray:
    """The 'absmax' C-scan on a coarse lattice of the grid, as int16 (lines, cols).

    A deferred scan reads only the signals of the lattice from the file it
    holds open, and stays deferred; a scan in memory is reduced where it lies.
    """
    nlines, cols = (int(n) for n in scan.shape)
    scanlen = int(scan.scanlen)
    if nlines == 0 or cols == 0:
        raise ValueError("an empty grid has no thumbnail")
    deferred = not scan.loaded
    step = _lattice_step(nlines, cols, scanlen, deferred)
    if deferred:
        lines, columns = np.arange(0, nlines, step), np.arange(0, cols, step)
        signals = scan.read_signals((lines[:, None] * cols + columns[None, :]).ravel())
        return _absmax(signals.reshape(len(lines), len(columns), -1))
    data = scan.data
    if data.shape != (nlines * cols, scanlen):
        raise ValueError(f"the grid {nlines} x {cols} does not match the samples {data.shape}")
    return _absmax(data.reshape(nlines, cols, scanlen)[::step, ::step])


def _thumbnail_img(scan: Any) -> str:
    image = cscan_thumbnail(scan)
    peak = int(image.max())
    gray = (image * (255.0 / peak)).astype(np.uint8) if peak > 0 else np.zeros(image.shape, np.uint8)
    png = base64.b64encode(png_grayscale(gray)).decode("ascii")
    zoom = max(1, 192 // max(image.shape))
    height, width = image.shape
    return (f"<img alt='C-scan (absmax)' src='data:image/png;base64,{png}' "
            f"width='{width * zoom}' height='{height * zoom}'>")


# ---------------------------------------------------------------- the views


def _header_pairs(header: Any) -> list[tuple[str, Any, str]]:
    pairs = [(name, getattr(header, name), _HEADER_UNITS.get(name, "")) for name in type(header)._fields]
    shown, left_out = _bounded(list(header.extra.items()))
    pairs += [(f"extra: {name}", value, "") for name, value in shown]
    if left_out:
        pairs.append(("extra", f"… and {left_out} more", ""))
    return pairs


def header_html(header: Any) -> str:
    """A table of the header's fields with their units, and its extra entries."""
    body = f"<table><tr><th>field</th><th>value</th><th>unit</th></tr>{_rows(_header_pairs(header))}</table>"
    return _section("SAMHeader", body)


def _label_counts(labels: np.ndarray, names: Sequence[str]) -> list[tuple[str, int]]:
    counts = np.bincount(np.asarray(labels, np.int64) + 1, minlength=len(names) + 1)
    named = [("unlabeled", int(counts[0]))] + [(name, int(c)) for name, c in zip(names, counts[1:])]
    return [(name, count) for name, count in named if count or name != "unlabeled"]


def _labels_table(counts: list[tuple[str, int]]) -> str:
    shown, left_out = _bounded(counts)
    rows = "".join(f"<tr><td>{_text(name)}</td><td>{count}</td></tr>" for name, count in shown)
    return f"<table><tr><th>class</th><th>signals</th></tr>{rows}{_more_row(left_out, 2)}</table>"


def scan_html(scan: Any) -> str:
    """Grid, sampling, label counts and a C-scan thumbnail of a scan."""
    nlines, cols = scan.shape
    header = scan.header
    step_ns = 1000.0 / header.samplerate if header.samplerate > 0 else float("nan")
    size_mm = f"{nlines * header.resolution / 1000:g} x {cols * header.resolution / 1000:g}"
    facts = [
        ("grid", f"{nlines} x {cols}", "lines x columns"),
        ("size", size_mm, "mm"),
        ("resolution", header.resolution, "µm/pixel"),
        ("samples", scan.scanlen, "per A-scan"),
        ("sample rate", header.samplerate, "MHz"),
        ("sample step", step_ns, "ns"),
        ("time origin", header.tzero, "ns"),
        ("samples held", "in memory" if scan.loaded else "on disk (deferred)", ""),
    ]
    if scan.path:
        facts.append(("file", scan.path, ""))
    try:
        picture = _thumbnail_img(scan)
    except Exception as error:  # noqa: BLE001 - the rest of the view still helps
        picture = f"<i>no thumbnail: {_text(str(error))}</i>"
    body = (f"<table><tr><td style='vertical-align:top'><table>{_rows(facts)}</table>"
            f"{_labels_table(_label_counts(scan.labels, scan.label_names))}</td>"
            f"<td style='vertical-align:top'>{picture}</td></tr></table>")
    return _section("SAMScan", body)


def _per_cube(values: Any, cube: int) -> Any:
    return "" if values is None or cube >= len(values) else values[cube]


def dataset_html(dataset: Any) -> str:
    """Size, classes and each cube's grid, length and rates of a dataset."""
    facts = [
        ("signals", dataset.num_samples, ""),
        ("samples per signal", dataset.maxlen, "(padded, float32)"),
        ("cubes", len(dataset.cube_shapes), ""),
        ("supervision", "unsupervised" if dataset.unsupervised else f"{dataset.num_classes} classes", ""),
    ]
    classes = "" if dataset.unsupervised else _labels_table(list(dataset.class_distribution().items()))
    shapes, counts = dataset.cube_shapes, dataset.cube_counts
    rates, origins = dataset.cube_samplerates, dataset.cube_tzeros
    resolutions, scanlens = dataset.cube_resolutions, dataset.scanlens
    shown, left_out = _bounded(range(len(shapes)))
    cube_rows = "".join(
        f"<tr><td>{cube}</td><td>{_text(' x '.join(str(n) for n in shapes[cube]))}</td>"
        f"<td>{_text(_per_cube(counts, cube))}</td><td>{_text(_per_cube(scanlens, cube))}</td>"
        f"<td>{_text(_per_cube(rates, cube))}</td><td>{_text(_per_cube(origins, cube))}</td>"
        f"<td>{_text(_per_cube(resolutions, cube))}</td></tr>" for cube in shown)
    cubes = ("<table><tr><th>cube</th><th>grid</th><th>signals</th><th>samples</th><th>rate (MHz)</th>"
             f"<th>tzero (ns)</th><th>µm/pixel</th></tr>{cube_rows}{_more_row(left_out, 7)}</table>")
    return _section("SAMDataset", f"<table>{_rows(facts)}</table>{classes}{cubes}")


def _repr_html_for(build: Callable[[Any], str]) -> Callable[[Any], str]:
    def _repr_html_(self: Any) -> str:
        return safe_html(self, build)

    _repr_html_.__doc__ = "The object as a bounded HTML fragment for notebooks; never raises."
    return _repr_html_


header_repr_html = _repr_html_for(header_html)
scan_repr_html = _repr_html_for(scan_html)
dataset_repr_html = _repr_html_for(dataset_html)
