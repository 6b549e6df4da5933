"""
Spectral features of two classes
================================

Welch power spectra (:func:`korvane.welch`) of healthy and defective A-scans, the mean of each
class, and two per-signal features computed from them: the spectral centroid and the spectral
flatness (:mod:`korvane.utils`).
"""

import matplotlib.pyplot as plt
import numpy as np

import korvane as kv

rng = np.random.default_rng(5)
fs = 250e6
t = np.arange(256) / fs
healthy = np.sin(2 * np.pi * 20e6 * t) * np.exp(-(((t - 4e-7) / 1.5e-7) ** 2))
defect = np.sin(2 * np.pi * 45e6 * t) * np.exp(-(((t - 3e-7) / 0.6e-7) ** 2))
x = np.vstack([healthy * 60 + rng.normal(0, 4, (300, 256)),
               defect * 60 + rng.normal(0, 4, (300, 256))]).astype(np.float32)
cls = np.repeat([0, 1], 300)

freqs, psd = kv.welch(x, fs=fs, nperseg=64)
centroid = kv.utils.spectral_centroid(freqs, psd)
flatness = kv.utils.spectral_flatness(psd)

fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4), layout="constrained")
for value, name in enumerate(["healthy", "defect"]):
    left.semilogy(freqs / 1e6, psd[cls == value].mean(axis=0), label=name)
    right.scatter(centroid[cls == value] / 1e6, flatness[cls == value], s=6, label=name)
left.set_xlabel("frequency (MHz)")
left.set_ylabel("mean PSD (counts²/Hz)")
left.legend()
right.set_xlabel("spectral centroid (MHz)")
right.set_ylabel("spectral flatness")
right.legend()
plt.show()
