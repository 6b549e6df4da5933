"""
Reading parts of a file
=======================

:func:`korvane.open` keeps a file open and reads only what an index selects: here one A-scan under
a cursor, a patch of neighbouring A-scans around it (served from the chunks the first read
decompressed), and a gated C-scan streamed a block of lines at a time. The same file then feeds a
small training loop through :mod:`korvane.ml`.
"""

import pathlib
import tempfile

import matplotlib.pyplot as plt
import numpy as np

from sklearn.linear_model import SGDClassifier  # type: ignore[import-untyped]

import korvane as kv

# A 64 x 64 grid of 400-sample A-scans at 250 MHz, 50 um apart, with a round delamination that
# moves the back echo earlier.
rng = np.random.default_rng(0)
lines, cols = np.mgrid[0:64, 0:64]
defect = (lines - 24) ** 2 + (cols - 40) ** 2 <= 10 ** 2
t = np.arange(400) * 4.0  # ns
pulse = lambda t0, a: a * np.exp(-(((t - t0) / 12.0) ** 2)) * np.cos(2 * np.pi * 0.025 * (t - t0))
signals = np.array([pulse(200, 60) + (pulse(900, 80) if d else pulse(1300, 40)) for d in defect.ravel()])
data = np.clip(np.rint(signals + rng.normal(0, 3, signals.shape)), -128, 127).astype(np.int8)
labels = kv.SAMLabels(defect.ravel().astype(int), ["healthy", "delamination"])
folder = pathlib.Path(tempfile.mkdtemp())
kv.SAMScan.from_data(data, kv.SAMHeader(64, 64, 400, 250.0, 0, 50.0), samlabels=labels).to_h5sam(folder / "plate.h5sam")

with kv.open(folder / "plate.h5sam") as f:
    cursor = f.signals[24, 40]                   # one A-scan
    patch = f.signals[16:32, 32:48]              # its 16 x 16 neighbours
    gate = f.cscan("absmax", window=(200, 260))  # samples 200..259: the early back echo

fig, axes = plt.subplots(1, 3, figsize=(12, 3.6), layout="constrained")
axes[0].plot(t, cursor)
axes[0].set(title="A-scan at line 24, column 40", xlabel="time (ns)")
axes[1].imshow(np.abs(patch).max(axis=2), cmap="magma")
axes[1].set(title="16 x 16 patch, largest magnitude")
axes[2].imshow(gate, cmap="magma")
axes[2].set(title="C-scan gated at 800..1040 ns")

# The scan as a pool, and one epoch of a scikit-learn model fed batch by batch.
kv.SAMDataset([kv.SAMScan.from_file(folder / "plate.h5sam")]).save(folder / "pool.h5samd")
dataset = kv.ml.SignalDataset(folder / "pool.h5samd", target="binary:delamination")
model = SGDClassifier(random_state=0)
for indices in kv.ml.ChunkBatchSampler(dataset, batch_size=256, seed=0):
    X, y = dataset.batch(indices)
    model.partial_fit(np.abs(X), y, classes=[0.0, 1.0])
X, y = dataset.batch(np.arange(len(dataset)))
print(f"accuracy after one epoch: {model.score(np.abs(X), y):.2f}")
plt.show()
