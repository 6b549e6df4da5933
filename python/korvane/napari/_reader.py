"""Opening .h5sam scans and .h5samd pools as napari layers.

A scan gives three layers that share the grid, in mm:

- ``<name> A-scans``: the samples as a (t, y, x) volume, read lazily from
  the file by blocks of lines, so that napari shows one time slice of the
  grid at a time with a slider over t (in ns, from ``tzero``);
- ``<name> C-scan``: the largest magnitude of each A-scan ('absmax'),
  computed from the same lazy volume when napari first shows it;
- ``<name> labels``: the per-signal labels on the (y, x) grid. napari keeps
  0 for "no label", so a layer value is the stored label plus one: 0 is
  unlabeled, 1 the first class, and so on; the class names are the layer's
  ``features`` (columns ``index`` and ``class``), which napari shows next to
  the value under the cursor.

A pool gives the A-scans, C-scan and (for a labeled pool) labels of each
cube, named after the file and the cube.

The layers' ``metadata["korvane"]`` holds what the writer and the widget
need: the file, its kind, the grid, the sample rate and time origin.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from _korvane import SAMScan
from _korvane import io as _io

from .._file_identity import FileIdentity, identify_and_read, read_unchanged, require_block_shape

__all__ = ["get_reader", "read_korvane", "label_features", "LAYER_LABEL_OFFSET"]

LAYER_LABEL_OFFSET = 1  # a labels layer's value is the stored label plus this
BLOCK_BYTES = 8 * 1024 * 1024
UNLABELED = "unlabeled"

LayerData = tuple[Any, dict[str, Any], str]


def get_reader(path: str | Sequence[str]) -> Callable[[Any], list[LayerData]] | None:
    """The reader napari calls for a korvane file, or None for any other path.

    Returning None is how a napari reader declines a path: another kind of
    file (``.h5``, ``.tif``), a folder, or several paths at once.

    Parameters
    ----------
    path : str or list of str
        What napari offers to open.

    Returns
    -------
    callable or None
        A function of the path that gives the layers (see
        ``read_korvane``), or None.

    Raises
    ------
    None
        A path is declined, never refused; the returned reader raises
        korvane's file errors for a damaged file.

    Examples
    --------
    >>> from korvane.napari import get_reader
    >>> get_reader("other.h5") is None, get_reader(["a.h5sam", "b.h5sam"]) is None
    (True, True)
    >>> callable(get_reader("part.h5sam"))
    True
    """
    if not isinstance(path, (str, os.PathLike)):
        return None
    try:
        kind = _io._file_kind(path)
    except ValueError:
        return None
    if os.path.isdir(path):
        return None
    return lambda given: read_korvane(given, kind)


# ---------------------------------------------------------------- lazy rows


class _LazyGrid:
    """Rows ``offset .. offset + nlines * cols`` of a file's signal matrix as a
    (nlines, cols, length) array that reads only the lines a key selects."""

    def __init__(self, path: str, identity: FileIdentity, shape: tuple[int, int, int], dtype: Any,
                 read_rows: Callable[[str, int, int], np.ndarray], offset: int = 0):
        self.path, self.identity, self.shape = path, identity, shape
        self.dtype, self.ndim = np.dtype(dtype), 3
        self._read_rows, self._offset = read_rows, offset

    def __getitem__(self, key: tuple[slice, slice, slice]) -> np.ndarray:
        lines, cols, times = key
        first, stop, _ = lines.indices(self.shape[0])
        ncols = self.shape[1]
        start_row, stop_row = self._offset + first * ncols, self._offset + max(first, stop) * ncols
        rows = read_unchanged(self.path, self.identity, lambda: self._read_rows(self.path, start_row, stop_row))
        require_block_shape(self.path, rows.shape, (stop_row - start_row, self.shape[2]))
        grid = rows.reshape(max(0, stop - first), ncols, self.shape[2])
        return grid[::lines.step or 1, cols, times]


def _lazy_volume(grid: _LazyGrid) -> Any:
    """The (t, y, x) dask array of a lazy grid, in blocks of whole lines."""
    import dask.array as da

    nlines, cols, length = grid.shape
    line_bytes = max(1, cols * length * grid.dtype.itemsize)
    lines_per_block = max(1, min(nlines, BLOCK_BYTES // line_bytes))
    volume = da.from_array(grid, chunks=(lines_per_block, cols, length), asarray=True, fancy=False,
                           meta=np.empty((0, 0, 0), grid.dtype), name=f"korvane-{grid.path}-{grid._offset}-"
                           f"{grid.identity.inode}-{grid.identity.mtime_ns}")
    return volume.transpose(2, 0, 1)


def _absmax_image(volume: Any, limit: float | None) -> Any:
    magnitude = abs(volume.astype(np.float32)).max(axis=0)
    return magnitude if limit is None else magnitude.clip(0, limit)


# ---------------------------------------------------------------- layers


def label_features(names: Sequence[str]) -> dict[str, list[Any]]:
    """The features table of a labels layer: layer value and class name, row by row."""
    classes = [UNLABELED, *names]
    return {"index": list(range(len(classes))), "class": classes}


def _scales(resolution: float, samplerate: float | None) -> tuple[float, float]:
    mm = resolution / 1000.0 if np.isfinite(resolution) and resolution > 0 else 1.0
    ns = 1000.0 / samplerate if samplerate is not None and np.isfinite(samplerate) and samplerate > 0 else 1.0
    return mm, ns


def _stack(name: str, volume: Any, labels: np.ndarray | None, names: Sequence[str], resolution: float,
           samplerate: float | None, tzero: float, info: dict[str, Any], cscan_limit: float | None) -> list[LayerData]:
    mm, ns = _scales(resolution, samplerate)
    t0 = float(tzero) if samplerate else 0.0
    t_unit = "ns" if samplerate else "sample"
    meta = {**info, "samplerate": samplerate, "tzero": tzero, "resolution": resolution}
    layers: list[LayerData] = [
        (volume, {"name": f"{name} A-scans", "scale": (ns, mm, mm), "translate": (t0, 0.0, 0.0),
                  "axis_labels": ("t", "y", "x"), "units": (t_unit, "mm", "mm"), "colormap": "gray",
                  "visible": False, "metadata": {"korvane": {**meta, "role": "ascans"}}}, "image"),
        (_absmax_image(volume, cscan_limit),
         {"name": f"{name} C-scan", "scale": (mm, mm), "axis_labels": ("y", "x"), "units": ("mm", "mm"),
          "colormap": "gray", "contrast_limits": (0.0, cscan_limit) if cscan_limit else None,
          "metadata": {"korvane": {**meta, "role": "cscan"}}}, "image"),
    ]
    if cscan_limit is None:  # float rows of a pool: napari measures them
        del layers[1][1]["contrast_limits"]
    else:  # int8 samples: their full range, so that opening reads nothing to measure it
        layers[0][1]["contrast_limits"] = (-cscan_limit - 1, cscan_limit)
    if labels is not None:
        grid = (np.asarray(labels, np.int16) + LAYER_LABEL_OFFSET).reshape(volume.shape[1:])
        layers.append((grid, {"name": f"{name} labels", "scale": (mm, mm), "axis_labels": ("y", "x"),
                              "units": ("mm", "mm"), "features": label_features(names), "opacity": 0.5,
                              "metadata": {"korvane": {**meta, "role": "labels"}}}, "labels"))
    return layers


def _read_scan(path: str) -> list[LayerData]:
    identity, scan = identify_and_read(path, lambda p: SAMScan.from_file(p, mmap=True))
    nlines, cols = scan.shape
    header = scan.header
    grid = _LazyGrid(path, identity, (nlines, cols, scan.scanlen), np.int8, _io._read_h5sam_rows)
    info = {"path": path, "kind": "h5sam", "grid": (nlines, cols)}
    name = os.path.splitext(os.path.basename(path))[0]
    return _stack(name, _lazy_volume(grid), scan.labels, scan.label_names, header.resolution, header.samplerate,
                  header.tzero, info, 127.0)


def _pool_rows(path: str, start: int, stop: int) -> np.ndarray:
    return _io._read_h5samd_rows(path, start, stop)[0]


def _read_pool(path: str) -> list[LayerData]:
    identity, outline = identify_and_read(path, _io._read_h5samd_outline)
    maxlen = int(outline.shape[1])
    rates, origins = outline.cube_samplerates, outline.cube_tzeros
    labels = outline.labels
    name = os.path.splitext(os.path.basename(path))[0]
    layers: list[LayerData] = []
    offset = 0
    for cube, (nlines, cols) in enumerate(np.asarray(outline.cube_shapes, np.int64).tolist()):
        count = nlines * cols
        grid = _LazyGrid(path, identity, (nlines, cols, maxlen), np.float32, _pool_rows, offset)
        cube_labels = None if labels is None else np.asarray(labels)[offset:offset + count]
        info = {"path": path, "kind": "h5samd", "grid": (nlines, cols), "cube": cube, "first_row": offset}
        layers += _stack(f"{name} cube {cube}", _lazy_volume(grid), cube_labels, outline.label_names,
                         float(outline.cube_resolutions[cube]),
                         None if rates is None else float(rates[cube]),
                         0.0 if origins is None else float(origins[cube]), info, None)
        offset += count
    return layers


def read_korvane(path: str, kind: str | None = None) -> list[LayerData]:
    """The napari layers of a .h5sam scan or a .h5samd pool.

    A scan gives ``<name> A-scans`` (a lazy (t, y, x) volume), ``<name>
    C-scan`` and ``<name> labels`` (the stored labels plus one, class names
    in ``features``); a pool gives the same three for every cube. x and y
    are in mm, t in ns.

    Parameters
    ----------
    path : str
        A .h5sam or .h5samd file.
    kind : str or None, default None
        ``"h5sam"`` or ``"h5samd"``; None takes it from the name.

    Returns
    -------
    list of tuple
        ``(data, layer keywords, layer type)`` for each layer, as napari
        readers give them.

    Raises
    ------
    ValueError
        If the name is not a korvane file's.
    korvane.FileFormatError
        If the file is damaged or its parts disagree (and the other file
        errors of :meth:`korvane.SAMScan.from_file`).

    Examples
    --------
    >>> import pathlib, tempfile
    >>> import numpy as np
    >>> import korvane as kv
    >>> from korvane.napari import read_korvane
    >>> path = str(pathlib.Path(tempfile.mkdtemp()) / "part.h5sam")
    >>> kv.SAMScan.from_data(np.ones((6, 50), np.int8), kv.SAMHeader(3, 2, 50, 100.0, 0, 25.0)).to_h5sam(path)
    >>> [(meta["name"], data.shape, kind) for data, meta, kind in read_korvane(path)]
    [('part A-scans', (50, 2, 3), 'image'), ('part C-scan', (2, 3), 'image'), ('part labels', (2, 3), 'labels')]
    """
    path = os.fspath(path)
    kind = kind or _io._file_kind(path)
    return _read_scan(path) if kind == "h5sam" else _read_pool(path)
