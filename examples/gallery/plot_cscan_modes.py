"""
C-scan modes side by side
=========================

A C-scan reduces every A-scan of the grid to one value. ``'absmax'`` keeps the largest magnitude,
``'max'`` the largest sample and ``'power'`` the sum of squared samples; :func:`korvane.plot.cscan`
draws each with x and y in mm and a colour bar.
"""

from typing import Literal

import matplotlib.pyplot as plt
import numpy as np

import korvane as kv
from korvane import plot

# A 48 x 48 grid of 256-sample A-scans at 250 MHz, 50 um apart: a front echo everywhere and a
# stronger echo from a round delamination.
rng = np.random.default_rng(0)
lines, cols = np.mgrid[0:48, 0:48]
defect = (lines - 20) ** 2 + (cols - 28) ** 2 <= 9 ** 2
t = np.arange(256) * 4.0  # ns
pulse = lambda t0, a: a * np.exp(-(((t - t0) / 12.0) ** 2)) * np.cos(2 * np.pi * 0.025 * (t - t0))
signals = np.array([pulse(200, 60) + (pulse(560, 90) if d else pulse(760, 35)) for d in defect.ravel()])
signals += rng.normal(0, 3, signals.shape)
data = np.clip(np.rint(signals), -128, 127).astype(np.int8)
scan = kv.SAMScan.from_data(data, kv.SAMHeader(48, 48, 256, 250.0, 0, 50.0))

fig, axes = plt.subplots(1, 3, figsize=(12, 3.6), layout="constrained")
modes: list[Literal["absmax", "max", "power"]] = ["absmax", "max", "power"]
for ax, mode in zip(axes, modes):
    plot.cscan(scan, mode, ax=ax, cmap="magma")
    ax.set_title(f"mode={mode!r}")
plt.show()
