"""Training on .h5samd files without loading them: a map-style dataset and a
batch sampler that keeps each batch to few stored chunks.

Framework-neutral: nothing here imports PyTorch, yet both classes follow the
protocols its ``DataLoader`` uses (``__len__``/``__getitem__``/``__getitems__``
of a map-style dataset, an iterable of index lists for ``batch_sampler``), and
:meth:`SignalDataset.batch` gives the ``(X, y)`` arrays of a scikit-learn
``partial_fit`` loop. Both pickle small: each worker process (started by
'fork', 'spawn' or 'forkserver') opens the file for itself on first use.

Examples
--------
>>> import pathlib, tempfile
>>> path = pathlib.Path(tempfile.mkdtemp()) / "pool.h5samd"
>>> labels = kv.SAMLabels([0, 1] * 3, ["healthy", "crack"])
>>> scan = kv.SAMScan.from_data(np.ones((6, 40), dtype=np.int8), kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0),
...                             samlabels=labels)
>>> kv.SAMDataset([scan, scan]).save(path)
>>> ds = kv.ml.SignalDataset(path, target="binary:crack")
>>> len(ds), ds[1][0].shape, float(ds[1][1])
(12, (40,), 1.0)
>>> sampler = kv.ml.ChunkBatchSampler(ds, batch_size=5, seed=0)
>>> len(sampler), sorted(i for batch in sampler for i in batch) == list(range(12))
(3, True)
"""

from __future__ import annotations

import math
import os
from collections.abc import Callable, Iterator, Sequence
from typing import Any

import numpy as np

from ._open import DEFAULT_CACHE_BYTES, DatasetFile
from ._open import open as _open_file

__all__ = ["ChunkBatchSampler", "SignalDataset"]

_SPLITS = (None, "train", "test")
_TARGETS = ("labels", "one_hot", "binary:<name>")


class SignalDataset:
    """The rows of a .h5samd file as a map-style dataset of ``(x, y)`` pairs.

    Parameters
    ----------
    path : str or os.PathLike
        The .h5samd file.
    split : {None, 'train', 'test'}, default None
        All rows, or the file's ``train_indices`` or ``test_indices``.
    transform : callable or None, default None
        Applied to each signal ``x`` (a float32 array of ``maxlen`` values)
        before it is returned.
    target : str, default 'labels'
        ``'labels'`` (the int label value), ``'one_hot'`` (a float32 vector,
        column ``v`` marking value ``v``, as ``SAMLabels.to_one_hot``) or
        ``'binary:<name>'`` (1.0 where the label is the class ``name``, else 0.0).
    cache_bytes : int, default 64 MiB
        Budget of each process's cache of decompressed chunks.

    Raises
    ------
    ValueError
        If ``split`` or ``target`` is not one of the choices, the file has no
        labels, or ``name`` is not one of its label names.
    TypeError
        If ``transform`` is neither callable nor None.

    Examples
    --------
    >>> import pathlib, tempfile
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "pool.h5samd"
    >>> labels = kv.SAMLabels([0, 1, 1, 0, 1, 0], ["healthy", "crack"])
    >>> scan = kv.SAMScan.from_data(np.ones((6, 40), dtype=np.int8), kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0),
    ...                             samlabels=labels)
    >>> kv.SAMDataset([scan]).save(path)
    >>> ds = kv.ml.SignalDataset(path, target="one_hot")
    >>> x, y = ds[2]
    >>> x.dtype, x.shape, y.tolist()
    (dtype('float32'), (40,), [0.0, 1.0])
    >>> X, y = ds.batch([0, 1, 2])
    >>> X.shape, y.shape
    ((3, 40), (3, 2))
    """

    def __init__(self, path: str | os.PathLike[str], split: str | None = None,
                 transform: Callable[[np.ndarray], Any] | None = None, target: str = "labels", *,
                 cache_bytes: int = DEFAULT_CACHE_BYTES):
        if split not in _SPLITS:
            raise ValueError(f"split must be None, 'train' or 'test', not {split!r}")
        if transform is not None and not callable(transform):
            raise TypeError(f"transform must be callable or None, not {type(transform).__name__}")
        handle = _open_file(path, cache_bytes=cache_bytes)
        if not isinstance(handle, DatasetFile):
            handle.close()
            raise ValueError(f"{os.fspath(path)}: SignalDataset reads a .h5samd file")
        self._file: DatasetFile = handle
        self.transform = transform
        self.split = split
        self.target = target
        self.indices = (np.arange(handle.num_samples, dtype=np.int64) if split is None else
                        np.asarray(handle.train_indices if split == "train" else handle.test_indices, np.int64))
        self._label_values, self._binary_value = self._parse_target(target)

    def _parse_target(self, target: str) -> tuple[np.ndarray, int | None]:
        labels = self._file.labels
        valid = isinstance(target, str) and (target in ("labels", "one_hot") or target.startswith("binary:"))
        if not valid:
            raise ValueError(f"target must be one of {', '.join(repr(t) for t in _TARGETS)}, not {target!r}")
        if labels is None:
            raise ValueError(f"{self._file.path}: target {target!r} needs labels, and the file is unsupervised")
        values = np.asarray(labels.labels, dtype=np.int8)
        # The columns of SAMLabels.to_one_hot: one per class, at least one.
        self._classes = max(labels.num_classes, 1)
        if not target.startswith("binary:"):
            return values, None
        name = target[len("binary:"):]
        names = list(labels.label_names)
        if name not in names:
            raise ValueError(f"target {target!r}: the file has no class {name!r}; its classes are {names}")
        return values, names.index(name)

    @property
    def path(self) -> str:
        """The file."""
        return self._file.path

    @property
    def file(self) -> DatasetFile:
        """The open file (``korvane.open``) this dataset reads; each process opens its own."""
        return self._file

    @property
    def maxlen(self) -> int:
        """Length of every signal ``x``."""
        return self._file.maxlen

    @property
    def chunk_rows(self) -> int:
        """Rows of the file per stored chunk."""
        return self._file.chunk_rows

    def __len__(self) -> int:
        return len(self.indices)

    def _targets(self, rows: np.ndarray) -> np.ndarray:
        values = self._label_values[rows]
        if self._binary_value is not None:
            binary: np.ndarray = (values == self._binary_value).astype(np.float32)
            return binary
        if self.target == "labels":
            wide: np.ndarray = values.astype(np.int64)
            return wide
        one_hot = np.zeros((len(rows), self._classes), np.float32)
        marked = np.flatnonzero((values >= 0) & (values < self._classes))
        one_hot[marked, values[marked]] = 1.0
        return one_hot

    def _rows(self, positions: Sequence[int] | np.ndarray) -> np.ndarray:
        positions = np.asarray(positions)
        if positions.dtype.kind not in "iu":
            if positions.size:
                raise TypeError(f"indices must be integers, not {positions.dtype}")
            positions = positions.astype(np.int64)
        n = len(self.indices)
        bad = (positions < -n) | (positions >= n)
        if bad.any():
            raise IndexError(f"index {int(positions[np.argmax(bad)])} is out of bounds for axis 0 with size {n}")
        rows: np.ndarray = self.indices[positions]
        return rows

    def batch(self, indices: Sequence[int] | np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """The signals and targets of several items at once, as two arrays.

        Parameters
        ----------
        indices : sequence of int
            Positions in this dataset (any order, repeats allowed).

        Returns
        -------
        tuple of numpy.ndarray
            ``X`` (len(indices), maxlen) float32 (after ``transform``, stacked)
            and ``y``, one target per item.

        Raises
        ------
        IndexError
            For a position outside the dataset.
        TypeError
            For positions that are not integers.

        Examples
        --------
        >>> import pathlib, tempfile
        >>> path = pathlib.Path(tempfile.mkdtemp()) / "pool.h5samd"
        >>> labels = kv.SAMLabels([0, 1, 1, 0, 1, 0], ["healthy", "crack"])
        >>> scan = kv.SAMScan.from_data(np.ones((6, 40), dtype=np.int8), kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0),
        ...                             samlabels=labels)
        >>> kv.SAMDataset([scan]).save(path)
        >>> X, y = kv.ml.SignalDataset(path, target="labels").batch([4, 0, 4])
        >>> X.shape, X.dtype, y.tolist()
        ((3, 40), dtype('float32'), [1, 0, 1])
        """
        rows = self._rows(indices)
        X = self._file.X[rows]
        if self.transform is not None:
            X = np.stack([np.asarray(self.transform(x)) for x in X]) if len(X) else X
        return X, self._targets(rows)

    def __getitem__(self, index: int) -> tuple[Any, Any]:
        if isinstance(index, (bool, np.bool_)) or not isinstance(index, (int, np.integer)):
            raise TypeError(f"SignalDataset indices must be integers, not {type(index).__name__}")
        row = self._rows(np.array([index]))
        x = self._file.X[int(row[0])]
        y = self._targets(row)[0]
        return (x if self.transform is None else self.transform(x)), y

    def __getitems__(self, indices: Sequence[int]) -> list[tuple[Any, Any]]:
        """The items at ``indices`` as a list of ``(x, y)``, read together: the
        batched fetch of PyTorch's ``DataLoader``, whose collate then stacks them."""
        rows = self._rows(indices)
        X = self._file.X[rows]
        y = self._targets(rows)
        if self.transform is None:
            return list(zip(X, y))
        return [(self.transform(x), t) for x, t in zip(X, y)]

    def __repr__(self) -> str:
        return f"<korvane.ml.SignalDataset {self.path!r} ({len(self)} items, target {self.target!r})>"


class ChunkBatchSampler:
    """Batches of dataset positions that each read few stored chunks.

    Every epoch (each iteration) visits every item once. With ``shuffle``, the
    order of the file's chunks is shuffled, and the items of a window of a few
    chunks are shuffled together before they are cut into batches, so a batch
    draws on a handful of chunks instead of one chunk per item.

    Parameters
    ----------
    dataset : SignalDataset
        The dataset whose positions are sampled.
    batch_size : int
        Items per batch.
    shuffle : bool, default True
        Shuffle chunks and the items within each window; False gives the
        items in order.
    seed : int or None, default None
        Seed of the shuffling; epochs then follow one reproducible sequence
        (a copy or a pickle of the sampler continues the same sequence).
    drop_last : bool, default False
        Leave out the last batch when it is short, as PyTorch does.

    Raises
    ------
    ValueError
        If ``batch_size`` is not positive.
    TypeError
        If ``batch_size`` is not an int.

    Examples
    --------
    >>> import pathlib, tempfile
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "pool.h5samd"
    >>> scan = kv.SAMScan.from_data(np.ones((6, 40), dtype=np.int8), kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0),
    ...                             samlabels=kv.SAMLabels([0, 1] * 3, ["healthy", "crack"]))
    >>> kv.SAMDataset([scan, scan]).save(path)
    >>> sampler = kv.ml.ChunkBatchSampler(kv.ml.SignalDataset(path), batch_size=5, seed=0)
    >>> len(sampler), [len(batch) for batch in sampler]
    (3, [5, 5, 2])
    """

    def __init__(self, dataset: SignalDataset, batch_size: int, shuffle: bool = True, seed: int | None = None,
                 drop_last: bool = False):
        if isinstance(batch_size, bool) or not isinstance(batch_size, (int, np.integer)):
            raise TypeError(f"batch_size must be an int, not {type(batch_size).__name__}")
        if batch_size < 1:
            raise ValueError(f"batch_size must be at least 1, not {batch_size}")
        self.batch_size = int(batch_size)
        self.shuffle = bool(shuffle)
        self.drop_last = bool(drop_last)
        self._rng = np.random.default_rng(seed)
        rows = np.asarray(dataset.indices, dtype=np.int64)
        chunk_rows = max(1, int(dataset.chunk_rows))
        chunk_of = rows // chunk_rows
        by_chunk = np.argsort(chunk_of, kind="stable")
        starts = np.flatnonzero(np.r_[True, np.diff(chunk_of[by_chunk]) != 0]) if len(rows) else np.empty(0, int)
        # Positions of the dataset grouped by the chunk that holds their row.
        self._groups = np.split(by_chunk, starts[1:]) if len(rows) else []
        self._count = len(rows)
        # A window spans the chunks of about four batches.
        self._window = max(2, math.ceil(4 * self.batch_size / chunk_rows))

    def __len__(self) -> int:
        if self.drop_last:
            return self._count // self.batch_size
        return math.ceil(self._count / self.batch_size)

    def _epoch_order(self) -> np.ndarray:
        if not self._groups:
            return np.empty(0, np.int64)
        if not self.shuffle:
            return np.concatenate(self._groups)[np.argsort(np.concatenate(self._groups), kind="stable")]
        chunk_order = self._rng.permutation(len(self._groups))
        windows = []
        for first in range(0, len(chunk_order), self._window):
            members = np.concatenate([self._groups[c] for c in chunk_order[first:first + self._window]])
            windows.append(self._rng.permutation(members))
        return np.concatenate(windows)

    def __iter__(self) -> Iterator[list[int]]:
        order = self._epoch_order()
        for b in range(len(self)):
            yield order[b * self.batch_size:(b + 1) * self.batch_size].tolist()
