"""Images out of korvane with their scale: TIFF (through tifffile) or .npy."""

from __future__ import annotations

import io
import os
import secrets
from typing import Any

import numpy as np

# The pixel-size units a TIFF can carry, in mm. The TIFF stores pixels per
# centimetre (its resolution unit), so every one of them converts exactly.
_UNIT_MM = {"mm": 1.0, "um": 1e-3, "µm": 1e-3, "cm": 10.0}
_EXTENSIONS = (".tif", ".tiff", ".npy")


def _stored_values(image: Any) -> np.ndarray:
    """The values as written: int8/uint8/int16 as int16, floats as float32, unscaled."""
    array = np.asarray(image)
    if array.ndim != 2:
        raise ValueError(f"save_image: image has shape {array.shape}; allowed: a 2-D image (nlines, cols)")
    if array.dtype in (np.int8, np.uint8, np.int16, np.bool_):
        return np.ascontiguousarray(array, dtype=np.int16)
    if array.dtype.kind == "f":
        return np.ascontiguousarray(array, dtype=np.float32)
    raise ValueError(f"save_image: image has dtype {array.dtype}; allowed: int8, uint8 or int16 (written as int16) "
                     f"or a floating type (written as float32)")


def _checked_path(path: str | os.PathLike[str]) -> tuple[str, str]:
    """The path as text and its extension, refused before anything is written."""
    text = os.fspath(path)
    extension = os.path.splitext(text)[1].lower()
    if extension not in _EXTENSIONS:
        raise ValueError(f"save_image: path={text!r} has the extension {extension!r}; allowed: "
                         f"{', '.join(_EXTENSIONS)}")
    folder = os.path.dirname(text) or "."
    if not os.path.isdir(folder):
        raise ValueError(f"save_image: path={text!r} is in a folder that does not exist ({folder!r}); "
                         f"allowed: a file in an existing folder")
    return text, extension


def _pixels_per_cm(resolution: float, unit: str) -> float:
    if unit not in _UNIT_MM:
        raise ValueError(f"save_image: unit={unit!r}; allowed: {', '.join(repr(u) for u in _UNIT_MM)}")
    if not (isinstance(resolution, (int, float, np.floating, np.integer)) and np.isfinite(resolution)
            and resolution > 0):
        raise ValueError(f"save_image: resolution={resolution!r}; allowed: the pixel size, a positive number "
                         f"of {unit}")
    return 10.0 / (float(resolution) * _UNIT_MM[unit])


def _write_tiff(file: Any, values: np.ndarray, pixels_per_cm: float, resolution: float, unit: str) -> None:
    try:
        import tifffile
    except ImportError:
        raise ImportError("save_image needs tifffile for a TIFF: pip install 'korvane[tiff]' (or write a .npy)") \
            from None
    # Encoded in memory first: the writer wants a named file, the staging
    # file is open by descriptor (and an image is small beside its scan).
    encoded = io.BytesIO()
    tifffile.imwrite(encoded, values, resolution=(pixels_per_cm, pixels_per_cm), resolutionunit="CENTIMETER",
                     metadata={"axes": "YX", "pixel_size": float(resolution), "unit": unit})
    file.write(encoded.getbuffer())


def _replace_atomically(target: str, write: Any) -> None:
    """write(file) into a new file beside the target, then rename it over the target.

    A failure at any point removes the new file and leaves the target as it
    was (or absent): no partial file is ever seen under the target's name.
    """
    folder, name = os.path.split(target)
    staging = os.path.join(folder, f".{name}.{secrets.token_hex(6)}.tmp")
    # 0o666 as any new file, less the process's umask (applied by the system).
    descriptor = os.open(staging, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(descriptor, "wb") as file:
            write(file)
            file.flush()
            os.fsync(file.fileno())
        os.replace(staging, target)
    except BaseException:
        if os.path.exists(staging):
            os.remove(staging)
        raise
    _sync_folder(folder or ".")


def _sync_folder(folder: str) -> None:
    """Makes the rename durable; some file systems cannot sync a folder, which is no error."""
    try:
        descriptor = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(descriptor)
    except OSError:
        pass
    finally:
        os.close(descriptor)


def save_image(image: Any, path: str | os.PathLike[str], *, resolution: float, unit: str = "mm") -> None:
    """Write an image with its pixel size: a TIFF, or the values alone as .npy.

    The values are written unscaled: int8, uint8 and int16 images (the
    amplitude C-scans, 'p2p') as int16, floating images ('power', 'rms', times
    of flight, depths; NaN kept) as float32. A TIFF (``.tif``, ``.tiff``) carries
    the pixel size in its resolution tags (pixels per centimetre) and in its
    description; a ``.npy`` holds only the values. The file is written beside
    the target under another name and renamed over it once complete, so a
    failed write leaves no partial file.

    Parameters
    ----------
    image : array_like
        A 2-D image, for example ``scan.cscan("p2p")`` or ``scan.tof()``.
    path : str or os.PathLike
        The file to write, ending with .tif, .tiff or .npy, in an existing
        folder. An existing file is replaced.
    resolution : float
        Pixel size in ``unit`` (a scan's is ``scan.header.resolution`` um).
    unit : str, default 'mm'
        Unit of ``resolution``: 'mm', 'um' (or 'µm') or 'cm'.

    Returns
    -------
    None

    Raises
    ------
    ValueError
        If the image is not 2-D or of another type, the extension is not one
        of the three, the folder does not exist, ``resolution`` is not a
        positive number or ``unit`` is unknown.
    ImportError
        For a TIFF without tifffile (``pip install 'korvane[tiff]'``).
    OSError
        If the file cannot be written.

    Examples
    --------
    >>> import tempfile, os, tifffile
    >>> data = np.random.default_rng(0).integers(-50, 50, size=(12, 200), dtype=np.int8)
    >>> scan = kv.SAMScan.from_data(data, kv.SAMHeader(4, 3, 200, 100.0, 0, 25.0))
    >>> folder = tempfile.mkdtemp()
    >>> path = os.path.join(folder, "p2p.tif")
    >>> kv.save_image(scan.cscan("p2p"), path, resolution=scan.header.resolution, unit="um")
    >>> with tifffile.TiffFile(path) as tif:
    ...     tif.pages[0].tags["XResolution"].value, tif.asarray().dtype
    ((400, 1), dtype('int16'))
    """
    values = _stored_values(image)
    target, extension = _checked_path(path)
    if extension == ".npy":
        _pixels_per_cm(resolution, unit)  # checked alike, although a .npy cannot hold it
        _replace_atomically(target, lambda file: np.save(file, values, allow_pickle=False))
        return
    pixels_per_cm = _pixels_per_cm(resolution, unit)
    _replace_atomically(target, lambda file: _write_tiff(file, values, pixels_per_cm, resolution, unit))
