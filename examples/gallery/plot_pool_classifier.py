"""
Pooling acquisitions and a classifier
=====================================

Three acquisitions with delaminations are pooled into one :class:`korvane.SAMDataset`; simple
features of every A-scan train a scikit-learn classifier, scored on each acquisition held out in
turn, and its predictions are drawn back on the grid of the held-out one.
"""

import matplotlib.pyplot as plt
import numpy as np
from sklearn.linear_model import LogisticRegression  # type: ignore[import-untyped]
from sklearn.model_selection import LeaveOneGroupOut, cross_val_predict  # type: ignore[import-untyped]
from sklearn.pipeline import make_pipeline  # type: ignore[import-untyped]
from sklearn.preprocessing import StandardScaler  # type: ignore[import-untyped]

import korvane as kv

t = np.arange(256) * 4.0
pulse = lambda t0, a: a * np.exp(-(((t - t0) / 12.0) ** 2)) * np.cos(2 * np.pi * 0.025 * (t - t0))


def acquisition(seed):
    rng = np.random.default_rng(seed)
    lines, cols = np.mgrid[0:32, 0:32]
    cy, cx = rng.integers(8, 24, 2)
    defect = (lines - cy) ** 2 + (cols - cx) ** 2 <= 6 ** 2
    depth = rng.uniform(450, 650)
    rows = [pulse(200, 90) + (pulse(depth, 70) if d else pulse(850, 30)) for d in defect.ravel()]
    data = np.clip(np.rint(np.array(rows) + rng.normal(0, 5, (1024, 256))), -128, 127).astype(np.int8)
    labels = kv.SAMLabels(defect.ravel().astype(np.int8), ["healthy", "delamination"])
    return kv.SAMScan.from_data(data, kv.SAMHeader(32, 32, 256, 250.0, 0, 50.0), samlabels=labels)


ds = kv.SAMDataset([acquisition(seed) for seed in range(3)])
print(ds)
freqs, psd = kv.welch(ds.X, fs=250e6, nperseg=64)
features = np.column_stack([kv.utils.kurt(ds.X), kv.utils.spectral_centroid(freqs, psd),
                            np.abs(ds.X[:, 100:]).max(axis=1)])
target = ds.to_binary("delamination")
model = make_pipeline(StandardScaler(), LogisticRegression())
predicted = cross_val_predict(model, features, target, groups=ds.handler_ids, cv=LeaveOneGroupOut())
print(f"held-out accuracy: {(predicted == target).mean():.3f}")

# The grid of acquisition 0 in mm (its resolution is µm per pixel); one colour per class.
first = ds.handler_ids == 0
size_mm = 32 * float(ds.cube_resolutions[0]) / 1000.0
classes = plt.get_cmap("viridis", 2)
fig, axes = plt.subplots(1, 2, figsize=(8, 3.8), layout="constrained")
for ax, values, title in ((axes[0], target, "labels of acquisition 0"),
                          (axes[1], predicted, "predicted with it held out")):
    image = ax.imshow(values[first].reshape(32, 32), cmap=classes, vmin=-0.5, vmax=1.5,
                      extent=(0.0, size_mm, size_mm, 0.0))
    ax.set(title=title, xlabel="x (mm)", ylabel="y (mm)")
bar = fig.colorbar(image, ax=axes, ticks=[0, 1], shrink=0.8)
bar.ax.set_yticklabels(["healthy", "delamination"])
plt.show()
