"""
Scans in a notebook
===================

In a notebook (and on this page) a scan left as the last expression of a cell shows as a table:
its grid, sampling and label counts beside a thumbnail of its C-scan. Headers show their fields
with units, datasets their classes and cubes. The thumbnail samples at most 96 lines and columns,
and a scan kept on disk reads only those lines.
"""

import numpy as np

import korvane as kv

# A 60 x 90 grid of 128-sample A-scans with a strong echo over a rectangular void, half labelled.
rng = np.random.default_rng(3)
data = rng.integers(-25, 25, size=(60 * 90, 128), dtype=np.int8)
data.reshape(60, 90, 128)[20:35, 30:70, 64] = 120
scan = kv.SAMScan.from_data(data, kv.SAMHeader(90, 60, 128, 250.0, 400, 40.0))
labels = np.full((60, 90), -1, dtype=np.int8)
labels[:30] = 0
labels[20:35, 30:70] = 1
scan.set_labels(labels, ["healthy", "void"])
scan

# %%
# The header on its own, with the units of its fields.
scan.header

# %%
# Two acquisitions pooled into a dataset: its classes and each cube's grid and rates.
kv.SAMDataset([scan, scan.rotate(90)])
