"""
B-scan and A-scan of a defect
=============================

A B-scan is one grid line of A-scans as an image (position against time); an A-scan is one signal
against time. Over a delamination the echo arrives earlier than the back wall's.
"""

import matplotlib.pyplot as plt
import numpy as np

import korvane as kv
from korvane import plot

rng = np.random.default_rng(1)
lines, cols = np.mgrid[0:32, 0:64]
defect = (lines - 16) ** 2 + (cols - 40) ** 2 <= 8 ** 2
t = np.arange(400) * 4.0  # 250 MHz: 4 ns per sample
pulse = lambda t0, a: a * np.exp(-(((t - t0) / 12.0) ** 2)) * np.cos(2 * np.pi * 0.025 * (t - t0))
signals = np.array([pulse(240, 100) + (pulse(700, 80) if d else pulse(1200, 40)) for d in defect.ravel()])
signals += rng.normal(0, 3, signals.shape)
scan = kv.SAMScan.from_data(np.clip(np.rint(signals), -128, 127).astype(np.int8),
                            kv.SAMHeader(scanspline=64, nlines=32, scanlen=400, samplerate=250.0, tzero=0,
                                         resolution=40.0))

fig, (top, bottom) = plt.subplots(2, 1, figsize=(8, 6), layout="constrained")
plot.bscan(scan, line=16, ax=top)
top.set_title("B-scan of line 16")
plot.ascan(scan, (16, 40), ax=bottom, label="over the defect (16, 40)")
plot.ascan(scan, (16, 5), ax=bottom, label="healthy (16, 5)", alpha=0.7)
bottom.legend()
plt.show()
