"""korvane: scanning acoustic microscopy (SAM) data in Python.

The classes and submodules of the native backend ``_korvane``, under the
package that users import, with the spectral estimators at the top level.

>>> import korvane as kv
>>> scan = kv.SAMScan.from_file("part.h5sam", mmap=True)    # doctest: +SKIP
>>> gated = scan.zgate(threshold=0.3, length=256)            # doctest: +SKIP
>>> freqs, psd = kv.welch(gated.data, fs=gated.samplerate * 1e6)  # doctest: +SKIP

Optional parts: :mod:`korvane.plot` (``pip install 'korvane[plot]'``), the
``korvane`` command (:mod:`korvane.cli`, progress bars with
``korvane[progress]``) and :mod:`korvane.dask` (``korvane[dask]``).
"""

from importlib import metadata as _metadata

from _korvane import (SAMDataset, SAMHeader, SAMLabels, SAMScan, get_num_threads, io, merge_labels, preprocessing,
                      set_num_threads, utils)
from _korvane import get_num_threads, set_num_threads
from _korvane import KorvaneWarning, SampleRateWarning
spectrogram, stft, welch = utils.spectrogram, utils.stft, utils.welch

try:
    __version__ = _metadata.version("korvane")
except _metadata.PackageNotFoundError:  # running from a source tree
    __version__ = "0.1.0"

from ._config import show_config

__all__ = [
    "KorvaneWarning",
    "SampleRateWarning",
    "SAMDataset",
    "SAMHeader",
    "SAMLabels",
    "SAMScan",
    "io",
    "get_num_threads",
    "merge_labels",
    "preprocessing",
    "set_num_threads",
    "show_config",
    "spectrogram",
    "stft",
    "utils",
    "welch",
    "get_num_threads",
    "set_num_threads",
    "__version__",
]
