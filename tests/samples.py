"""Small scans shared by the dataset and .h5samd tests."""

import contextlib
import re

import numpy as np
import pytest

import _korvane as k


def make_scan(rows=2, cols=3, scanlen=100, labels=None, names=(), seed=0, resolution=10.0, data=None):
    """A (rows, cols) grid of random int8 A-scans, labeled when `labels` is given."""
    if data is None:
        rng = np.random.default_rng(seed)
        data = rng.integers(-128, 128, size=(rows * cols, scanlen), dtype=np.int8)
    header = k.SAMHeader(scanspline=cols, nlines=rows, scanlen=scanlen, samplerate=100.0, tzero=0,
                         resolution=resolution)
    samlabels = None if labels is None else k.SAMLabels(labels, list(names))
    return k.SAMScan.from_data(data, header, samlabels=samlabels)


@contextlib.contextmanager
def raises_exactly(kind, pattern):
    """pytest.raises matching ``str(error)`` alone: fixed messages stay the
    whole text, while pytest's ``match`` also sees the notes that carry the
    specifics (values given, shapes, choices)."""
    with pytest.raises(kind) as caught:
        yield caught
    if pattern is not None:
        assert re.search(pattern, str(caught.value)), str(caught.value)
