"""What the process tests run, in a parent and in its worker processes: a
module of its own, so that 'forkserver' and 'spawn' workers import it by
name. Every call returns plain values, compared between the processes."""

import pathlib

import numpy as np

import korvane as kv
from samples import make_scan

# Large enough that every row loop below runs on all threads.
ROWS, COLS, SCANLEN = 16, 16, 512


def write_inputs(folder):
    """Two labeled scans as .h5sam files and their pool as .h5samd."""
    folder = pathlib.Path(folder)
    paths = []
    for seed in range(2):
        scan = make_scan(rows=ROWS, cols=COLS, scanlen=SCANLEN, seed=seed,
                         labels=np.arange(ROWS * COLS, dtype=np.int32) % 2, names=("healthy", "void"))
        path = folder / f"scan{seed}.h5sam"
        scan.to_h5sam(str(path))
        paths.append(str(path))
    pool = folder / "pool.h5samd"
    kv.io.convert_h5sam_to_h5samd(paths, str(pool))
    return paths, str(pool)


def warm_up(kind, folder):
    """One parallel call of the given kind, as a program makes before it forks."""
    paths, pool = write_inputs(folder)
    if kind == "primitive":
        kv.preprocessing.normalize(np.ones((4096, 256), np.float32), "max")
    elif kind == "load":
        kv.SAMDataset.load(pool)
    elif kind == "save":
        kv.SAMDataset.load(pool).save(str(pathlib.Path(folder) / "saved.h5samd"))
    elif kind == "conversion":
        kv.io.convert_h5sam_to_h5samd(paths, str(pathlib.Path(folder) / "converted.h5samd"))
    elif kind == "dask":
        import korvane.dask
        korvane.dask.from_h5samd(pool).X.sum().compute(scheduler="threads")
    else:
        raise ValueError(kind)


def results(folder, tag):
    """The calls a worker makes: primitives, transforms, reductions, a
    dataset, a file written and read back. Returns numbers to compare."""
    paths, pool = write_inputs(pathlib.Path(folder))
    x = np.random.default_rng(1).standard_normal((4096, 256)).astype(np.float32)
    scan = kv.SAMScan.from_file(paths[0])
    dataset = kv.SAMDataset.load(pool)
    saved = pathlib.Path(folder) / f"saved-{tag}.h5sam"
    scan.to_h5sam(str(saved))
    again = kv.SAMScan.from_file(str(saved))
    return {
        "normalize": float(kv.preprocessing.normalize(x, "max").sum(dtype=np.float64)),
        "bp": float(kv.preprocessing.bp(x, 1e6, 2e6, fs=10e6).sum(dtype=np.float64)),
        "cscan": scan.cscan("absmax").tolist(),
        "gated": int(scan.zgate(0.3, 64).data.astype(np.int64).sum()),
        "psd": float(scan.psd(64, 32)[1].sum(dtype=np.float64)),
        "pool": float(dataset.X.sum(dtype=np.float64)),
        "round trip": bool(np.array_equal(again.data, scan.data)),
        "threads": kv.get_num_threads(),
    }


def results_with_threads(folder, tag, threads):
    """As results(), after the worker set its own thread count."""
    kv.set_num_threads(threads)
    found = results(folder, tag)
    found["threads set"] = kv.get_num_threads()
    return found
