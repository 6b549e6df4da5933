"""C-scans of many files in worker processes: each worker takes one core
and opens its own files; 'fork', 'forkserver' and 'spawn' give the same
images."""

import concurrent.futures
import multiprocessing
import pathlib
import sys
import tempfile

import numpy as np

import korvane as kv


def start_worker() -> None:
    # One row-loop thread per worker: the pool supplies the parallelism.
    kv.set_num_threads(1)


def cscan_of(path: str) -> np.ndarray:
    return kv.SAMScan.from_file(path).cscan("absmax")


def main(method: str = "fork") -> None:
    folder = pathlib.Path(tempfile.mkdtemp())
    header = kv.SAMHeader(8, 8, 400, 250.0, 0, 25.0)
    rng = np.random.default_rng(0)
    paths = []
    for i in range(4):
        data = rng.integers(-60, 60, size=(64, 400), dtype=np.int8)
        kv.SAMScan.from_data(data, header).to_h5sam(folder / f"part{i}.h5sam")
        paths.append(str(folder / f"part{i}.h5sam"))
    expected = [cscan_of(path) for path in paths]

    context = multiprocessing.get_context(method)
    with concurrent.futures.ProcessPoolExecutor(max_workers=2, mp_context=context,
                                                initializer=start_worker) as pool:
        images = list(pool.map(cscan_of, paths))
    assert all(np.array_equal(image, want) for image, want in zip(images, expected))
    print(f"{len(images)} C-scans from {method} workers")


if __name__ == "__main__":
    main(*sys.argv[1:])
