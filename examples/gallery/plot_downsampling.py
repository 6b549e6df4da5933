"""
The four downsampling modes
===========================

:meth:`korvane.SAMScan.downsample` divides the sampling rate by an integer factor. ``'decimate'``
low-pass filters first (as :func:`scipy.signal.decimate`), ``'mean'`` and ``'median'`` reduce each
segment of ``factor`` samples, ``'sample'`` keeps the first sample of each segment.
"""

from typing import Literal

import matplotlib.pyplot as plt
import numpy as np

import korvane as kv

rng = np.random.default_rng(3)
t = np.arange(600) * 2.0  # 500 MHz
echo = 100 * np.exp(-(((t - 500) / 30.0) ** 2)) * np.cos(2 * np.pi * 0.02 * (t - 500))
data = np.clip(np.rint(echo + rng.normal(0, 6, (4, 600))), -128, 127).astype(np.int8)
scan = kv.SAMScan.from_data(data, kv.SAMHeader(2, 2, 600, 500.0, 0, 25.0))

fig, ax = plt.subplots(figsize=(9, 4), layout="constrained")
ax.plot(scan.header.time(), scan.data[0], color="0.75", label="500 MHz, as recorded")
modes: list[Literal["decimate", "mean", "median", "sample"]] = ["decimate", "mean", "median", "sample"]
for mode in modes:
    small = scan.downsample(6, mode)
    ax.plot(small.header.time(), small.data[0], label=f"{mode!r}: {small.samplerate:.0f} MHz")
ax.set_xlim(300, 700)
ax.set_xlabel("time (ns)")
ax.set_ylabel("amplitude (counts)")
ax.legend()
plt.show()
