"""
Gating and time windows
=======================

A tilted sample moves the front echo across the grid. :meth:`korvane.SAMScan.zgate` cuts every
A-scan from its first strong sample, so the echoes line up; :meth:`korvane.SAMScan.time_window`
keeps a window in ns and moves ``tzero`` to its start.
"""

import matplotlib.pyplot as plt
import numpy as np

import korvane as kv
from korvane import plot

rng = np.random.default_rng(2)
lines, cols = np.mgrid[0:24, 0:48]
front = 120.0 + 6.0 * cols  # ns: the surface tilts away along the columns
t = np.arange(512) * 4.0
pulse = lambda t0, a: a * np.exp(-(((t - t0) / 12.0) ** 2)) * np.cos(2 * np.pi * 0.025 * (t - t0))
signals = np.array([pulse(f, 110) + pulse(f + 400, 40) for f in front.ravel()]) + rng.normal(0, 2, (24 * 48, 512))
scan = kv.SAMScan.from_data(np.clip(np.rint(signals), -128, 127).astype(np.int8),
                            kv.SAMHeader(48, 24, 512, 250.0, 0, 50.0))

gated = scan.zgate(threshold=0.5, length=160)
window = scan.time_window(300.0, 1200.0)
print(f"original: scanlen {scan.scanlen}, tzero {scan.header.tzero} ns")
print(f"gated: scanlen {gated.scanlen}; time window: scanlen {window.scanlen}, tzero {window.header.tzero} ns")

fig, axes = plt.subplots(1, 3, figsize=(13, 3.8), layout="constrained")
for ax, view, title in zip(axes, [scan, gated, window], ["as recorded", "zgate(0.5, 160)", "time_window(300, 1200)"]):
    plot.bscan(view, line=12, ax=ax)
    ax.set_title(title)
plt.show()
