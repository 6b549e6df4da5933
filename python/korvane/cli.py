"""The ``korvane`` command: look at, check, convert and picture SAM files.

    korvane info FILE [--json]        header, grid, labels, starts, size and storage
    korvane check FILE...             open and validate every file, one line each
    korvane convert IN... -o OUT      pool .h5sam files into one .h5samd, with progress
    korvane cscan FILE -o PNG         C-scan picture with axes in mm and a colour bar
        [--mode p2p|tof|... --surface-gate START,STOP --export TIF]
                                      ... and its values with their pixel size (TIFF or .npy)

Mistakes (a missing file, a damaged file, a wrong option) end with one line
on stderr and a non-zero exit status, never a traceback.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import os
import pathlib
import stat
import sys
import warnings
from collections.abc import Callable, Iterator, Sequence
from typing import Any

import korvane
from _korvane import _choices
from korvane import SAMDataset, SAMScan, _config
from korvane._image_io import _checked_path as _export_path

# The errors a user's input can cause: korvane's own (files that are missing,
# damaged or unwritable), refused values and sizes, the system's, a missing
# extra. Anything else is a bug and keeps its traceback.
USER_ERRORS = (korvane.KorvaneError, OSError, ValueError, ImportError, OverflowError, MemoryError)


class UserError(Exception):
    """A mistake reported as one line."""


class MissingFile(UserError):
    """No file at the path given: ``check`` reports it as missing, not as damaged."""


# ----------------------------------------------------------------- helpers

@contextlib.contextmanager
def _reading(path: str) -> Iterator[None]:
    """Reads of ``path`` by another library (h5py): whatever it raises on a damaged file is one line naming the file.

    Only the reading calls run inside, so that a fault of this module keeps its traceback.
    """
    try:
        yield
    except Exception as error:  # h5py raises RuntimeError, KeyError, OSError, ... for damaged files
        raise UserError(f"{path}: cannot be read: {_one_line(error)}") from error


def _refused(check: Callable[[], Any]) -> Any:
    """The library's answer to a path; its refusal, word for word, as a one-line error."""
    try:
        return check()
    except ValueError as error:
        raise UserError(str(error)) from None


def _require_file(path: str) -> None:
    if os.path.isdir(path):
        raise UserError(f"{path}: is a directory, not a file")
    if not os.path.isfile(path):
        raise MissingFile(f"{path}: no such file")


def _kind(path: str) -> str:
    """'h5sam' or 'h5samd' for an existing file, by the extension rule of korvane's readers."""
    kind = _refused(lambda: korvane.io._file_kind(path))
    _require_file(path)
    return kind


def _size(path: str) -> str:
    size = float(os.path.getsize(path))
    for unit in ("bytes", "KiB", "MiB", "GiB"):
        if size < 1024 or unit == "GiB":
            return f"{size:.0f} {unit}" if unit == "bytes" else f"{size:.1f} {unit}"
        size /= 1024
    raise AssertionError("unreachable")


def _storage_layouts(path: str, names: Sequence[str]) -> list[dict[str, Any]] | None:
    """Shape, type, chunks and compression of each named dataset; None without h5py."""
    try:
        import h5py  # type: ignore[import-untyped]
    except ImportError:
        return None
    with _reading(path):
        with h5py.File(path, "r") as f:
            return [{"name": name, "shape": list(f[name].shape), "dtype": str(f[name].dtype),
                     "chunks": None if f[name].chunks is None else list(f[name].chunks),
                     "compression": f[name].compression, "compression_opts": f[name].compression_opts}
                    for name in names if name in f]


def _storage_lines(path: str, names: Sequence[str]) -> list[str]:
    layouts = _storage_layouts(path, names)
    if layouts is None:
        if names[0] == "X":  # the dataset reader knows the row chunks of X
            outline = korvane.io._read_h5samd_outline(path)
            rows, cols = outline.shape
            return [f"storage     /X: ({rows}, {cols}) float32, chunks of {outline.chunk_rows} rows "
                    "(install h5py for the full layout)"]
        return ["storage     (install h5py to show chunking and compression)"]
    return [_storage_line(**layout) for layout in layouts]


def _storage_line(name: str, shape: list[int], dtype: str, chunks: list[int] | None, compression: str | None,
                  compression_opts: Any) -> str:
    packing = f"{compression} {compression_opts}" if compression else "uncompressed"
    return f"storage     /{name}: {tuple(shape)} {dtype}, chunks {None if chunks is None else tuple(chunks)}, {packing}"


def _label_line(labels: korvane.SAMLabels) -> str:
    try:
        counts = labels.class_distribution()
    except USER_ERRORS as error:
        return f"labels      names {labels.label_names} ({error})"
    return "labels      " + ", ".join(f"{name} {count}" for name, count in counts.items())


# The fields the grid, sampling and resolution lines show; the header line
# shows every other field, the flags last.
_FIELDS_SHOWN_ABOVE = {"nlines", "scanspline", "scanlen", "samplerate", "tzero", "resolution"}


def _header_line(h: korvane.SAMHeader) -> str:
    fields = [(name, getattr(h, name)) for name in korvane.SAMHeader._fields if name not in _FIELDS_SHOWN_ABOVE]
    fields.sort(key=lambda field: isinstance(field[1], bool))
    return "header      " + ", ".join(f"{name} {value!r}" for name, value in fields)


def _scan_info(path: str) -> list[str]:
    scan = SAMScan.from_file(path, mmap=True)
    h = scan.header
    lines = [
        f"file        {path} ({_size(path)} on disk)",
        f"grid        {h.nlines} lines x {h.scanspline} cols = {len(scan)} A-scans of {h.scanlen} samples",
        f"sampling    {h.samplerate:g} MHz ({1000.0 / h.samplerate:g} ns per sample), tzero {h.tzero} ns"
        if h.samplerate > 0 else f"sampling    {h.samplerate:g} MHz, tzero {h.tzero} ns",
        f"resolution  {h.resolution:g} um/pixel ({h.scanspline * h.resolution / 1000:g} x "
        f"{h.nlines * h.resolution / 1000:g} mm)",
        _header_line(h),
    ]
    if h.extra:
        lines.append(f"extra       {json.dumps(h.extra, sort_keys=True)}")
    lines.append(_label_line(scan.samlabels))
    starts = scan.starts
    lines.append("starts      none" if starts is None else
                 f"starts      {len(starts)}, {int((starts >= 0).sum())} aligned")
    return lines + _storage_lines(path, ["data"])


def _sampling_line(ds: SAMDataset) -> str:
    """Each cube's sample rate and time origin: with mixed rates, column k is a different time in each cube."""
    rates, tzeros = ds.cube_samplerates, ds.cube_tzeros
    if rates is None or tzeros is None:
        return "sampling    not stored (a file written without each cube's sample rate and tzero)"
    return f"sampling    {', '.join(f'{rate:g}' for rate in rates)} MHz, tzeros {list(tzeros)} ns (per cube)"


def _dataset_info(path: str) -> list[str]:
    ds = SAMDataset.load(path)
    shapes = ", ".join(f"{n}x{c}" for n, c in ds.cube_shapes)
    lines = [
        f"file        {path} ({_size(path)} on disk)",
        f"signals     {ds.num_samples} x {ds.maxlen} float32 from {len(ds.cube_shapes)} cubes ({shapes})",
        f"scanlens    {ds.scanlens}, resolutions {ds.cube_resolutions} um/pixel",
        _sampling_line(ds),
        "labels      unsupervised" if ds.labels is None else _label_line(ds.labels),
    ]
    for name in ("Z", "V"):
        matrix = getattr(ds, name)
        if matrix is not None:
            lines.append(f"{name:<12}{matrix.shape[0]} x {matrix.shape[1]} float32")
    return lines + _storage_lines(path, ["X", "labels"])


def _label_record(labels: korvane.SAMLabels | None) -> dict[str, Any] | None:
    if labels is None:
        return None
    try:
        counts = labels.class_distribution()
    except USER_ERRORS as error:
        return {"names": list(labels.label_names), "counts": None, "error": _one_line(error)}
    return {"names": list(labels.label_names), "counts": dict(counts)}


def _scan_record(path: str) -> dict[str, Any]:
    """What ``info`` shows of a scan, as plain values for ``--json``."""
    scan = SAMScan.from_file(path, mmap=True)
    h = scan.header
    starts = scan.starts
    return {
        "file": path, "kind": "h5sam", "size_bytes": os.path.getsize(path),
        "header": {name: getattr(h, name) for name in korvane.SAMHeader._fields}, "extra": dict(h.extra),
        "a_scans": len(scan), "labels": _label_record(scan.samlabels),
        "starts": None if starts is None else {"count": len(starts), "aligned": int((starts >= 0).sum())},
        "storage": _storage_layouts(path, ["data"]),
    }


def _dataset_record(path: str) -> dict[str, Any]:
    """What ``info`` shows of a pool, as plain values for ``--json``."""
    ds = SAMDataset.load(path)
    rates, tzeros = ds.cube_samplerates, ds.cube_tzeros
    return {
        "file": path, "kind": "h5samd", "size_bytes": os.path.getsize(path),
        "num_samples": ds.num_samples, "maxlen": ds.maxlen, "cube_shapes": [list(s) for s in ds.cube_shapes],
        "scanlens": list(ds.scanlens), "cube_resolutions": list(ds.cube_resolutions),
        "cube_samplerates": None if rates is None else list(rates),
        "cube_tzeros": None if tzeros is None else list(tzeros),
        "labels": _label_record(ds.labels),
        **{name: None if getattr(ds, name) is None else list(getattr(ds, name).shape) for name in ("Z", "V")},
        "storage": _storage_layouts(path, ["X", "labels"]),
    }


def _check(path: str) -> str:
    """One line: what the file holds; raises when it cannot be read."""
    if _kind(path) == "h5samd":
        ds = SAMDataset.load(path)
        return f"{ds.num_samples} signals x {ds.maxlen} samples from {len(ds.cube_shapes)} cubes"
    scan = SAMScan.from_file(path)
    rows, length = scan.data.shape
    if (scan.nlines * scan.cols, scan.scanlen) != (rows, length):
        raise UserError(f"header describes {scan.nlines}x{scan.cols} A-scans of {scan.scanlen} samples, "
                        f"the data hold {rows} of {length}")
    if len(scan.labels) != rows:
        raise UserError(f"{len(scan.labels)} labels for {rows} A-scans")
    return f"{scan.nlines}x{scan.cols} A-scans of {scan.scanlen} samples"


def _progress_bar(total: int, description: str) -> Callable[[int, int], None] | None:
    """A tqdm bar as a (done, total) callable, or None without tqdm."""
    try:
        from tqdm import tqdm  # type: ignore[import-untyped]
    except ImportError:
        return None
    bar = tqdm(total=total, desc=description, unit="step", file=sys.stderr, leave=False)

    def update(done: int, total: int) -> None:
        bar.total = total
        bar.update(done - bar.n)

    update.close = bar.close  # type: ignore[attr-defined]
    return update


# ----------------------------------------------------------------- commands

def cmd_info(args: argparse.Namespace) -> int:
    scan = _kind(args.file) == "h5sam"
    if args.json:
        print(json.dumps(_scan_record(args.file) if scan else _dataset_record(args.file), indent=2))
    else:
        print("\n".join(_scan_info(args.file) if scan else _dataset_info(args.file)))
    return 0


def cmd_check(args: argparse.Namespace) -> int:
    failed = 0
    for path in args.files:
        try:
            print(f"OK       {path}: {_check(path)}")
        except (UserError, *USER_ERRORS) as error:
            failed += 1
            status = "MISSING" if isinstance(error, (MissingFile, FileNotFoundError)) else "DAMAGED"
            print(f"{status:<9}{path}: {_one_line(error)}")
    return 1 if failed else 0


def _verified_pool(path: str) -> tuple[int, int, str]:
    """Rows, row length and kind of a written pool, from its outline read back.

    Reading the chunks again would only read what the page cache holds of
    what was just written; what the writer does not check is that the texts
    it copied from the inputs (the class names) read back as text, which
    reading the outline does."""
    outline = korvane.io._read_h5samd_outline(path)
    rows, cols = outline.shape
    kind = "unsupervised" if outline.unsupervised else f"classes {outline.label_names}"
    return rows, cols, kind


def _staging_path(output: str) -> str:
    """A sibling of the output, named after this process, that becomes the output once verified."""
    folder, name = os.path.split(output)
    return os.path.join(folder, f".{name}.korvane-{os.getpid()}.h5samd")


def cmd_convert(args: argparse.Namespace) -> int:
    _refused(lambda: korvane.io._check_conversion_paths(list(args.inputs), args.output))
    for path in args.inputs:
        _require_file(path)
    kwargs: dict[str, Any] = {"pad_value": args.pad_value, "unsupervised": args.unsupervised}
    convert = korvane.io.convert_h5sam_to_h5samd
    show = sys.stderr.isatty() if args.progress is None else args.progress
    bar = _progress_bar(len(args.inputs), "converting") if show else None
    # The pool is written and verified under a name of its own; only a pool
    # that reads back replaces the output, so a failure or Ctrl-C at any
    # point leaves the previous output (or none) and nothing else.
    staging = _staging_path(args.output)
    try:
        if bar is not None:
            kwargs["progress"] = bar
        convert(list(args.inputs), staging, **kwargs)
        rows, cols, kind = _verified_pool(staging)
        os.replace(staging, args.output)
    except USER_ERRORS as error:
        raise UserError(f"{args.output}: {_one_line(error).replace(staging, args.output)}") from error
    finally:
        if bar is not None:
            bar.close()  # type: ignore[attr-defined]
        if os.path.exists(staging):
            os.remove(staging)
    print(f"wrote {args.output}: {rows} signals x {cols} samples from {len(args.inputs)} files, {kind}")
    return 0


def _surface_gate_times(text: str) -> tuple[float, float]:
    """START,STOP in ns, as --surface-gate takes them."""
    try:
        start, stop = (float(part) for part in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"takes START,STOP in ns after the surface echo (for example 200,600), "
                                         f"got {text!r}") from None
    return start, stop


def _cscan_source(scan: SAMScan, window: Sequence[float] | None, zgate: Sequence[str] | None,
                  surface_gate: tuple[float, float] | None = None) -> SAMScan:
    """The scan reduced by ``cscan``: cut to a time window, then Z-gated, then gated after its surface."""
    if window is not None:
        scan = scan.time_window(window[0], window[1])
    if zgate is not None:
        try:
            threshold, length = float(zgate[0]), int(zgate[1])
        except ValueError:
            raise UserError(f"--zgate takes a threshold (0 to 1) and a length in samples, got {' '.join(zgate)}")
        try:
            scan = scan.zgate(threshold, length)
        except TypeError as error:  # a length beyond the integers korvane takes: the library names the range
            raise UserError(f"--zgate: {_one_line(error)}") from None
    if surface_gate is not None:
        try:
            scan = scan.surface_gate(*surface_gate)
        except ValueError as error:
            raise UserError(f"--surface-gate: {_one_line(error)}") from None
    return scan


# The image modes of the command: the scan's C-scans (its default first),
# and the time of flight and depth maps.
_CSCAN_MODES = ["absmax", *(m for m in _choices["cscan_mode"] if m != "absmax"), "tof", "depth"]


def _cscan_image(scan: SAMScan, args: argparse.Namespace) -> Any:
    """The image the command draws and exports, computed once."""
    if args.mode == "tof":
        return scan.tof(args.threshold)
    if args.mode == "depth":
        if args.velocity is None:
            raise UserError("--mode depth needs --velocity (the speed of sound in the part, m/s)")
        return scan.depth(args.velocity, args.threshold)
    return scan.cscan(args.mode)


def _export(image: Any, scan: SAMScan, path: str) -> None:
    """The image's values with the scan's pixel size (resolution in um)."""
    try:
        korvane.save_image(image, path, resolution=scan.header.resolution, unit="um")
    except ValueError as error:
        raise UserError(f"--export: {_one_line(error)}") from None
    except OSError as error:
        raise UserError(f"{path}: cannot be written: {error.strerror or error}") from None


# The picture's size in inches, and the resolutions it is drawn at: up to
# 1200 dpi, a picture of 7680 x 6240 pixels (190 MB while it is drawn).
_CSCAN_INCHES = (6.4, 5.2)
_DPI_RANGE = (10, 1200)


def _picture_format(output: str, figure: Any) -> str:
    """The format named by the output's extension, PNG without one; a folder or an unknown extension is refused.

    The picture is written to exactly the path given (matplotlib would add
    ".png" to a name without an extension, and write ``folder.png`` for a folder).
    """
    if os.path.isdir(output):
        raise UserError(f"{output}: is a directory; -o takes the picture's file name (for example c.png)")
    supported = figure.canvas.get_supported_filetypes()
    extension = os.path.splitext(output)[1][1:].lower() or "png"
    if extension not in supported:
        raise UserError(f"{output}: -o takes a picture file ending with one of "
                        f"{', '.join('.' + name for name in sorted(supported))}")
    return extension


def _write_picture(figure: Any, output: str, format: str) -> None:
    """Draws the picture in memory, then writes it; a failed write (a full disk) is an error, never reported as written."""
    picture = io.BytesIO()
    figure.savefig(picture, format=format)
    try:
        with open(output, "wb") as f:
            f.write(picture.getbuffer())
            f.flush()
            if stat.S_ISREG(os.fstat(f.fileno()).st_mode):  # a disk reports some failures only here
                os.fsync(f.fileno())
    except OSError as error:
        raise UserError(f"{output}: cannot be written: {error.strerror or error}") from None


def cmd_cscan(args: argparse.Namespace) -> int:
    _kind(args.file)  # an existing korvane file; SAMScan.from_file refuses a dataset in its own words
    low, high = _DPI_RANGE
    if not low <= args.dpi <= high:
        raise UserError(f"--dpi {args.dpi} is out of range: from {low} to {high} (a {_CSCAN_INCHES[0]:g} x "
                        f"{_CSCAN_INCHES[1]:g} in picture of at most {round(_CSCAN_INCHES[0] * high)} x "
                        f"{round(_CSCAN_INCHES[1] * high)} pixels)")
    if args.export is not None:  # refused before any work, as the picture's path is
        try:
            _export_path(args.export)
        except ValueError as error:
            raise UserError(f"--export: {_one_line(error)}") from None
    try:
        from matplotlib.figure import Figure

        from korvane import plot
    except ImportError:
        raise UserError("cscan needs matplotlib: pip install 'korvane[plot]'") from None
    figure = Figure(figsize=_CSCAN_INCHES, dpi=args.dpi, layout="constrained")
    format = _picture_format(args.output, figure)
    scan = _cscan_source(SAMScan.from_file(args.file), args.window, args.zgate, args.surface_gate)
    image = _cscan_image(scan, args)
    if args.export is not None:
        _export(image, scan, args.export)
        print(f"wrote {args.export}")
    axes = figure.add_subplot()
    plot.cscan(scan, args.mode, ax=axes, image=image, cmap=args.cmap)
    window = f", {args.window[0]:g} to {args.window[1]:g} ns" if args.window else ""
    gate = f", Z-gate {args.zgate[0]}/{args.zgate[1]}" if args.zgate else ""
    surface = (f", {args.surface_gate[0]:g} to {args.surface_gate[1]:g} ns after the surface"
               if args.surface_gate else "")
    axes.set_title(f"{pathlib.Path(args.file).name}: C-scan ({args.mode}{window}{gate}{surface})")
    _write_picture(figure, args.output, format)
    print(f"wrote {args.output}")
    return 0


# ----------------------------------------------------------------- entry

class _ShowVersion(argparse.Action):
    """Prints the version line as it is (argparse's own action wraps it at the terminal width)."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: str | None = None) -> None:
        print(_config.summary())
        parser.exit()


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="korvane", description="Look at, check, convert and picture scanning acoustic microscopy files.")
    parser.add_argument("--version", action=_ShowVersion, nargs=0,
                        help="show korvane's version, HDF5, libdeflate, OpenMP and threads, then exit")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    info = commands.add_parser("info", help="header, grid, labels, starts, size and storage of one file",
                               description="Describe a .h5sam or .h5samd file.")
    info.add_argument("file", help=".h5sam or .h5samd file")
    info.add_argument("--json", action="store_true",
                      help="print the same description as one JSON object (for scripts)")
    info.set_defaults(run=cmd_info)

    check = commands.add_parser("check", help="open and validate files; non-zero exit when any is damaged or missing",
                                description="Read every file completely and report one line per file: OK, "
                                            "DAMAGED or MISSING.")
    check.add_argument("files", nargs="+", metavar="FILE", help=".h5sam or .h5samd files")
    check.set_defaults(run=cmd_check)

    convert = commands.add_parser("convert", help="pool .h5sam files into one .h5samd dataset",
                                  description="Pool .h5sam files, one cube each in the given order, into one "
                                              ".h5samd dataset; an existing output is replaced only when the new "
                                              "one is complete.")
    convert.add_argument("inputs", nargs="+", metavar="INPUT", help=".h5sam files")
    convert.add_argument("-o", "--output", required=True, help=".h5samd file to write")
    convert.add_argument("--pad-value", type=float, default=0.0,
                         help="value after the samples of shorter scans (default 0.0)")
    supervision = convert.add_mutually_exclusive_group()
    supervision.add_argument("--unsupervised", dest="unsupervised", action="store_const", const=True,
                             help="store no labels")
    supervision.add_argument("--supervised", dest="unsupervised", action="store_const", const=False,
                             help="store labels even when some inputs are unlabeled")
    progress = convert.add_mutually_exclusive_group()
    progress.add_argument("--progress", dest="progress", action="store_const", const=True,
                          help="show a progress bar (default: when stderr is a terminal; needs korvane[progress])")
    progress.add_argument("-q", "--quiet", dest="progress", action="store_const", const=False,
                          help="no progress bar")
    convert.set_defaults(run=cmd_convert, unsupervised=None, progress=None)

    cscan = commands.add_parser("cscan", help="save a C-scan picture (needs korvane[plot]) and its values",
                                description="Save a C-scan of a .h5sam file with axes in mm and a colour bar, "
                                            "and with --export its values with their pixel size.")
    cscan.add_argument("file", help=".h5sam file")
    cscan.add_argument("-o", "--output", required=True, help="picture to write (.png, .svg, .pdf, ...; PNG without an extension)")
    cscan.add_argument("--export", metavar="IMAGE",
                       help="also write the image's values, unscaled, with the pixel size: .tif/.tiff "
                            "(needs korvane[tiff]) or .npy")
    cscan.add_argument("--mode", choices=_CSCAN_MODES, default="absmax",
                       help="reduction of each A-scan (default absmax): absmax, max, power, p2p (peak to peak), "
                            "rms, tof (time of flight of the first crossing of --threshold, ns) or depth (mm "
                            "below the surface echo, needs --velocity)")
    cscan.add_argument("--threshold", type=float, default=0.5,
                       help="level of --mode tof and depth, 0 to 1 of full scale (default 0.5)")
    cscan.add_argument("--velocity", type=float, metavar="M_S",
                       help="speed of sound in the part for --mode depth, in m/s")
    cscan.add_argument("--cmap", default="viridis", help="matplotlib colour map (default viridis)")
    cscan.add_argument("--dpi", type=int, default=120,
                       help=f"resolution of raster pictures, {_DPI_RANGE[0]} to {_DPI_RANGE[1]} (default 120)")
    cscan.add_argument("--window", nargs=2, type=float, metavar=("START", "END"),
                       help="reduce only the samples from START to END ns (sample k at tzero + k*1000/samplerate ns)")
    cscan.add_argument("--zgate", nargs=2, metavar=("THRESHOLD", "LENGTH"),
                       help="first Z-gate each A-scan: LENGTH samples from where it first reaches THRESHOLD "
                            "(0 to 1 of full scale); applied after --window")
    cscan.add_argument("--surface-gate", type=_surface_gate_times, metavar="START,STOP",
                       help="keep the samples from START to STOP ns after each A-scan's surface echo (its first "
                            "sample reaching 0.2 of full scale); applied after --window and --zgate")
    cscan.set_defaults(run=cmd_cscan)
    return parser


def _one_line(error: BaseException) -> str:
    text = str(error).strip() or type(error).__name__
    if isinstance(error, KeyError) and len(error.args) == 1:
        text = str(error.args[0])
    notes = [str(note) for note in getattr(error, "__notes__", ())]
    if notes:  # the specifics of a fixed message: the values given and what is allowed
        text += " (" + "; ".join(notes) + ")"
    return " ".join(text.split())


def _warning_printer(command: str) -> Callable[..., None]:
    """Shows a warning as the command's own line on stderr, without the source line that raised it."""

    def show(message: Warning | str, category: type[Warning], *rest: Any, **kwargs: Any) -> None:
        print(f"korvane {command}: warning: {' '.join(str(message).split())}", file=sys.stderr)

    return show


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    args = _parser().parse_args(argv)
    try:
        with warnings.catch_warnings():
            warnings.showwarning = _warning_printer(args.command)
            return int(args.run(args))
    except (UserError, *USER_ERRORS) as error:
        text = _one_line(error)
        # A file that cannot be read is named in the message.
        file = getattr(args, "file", None)
        if isinstance(error, (RuntimeError, OSError, UnicodeError)) and file is not None and file not in text:
            text = f"{file}: {text}"
        print(f"korvane {args.command}: error: {text}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"korvane {args.command}: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
