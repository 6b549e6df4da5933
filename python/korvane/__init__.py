"""korvane: scanning acoustic microscopy (SAM) data in Python.

The classes and submodules of the native backend ``_korvane``, under the
package that users import, with the spectral estimators at the top level.

>>> import korvane as kv
>>> scan = kv.SAMScan.from_file("part.h5sam", mmap=True)    # doctest: +SKIP
>>> gated = scan.zgate(threshold=0.3, length=256)            # doctest: +SKIP
>>> freqs, psd = kv.welch(gated.data, fs=gated.samplerate * 1e6)  # doctest: +SKIP

Optional parts: :mod:`korvane.plot` (``pip install 'korvane[plot]'``), the
``korvane`` command (:mod:`korvane.cli`, progress bars with
``korvane[progress]``), :mod:`korvane.dask` (``korvane[dask]``) and
:mod:`korvane.xarray` (``korvane[xarray]``, also ``SAMScan.to_xarray()``).

Errors: every error korvane raises itself is a :class:`KorvaneError`, and
each is also the built-in kind raised before it existed, so older ``except``
clauses still catch it.

==========================  ==========================================  =====================
class                       raised for                                  also an instance of
==========================  ==========================================  =====================
``FileFormatError``         a damaged, truncated, non-HDF5 file, or     ``RuntimeError``
                            one whose parts disagree
``FileMismatchError``       a scan file whose header, labels or starts  ``FileFormatError``,
                            disagree with its signals                   ``ValueError``
``FileMissingError``        no file (or folder) at the path             ``FileNotFoundError``,
                                                                        ``RuntimeError``
``NotAFileError``           a folder where a file belongs               ``IsADirectoryError``,
                                                                        ``RuntimeError``
``FileAccessError``         permission denied                           ``PermissionError``,
                                                                        ``RuntimeError``
``FileSystemError``         another system failure (a full disk)        ``OSError``,
                                                                        ``RuntimeError``
``FileWriteError``          a write the file library refused            ``RuntimeError``
``LabelNotFoundError``      a class name the labels do not hold         ``KeyError``,
                                                                        ``IndexError``
==========================  ==========================================  =====================

The ``OSError`` kinds carry ``errno``, ``strerror`` and ``filename``; the
message (``str(error)``) is the same as before, naming the function and
the path.
"""

from typing import TYPE_CHECKING as _TYPE_CHECKING

from _korvane import (SAMDataset, SAMHeader, SAMLabels, SAMScan, get_num_threads, io, merge_labels, preprocessing,
                      set_num_threads, utils)
from _korvane import (FileAccessError, FileFormatError, FileMismatchError, FileMissingError, FileSystemError,
                      FileWriteError, KorvaneError, LabelNotFoundError, NotAFileError)
from _korvane import KorvaneWarning, SampleRateWarning, UnitWarning

# The errors and warnings are korvane's own: tracebacks and warning lines name
# them korvane.FileFormatError and so on, and pickles refer to them here. (The
# native module keeps its own name for them until this package is imported, so
# that its type stub still declares them.)
for _cls in (FileAccessError, FileFormatError, FileMismatchError, FileMissingError, FileSystemError, FileWriteError,
             KorvaneError, LabelNotFoundError, NotAFileError, KorvaneWarning, SampleRateWarning, UnitWarning):
    _cls.__module__ = __name__
del _cls

if _TYPE_CHECKING:
    import xarray
from . import _time
from ._fourier_estimators import spectrogram, stft, welch



def _scan_to_xarray(self: SAMScan) -> "xarray.Dataset":
    """The scan as an :class:`xarray.Dataset` with coordinates in mm and ns.

    ``signals`` (y, x, t) shares the scan's samples, ``labels`` carry CF
    flags, the header is in the attributes; see :mod:`korvane.xarray`.
    Needs ``korvane[xarray]``.

    Returns
    -------
    xarray.Dataset
        ``signals`` (y, x, t), ``labels``, ``starts`` when present.

    Raises
    ------
    ImportError
        Without ``korvane[xarray]``.

    Examples
    --------
    >>> import numpy as np
    >>> import korvane as kv
    >>> scan = kv.SAMScan.from_data(np.zeros((6, 50), dtype=np.int8), kv.SAMHeader(3, 2, 50, 100.0, 0, 25.0))
    >>> scan.to_xarray().signals.shape
    (2, 3, 50)
    """
    from korvane.xarray import scan_to_xarray

    return scan_to_xarray(self)


def _dataset_to_xarray(self: SAMDataset) -> "xarray.Dataset":
    """The dataset as an :class:`xarray.Dataset`: ``X`` (signal, t), labels, cubes.

    ``X`` shares the dataset's matrix; see :mod:`korvane.xarray`. Needs
    ``korvane[xarray]``.

    Returns
    -------
    xarray.Dataset
        ``X`` (signal, t), labels and the cubes.

    Raises
    ------
    ImportError
        Without ``korvane[xarray]``.

    Examples
    --------
    >>> import numpy as np
    >>> import korvane as kv
    >>> scan = kv.SAMScan.from_data(np.zeros((6, 50), dtype=np.int8), kv.SAMHeader(3, 2, 50, 100.0, 0, 25.0))
    >>> kv.SAMDataset([scan]).to_xarray().X.shape
    (6, 50)
    """
    from korvane.xarray import dataset_to_xarray

    return dataset_to_xarray(self)


SAMScan.to_xarray = _scan_to_xarray  # type: ignore[attr-defined]
SAMScan.sample_times = _time.scan_sample_times  # type: ignore[attr-defined]
SAMHeader.sample_times = _time.header_sample_times  # type: ignore[attr-defined]
SAMDataset.to_xarray = _dataset_to_xarray  # type: ignore[attr-defined]

from . import _display

SAMHeader._repr_html_ = _display.header_repr_html  # type: ignore[attr-defined]
SAMScan._repr_html_ = _display.scan_repr_html  # type: ignore[attr-defined]
SAMDataset._repr_html_ = _display.dataset_repr_html  # type: ignore[attr-defined]

from ._config import show_config
from ._image_io import save_image
from ._version import __version__
from ._open import DatasetFile, ScanFile, open
from . import ml

__all__ = [
    "FileAccessError",
    "FileFormatError",
    "FileMismatchError",
    "FileMissingError",
    "FileSystemError",
    "FileWriteError",
    "KorvaneError",
    "KorvaneWarning",
    "LabelNotFoundError",
    "NotAFileError",
    "SampleRateWarning",
    "UnitWarning",
    "SAMDataset",
    "SAMHeader",
    "SAMLabels",
    "SAMScan",
    "io",
    "get_num_threads",
    "merge_labels",
    "ml",
    "open",
    "ScanFile",
    "DatasetFile",
    "preprocessing",
    "save_image",
    "set_num_threads",
    "show_config",
    "spectrogram",
    "stft",
    "utils",
    "welch",
    "__version__",
]
