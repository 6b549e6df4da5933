"""korvane files and objects as xarray Datasets, with physical coordinates.

Needs the optional dependency (``pip install 'korvane[xarray]'``), which
registers the backend ``korvane`` with xarray:

>>> import xarray as xr
>>> ds = xr.open_dataset("part.h5sam", engine="korvane")            # doctest: +SKIP
>>> ds.signals.sel(x=slice(0.0, 1.5)).isel(y=10).values              # doctest: +SKIP
>>> ds = xr.open_dataset("part.h5sam", engine="korvane", chunks={})  # dask  # doctest: +SKIP

A ``.h5sam`` acquisition opens as

- ``signals`` (``y``, ``x``, ``t``): the int8 samples, read lazily: a
  selection inflates only the stored chunks that hold its lines, without the
  interpreter lock;
- ``labels`` (``y``, ``x``): int8 class of each signal, with the CF
  attributes ``flag_values`` and ``flag_meanings`` (-1 is ``unlabeled``);
- ``starts`` (``y``, ``x``): int32 start index of each signal, when the file
  has them, with the coordinate ``t_offset`` (``y``, ``x``): how many ns
  after ``t`` each signal's samples were recorded (``starts * 1000 /
  samplerate``, 0 for a start of -1), so sample ``t`` of a gated signal was
  recorded at ``t + t_offset``;
- coordinates ``x`` and ``y`` in mm (``index * resolution / 1000``, the
  resolution being µm per pixel) and ``t`` in ns (``tzero + k * 1000 /
  samplerate``), each with a ``units`` attribute; a coordinate whose header
  field is not a positive number is left out;
- ``t`` indexed by a :class:`SampleTimeIndex`, which knows the sample rate
  its times were taken at: aligning, combining or concatenating files of
  different sample rates (``xr.open_mfdataset``, ``xr.concat``,
  ``xr.combine_by_coords``, arithmetic) warns with
  ``korvane.SampleRateWarning`` instead of joining their times silently;
- the header fields and its ``extra`` entries as attributes (flags as 0/1).

A ``.h5samd`` dataset opens as ``X`` (``signal``, ``t``; float32, lazy),
``labels`` (``signal``) for a supervised dataset, the coordinates
``cube_id``, ``line`` and ``col`` of every signal, the per-cube
``cube_shapes``, ``cube_resolutions`` and ``scanlens``, ``cube_samplerates``
(MHz) and ``cube_tzeros`` (ns) when the file stores them, and ``Z``/``V``
when present (read at once). ``t`` is in ns when every cube shares one
sample rate and time origin, and counts samples otherwise.

The lazy variables read their file again, by path, whenever values are
needed. A file replaced or rewritten since it was opened is refused with
``korvane.FileFormatError`` ("... changed since it was opened ...; open it
again"), never read as if it were the file that was opened.

:meth:`SAMScan.to_xarray` and :meth:`SAMDataset.to_xarray` give the same
Datasets for objects in memory, sharing their arrays.
"""

from __future__ import annotations

import math
import os
import re
import sys
import warnings
from collections.abc import Callable, Iterable, Sequence
from typing import Any

import numpy as np

try:
    import xarray as xr
    from xarray.backends import BackendArray, BackendEntrypoint
    from xarray.core import indexing
    from xarray.core.indexes import PandasIndex
except ImportError as error:  # pragma: no cover - exercised without the extra
    raise ImportError("korvane.xarray needs xarray: pip install 'korvane[xarray]'") from error

from _korvane import FileFormatError, SAMDataset, SAMHeader, SampleRateWarning, SAMScan
from _korvane import io as _io

from ._file_identity import FileIdentity, identify_and_read, require_block_shape, require_same_file
from ._open import _leading_rows, _RowReader
from ._time import sample_times

__all__ = ["KorvaneBackendEntrypoint", "SampleTimeIndex", "scan_to_xarray", "dataset_to_xarray"]

UNLABELED_NAME = "unlabeled"

# ---------------------------------------------------------------- coordinates


def _positive(value: float) -> bool:
    return isinstance(value, (int, float)) and math.isfinite(value) and value > 0


def grid_coords(nlines: int, cols: int, resolution: float) -> dict[str, xr.Variable]:
    """``x`` and ``y`` in mm from the resolution in µm per pixel; none when it is not positive."""
    if not _positive(resolution):
        return {}
    attrs = {"units": "mm", "resolution_um": float(resolution)}
    return {
        "y": xr.Variable("y", np.arange(nlines) * (resolution / 1000.0), {**attrs, "long_name": "line position"}),
        "x": xr.Variable("x", np.arange(cols) * (resolution / 1000.0), {**attrs, "long_name": "column position"}),
    }


def _rate_text(samplerate: float | None) -> str:
    return "sample indices (pools of several rates)" if samplerate is None else f"{samplerate:g} MHz"


def _outside_the_libraries() -> int:
    """The stack level of the first caller outside korvane.xarray and xarray, for warnings."""
    inside = (os.path.dirname(xr.__file__) + os.sep, os.path.abspath(__file__))
    level, frame = 2, sys._getframe(2)  # the caller of the function that warns
    while os.path.abspath(frame.f_code.co_filename).startswith(inside) and frame.f_back is not None:
        frame, level = frame.f_back, level + 1
    return level


def _joined_rates(indexes: Sequence[SampleTimeIndex], what: str) -> frozenset[float | None]:
    """The rates of `indexes` together; a SampleRateWarning when they bring a rate the first lacks."""
    rates = frozenset().union(*(index.rates for index in indexes))
    if len(rates) > 1 and rates != indexes[0].rates:
        fastest_first = sorted(rates, key=lambda rate: -1.0 if rate is None else rate, reverse=True)
        named = " and ".join(_rate_text(rate) for rate in fastest_first)
        warnings.warn(f"t coordinates of {named} were {what}: a position on t is no longer one "
                      "sampling instant of every signal, and the samplerate attribute holds only one of the "
                      "rates. Downsample to one rate first (SAMScan.downsample), or pass join='exact' to refuse.",
                      SampleRateWarning, stacklevel=_outside_the_libraries())
    return rates


class SampleTimeIndex(PandasIndex):
    """The index of ``t``: the sample times and the sample rate they were taken at.

    Signals of different sample rates share no time grid, so joining their
    ``t`` (the outer join of ``xr.open_mfdataset`` or ``xr.concat``, the
    inner join of arithmetic), reindexing one onto the other or concatenating
    them along ``t`` warns with ``korvane.SampleRateWarning`` (an error under
    ``warnings.simplefilter("error", korvane.SampleRateWarning)``); the
    result's index carries no rate. Times of one rate combine silently.

    Parameters
    ----------
    array : array_like
        The times (ns), or sample indices where the signals have several rates.
    dim : str
        The dimension, ``"t"``.
    coord_dtype : numpy.dtype, optional
        The coordinate's dtype.
    fastpath : bool, default False
        ``array`` is already a ``pandas.Index``.
    samplerate : float or None, default None
        The sample rate in MHz; None for sample indices of several rates.

    Raises
    ------
    ValueError
        From :meth:`from_variables`, if not given exactly one 1-D variable.

    Examples
    --------
    >>> import numpy as np
    >>> import korvane as kv
    >>> header = kv.SAMHeader(3, 2, 50, 100.0, 0, 25.0)
    >>> ds = kv.SAMScan.from_data(np.zeros((6, 50), dtype=np.int8), header).to_xarray()
    >>> type(ds.xindexes["t"]).__name__, ds.xindexes["t"].samplerate
    ('SampleTimeIndex', 100.0)
    """

    __slots__ = ("rates",)

    def __init__(self, array: Any, dim: Any, coord_dtype: Any = None, *, fastpath: bool = False,
                 samplerate: float | None = None):
        super().__init__(array, dim, coord_dtype, fastpath=fastpath)
        self.rates: frozenset[float | None] = frozenset([samplerate])

    @property
    def samplerate(self) -> float | None:
        """The sample rate in MHz; None for sample indices or times of several rates.

        Returns
        -------
        float or None
            The one rate of the times.
        """
        return next(iter(self.rates)) if len(self.rates) == 1 else None

    def _replace(self, index: Any, dim: Any = None, coord_dtype: Any = None) -> SampleTimeIndex:
        replaced = SampleTimeIndex(index, self.dim if dim is None else dim,
                                   self.coord_dtype if coord_dtype is None else coord_dtype, fastpath=True)
        return _rated(replaced, self.rates)

    @classmethod
    def from_variables(cls, variables: Any, *, options: Any) -> SampleTimeIndex:
        """The index of one ``t`` variable; ``options`` may give its ``samplerate``.

        Parameters
        ----------
        variables : mapping of str to xarray.Variable
            The one coordinate variable.
        options : mapping
            ``samplerate`` in MHz, or None (the default) for sample indices.

        Returns
        -------
        SampleTimeIndex
            The index.

        Raises
        ------
        ValueError
            If not given exactly one 1-D variable.

        Examples
        --------
        >>> import xarray as xr
        >>> from korvane.xarray import SampleTimeIndex
        >>> t = {"t": xr.Variable("t", [0.0, 2.0, 4.0])}
        >>> SampleTimeIndex.from_variables(t, options={"samplerate": 500.0}).samplerate
        500.0
        """
        index = super().from_variables(variables, options=options)
        assert isinstance(index, SampleTimeIndex)  # PandasIndex builds it as cls
        return _rated(index, frozenset([options.get("samplerate")]))

    @classmethod
    def concat(cls, indexes: Sequence[SampleTimeIndex], dim: Any, positions: Any = None) -> SampleTimeIndex:
        """The times of ``indexes`` one after the other, warning when their rates differ.

        Parameters
        ----------
        indexes : sequence of SampleTimeIndex
            The indexes to concatenate.
        dim : str
            The dimension.
        positions : sequence of arrays of int, optional
            Where each index's values go.

        Returns
        -------
        SampleTimeIndex
            The concatenated index; its rate is None when the rates differ.

        Raises
        ------
        ValueError
            If the indexes are of different dimensions.

        Examples
        --------
        >>> import xarray as xr
        >>> from korvane.xarray import SampleTimeIndex
        >>> a = SampleTimeIndex([0.0, 2.0], "t", samplerate=500.0)
        >>> SampleTimeIndex.concat([a, SampleTimeIndex([4.0, 6.0], "t", samplerate=500.0)], "t").samplerate
        500.0
        """
        rates = _joined_rates(indexes, "concatenated along t") if indexes else frozenset([None])
        return _rated(super().concat(indexes, dim, positions), rates)

    def equals(self, other: Any, *, exclude: Any = None) -> bool:
        """Whether ``other`` holds the same times at the same sample rate.

        Parameters
        ----------
        other : xarray.Index
            The index to compare with.
        exclude : frozenset, optional
            Dimensions to leave out of the comparison (none for a 1-D index).

        Returns
        -------
        bool
            True when times, dimension and sample rate agree.

        Examples
        --------
        >>> from korvane.xarray import SampleTimeIndex
        >>> a = SampleTimeIndex([0.0, 4.0], "t", samplerate=250.0)
        >>> a.equals(SampleTimeIndex([0.0, 4.0], "t", samplerate=500.0))
        False
        """
        return super().equals(other) and getattr(other, "rates", None) == self.rates

    def join(self, other: SampleTimeIndex, how: str = "inner") -> SampleTimeIndex:
        """The union (``how="outer"``) or intersection of two indexes' times, warning when their rates differ.

        Parameters
        ----------
        other : SampleTimeIndex
            The other index.
        how : {"inner", "outer"}, default "inner"
            The kind of join.

        Returns
        -------
        SampleTimeIndex
            The joined index; its rate is None when the rates differ.

        Warns
        -----
        korvane.SampleRateWarning
            When the two indexes' sample rates differ.

        Examples
        --------
        >>> from korvane.xarray import SampleTimeIndex
        >>> a = SampleTimeIndex([0.0, 2.0], "t", samplerate=500.0)
        >>> a.join(SampleTimeIndex([2.0, 4.0], "t", samplerate=500.0), how="outer").index.tolist()
        [0.0, 2.0, 4.0]
        """
        rates = _joined_rates([self, other], f"joined ({how} join)")
        return _rated(super().join(other, how), rates)

    def reindex_like(self, other: SampleTimeIndex, method: Any = None, tolerance: Any = None) -> dict[Any, Any]:
        """Where each of ``other``'s times is in this index, warning when their rates differ.

        Parameters
        ----------
        other : SampleTimeIndex
            The index to reindex onto.
        method : str, optional
            As for ``pandas.Index.get_indexer``.
        tolerance : optional
            As for ``pandas.Index.get_indexer``.

        Returns
        -------
        dict
            The positional indexer of the dimension.

        Raises
        ------
        ValueError
            If this index has duplicate times.

        Examples
        --------
        >>> from korvane.xarray import SampleTimeIndex
        >>> a = SampleTimeIndex([0.0, 2.0, 4.0], "t", samplerate=500.0)
        >>> a.reindex_like(SampleTimeIndex([2.0, 4.0], "t", samplerate=500.0))["t"].tolist()
        [1, 2]
        """
        _joined_rates([other, self], "aligned by reindexing")
        return super().reindex_like(other, method, tolerance)


def _rated(index: SampleTimeIndex, rates: frozenset[float | None]) -> SampleTimeIndex:
    index.rates = rates
    return index


def with_sample_times(ds: xr.Dataset, samplerate: float | None) -> xr.Dataset:
    """`ds` with its ``t`` indexed by a SampleTimeIndex of `samplerate` (None: sample indices)."""
    if "t" not in ds.coords:
        return ds
    return ds.drop_indexes("t").set_xindex("t", SampleTimeIndex, samplerate=samplerate)


def time_coord(scanlen: int, samplerate: float, tzero: int) -> dict[str, xr.Variable]:
    """``t`` in ns, ``tzero + k * 1000 / samplerate``; none when the sample rate is not positive."""
    if not _positive(samplerate):
        return {}
    t = sample_times(samplerate, tzero, scanlen)
    return {"t": xr.Variable("t", t, {"units": "ns", "long_name": "sample time"})}


def _time_offsets(starts: np.ndarray, samplerate: float) -> xr.Variable:
    """Each signal's delay after the ``t`` axis in ns: its start index in time, -1 counting as 0."""
    offsets = np.maximum(starts.astype(np.float64), 0.0) * (1000.0 / samplerate)
    return xr.Variable(("y", "x"), offsets,
                       {"units": "ns", "long_name": "delay of the signal's samples after t",
                        "comment": "sample t of a signal was recorded at t + t_offset"})


def _pooled_time_origin(samplerates: Any, tzeros: Any) -> tuple[float, int] | None:
    """The sample rate and time origin every cube shares, or None."""
    if samplerates is not None and len(samplerates) and tzeros is not None:
        rates, origins = np.unique(np.asarray(samplerates)), np.unique(np.asarray(tzeros))
        if rates.size == 1 and origins.size == 1 and _positive(float(rates[0])):
            return float(rates[0]), int(origins[0])
    return None


def _pooled_time_coord(maxlen: int, samplerates: Any, tzeros: Any) -> dict[str, xr.Variable]:
    """``t`` in ns when every cube shares one sample rate and time origin, else the sample index."""
    shared = _pooled_time_origin(samplerates, tzeros)
    if shared is not None:
        return time_coord(maxlen, *shared)
    return {"t": xr.Variable("t", np.arange(maxlen), {"long_name": "sample index"})}


def _flag_word(name: str) -> str:
    # CF flag meanings are blank-separated words.
    return re.sub(r"\s+", "_", name.strip()) or "_"


def labels_variable(dims: tuple[str, ...], values: np.ndarray, names: Iterable[str]) -> xr.Variable:
    """int8 labels with CF flags: -1 is 'unlabeled', value v the v-th name."""
    names = list(names)
    attrs = {
        "long_name": "class label",
        "flag_values": np.arange(-1, len(names), dtype=np.int8),
        "flag_meanings": " ".join(_flag_word(n) for n in [UNLABELED_NAME, *names]),
    }
    return xr.Variable(dims, np.asarray(values, dtype=np.int8), attrs)


def header_attrs(header: SAMHeader) -> dict[str, Any]:
    """The header's fields and extra entries, as netCDF-friendly attribute values."""
    attrs: dict[str, Any] = {}
    for name in SAMHeader._fields:
        value = getattr(header, name)
        attrs[name] = int(value) if isinstance(value, bool) else value
    for name, value in header.extra.items():
        attrs.setdefault(name, int(value) if isinstance(value, bool) else value)
    return attrs


# ---------------------------------------------------------------- scans


def _require(condition: bool, path: str, message: str) -> None:
    if not condition:
        raise FileFormatError(f"{path}: {message}")


def _scan_dataset(signals: Any, header: SAMHeader, labels: np.ndarray, names: list[str],
                  starts: np.ndarray | None, where: str, encoding: dict[str, Any] | None = None) -> xr.Dataset:
    nlines, cols = int(header.nlines), int(header.scanspline)
    _require(len(labels) == nlines * cols, where,
             f"{len(labels)} label values for the {nlines} x {cols} grid of the header")
    variables = {
        "signals": xr.Variable(("y", "x", "t"), signals, {"long_name": "signal samples"}, encoding=encoding),
        "labels": labels_variable(("y", "x"), np.reshape(labels, (nlines, cols)), names),
    }
    if starts is not None:
        _require(len(starts) == nlines * cols, where,
                 f"{len(starts)} start indices for the {nlines} x {cols} grid of the header")
        variables["starts"] = xr.Variable(("y", "x"), np.reshape(np.asarray(starts, np.int32), (nlines, cols)),
                                          {"long_name": "start index", "comment": "-1 marks an unaligned signal"})
    coords = {**grid_coords(nlines, cols, header.resolution),
              **time_coord(int(header.scanlen), header.samplerate, int(header.tzero))}
    if starts is not None and "t" in coords:
        coords["t_offset"] = _time_offsets(np.reshape(np.asarray(starts), (nlines, cols)), header.samplerate)
    return with_sample_times(xr.Dataset(variables, coords=coords, attrs=header_attrs(header)), header.samplerate)


def scan_to_xarray(scan: SAMScan) -> xr.Dataset:
    """The Dataset of a scan in memory; ``signals`` shares the scan's samples.

    Parameters
    ----------
    scan : SAMScan
        The scan; deferred samples are loaded.

    Returns
    -------
    xarray.Dataset
        ``signals`` (y, x, t), ``labels``, ``starts`` when present, ``x``/``y``
        in mm and ``t`` in ns, the header as attributes.

    Raises
    ------
    ValueError
        If the header's grid does not match the signal matrix.

    Examples
    --------
    >>> import numpy as np
    >>> import korvane as kv
    >>> header = kv.SAMHeader(3, 2, 50, 100.0, 0, 25.0)
    >>> scan = kv.SAMScan.from_data(np.zeros((6, 50), dtype=np.int8), header)
    >>> from korvane.xarray import scan_to_xarray
    >>> ds = scan_to_xarray(scan)
    >>> ds.signals.dims, float(ds.t[1]), ds.t.attrs["units"]
    (('y', 'x', 't'), 10.0, 'ns')
    """
    data = scan.data
    nlines, cols = scan.shape
    if data.shape != (nlines * cols, scan.scanlen):
        raise ValueError(f"the header's grid {nlines} x {cols} x {scan.scanlen} does not match "
                         f"the signal matrix of shape {data.shape}")
    return _scan_dataset(data.reshape(nlines, cols, data.shape[1]), scan.header, scan.labels, scan.label_names,
                         scan.starts, "scan")


class _NativeRows(BackendArray):
    """An array of a file read through an open handle of this process (kept
    between reads, with its cache of decompressed chunks), by basic indexing
    (``_read``), each read checked against the file it was opened from.
    Pickles as its path, shape and that file's identity."""

    dtype: np.dtype
    _kind = ""

    def __init__(self, path: str, shape: tuple[int, ...], identity: FileIdentity):
        self.path = path
        self.shape = shape
        self.identity = identity
        self._reader = _RowReader(path, self._kind, identity)

    def __getitem__(self, key: indexing.ExplicitIndexer) -> np.ndarray:
        return np.asarray(
            indexing.explicit_indexing_adapter(key, self.shape, indexing.IndexingSupport.BASIC, self._read))

    def _read(self, key: tuple[Any, ...]) -> np.ndarray:
        raise NotImplementedError

    def _rows(self, rows: np.ndarray, width: int) -> np.ndarray:
        """Whole rows of the file's matrix, `width` values each, from the file that was opened."""
        block = self._reader.rows(rows)
        require_block_shape(self.path, block.shape, (rows.size, width))
        return block


class _ScanSignals(_NativeRows):
    """``data`` of a .h5sam file seen as (nlines, cols, scanlen): each read
    takes the A-scans of the selection."""

    dtype = np.dtype(np.int8)
    _kind = "h5sam"

    def _read(self, key: tuple[Any, ...]) -> np.ndarray:
        nlines, cols, scanlen = self.shape
        rows = _leading_rows(key[:2], (nlines, cols))
        return self._rows(rows, scanlen).reshape(rows.shape + (scanlen,))[..., key[2]]


def _lines_per_chunk(chunk_rows: int, cols: int, scanlen: int) -> int:
    """Lines per block that cover whole stored chunks; a block may share a
    chunk with its neighbour only where whole chunks would make it too big."""
    whole = chunk_rows // math.gcd(chunk_rows, cols)
    if whole * cols * scanlen <= 128 * 2**20:
        return whole
    return max(1, chunk_rows // cols)


def open_h5sam(path: str) -> xr.Dataset:
    identity, layout = identify_and_read(path, _io._read_h5sam_layout)  # all but the samples, which stay on disk
    (rows, scanlen), chunk_rows, header = layout.shape, layout.chunk_rows, layout.header
    stored_labels = layout.labels
    labels, names, starts = np.asarray(stored_labels.labels), stored_labels.label_names, layout.starts
    nlines, cols = int(header.nlines), int(header.scanspline)
    _require(nlines >= 0 and cols >= 0 and nlines * cols == rows and header.scanlen == scanlen, path,
             f"the header's grid {nlines} x {cols} x {header.scanlen} does not match "
             f"the {rows} x {scanlen} signal matrix")
    require_same_file(path, identity)
    signals = indexing.LazilyIndexedArray(_ScanSignals(path, (nlines, cols, scanlen), identity))
    encoding = {"preferred_chunks": {"y": _lines_per_chunk(chunk_rows, max(cols, 1), scanlen), "x": cols,
                                     "t": scanlen}, "source": path}
    return _scan_dataset(signals, header, labels, names, starts, path, encoding)


# ---------------------------------------------------------------- datasets


def _signal_places(cube_shapes: np.ndarray) -> dict[str, xr.Variable]:
    """Cube, line and column of every pooled signal, cube after cube, line by line."""
    shapes = np.asarray(cube_shapes, np.int64).reshape(-1, 2)
    sizes = shapes[:, 0] * shapes[:, 1]
    cube = np.repeat(np.arange(len(shapes), dtype=np.int32), sizes)
    offset = np.arange(int(sizes.sum())) - np.repeat(np.cumsum(sizes) - sizes, sizes)
    cols = np.repeat(np.maximum(shapes[:, 1], 1), sizes)
    return {
        "cube_id": xr.Variable("signal", cube, {"long_name": "cube of the signal"}),
        "line": xr.Variable("signal", (offset // cols).astype(np.int32), {"long_name": "grid line in its cube"}),
        "col": xr.Variable("signal", (offset % cols).astype(np.int32), {"long_name": "grid column in its cube"}),
    }


def _feature_variable(name: str, matrix: np.ndarray, signals: int) -> xr.Variable:
    dims = ("signal", f"{name}_feature") if matrix.shape[0] == signals else (f"{name}_row", f"{name}_feature")
    return xr.Variable(dims, matrix)


def _pooled_dataset(X: Any, labels: np.ndarray | None, names: list[str], cube_shapes: Any, cube_resolutions: Any,
                    scanlens: Any, unsupervised: bool, Z: np.ndarray | None, V: np.ndarray | None,
                    encoding: dict[str, Any] | None = None, cube_samplerates: Any = None,
                    cube_tzeros: Any = None) -> xr.Dataset:
    signals, maxlen = X.shape
    variables: dict[str, Any] = {"X": xr.Variable(("signal", "t"), X, {"long_name": "pooled signals"},
                                                  encoding=encoding)}
    if labels is not None:
        variables["labels"] = labels_variable(("signal",), labels, names)
    shapes = np.asarray(cube_shapes, np.int32).reshape(-1, 2)
    variables["cube_shapes"] = xr.Variable(("cube", "grid"), shapes, {"long_name": "(nlines, cols) of each cube"})
    variables["cube_resolutions"] = xr.Variable("cube", np.asarray(cube_resolutions, np.float64), {"units": "um"})
    variables["scanlens"] = xr.Variable("cube", np.asarray(scanlens, np.int32),
                                        {"long_name": "samples per signal before padding"})
    if cube_samplerates is not None and cube_tzeros is not None:
        variables["cube_samplerates"] = xr.Variable("cube", np.asarray(cube_samplerates, np.float64), {"units": "MHz"})
        variables["cube_tzeros"] = xr.Variable("cube", np.asarray(cube_tzeros, np.int64), {"units": "ns"})
    for name, matrix in (("Z", Z), ("V", V)):
        if matrix is not None:
            variables[name] = _feature_variable(name, np.asarray(matrix), signals)
    coords = {**_signal_places(shapes), **_pooled_time_coord(maxlen, cube_samplerates, cube_tzeros),
              "grid": xr.Variable("grid", ["nlines", "cols"])}
    shared = _pooled_time_origin(cube_samplerates, cube_tzeros)
    return with_sample_times(xr.Dataset(variables, coords=coords, attrs={"unsupervised": int(bool(unsupervised))}),
                             None if shared is None else shared[0])


def dataset_to_xarray(dataset: SAMDataset) -> xr.Dataset:
    """The Dataset of a SAMDataset in memory; ``X`` shares the dataset's matrix.

    Parameters
    ----------
    dataset : SAMDataset
        The pooled dataset.

    Returns
    -------
    xarray.Dataset
        ``X`` (signal, t), ``labels`` for a supervised dataset, the cube
        of every signal and the per-cube shapes, resolutions and rates.

    Raises
    ------
    ValueError
        If the dataset's parts disagree in size.

    Examples
    --------
    >>> import numpy as np
    >>> import korvane as kv
    >>> header = kv.SAMHeader(3, 2, 50, 100.0, 0, 25.0)
    >>> scan = kv.SAMScan.from_data(np.zeros((6, 50), dtype=np.int8), header)
    >>> from korvane.xarray import dataset_to_xarray
    >>> ds = dataset_to_xarray(kv.SAMDataset([scan, scan]))
    >>> ds.X.dims, ds.X.shape, ds.t.attrs["units"]
    (('signal', 't'), (12, 50), 'ns')
    """
    labels = dataset.labels
    return _pooled_dataset(dataset.X, None if labels is None else np.asarray(labels.labels),
                           [] if labels is None else labels.label_names, np.asarray(dataset.cube_shapes),
                           dataset.cube_resolutions, dataset.scanlens,
                           dataset.unsupervised, dataset.Z, dataset.V, cube_samplerates=dataset.cube_samplerates,
                           cube_tzeros=dataset.cube_tzeros)


class _PooledRows(_NativeRows):
    """``X`` of a .h5samd file: each read takes the rows of the selection."""

    dtype = np.dtype(np.float32)
    _kind = "h5samd"

    def _read(self, key: tuple[Any, ...]) -> np.ndarray:
        rows = _leading_rows(key[:1], self.shape[:1])
        width = self.shape[1]
        return self._rows(rows, width).reshape(rows.shape + (width,))[..., key[1]]


def open_h5samd(path: str) -> xr.Dataset:
    identity, outline = identify_and_read(path, _io._read_h5samd_outline)
    Z, V = _io._read_h5samd_matrix(path, "Z"), _io._read_h5samd_matrix(path, "V")
    require_same_file(path, identity)  # every part read at once comes from one file
    rows, cols = outline.shape
    X = indexing.LazilyIndexedArray(_PooledRows(path, (rows, cols), identity))
    encoding = {"preferred_chunks": {"signal": max(1, int(outline.chunk_rows)), "t": cols}, "source": path}
    return _pooled_dataset(X, outline.labels, list(outline.label_names), outline.cube_shapes,
                           outline.cube_resolutions, outline.scanlens, outline.unsupervised,
                           Z, V, encoding, outline.cube_samplerates, outline.cube_tzeros)


# ---------------------------------------------------------------- backend


def _file_kind(path: str) -> str | None:
    """'h5sam' or 'h5samd' by the name rule of korvane's readers, None for another name."""
    try:
        return _io._file_kind(path)
    except ValueError:
        return None


class KorvaneBackendEntrypoint(BackendEntrypoint):
    """xarray backend for korvane's .h5sam acquisitions and .h5samd datasets.

    Registered under the name ``korvane``: ``xr.open_dataset(path,
    engine="korvane")``.

    Raises
    ------
    TypeError
        From :meth:`open_dataset`, if given something other than a path.

    Examples
    --------
    >>> from korvane.xarray import KorvaneBackendEntrypoint
    >>> backend = KorvaneBackendEntrypoint()
    >>> backend.guess_can_open("part.h5sam"), backend.guess_can_open("part.nc")
    (True, False)
    """

    description = "Open korvane .h5sam acquisitions and .h5samd datasets with physical coordinates"
    open_dataset_parameters = ("filename_or_obj", "drop_variables")

    def open_dataset(self, filename_or_obj: Any, *, drop_variables: Iterable[str] | None = None) -> xr.Dataset:
        """Open a .h5sam or .h5samd file lazily.

        Parameters
        ----------
        filename_or_obj : str or os.PathLike
            The file.
        drop_variables : iterable of str, optional
            Variables to leave out.

        Returns
        -------
        xarray.Dataset
            The acquisition or the pooled dataset, samples read on demand.

        Raises
        ------
        TypeError
            If ``filename_or_obj`` is not a path.
        korvane.FileFormatError
            If the file is damaged or its parts disagree.

        Examples
        --------
        >>> import tempfile, pathlib
        >>> import numpy as np
        >>> import korvane as kv
        >>> path = pathlib.Path(tempfile.mkdtemp()) / "part.h5sam"
        >>> header = kv.SAMHeader(3, 2, 50, 100.0, 0, 25.0)
        >>> kv.SAMScan.from_data(np.zeros((6, 50), dtype=np.int8), header).to_h5sam(path)
        >>> from korvane.xarray import KorvaneBackendEntrypoint
        >>> KorvaneBackendEntrypoint().open_dataset(path).signals.shape
        (2, 3, 50)
        """
        if not isinstance(filename_or_obj, (str, os.PathLike)):
            raise TypeError(f"the korvane backend opens paths, not {type(filename_or_obj).__name__}")
        path = os.fspath(filename_or_obj)
        opened = open_h5samd(path) if _file_kind(path) == "h5samd" else open_h5sam(path)
        if drop_variables:
            opened = opened.drop_vars(list(drop_variables), errors="ignore")
        return opened

    def guess_can_open(self, filename_or_obj: Any) -> bool:
        """Whether the path names a .h5sam or .h5samd file.

        Parameters
        ----------
        filename_or_obj : object
            What xarray was asked to open.

        Returns
        -------
        bool
            True for a path ending in .h5sam (any case) or .h5samd.

        Examples
        --------
        >>> from korvane.xarray import KorvaneBackendEntrypoint
        >>> KorvaneBackendEntrypoint().guess_can_open("pool.h5samd")
        True
        """
        if not isinstance(filename_or_obj, (str, os.PathLike)):
            return False
        return _file_kind(os.fspath(filename_or_obj)) is not None
