"""Saving a labels layer into a .h5sam scan as its per-signal labels.

The layer must cover the scan's (nlines, cols) grid; its values are the
stored labels plus one (0 is unlabeled, see the reader), so they run from 0
to 128 for the int8 labels of a file. The class names come from the layer's
``features`` (``index`` and ``class`` columns); a value painted without a
name gets ``class <label>``. The scan is read, given the labels and saved
by korvane's own writer, which replaces the file only once the new one is
complete. A layer that does not fit is refused with a napari notification
that names the shape or the value, and nothing is written.
"""

from __future__ import annotations

import os
from typing import Any

import numpy as np

from _korvane import SAMScan

from ._reader import LAYER_LABEL_OFFSET

__all__ = ["write_labels", "labels_to_store"]

_LOWEST, _HIGHEST = -1 + LAYER_LABEL_OFFSET, 127 + LAYER_LABEL_OFFSET


def _notify(message: str) -> None:
    from napari.utils.notifications import show_error

    show_error(message)


def _names_from_features(features: Any) -> dict[int, str]:
    if features is None or len(features) == 0:
        return {}
    columns = getattr(features, "columns", None)
    table = features if columns is not None else dict(features)
    if "class" not in (columns if columns is not None else table):
        return {}
    classes = list(table["class"])
    values = list(table["index"]) if "index" in (columns if columns is not None else table) else range(len(classes))
    return {int(value): str(name) for value, name in zip(values, classes)}


def labels_to_store(data: Any, features: Any, grid: tuple[int, int], path: str) -> tuple[np.ndarray, list[str]]:
    """The int8 labels and class names a layer stands for; ValueError naming what does not fit."""
    values = np.asarray(data)
    if values.shape != tuple(grid):
        raise ValueError(f"a labels layer of shape {values.shape} does not fit the {grid[0]} x {grid[1]} grid "
                         f"of {path}; nothing was written")
    if values.size and not np.issubdtype(values.dtype, np.integer):
        raise ValueError(f"labels of type {values.dtype} are not whole numbers; nothing was written")
    if values.size:
        for extreme in (int(values.min()), int(values.max())):
            if not _LOWEST <= extreme <= _HIGHEST:
                raise ValueError(f"the label value {extreme} is outside what a scan stores as int8 "
                                 f"({_LOWEST} for unlabeled to {_HIGHEST}); nothing was written")
    stored = (values.astype(np.int16) - LAYER_LABEL_OFFSET).astype(np.int8)
    named = _names_from_features(features)
    count = int(stored.max()) + 1 if stored.size else 0
    names = [named.get(label + LAYER_LABEL_OFFSET, f"class {label}") for label in range(count)]
    return stored, names


def write_labels(path: str, data: Any, meta: dict[str, Any]) -> list[str]:
    """Write a labels layer into the .h5sam scan at ``path`` as its per-signal labels.

    The layer's values are the labels plus one (0 unlabeled), its
    ``features`` give the class names. A layer that does not fit the scan is
    refused with a napari notification and nothing is written.

    Parameters
    ----------
    path : str
        The scan, which must exist: its samples and header are kept.
    data : array_like
        The layer's (nlines, cols) values, 0 to 128.
    meta : dict
        The layer's attributes as napari hands them to writers; ``features``
        is used.

    Returns
    -------
    list of str
        ``[path]`` when written, empty when refused.

    Raises
    ------
    None
        Refusals (shape, values, a missing or damaged file) are notifications.

    Examples
    --------
    >>> import pathlib, tempfile
    >>> import numpy as np
    >>> import korvane as kv
    >>> from korvane.napari import write_labels
    >>> path = str(pathlib.Path(tempfile.mkdtemp()) / "part.h5sam")
    >>> kv.SAMScan.from_data(np.ones((6, 50), np.int8), kv.SAMHeader(3, 2, 50, 100.0, 0, 25.0)).to_h5sam(path)
    >>> painted = np.array([[1, 1, 2], [0, 2, 2]])
    >>> write_labels(path, painted, {"features": {"index": [0, 1, 2], "class": ["unlabeled", "healthy", "void"]}}) == [path]
    True
    >>> kv.SAMScan.from_file(path).labels.tolist(), kv.SAMScan.from_file(path).label_names
    ([0, 0, 1, -1, 1, 1], ['healthy', 'void'])
    """
    path = os.fspath(path)
    try:
        scan = SAMScan.from_file(path)
        stored, names = labels_to_store(data, meta.get("features"), scan.shape, path)
        scan.set_labels(stored, names)
        scan.to_h5sam(path)
    except (ValueError, RuntimeError) as error:
        _notify(str(error))
        return []
    return [path]
