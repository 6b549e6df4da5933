"""Dask scheduling of korvane work: beyond one process's memory and one machine.

Needs the optional dependencies (``pip install 'korvane[dask]'``).

- :func:`from_h5samd` opens a ``.h5samd`` dataset as a lazy ``dask.array``
  whose blocks are rows of ``X`` read natively, only the chunks they need;
- :func:`preprocess` applies a dataset preprocessing strategy block by block;
- :func:`map_scans` runs a per-file pipeline with one task per ``.h5sam`` file;
- :func:`convert` pools ``.h5sam`` files into one ``.h5samd`` file, reading
  (and optionally preparing) the scans on the workers and writing in this
  process.

Paths travel to the workers, not scans: every worker opens its own files, so
they must be reachable under the same paths (one machine, or a shared file
system). The functions take a ``distributed.Client``; with ``client=None``
they use the current client when one exists, otherwise they run in this
process.
"""

from __future__ import annotations

import collections
import functools
import os
from collections.abc import Callable, Sequence
from typing import Any, NamedTuple

import numpy as np

try:
    import dask
    import dask.array as da
    from dask.base import tokenize
except ImportError as error:  # pragma: no cover - exercised without the extra
    raise ImportError("korvane.dask needs Dask: pip install 'korvane[dask]'") from error

from _korvane import SAMScan
from _korvane import io as _io
from _korvane import preprocessing as _preprocessing

from ._file_identity import FileIdentity, identify_and_read, require_block_shape
from ._open import _RowReader

__all__ = ["LazyDataset", "from_h5samd", "preprocess", "map_scans", "convert"]

PathLike = str | os.PathLike[str]


# ---------------------------------------------------------------- datasets


class LazyDataset(NamedTuple):
    """A ``.h5samd`` dataset with ``X`` left on disk.

    Attributes
    ----------
    X : dask.array.Array
        float32 (num_samples, maxlen), one block per ``rows_per_chunk`` rows.
    labels : numpy.ndarray or None
        int8 label value of every row; None for an unsupervised dataset (as
        ``SAMDataset.load`` gives them).
    label_names : list of str
        Name of each label value (empty for an unsupervised dataset).
    cube_ids : numpy.ndarray
        int32 cube id of every row.

    Examples
    --------
    >>> import pathlib, tempfile
    >>> import korvane.dask as kd
    >>> folder = pathlib.Path(tempfile.mkdtemp())
    >>> data = np.arange(6 * 50, dtype=np.int8).reshape(6, 50)
    >>> scan = kv.SAMScan.from_data(data, kv.SAMHeader(3, 2, 50, 100.0, 0, 25.0))
    >>> scan.to_h5sam(folder / "a.h5sam")
    >>> kv.SAMDataset.convert_from_paths([folder / "a.h5sam"] * 2, folder / "pool.h5samd").num_samples
    12
    >>> lazy = kd.from_h5samd(folder / "pool.h5samd")
    >>> lazy.X.shape, lazy.cube_ids.tolist()
    ((12, 50), [0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1])
    """

    X: Any
    labels: np.ndarray | None
    label_names: list[str]
    cube_ids: np.ndarray


_BLOCK_CACHE_BYTES = 8 * 1024 * 1024


class _RowsOfX:
    """``X`` of a ``.h5samd`` file as the array-like ``dask.array.from_array``
    slices: each block reads its rows through the process's open handle of the
    file (kept between blocks, with its cache of decompressed chunks), after
    checking that the path still names the file that was opened. Pickles as its
    path, shape and that file's identity, so the check travels with the task to
    any worker, which opens the file once."""

    dtype = np.dtype(np.float32)
    ndim = 2

    def __init__(self, path: str, shape: tuple[int, int], identity: FileIdentity):
        self.path = path
        self.shape = shape
        self.identity = identity
        # Blocks are whole stored chunks read in order: a small cache is enough,
        # and each worker process keeps its memory for the blocks themselves.
        self._reader = _RowReader(path, "h5samd", identity, cache_bytes=_BLOCK_CACHE_BYTES)

    def __getitem__(self, key: tuple[slice, slice]) -> np.ndarray:
        rows, cols = key if isinstance(key, tuple) else (key, slice(None))
        picked = np.arange(*rows.indices(self.shape[0]), dtype=np.int64)
        block = self._reader.rows(picked)
        require_block_shape(self.path, block.shape, (picked.size, self.shape[1]))
        return block[:, cols]


def _default_rows_per_chunk(chunk_rows: int, cols: int) -> int:
    # Whole stored chunks up to Dask's configured block size.
    budget = dask.utils.parse_bytes(dask.config.get("array.chunk-size"))
    per_chunk = max(1, chunk_rows * cols * 4)
    return chunk_rows * max(1, budget // per_chunk)


def from_h5samd(path: PathLike, rows_per_chunk: int | None = None) -> LazyDataset:
    """Open a .h5samd dataset with ``X`` as a lazy dask array.

    Parameters
    ----------
    path : str or os.PathLike
        The .h5samd file. Workers open it under the same path.
    rows_per_chunk : int or None, default None
        Rows per block of ``X``. None takes whole stored chunks of ``X`` up
        to Dask's ``array.chunk-size``, so that no stored chunk is inflated
        for two blocks.

    Returns
    -------
    LazyDataset
        ``X`` (dask array), ``labels``, ``label_names`` and ``cube_ids``
        (NumPy arrays, read now). A block of ``X`` computed after the file
        was replaced or rewritten raises ``korvane.FileFormatError``: open
        it again.

    Raises
    ------
    RuntimeError
        If the file cannot be read as a .h5samd dataset (the message says why).
    ValueError
        If ``rows_per_chunk`` is less than 1.
    TypeError
        If ``rows_per_chunk`` is neither an int nor None.

    Examples
    --------
    >>> import pathlib, tempfile
    >>> import korvane.dask as kd
    >>> folder = pathlib.Path(tempfile.mkdtemp())
    >>> data = np.arange(6 * 50, dtype=np.int8).reshape(6, 50)
    >>> scan = kv.SAMScan.from_data(data, kv.SAMHeader(3, 2, 50, 100.0, 0, 25.0))
    >>> scan.to_h5sam(folder / "a.h5sam")
    >>> pool = kv.SAMDataset.convert_from_paths([folder / "a.h5sam"], folder / "pool.h5samd")
    >>> lazy = kd.from_h5samd(folder / "pool.h5samd", rows_per_chunk=4)
    >>> lazy.X.chunks[0], np.array_equal(lazy.X.compute(), pool.X)
    ((4, 2), True)
    """
    file = os.fspath(path)
    identity, outline = identify_and_read(file, _io._read_h5samd_outline)
    rows, cols = outline.shape
    if rows_per_chunk is None:
        rows_per_chunk = _default_rows_per_chunk(outline.chunk_rows, cols)
    elif isinstance(rows_per_chunk, bool) or not isinstance(rows_per_chunk, (int, np.integer)):
        raise TypeError(f"rows_per_chunk must be an int or None, not {type(rows_per_chunk).__name__}")
    elif rows_per_chunk < 1:
        raise ValueError(f"rows_per_chunk must be at least 1, got {rows_per_chunk}")
    X = da.from_array(
        _RowsOfX(file, (rows, cols), identity),
        chunks=(int(rows_per_chunk), cols),
        # A rewritten file gets new task names, so no stale block is reused.
        name="h5samd-X-" + tokenize(file, identity, int(rows_per_chunk)),
        lock=False,
        asarray=False,
        fancy=False,
        meta=np.empty((0, 0), np.float32),
    )
    shapes = outline.cube_shapes
    cube_ids = np.repeat(np.arange(len(shapes), dtype=np.int32), shapes[:, 0].astype(np.int64) * shapes[:, 1])
    return LazyDataset(X, outline.labels, list(outline.label_names), cube_ids)


def _apply_strategy(block: np.ndarray, strategy: str, params: dict[str, Any]) -> np.ndarray:
    return _preprocessing._apply_strategy(np.ascontiguousarray(block, np.float32), strategy, **params)


def preprocess(x: Any, strategy: str, **params: Any) -> Any:
    """Apply a dataset preprocessing strategy block by block.

    Every strategy works row by row, so the result equals
    ``SAMDataset._preprocess(strategy, **params)`` on the whole matrix while
    only a few blocks of rows are in memory at a time.

    Parameters
    ----------
    x : dask.array.Array or numpy.ndarray
        2-D signal matrix, one signal per row (``from_h5samd(...).X``);
        converted to float32. Blocks that split rows are joined first.
    strategy : str
        A strategy of ``SAMDataset._preprocess``: the name of a function of
        ``korvane.preprocessing``.
    **params
        The strategy's keywords, as for ``SAMDataset._preprocess``.

    Returns
    -------
    dask.array.Array
        Lazy float32 result with the row blocks of ``x``. The strategy and
        its arguments are checked now, not when the result is computed.

    Raises
    ------
    ValueError
        If ``x`` is not 2-D, or the strategy or its keywords are invalid.

    Examples
    --------
    >>> import korvane.dask as kd
    >>> x = np.random.default_rng(0).normal(size=(100, 64)).astype(np.float32)
    >>> y = kd.preprocess(x, "normalize", mode="max")
    >>> np.array_equal(y.compute(), kv.preprocessing.normalize(x, "max"))
    True
    """
    x = da.asarray(x)
    if x.ndim != 2:
        raise ValueError(f"preprocess needs a 2-D signal matrix, got {x.ndim} dimensions")
    if x.dtype != np.float32:
        x = x.astype(np.float32)
    if x.numblocks[1] != 1:
        x = x.rechunk({1: -1})
    # One row of zeros checks the strategy and its keywords and tells the
    # result's width ('gate' changes it).
    width = _apply_strategy(np.zeros((1, x.shape[1]), np.float32), strategy, params).shape[1]
    return x.map_blocks(
        functools.partial(_apply_strategy, strategy=strategy, params=dict(params)),
        dtype=np.float32,
        chunks=(x.chunks[0], (width,)),
        meta=np.empty((0, 0), np.float32),
        name="korvane-preprocess-" + tokenize(x.name, strategy, sorted(params.items())),
    )


# ---------------------------------------------------------------- files


def _current_client(client: Any) -> Any:
    if client is not None:
        return client
    try:
        from distributed import default_client
    except ImportError:  # pragma: no cover - distributed is part of the extra
        return None
    try:
        return default_client()
    except ValueError:  # no client in this process
        return None


def _load_and_apply(path: str, apply: Callable[[SAMScan], Any]) -> Any:
    return apply(SAMScan.from_file(path))


def map_scans(func: Callable[[SAMScan], Any], paths: Sequence[PathLike], client: Any = None) -> list[Any]:
    """Run ``func`` on every .h5sam file, one task per file.

    Parameters
    ----------
    func : callable
        ``func(scan)`` receives the loaded ``SAMScan`` on a worker; what it
        returns comes back to this process, so return results (arrays,
        numbers), not whole scans.
    paths : sequence of str or os.PathLike
        The .h5sam files, opened by the workers under these paths.
    client : distributed.Client or None, default None
        Where the tasks run; None uses the current client, or Dask's local
        threaded scheduler when there is none. A task whose worker dies is
        run again elsewhere.

    Returns
    -------
    list
        ``func``'s results in the order of ``paths``.

    Raises
    ------
    Exception
        What ``func`` or the reading of a file raises (a ``RuntimeError`` that
        says why for a file that cannot be read).

    Examples
    --------
    >>> import pathlib, tempfile
    >>> import korvane.dask as kd
    >>> folder = pathlib.Path(tempfile.mkdtemp())
    >>> data = np.arange(6 * 50, dtype=np.int8).reshape(6, 50)
    >>> scan = kv.SAMScan.from_data(data, kv.SAMHeader(3, 2, 50, 100.0, 0, 25.0))
    >>> scan.to_h5sam(folder / "a.h5sam")
    >>> kd.map_scans(lambda s: s.cscan("max").shape, [folder / "a.h5sam"] * 2)
    [(2, 3), (2, 3)]
    """
    files = [os.fspath(p) for p in paths]
    client = _current_client(client)
    if client is None:
        tasks = [dask.delayed(_load_and_apply, pure=False)(p, func) for p in files]
        return list(dask.compute(*tasks))
    futures = client.map(_load_and_apply, files, apply=func, pure=False)
    try:
        return client.gather(futures)
    finally:
        client.cancel(futures)


# Both passes of a conversion give values that pickle: nothing but paths,
# cube outlines and packed cubes crosses process boundaries.


def _naming(path: str, call: Callable[..., Any], *args: Any) -> Any:
    """call(*args); a failure whose message does not name `path` is raised again naming it."""
    try:
        return call(*args)
    except UnicodeDecodeError as error:
        raise ValueError(f"{path}: a text in the file is not UTF-8 ({error.reason})") from error
    except (ValueError, RuntimeError, OSError) as error:
        if path in str(error):
            raise
        try:
            named = type(error)(f"{path}: {error}")
        except Exception:  # noqa: BLE001 - an exception class with a constructor of its own
            error.add_note(f"while reading {path}")
            raise error from None
        raise named from error


def _outline_of_scan(scan: SAMScan) -> _io._CubeOutline:
    rows, cols = scan.data.shape
    return _io._CubeOutline(rows, cols, scan.header, scan.samlabels)


def _prepared(path: str, prepare: Callable[[SAMScan], SAMScan | None]) -> SAMScan:
    scan = SAMScan.from_file(path)
    result = prepare(scan)
    return scan if result is None else result


def _outline(path: str, prepare: Callable[[SAMScan], SAMScan | None] | None) -> _io._CubeOutline:
    if prepare is None:
        return _naming(path, _io._read_h5sam_outline, path)
    return _naming(path, lambda: _outline_of_scan(_prepared(path, prepare)))


def _samples(path: str, prepare: Callable[[SAMScan], SAMScan | None] | None) -> np.ndarray:
    if prepare is None:
        return _naming(path, lambda: _io.read_h5sam(path)[0])
    return _naming(path, lambda: np.ascontiguousarray(_prepared(path, prepare).data))


def _packed_samples(path: str, prepare: Any, place: tuple[int, int, int], pad_value: float) -> _io._PackedCube:
    # The worker deflates the cube's chunks, so the one writer only stores them.
    return _naming(path, _io._pack_cube_rows, _samples(path, prepare), *place, pad_value)


def _places(outlines: list[_io._CubeOutline]) -> list[tuple[int, int, int]]:
    """(first row, total rows, maxlen) of each cube in the pooled X."""
    rows = [o.rows for o in outlines]
    total, maxlen = sum(rows), max(o.cols for o in outlines)
    firsts = np.concatenate([[0], np.cumsum(rows)[:-1]]).tolist()
    return [(first, total, maxlen) for first in firsts]


class _InProcess:
    """Runs the conversion's tasks in this process, when they are asked for."""

    def outlines(self, paths: list[str], prepare: Any) -> list[_io._CubeOutline]:
        return [_outline(p, prepare) for p in paths]

    def samples(self, paths: list[str], prepare: Any, outlines: list[_io._CubeOutline], pad_value: float,
                in_flight: int | None) -> Callable[[int], np.ndarray]:
        return lambda i: _samples(paths[i], prepare)

    def cancel(self) -> None:
        pass


class _OnCluster:
    """Runs the conversion's tasks on a cluster, a bounded number at a time."""

    def __init__(self, client: Any):
        self.client = client
        self.pending: collections.deque = collections.deque()

    def outlines(self, paths: list[str], prepare: Any) -> list[_io._CubeOutline]:
        futures = self.client.map(_outline, paths, prepare=prepare, pure=False)
        try:
            return self.client.gather(futures)
        finally:
            self.client.cancel(futures)

    def samples(self, paths: list[str], prepare: Any, outlines: list[_io._CubeOutline], pad_value: float,
                in_flight: int | None) -> Callable[[int], _io._PackedCube]:
        places = _places(outlines)
        if in_flight is None:
            in_flight = max(2, 2 * sum(self.client.nthreads().values()))
        upcoming = iter(range(len(paths)))

        def submit_up_to_limit() -> None:
            while len(self.pending) < in_flight:
                i = next(upcoming, None)
                if i is None:
                    return
                self.pending.append(
                    self.client.submit(_packed_samples, paths[i], prepare, places[i], float(pad_value), pure=False))

        def next_block(i: int) -> _io._PackedCube:
            submit_up_to_limit()
            future = self.pending.popleft()
            block = future.result()
            future.release()
            submit_up_to_limit()
            return block

        return next_block

    def cancel(self) -> None:
        if self.pending:
            self.client.cancel(list(self.pending))
            self.pending.clear()


def convert(
    paths: Sequence[PathLike],
    output: PathLike,
    prepare: Callable[[SAMScan], SAMScan | None] | None = None,
    client: Any = None,
    *,
    pad_value: float = 0.0,
    unsupervised: bool | None = None,
    max_in_flight: int | None = None,
) -> LazyDataset:
    """Pool .h5sam files into one .h5samd file, reading and preparing the scans on workers.

    With ``prepare=None`` the file equals the one ``SAMDataset.convert_from_paths``
    writes. A first pass of tasks gives each file's shape and labels; a
    second reads each file again (and prepares it again), and this process
    writes the samples in input order as they arrive, with at most
    ``max_in_flight`` matrices on their way. The output replaces an existing
    file only once it is complete.

    Parameters
    ----------
    paths : sequence of str or os.PathLike
        The .h5sam files, one cube each, in cube order.
    output : str or os.PathLike
        The .h5samd file to write.
    prepare : callable or None, default None
        ``prepare(scan)`` runs on a worker for every loaded scan, twice (once
        per pass), and returns the scan to pool (or None when it changed the
        scan in place), for example a gated and downsampled copy. It must
        give the same scan both times.
    client : distributed.Client or None, default None
        Where the tasks run; None uses the current client, or runs every
        task in this process when there is none. A task whose worker dies
        is run again elsewhere.
    pad_value : float, default 0.0
        Value written after the samples of shorter scans.
    unsupervised : bool or None, default None
        As for ``SAMDataset.convert_from_paths``.
    max_in_flight : int or None, default None
        Signal matrices submitted but not yet written; None allows two per
        worker thread. Bounds this process's memory.

    Returns
    -------
    LazyDataset
        The written file opened with :func:`from_h5samd`: the lazy
        counterpart of the ``SAMDataset`` that ``convert_from_paths``
        returns (``SAMDataset.load(output)`` gives that one in memory).

    Raises
    ------
    ValueError
        If ``paths`` is empty or names ``output``, or ``max_in_flight`` is less
        than 1.
    RuntimeError
        If a file cannot be read or the output cannot be written; an existing
        output stays as it was.

    Warns
    -----
    korvane.SampleRateWarning
        When the (prepared) scans have different sample rates.

    Examples
    --------
    >>> import pathlib, tempfile
    >>> import korvane.dask as kd
    >>> folder = pathlib.Path(tempfile.mkdtemp())
    >>> data = np.arange(6 * 50, dtype=np.int8).reshape(6, 50)
    >>> scan = kv.SAMScan.from_data(data, kv.SAMHeader(3, 2, 50, 100.0, 0, 25.0))
    >>> scan.to_h5sam(folder / "a.h5sam")
    >>> pooled = kd.convert([folder / "a.h5sam"] * 3, folder / "pool.h5samd",
    ...                     prepare=lambda s: s.downsample(2, "mean"))
    >>> pooled.X.shape
    (18, 25)
    """
    files = [os.fspath(p) for p in paths]
    target = os.fspath(output)
    _io._check_conversion_paths(files, target)
    if max_in_flight is not None and max_in_flight < 1:
        raise ValueError(f"max_in_flight must be at least 1, got {max_in_flight}")
    client = _current_client(client)
    if client is None and prepare is None:
        _io.convert_h5sam_to_h5samd(files, target, pad_value, unsupervised)
        return from_h5samd(target)
    runner: _InProcess | _OnCluster = _InProcess() if client is None else _OnCluster(client)
    try:
        outlines = runner.outlines(files, prepare)
        samples = runner.samples(files, prepare, outlines, pad_value, max_in_flight)
        _io._convert_cubes(outlines, files, target, pad_value, unsupervised, samples)
    finally:
        runner.cancel()
    return from_h5samd(target)
