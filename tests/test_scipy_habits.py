"""korvane.utils's spectral estimators behave like SciPy's where a user would
expect it: a segment longer than the signal is shortened with SciPy's
warning, and 1-D signals are taken."""

import numpy as np
import pytest
import scipy.signal

import korvane

SCIPY = {
    "welch": lambda x, fs: scipy.signal.welch(x, fs, nperseg=256, detrend=False),
    "stft": lambda x, fs: scipy.signal.stft(x, fs, nperseg=256, boundary=None, padded=False),
    "spectrogram": lambda x, fs: scipy.signal.spectrogram(x, fs, window="hann", nperseg=256, detrend=False),
}


@pytest.mark.parametrize("name", sorted(SCIPY))
@pytest.mark.parametrize("shape", [(250,), (3, 250)])
def test_long_segments_are_shortened_like_scipy(name, shape):
    x = np.random.default_rng(4).standard_normal(shape).astype(np.float32)
    with pytest.warns(UserWarning, match="nperseg = 256 is greater than input length  = 250, using nperseg = 250"):
        ours = getattr(korvane.utils, name)(x, fs=2e6, nperseg=256)
    with pytest.warns(UserWarning, match="using nperseg = 250"):
        theirs = SCIPY[name](x, 2e6)
    assert len(ours) == len(theirs)
    for mine, reference in zip(ours, theirs):
        assert mine.shape == reference.shape
        np.testing.assert_allclose(mine, reference, rtol=2e-4, atol=1e-6 * np.abs(reference).max())
