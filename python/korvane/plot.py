"""Pictures of scans on matplotlib, with physical axes and a colour bar.

The grid axes are in mm (``resolution`` is in um per pixel), the time axes
in ns or us at the sampling instants: sample ``k`` of a signal with start
index ``s`` (0 without starts) at ``tzero + (s + k) * 1000 / samplerate``
ns, so the A-scans and B-scans of one scan, gated or not, share one time
axis. Every function draws on the given axes, or on a new figure's, and
returns the matplotlib artist.

Needs matplotlib: ``pip install 'korvane[plot]'``.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Literal, cast

import numpy as np

try:
    import matplotlib  # noqa: F401  (checked here so the message can say how to get it)
except ImportError as error:  # pragma: no cover - exercised in a child process
    raise ImportError("korvane.plot needs matplotlib: pip install 'korvane[plot]'") from error

from _korvane import SAMScan

from korvane._time import sample_times, scan_sample_times, signal_offsets

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.image import AxesImage
    from matplotlib.lines import Line2D

__all__ = ["ascan", "bscan", "cscan"]

# What each image shows, in its unit, for the colour bar.
_CSCAN_LABELS = {
    "absmax": "peak |amplitude| (counts)",
    "max": "peak amplitude (counts)",
    "power": "power (sum of counts²)",
    "p2p": "peak to peak (counts)",
    "rms": "RMS amplitude (counts)",
    "tof": "time of flight (ns)",
    "depth": "depth (mm)",
}


def _axes(ax: Axes | None) -> Axes:
    if ax is not None:
        return ax
    import matplotlib.pyplot as plt

    return plt.subplots()[1]


def _pixel_mm(scan: SAMScan) -> float | None:
    resolution = scan.header.resolution
    return resolution / 1000.0 if np.isfinite(resolution) and resolution > 0 else None


def _time_axis(times_ns: np.ndarray) -> tuple[np.ndarray, str]:
    """Times in ns below 10 us, otherwise in us."""
    if times_ns.size and np.nanmax(np.abs(times_ns)) >= 10_000.0:
        return times_ns / 1000.0, "time (µs)"
    return times_ns, "time (ns)"


def _aligned_columns(signals: np.ndarray, offsets: np.ndarray) -> tuple[np.ndarray, int]:
    """One column per signal, each placed at its start offset (NaN around it).

    Returns the (time, signal) image and the offset of its first row.
    """
    length = signals.shape[1]
    first = int(offsets.min(initial=0))
    height = int(offsets.max(initial=0)) - first + length
    image = np.full((height, signals.shape[0]), np.nan)
    for column, (signal, offset) in enumerate(zip(signals, offsets)):
        image[offset - first:offset - first + length, column] = signal
    return image, first


def cscan(scan: SAMScan, mode: Literal["absmax", "max", "power", "p2p", "rms", "tof", "depth"] = "absmax",
          ax: Axes | None = None, *, image: np.ndarray | None = None, cmap: str = "viridis",
          colorbar: bool = True, **imshow_kwargs: Any) -> AxesImage:
    """Draw a C-scan image of ``scan``.

    Parameters
    ----------
    scan : SAMScan
        The acquisition; deferred samples are loaded.
    mode : str, default 'absmax'
        Reduction of each A-scan, as :meth:`korvane.SAMScan.cscan`: 'absmax',
        'max', 'power', 'p2p' or 'rms'; or, with ``image``, 'tof' or 'depth'.
        The colour bar gives its unit (counts, ns or mm).
    ax : matplotlib.axes.Axes, optional
        Axes to draw on; a new figure when omitted.
    image : numpy.ndarray, optional
        The (nlines, cols) image to draw instead of ``scan.cscan(mode)``, for
        example ``scan.tof(...)`` with mode 'tof' or ``scan.depth(...)`` with
        mode 'depth'; NaN pixels stay empty.
    cmap : str, default 'viridis'
        Colour map.
    colorbar : bool, default True
        Add a colour bar labelled with the reduction.
    **imshow_kwargs
        Passed to :meth:`matplotlib.axes.Axes.imshow`.

    Returns
    -------
    matplotlib.image.AxesImage
        The image. Axes are x and y in mm (pixels when the header has no
        resolution); line 0 is at the top.

    Raises
    ------
    ValueError
        If ``mode`` is not one of the seven, 'tof' or 'depth' come without an
        ``image``, or ``image`` is not of the grid's shape.

    Examples
    --------
    >>> import matplotlib.pyplot as plt
    >>> from korvane import plot
    >>> data = np.random.default_rng(0).integers(-50, 50, size=(12, 200), dtype=np.int8)
    >>> scan = kv.SAMScan.from_data(data, kv.SAMHeader(4, 3, 200, 100.0, 0, 25.0))
    >>> fig, ax = plt.subplots()
    >>> image = plot.cscan(scan, "power", ax=ax)
    >>> image.get_array().shape, ax.get_xlabel()
    ((3, 4), 'x (mm)')
    >>> fig, ax = plt.subplots()
    >>> image = plot.cscan(scan, "tof", ax=ax, image=scan.tof(0.3))
    >>> fig.axes[-1].get_ylabel()
    'time of flight (ns)'
    """
    if image is None:
        if mode in ("tof", "depth"):
            raise ValueError(f"plot.cscan: mode={mode!r} draws a given image; pass image=scan.{mode}(...)")
        image = scan.cscan(cast(Literal["absmax", "max", "power", "p2p", "rms"], mode))
    else:
        image = np.asarray(image)
        if mode not in _CSCAN_LABELS:
            raise ValueError(f"plot.cscan: mode={mode!r}; allowed: {', '.join(map(repr, _CSCAN_LABELS))}")
        if image.shape != tuple(scan.shape):
            raise ValueError(f"plot.cscan: image has shape {image.shape}; allowed: the grid's {tuple(scan.shape)}")
    ax = _axes(ax)
    nlines, cols = image.shape
    pixel = _pixel_mm(scan)
    if pixel is None:
        extent, unit = (-0.5, cols - 0.5, nlines - 0.5, -0.5), "pixel"
    else:
        extent, unit = (0.0, cols * pixel, nlines * pixel, 0.0), "mm"
    artist = ax.imshow(image, cmap=cmap, extent=extent, interpolation="nearest", **imshow_kwargs)
    ax.set_xlabel(f"x ({unit})")
    ax.set_ylabel(f"y ({unit})")
    ax.set_title(f"C-scan ({mode})")
    if colorbar:
        ax.figure.colorbar(artist, ax=ax, label=_CSCAN_LABELS.get(mode, mode))
    return artist


def bscan(scan: SAMScan, line: int, ax: Axes | None = None, *, cmap: str = "seismic",
          colorbar: bool = True, **imshow_kwargs: Any) -> AxesImage:
    """Draw the B-scan of one grid line: amplitude over position and time.

    Parameters
    ----------
    scan : SAMScan
        The acquisition; deferred samples are loaded.
    line : int
        Grid line, 0 to ``nlines - 1`` (negative values count from the end).
    ax : matplotlib.axes.Axes, optional
        Axes to draw on; a new figure when omitted.
    cmap : str, default 'seismic'
        Colour map, centred on zero amplitude.
    colorbar : bool, default True
        Add a colour bar of the amplitude in counts.
    **imshow_kwargs
        Passed to :meth:`matplotlib.axes.Axes.imshow`.

    Returns
    -------
    matplotlib.image.AxesImage
        The image: x in mm along the line, time (ns or µs) downwards. Each
        signal is drawn at its own sampling times, so a gated line shows its
        signals where their windows lie (the rest of a column is empty).

    Raises
    ------
    IndexError
        If ``line`` is outside the grid.

    Examples
    --------
    >>> import matplotlib.pyplot as plt
    >>> from korvane import plot
    >>> data = np.random.default_rng(0).integers(-50, 50, size=(12, 200), dtype=np.int8)
    >>> scan = kv.SAMScan.from_data(data, kv.SAMHeader(4, 3, 200, 100.0, 0, 25.0))
    >>> fig, ax = plt.subplots()
    >>> image = plot.bscan(scan, line=1, ax=ax)
    >>> image.get_array().shape, ax.get_ylabel()
    ((200, 4), 'time (ns)')
    """
    nlines, cols = scan.shape
    if not -nlines <= line < nlines:
        raise IndexError(f"line {line} is outside the grid of {nlines} lines")
    line %= nlines
    signals = np.asarray(scan.data[line * cols:(line + 1) * cols])
    image, first_offset = _aligned_columns(signals, signal_offsets(scan, slice(line * cols, (line + 1) * cols)))
    header = scan.header
    times, time_label = _time_axis(sample_times(header.samplerate, header.tzero, image.shape[0], first_offset))
    half_step = (times[1] - times[0]) / 2.0 if times.size > 1 else 0.5  # pixel edges around the samples
    pixel = _pixel_mm(scan)
    x_end, unit = (cols * pixel, "mm") if pixel is not None else (float(cols), "pixel")
    t_start, t_end = (float(times[0]), float(times[-1])) if times.size else (0.0, 1.0)
    limit = max(1, int(np.abs(signals.astype(np.int16)).max(initial=0)))
    ax = _axes(ax)
    artist = ax.imshow(image, cmap=cmap, vmin=-limit, vmax=limit, aspect="auto", interpolation="nearest",
                       extent=(0.0, x_end, t_end + half_step, t_start - half_step), **imshow_kwargs)
    ax.set_xlabel(f"x ({unit})")
    ax.set_ylabel(time_label)
    ax.set_title(f"B-scan, line {line}")
    if colorbar:
        ax.figure.colorbar(artist, ax=ax, label="amplitude (counts)")
    return artist


_ASCAN_GID = "korvane-ascan "  # marks the curves ascan drew, followed by their index


def ascan(scan: SAMScan, index: int | tuple[int, int], ax: Axes | None = None, **plot_kwargs: Any) -> Line2D:
    """Draw one A-scan: amplitude over time.

    Parameters
    ----------
    scan : SAMScan
        The acquisition; a deferred scan reads just this signal (``read_signals``)
        and stays deferred.
    index : int or tuple of int
        Signal index (negative values count from the end) or grid position
        ``(line, col)``.
    ax : matplotlib.axes.Axes, optional
        Axes to draw on; a new figure when omitted.
    **plot_kwargs
        Passed to :meth:`matplotlib.axes.Axes.plot`.

    Returns
    -------
    matplotlib.lines.Line2D
        The curve; time in ns or µs at the sampling instants, shifted by the
        signal's start index when the scan was gated (the same times as the
        signal's column in :func:`bscan`).

    Raises
    ------
    IndexError
        If ``index`` is outside the scan or its grid.

    Examples
    --------
    >>> import matplotlib.pyplot as plt
    >>> from korvane import plot
    >>> data = np.random.default_rng(0).integers(-50, 50, size=(12, 200), dtype=np.int8)
    >>> scan = kv.SAMScan.from_data(data, kv.SAMHeader(4, 3, 200, 100.0, 0, 25.0))
    >>> fig, ax = plt.subplots()
    >>> curve = plot.ascan(scan, (2, 1), ax=ax)
    >>> curve.get_xdata().size, ax.get_xlabel()
    (200, 'time (ns)')
    """
    signal = np.asarray(scan.read_signals(index))
    nlines, cols = scan.shape
    row = (index[0] % nlines) * cols + index[1] % cols if isinstance(index, tuple) else index % len(scan)
    times, time_label = _time_axis(scan_sample_times(scan, row))
    ax = _axes(ax)
    (artist,) = ax.plot(times, signal, **{"label": f"A-scan {index}", **plot_kwargs})
    artist.set_gid(f"{_ASCAN_GID}{index}")
    ax.set_xlabel(time_label)
    ax.set_ylabel("amplitude (counts)")
    # Several A-scans on one axes: the title names them all, a legend tells them apart.
    gids = [line.get_gid() or "" for line in ax.get_lines()]
    drawn = [gid[len(_ASCAN_GID):] for gid in gids if gid.startswith(_ASCAN_GID)]
    ax.set_title(f"A-scan {index}" if len(drawn) == 1 else "A-scans " + ", ".join(drawn))
    if len(drawn) > 1:
        ax.legend()
    return artist
