"""Read-only handles on .h5sam and .h5samd files that read parts of them.

``korvane.open(path)`` keeps the file open and reads only what an index asks
for: the rows of the signal matrix that hold it, each stored chunk
decompressed once and kept in a least-recently-used cache with a byte budget.
A handle is safe to use from several threads, pickles by path and file
identity, and opens the file again, lazily, in another process or in the child
of a ``fork``; it then refuses a file that was replaced since it was opened.
"""

from __future__ import annotations

import copy
import operator
import os
import threading
import weakref
from collections.abc import Iterator
from typing import Any, Literal, TypeVar

import numpy as np

from _korvane import FileFormatError, SAMDataset, SAMHeader, SAMLabels, SAMScan
from _korvane import io as _io

from ._file_identity import FileIdentity, identify_and_read, read_unchanged, require_same_file

__all__ = ["DEFAULT_CACHE_BYTES", "DatasetFile", "LazyArray", "ScanFile", "open"]

#: The chunk cache's budget of a handle unless ``open`` is told otherwise.
DEFAULT_CACHE_BYTES = 64 * 1024 * 1024

_CLOSED = "I/O on a closed file"
_AnyHandle = TypeVar("_AnyHandle", bound="_Handle")
_NOT_AN_INDEX = ("only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or boolean "
                 "arrays are valid indices")


def open(path: str | os.PathLike[str], *, cache_bytes: int = DEFAULT_CACHE_BYTES) -> ScanFile | DatasetFile:  # noqa: A001
    """Open a .h5sam or .h5samd file read-only, reading its signals lazily.

    The file stays open until the handle is closed (or leaves a ``with``
    block); indexing ``signals`` (a .h5sam file) or ``X`` (a .h5samd file)
    reads only the stored chunks that hold the selection, each decompressed
    once and kept in a least-recently-used cache of ``cache_bytes`` bytes.

    Parameters
    ----------
    path : str or os.PathLike
        A .h5sam or .h5samd file.
    cache_bytes : int, default 64 MiB
        Budget of the cache of decompressed chunks, in bytes (0 keeps none).

    Returns
    -------
    ScanFile or DatasetFile
        A :class:`ScanFile` for a .h5sam file, a :class:`DatasetFile` for a
        .h5samd file.

    Raises
    ------
    ValueError
        If ``path`` names neither kind of file, or ``cache_bytes`` is negative.
    TypeError
        If ``cache_bytes`` is not an integer.
    FileMissingError, FileFormatError
        If the file cannot be opened (missing, not HDF5, damaged).

    Examples
    --------
    >>> import pathlib, tempfile
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "grid.h5sam"
    >>> data = np.arange(6 * 40, dtype=np.int8).reshape(6, 40)
    >>> kv.SAMScan.from_data(data, kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0)).to_h5sam(path)
    >>> with kv.open(path) as f:
    ...     f.signals.shape, f.signals[1, 2, :3].tolist()
    ((2, 3, 40), [-56, -55, -54])
    """
    cache_bytes = _cache_budget(cache_bytes)
    path = os.fspath(path)
    kind = _io._file_kind(path)
    handle_class = ScanFile if kind == "h5sam" else DatasetFile
    return handle_class(path, cache_bytes=cache_bytes)


def _cache_budget(cache_bytes: Any) -> int:
    if isinstance(cache_bytes, bool) or not isinstance(cache_bytes, (int, np.integer)):
        raise TypeError(f"cache_bytes must be an int, not {type(cache_bytes).__name__}")
    if cache_bytes < 0:
        raise ValueError(f"cache_bytes must be 0 or more, not {cache_bytes}")
    return int(cache_bytes)


# ---------------------------------------------------------------- indexing

def _is_int(k: Any) -> bool:
    return isinstance(k, (int, np.integer)) and not isinstance(k, (bool, np.bool_))


def _not_an_index(k: Any, axis: int, size: int) -> IndexError:
    error = IndexError(_NOT_AN_INDEX)
    error.add_note(f"axis {axis} was given {k!r}; it takes integers from {-size} to {size - 1}, slices, "
                   "integer arrays or a boolean mask of length " + str(size))
    return error


def _out_of_bounds(k: int, axis: int, size: int) -> IndexError:
    return IndexError(f"index {k} is out of bounds for axis {axis} with size {size}")


def _int_index(k: Any, axis: int, size: int) -> int:
    value: int = operator.index(k)
    if not -size <= value < size:
        raise _out_of_bounds(value, axis, size)
    return value + size if value < 0 else value


def _array_index(k: Any, axis: int, size: int) -> np.ndarray:
    """Integer positions of an integer array or a 1-D boolean mask along one axis."""
    a = np.asarray(k)
    if a.dtype == np.bool_:
        if a.ndim != 1 or a.shape[0] != size:
            raise IndexError(f"boolean index did not match indexed array along axis {axis}; size of axis is "
                             f"{size} but size of corresponding boolean axis is {a.shape[0] if a.ndim else 1}")
        return np.flatnonzero(a)
    if a.size == 0 and a.dtype.kind not in "iu":
        a = a.astype(np.int64)  # [] indexes nothing, as in NumPy
    if a.dtype.kind not in "iu":
        error = IndexError("arrays used as indices must be of integer (or boolean) type")
        error.add_note(f"axis {axis} was given an array of {a.dtype}; it takes integers from {-size} to {size - 1}")
        raise error
    a = a.astype(np.int64, copy=False)
    if a.size:
        bad = (a < -size) | (a >= size)
        if bad.any():
            raise _out_of_bounds(int(a[np.argmax(bad)]), axis, size)
    return np.where(a < 0, a + size, a)


def _expand(key: Any, ndim: int) -> tuple[Any, ...]:
    """The index as one entry per axis: the ellipsis expanded, missing axes whole."""
    key = tuple(key) if isinstance(key, tuple) else (key,)
    ellipses = [i for i, k in enumerate(key) if k is Ellipsis]
    if len(ellipses) > 1:
        raise IndexError("an index can only have a single ellipsis ('...')")
    if any(k is None for k in key):
        raise IndexError("korvane's lazy arrays take no new axes (None); add them to the array a read returns")
    # A 2-D boolean mask spans two axes.
    spans = sum(np.ndim(k) if isinstance(k, np.ndarray) and k.dtype == np.bool_ else 1
                for k in key if k is not Ellipsis)
    if spans > ndim:
        raise IndexError(f"too many indices for array: array is {ndim}-dimensional, but {spans} were indexed")
    if ellipses:
        i = ellipses[0]
        expanded: tuple[Any, ...] = key[:i] + (slice(None),) * (ndim - spans) + key[i + 1:]
        return expanded
    padded: tuple[Any, ...] = key + (slice(None),) * (ndim - spans)
    return padded


def _leading_rows(keys: tuple[Any, ...], sizes: tuple[int, ...]) -> np.ndarray:
    """Row numbers (row-major over the leading axes) that the leading keys select, shaped as NumPy
    shapes the result of those axes."""
    parsed: list[tuple[str, Any]] = []  # ("int" | "slice" | "array", positions) per axis, in order
    axis = 0
    for k in keys:
        if isinstance(k, np.ndarray) and k.dtype == np.bool_ and k.ndim == 2 and len(sizes) == 2:
            if k.shape != sizes:
                bad = 0 if k.shape[0] != sizes[0] else 1
                raise IndexError(f"boolean index did not match indexed array along axis {bad}; size of axis is "
                                 f"{sizes[bad]} but size of corresponding boolean axis is {k.shape[bad]}")
            return np.flatnonzero(k)
        size = sizes[axis]
        if _is_int(k):
            parsed.append(("int", _int_index(k, axis, size)))
        elif isinstance(k, slice):
            parsed.append(("slice", np.arange(*k.indices(size), dtype=np.int64)))
        elif isinstance(k, (np.ndarray, list, tuple)):
            parsed.append(("array", _array_index(k, axis, size)))
        else:
            raise _not_an_index(k, axis, size)
        axis += 1
    strides = [int(np.prod(sizes[i + 1:], dtype=np.int64)) for i in range(len(sizes))]
    advanced = [i for i, (kind, _) in enumerate(parsed) if kind == "array"]
    if not advanced:  # basic: each slice adds an axis, each int drops one
        rows: Any = np.int64(0)
        for (kind, v), stride in zip(parsed, strides):
            rows = rows + v * stride if kind == "int" else np.asarray(rows)[..., None] + v * stride
        return np.asarray(rows)
    # Integers next to an array index broadcast with it; the leading axes hold at
    # most two, which are then adjacent, so the broadcast dimensions stay in place.
    terms = [np.asarray(v) * stride for (kind, v), stride in zip(parsed, strides) if kind != "slice"]
    try:
        combined = np.broadcast_arrays(*terms)
    except ValueError:
        shapes = "".join("(" + ",".join(str(n) for n in np.shape(t)) + (",) " if np.ndim(t) == 1 else ") ")
                         for t in terms)
        raise IndexError(f"shape mismatch: indexing arrays could not be broadcast together with shapes {shapes}") from None
    rows = sum(combined[1:], combined[0])
    for i, ((kind, v), stride) in enumerate(zip(parsed, strides)):
        if kind == "slice":
            if i < min(advanced):
                rows = (v * stride).reshape((-1,) + (1,) * rows.ndim) + rows
            else:
                rows = rows[..., None] + v * stride
    return np.asarray(rows)


def _last_axis(k: Any, axis: int, size: int) -> tuple[int, int, Any]:
    """The columns to read for the last axis and what then selects among them."""
    if _is_int(k):
        k = _int_index(k, axis, size)
        return k, k + 1, 0
    if isinstance(k, slice):
        start, stop, step = k.indices(size)
        picked = range(start, stop, step)
        if not picked:
            return 0, 0, slice(None)
        low, high = min(picked), max(picked) + 1
        return low, high, slice(start - low, None, step) if step != 1 else slice(None)
    if isinstance(k, (np.ndarray, list, tuple)):
        raise IndexError(f"axis {axis} takes an integer or a slice; integer arrays and boolean masks index the "
                         "leading axes")
    raise _not_an_index(k, axis, size)


class LazyArray:
    """A signal matrix of an open file, read only where it is indexed.

    Takes NumPy's basic indexing on every axis, and integer arrays (in any
    order, with repeats) or boolean masks on the leading axes; the result is
    a new NumPy array. ``np.asarray`` reads the whole array.
    """

    def __init__(self, owner: _Handle, shape: tuple[int, ...], dtype: np.dtype):
        self._owner = owner
        self.shape = shape
        self.dtype = dtype

    @property
    def ndim(self) -> int:
        return len(self.shape)

    @property
    def size(self) -> int:
        return int(np.prod(self.shape, dtype=np.int64))

    @property
    def nbytes(self) -> int:
        return self.size * self.dtype.itemsize

    def __len__(self) -> int:
        return self.shape[0]

    def __repr__(self) -> str:
        return f"<korvane lazy array shape={self.shape} dtype={self.dtype} of {self._owner.path!r}>"

    def __getitem__(self, key: Any) -> np.ndarray:
        keys = _expand(key, self.ndim)
        rows = _leading_rows(keys[:-1], self.shape[:-1])
        low, high, pick = _last_axis(keys[-1], self.ndim - 1, self.shape[-1])
        block = self._owner._read_rows(rows.ravel(), low, high)
        return block.reshape(rows.shape + (high - low,))[..., pick]

    def __array__(self, dtype: Any = None, copy: Any = None) -> np.ndarray:
        whole = self[...]
        return whole if dtype is None else whole.astype(dtype, copy=False)

    def __iter__(self) -> Iterator[np.ndarray]:
        for i in range(len(self)):
            yield self[i]


# ---------------------------------------------------------------- handles

# Handles and readers of this process. A fork copies their locks in whatever
# state another thread held them; the child gets fresh ones before it runs.
_LIVE: weakref.WeakSet[Any] = weakref.WeakSet()


def _fresh_locks_in_child() -> None:
    for owner in list(_LIVE):
        owner._lock = threading.Lock()


os.register_at_fork(after_in_child=_fresh_locks_in_child)

class _Handle:
    """What both kinds of handle share: the open file, its identity, closing, pickling."""

    _kind = ""

    def __init__(self, path: str, *, cache_bytes: int = DEFAULT_CACHE_BYTES):
        self._path = path
        self._cache_bytes = cache_bytes
        self._lock = threading.Lock()
        self._closed = False
        _LIVE.add(self)
        identity, outline = identify_and_read(path, self._read_outline)
        native = _io._FileHandle(path, self._kind, cache_bytes)
        # The handle must hold the file the outline describes.
        require_same_file(path, identity)
        self._identity: FileIdentity = identity
        rows, cols = native.shape
        self._adopt(outline, (int(rows), int(cols)))
        self._block_rows = int(native.block_rows)
        self._native: Any = native
        self._pid = os.getpid()

    # -- what each kind defines
    @staticmethod
    def _read_outline(path: str) -> Any:
        raise NotImplementedError

    def _adopt(self, outline: Any, matrix_shape: tuple[int, int]) -> None:
        raise NotImplementedError

    # -- the open file
    @property
    def path(self) -> str:
        """The path the file was opened with."""
        return self._path

    @property
    def cache_bytes(self) -> int:
        """The budget of the cache of decompressed chunks, in bytes."""
        return self._cache_bytes

    @property
    def closed(self) -> bool:
        """Whether the handle was closed."""
        return self._closed

    def _handle(self) -> Any:
        """The native handle of this process: opened again, lazily, after a fork or an unpickling."""
        native = self._native
        if native is not None and self._pid == os.getpid() and not self._closed:
            return native
        with self._lock:
            if self._closed:
                raise ValueError(_CLOSED)
            if self._native is None or self._pid != os.getpid():
                # A child of fork inherits the parent's handle; it leaves it alone and opens its own.
                self._native = read_unchanged(self._path, self._identity,
                                              lambda: _io._FileHandle(self._path, self._kind, self._cache_bytes))
                self._pid = os.getpid()
            return self._native

    def _read_rows(self, rows: np.ndarray, low: int, high: int) -> np.ndarray:
        native = self._handle()
        # The open file is locked against writers in place, but a file renamed
        # over the path (a save) is another one: reads then stop.
        require_same_file(self._path, self._identity)
        block: np.ndarray = native.read_rows(np.ascontiguousarray(rows, dtype=np.int64), low, high)
        return block

    def close(self) -> None:
        """Close the file; reads then raise ValueError. Closing twice is allowed."""
        with self._lock:
            self._closed = True
            native, self._native = self._native, None
        if native is not None and self._pid == os.getpid():
            native.close()

    def __enter__(self: _AnyHandle) -> _AnyHandle:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        native = getattr(self, "_native", None)
        if native is not None and getattr(self, "_pid", None) == os.getpid():
            native.close()

    def _require_open(self) -> None:
        if self._closed:
            raise ValueError(_CLOSED)

    # -- pickling: by path and identity; the other process opens the file on first use
    def __getstate__(self) -> dict[str, Any]:
        self._require_open()
        state = {k: v for k, v in self.__dict__.items() if k not in ("_lock", "_native", "_pid")}
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._lock = threading.Lock()
        _LIVE.add(self)
        self._native = None
        self._pid = os.getpid()
        for value in self.__dict__.values():
            if isinstance(value, LazyArray):
                value._owner = self

    def _cache_stats(self) -> tuple[int, int]:
        """(blocks read from the file so far, bytes cached): for tests and benchmarks."""
        native = self._handle()
        return native.blocks_read, native.cached_bytes

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return f"<korvane.{type(self).__name__} {self._path!r} ({state})>"


class _RowReader:
    """Rows of a file's matrix for the lazy arrays of xarray and Dask: one
    handle per process, opened on the first read and kept, with its cache.

    The file is not locked, so that it can be rewritten while such an array
    exists; each read is checked against the identity the array was made with,
    before and after, and refused once the path names another file or the
    file was rewritten. Pickles as path, kind and identity."""

    def __init__(self, path: str, kind: str, identity: FileIdentity, cache_bytes: int = DEFAULT_CACHE_BYTES):
        self.path, self.kind, self.identity, self.cache_bytes = path, kind, identity, cache_bytes
        self._lock = threading.Lock()
        _LIVE.add(self)
        self._native: Any = None
        self._pid = 0

    def _handle(self) -> Any:
        with self._lock:
            if self._native is None or self._pid != os.getpid():
                self._native = _io._FileHandle(self.path, self.kind, self.cache_bytes, lock_file=False)
                self._pid = os.getpid()
            return self._native

    def rows(self, rows: np.ndarray) -> np.ndarray:
        """Whole rows of the matrix, in the order given, from the file the array was made from."""
        wanted = np.ascontiguousarray(rows, dtype=np.int64).ravel()

        def read() -> np.ndarray:
            native = self._handle()
            block: np.ndarray = native.read_rows(wanted, 0, native.shape[1])
            return block

        return read_unchanged(self.path, self.identity, read)

    def __getstate__(self) -> dict[str, Any]:
        return {"path": self.path, "kind": self.kind, "identity": self.identity, "cache_bytes": self.cache_bytes}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__init__(state["path"], state["kind"], FileIdentity(*state["identity"]),  # type: ignore[misc]
                      state["cache_bytes"])


class ScanFile(_Handle):
    """A .h5sam file opened with :func:`korvane.open`.

    ``signals`` is the (nlines, cols, scanlen) int8 array of the A-scans,
    read lazily; ``header``, ``labels`` and ``starts`` are read at open.

    Parameters
    ----------
    path : str or os.PathLike
        The .h5sam file.
    cache_bytes : int
        Budget of the cache of decompressed chunks, in bytes.

    Raises
    ------
    FileFormatError
        If the file is damaged, or is replaced by another one after it was opened.
    ValueError
        On a read after ``close()`` ("I/O on a closed file").

    Examples
    --------
    >>> import pathlib, tempfile
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "part.h5sam"
    >>> data = np.arange(6 * 40, dtype=np.int64).reshape(6, 40).astype(np.int8)
    >>> kv.SAMScan.from_data(data, kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0)).to_h5sam(path)
    >>> with kv.open(path) as f:
    ...     f.shape, f.signals[1, 0, :3].tolist()
    ((2, 3, 40), [120, 121, 122])
    """

    _kind = "h5sam"

    @staticmethod
    def _read_outline(path: str) -> _io._H5samLayout:
        return _io._read_h5sam_layout(path)

    def _adopt(self, outline: _io._H5samLayout, matrix_shape: tuple[int, int]) -> None:
        header: SAMHeader = outline.header
        rows, scanlen = matrix_shape
        if rows != header.nlines * header.scanspline or scanlen != header.scanlen:
            raise FileFormatError(f"{self._path}: the signal matrix of shape {matrix_shape} disagrees with the "
                                  f"header ({header.nlines} lines of {header.scanspline} signals of {header.scanlen} samples)")
        self.header = header
        self.labels: SAMLabels = outline.labels
        self.starts: np.ndarray | None = outline.starts
        self.shape = (header.nlines, header.scanspline, header.scanlen)
        self.signals = LazyArray(self, self.shape, np.dtype(np.int8))

    def load(self) -> SAMScan:
        """The whole scan in memory, as ``SAMScan.from_file`` gives it.

        Returns
        -------
        SAMScan
            The scan, its samples read at once.

        Raises
        ------
        FileFormatError
            If the file is damaged, or is no longer the one opened.
        ValueError
            If the handle is closed.

        Examples
        --------
        >>> import pathlib, tempfile
        >>> path = pathlib.Path(tempfile.mkdtemp()) / "part.h5sam"
        >>> data = np.arange(6 * 40, dtype=np.int64).reshape(6, 40).astype(np.int8)
        >>> kv.SAMScan.from_data(data, kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0)).to_h5sam(path)
        >>> with kv.open(path) as f:
        ...     f.load().data.shape
        (6, 40)
        """
        self._require_open()
        return read_unchanged(self._path, self._identity, lambda: SAMScan.from_file(self._path))

    def cscan(self, mode: Literal["max", "absmax", "power", "p2p", "rms"] = "absmax", *,
              window: tuple[int, int] | slice | None = None, lines_per_block: int | None = None) -> np.ndarray:
        """C-scan image of the file, read a block of lines at a time.

        Parameters
        ----------
        mode : str, default 'absmax'
            As for ``SAMScan.cscan``: 'absmax', 'max', 'power', 'p2p' or 'rms'.
        window : (start, stop) or slice or None, default None
            The samples of each A-scan that the image reduces (a time gate);
            None takes all of them.
        lines_per_block : int or None
            Lines read at once; by default those of about one stored chunk,
            so memory stays bounded whatever the file's size.

        Returns
        -------
        numpy.ndarray
            The image, shape (nlines, cols), of the dtype ``SAMScan.cscan`` gives.

        Raises
        ------
        ValueError
            For a mode the C-scan does not take, or a closed handle.
        FileFormatError
            If the file is damaged, or is no longer the one opened.

        Examples
        --------
        >>> import pathlib, tempfile
        >>> path = pathlib.Path(tempfile.mkdtemp()) / "part.h5sam"
        >>> data = np.arange(6 * 40, dtype=np.int64).reshape(6, 40).astype(np.int8)
        >>> kv.SAMScan.from_data(data, kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0)).to_h5sam(path)
        >>> with kv.open(path) as f:
        ...     f.cscan("max", window=(0, 10)).tolist()
        [[9, 49, 89], [127, -87, -47]]
        """
        nlines, cols, scanlen = self.shape
        gate = window if isinstance(window, slice) or window is None else slice(*window)
        start, stop, step = (gate or slice(None)).indices(scanlen)
        if step != 1 or stop <= start:
            raise ValueError(f"window must be a non-empty range of samples within 0..{scanlen}, not {window!r}")
        self._require_open()
        if lines_per_block is None:
            lines_per_block = max(1, self._block_rows // max(cols, 1))
        header = self.header.copy()
        parts = []
        for first in range(0, nlines, lines_per_block):
            lines = min(lines_per_block, nlines - first)
            block = self.signals[first:first + lines, :, start:stop].reshape(lines * cols, stop - start)
            header.nlines, header.scanlen = lines, stop - start
            parts.append(SAMScan.from_data(block, header).cscan(mode))
        if not parts:
            return SAMScan.from_data(np.zeros((0, stop - start), np.int8), header).cscan(mode)
        return np.concatenate(parts, axis=0)


class DatasetFile(_Handle):
    """A .h5samd file opened with :func:`korvane.open`.

    ``X`` is the (num_samples, maxlen) float32 matrix of pooled signals, read
    lazily; the labels and the lists of cubes are read at open.

    Parameters
    ----------
    path : str or os.PathLike
        The .h5samd file.
    cache_bytes : int
        Budget of the cache of decompressed chunks, in bytes.

    Raises
    ------
    FileFormatError
        If the file is damaged, or is replaced by another one after it was opened.
    ValueError
        On a read after ``close()`` ("I/O on a closed file").

    Examples
    --------
    >>> import pathlib, tempfile
    >>> folder = pathlib.Path(tempfile.mkdtemp())
    >>> scan = kv.SAMScan.from_data(np.ones((6, 40), dtype=np.int8), kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0))
    >>> scan.to_h5sam(folder / "a.h5sam")
    >>> kv.io.convert_h5sam_to_h5samd([folder / "a.h5sam"], folder / "pool.h5samd")
    >>> with kv.open(folder / "pool.h5samd") as f:
    ...     f.X.shape, f.X[[4, 1]].shape, f.cube_shapes
    ((6, 40), (2, 40), [(2, 3)])
    """

    _kind = "h5samd"

    @staticmethod
    def _read_outline(path: str) -> _io._H5samdOutline:
        return _io._read_h5samd_outline(path)

    def _adopt(self, outline: _io._H5samdOutline, matrix_shape: tuple[int, int]) -> None:
        self.shape = tuple(outline.shape)
        self.X = LazyArray(self, self.shape, np.dtype(np.float32))
        labels = outline.labels
        self.labels: SAMLabels | None = None if labels is None else SAMLabels(labels, outline.label_names)
        self.cube_shapes = [tuple(int(v) for v in pair) for pair in outline.cube_shapes]
        self.cube_resolutions = [float(v) for v in outline.cube_resolutions]
        self.scanlens = [int(v) for v in outline.scanlens]
        rates = outline.cube_samplerates
        self.cube_samplerates = None if rates is None else [float(v) for v in rates]
        self.train_indices = np.arange(self.shape[0], dtype=np.int64)
        self.test_indices = np.empty(0, dtype=np.int64)
        self._label_values = None if labels is None else np.asarray(labels, dtype=np.int8)

    @property
    def num_samples(self) -> int:
        """Rows of ``X``."""
        return int(self.shape[0])

    @property
    def maxlen(self) -> int:
        """Columns of ``X``: the longest scan length of the pool."""
        return int(self.shape[1])

    @property
    def chunk_rows(self) -> int:
        """Rows per stored chunk of ``X``: reads that keep to few of them are fast."""
        return self._block_rows

    def load(self) -> SAMDataset:
        """The whole dataset in memory, as ``SAMDataset.load`` gives it.

        Returns
        -------
        SAMDataset
            The dataset, its matrix read at once.

        Raises
        ------
        FileFormatError
            If the file is damaged, or is no longer the one opened.
        ValueError
            If the handle is closed.

        Examples
        --------
        >>> import pathlib, tempfile
        >>> folder = pathlib.Path(tempfile.mkdtemp())
        >>> scan = kv.SAMScan.from_data(np.ones((6, 40), dtype=np.int8), kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0))
        >>> scan.to_h5sam(folder / "a.h5sam")
        >>> kv.io.convert_h5sam_to_h5samd([folder / "a.h5sam"], folder / "pool.h5samd")
        >>> with kv.open(folder / "pool.h5samd") as f:
        ...     f.load().X.shape
        (6, 40)
        """
        self._require_open()
        return read_unchanged(self._path, self._identity, lambda: SAMDataset.load(self._path))
