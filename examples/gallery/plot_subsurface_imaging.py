"""
Subsurface images of a warped part
==================================

A bonded part that is warped puts its surface echo at a different time in every A-scan, and a
delamination 300 ns below the surface lies at a different time too. A fixed time window
(:meth:`korvane.SAMScan.time_window`) cuts through the surface echo where the part is high and
misses the defect where it is low. :meth:`korvane.SAMScan.surface_gate` starts every A-scan's
gate a chosen time after its own surface echo, so the peak-to-peak image of that gate shows the
defect alone. :meth:`korvane.SAMScan.tof` maps the time of the surface echo (the warp) and
:meth:`korvane.SAMScan.depth` turns the time between the surface and the defect echo into mm.
"""

import matplotlib.pyplot as plt
import numpy as np

import korvane as kv
from korvane import plot

rng = np.random.default_rng(5)
nlines, cols, scanlen = 40, 60, 400
line, col = np.mgrid[0:nlines, 0:cols]
# The surface echo in ns: a bow across the part and a tilt along the columns.
surface = 500.0 + 3.0 * col + 250.0 * ((line - 20) / 20.0) ** 2
defect = (line - 22) ** 2 / 60.0 + (col - 30) ** 2 / 150.0 < 1.0  # a delamination under the middle

t = np.arange(scanlen) * 4.0  # 250 MHz: 4 ns per sample
pulse = lambda t0, a: a * np.exp(-(((t - t0) / 10.0) ** 2)) * np.cos(2 * np.pi * 0.03 * (t - t0))
signals = np.array([pulse(s, 115) + (pulse(s + 300.0, 70) if d else 0.0)
                    for s, d in zip(surface.ravel(), defect.ravel())])
signals += rng.normal(0, 3, signals.shape)
scan = kv.SAMScan.from_data(np.clip(np.rint(signals), -128, 127).astype(np.int8),
                            kv.SAMHeader(cols, nlines, scanlen, 250.0, 0, 100.0))

# The defect's mean time, as one fixed window, against a gate that follows the surface.
fixed = scan.time_window(700.0, 1000.0).cscan("p2p")
following = scan.surface_gate(200.0, 400.0).cscan("p2p")
surface_tof = scan.tof(0.5)  # ns, refined between samples
depth = scan.depth(2700.0, 0.3, window=(150.0, 500.0))  # mm below the surface, in a polymer at 2700 m/s
print(f"surface from {np.nanmin(surface_tof):.0f} to {np.nanmax(surface_tof):.0f} ns; "
      f"defect {np.nanmedian(depth):.3f} mm deep in {np.count_nonzero(~np.isnan(depth))} pixels")

fig, axes = plt.subplots(2, 2, figsize=(11, 7), layout="constrained")
plot.cscan(scan, "p2p", ax=axes[0, 0], image=fixed, cmap="gray")
axes[0, 0].set_title("fixed window 700-1000 ns (p2p)")
plot.cscan(scan, "p2p", ax=axes[0, 1], image=following, cmap="gray")
axes[0, 1].set_title("surface_gate(200, 400) (p2p)")
plot.cscan(scan, "tof", ax=axes[1, 0], image=surface_tof, cmap="viridis")
axes[1, 0].set_title("time of flight of the surface")
plot.cscan(scan, "depth", ax=axes[1, 1], image=depth, cmap="magma")
axes[1, 1].set_title("depth of the defect")
plt.show()
