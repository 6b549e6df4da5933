"""
A Dask conversion
=================

:func:`korvane.dask.convert` pools ``.h5sam`` files into one ``.h5samd`` dataset with one task per
file (on a ``distributed`` cluster when one is running, otherwise in this process), preparing each
scan where it is read; :func:`korvane.dask.from_h5samd` opens the result as a lazy Dask array.
"""

import pathlib
import tempfile

import matplotlib.pyplot as plt
import numpy as np

import korvane as kv
import korvane.dask as kd

folder = pathlib.Path(tempfile.mkdtemp())
rng = np.random.default_rng(6)
paths = []
for index in range(4):
    data = rng.integers(-20, 20, size=(24 * 24, 300), dtype=np.int8)
    data[:, 100 + 20 * index:110 + 20 * index] += np.int8(80)  # an echo later in every file
    path = folder / f"part-{index}.h5sam"
    kv.SAMScan.from_data(data, kv.SAMHeader(24, 24, 300, 100.0, 0, 50.0)).to_h5sam(path)
    paths.append(path)

kd.convert(paths, folder / "pool.h5samd", prepare=lambda scan: scan.downsample(2, "mean"))
lazy = kd.from_h5samd(folder / "pool.h5samd")
print(lazy.X)
profile = abs(lazy.X).mean(axis=0).compute()  # block by block

fig, ax = plt.subplots(figsize=(8, 3.5), layout="constrained")
ax.plot(np.arange(profile.size) * 20.0, profile)
ax.set_xlabel("time (ns), after downsampling to 50 MHz")
ax.set_ylabel("mean |amplitude| over the pool")
plt.show()
