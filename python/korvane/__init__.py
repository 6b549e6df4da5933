"""korvane: scanning acoustic microscopy (SAM) data in Python.

The classes and submodules of the native backend ``_korvane``, under the
package that users import.
"""

from importlib import metadata as _metadata

from _korvane import SAMDataset, SAMHeader, SAMLabels, SAMScan, io, preprocessing, utils

try:
    __version__ = _metadata.version("korvane")
except _metadata.PackageNotFoundError:  # running from a source tree
    __version__ = "0.1.0"

__all__ = [
    "SAMDataset",
    "SAMHeader",
    "SAMLabels",
    "SAMScan",
    "io",
    "preprocessing",
    "utils",
    "__version__",
]
